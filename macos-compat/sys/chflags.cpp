// macOS's chflags as a recorded no-op over this host's extended attributes.
#include <sys/stat.h>
#include <sys/xattr.h>

extern "C" int chflags(const char* path, uint32_t flags) {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    // Recording is best effort: a file system without user attributes still succeeds.
    ::setxattr(path, "user.macos.st_flags", &flags, sizeof(flags), 0, 0);
    return 0;
}
