// Extended-attribute calls of macOS over this host's.
#include <sys/xattr.h>

#include <cerrno>

namespace {

// Shared gate of all the wrappers: sets EINVAL and returns false, and the wrapper then returns -1
// without touching the file.
bool checkArgs(uint32_t position, int options) {
    if (position != 0 || (options & ~XATTR_NOFOLLOW) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int fsetxattr(int fd, const char* name, const void* value, size_t size, uint32_t position, int options) {
    if (!checkArgs(position, options)) return -1;
    // The host's call has one parameter fewer, which is how the overload is told apart. Its flags
    // of 0 create the attribute or replace an existing one.
    return ::fsetxattr(fd, name, value, size, 0);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, uint32_t position, int options) {
    if (!checkArgs(position, options)) return -1;
    return ::fgetxattr(fd, name, value, size);
}

// Has no position parameter, so 0 is passed to the check.
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options) {
    if (!checkArgs(0, options)) return -1;
    return ::flistxattr(fd, namebuf, size);
}

int fremovexattr(int fd, const char* name, int options) {
    if (!checkArgs(0, options)) return -1;
    return ::fremovexattr(fd, name);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position, int options) {
    if (!checkArgs(position, options)) return -1;
    // With XATTR_NOFOLLOW the attribute belongs to the symbolic link itself, otherwise to its
    // target.
    return (options & XATTR_NOFOLLOW) ? ::lsetxattr(path, name, value, size, 0)
                                      : ::setxattr(path, name, value, size, 0);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position, int options) {
    if (!checkArgs(position, options)) return -1;
    return (options & XATTR_NOFOLLOW) ? ::lgetxattr(path, name, value, size) : ::getxattr(path, name, value, size);
}
