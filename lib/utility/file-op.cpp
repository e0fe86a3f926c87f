/*
 * Wraps POSIX calls for creating, examining, copying, moving and removing files, for extended
 * attributes and for reading folders. GetFileInfo is the common base: FSStat, FSMKDir and FSRemove
 * decide by the kind it reports, and FSRename and FSReadDir reach it through FSStat. FSRename
 * falls back to FSCopy and its own recursion when source and destination are on different devices.
 * The owner set by FSInitialize is shared state that FSChown and FSMKDirP apply to what they
 * handle later. A folder is read in the order FSOpenDir, FSReadDir until it returns 0 or less,
 * FSCloseDir.
 */
#include "lib/utility/file-op.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "lib/tmp-name-gen.h"

namespace {

constexpr const char* kComp = "file_op_debug";
constexpr size_t kCopyBlock = 33554432;  // 32 MiB

// Ownership setting of what these functions create; -1 leaves it unchanged.
uid_t gOwnerUid = static_cast<uid_t>(-1);
gid_t gOwnerGid = static_cast<gid_t>(-1);

// Returns 0 for a mode that matches no known kind, which GetFileInfo turns into a failure.
// Character and block devices share code 5.
uint32_t kindOf(mode_t mode) {
    if (S_ISREG(mode)) return 1;
    if (S_ISDIR(mode)) return 2;
    if (S_ISLNK(mode)) return 3;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return 5;
    if (S_ISFIFO(mode)) return 6;
    if (S_ISSOCK(mode)) return 7;
    return 0;
}

// Closes the descriptor on every way out of a scope. Set fd to -1 after closing it by hand, or it
// would be closed twice.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Passing 0xFFFFFFFF for an id converts to -1 and leaves that id unchanged. The globals are read
// without a lock, so set them before other threads create folders.
void FSInitialize(uint32_t uid, uint32_t gid) {
    gOwnerUid = static_cast<uid_t>(uid);
    gOwnerGid = static_cast<gid_t>(gid);
}

int FSChown(const std::string& path) { return ::chown(path.c_str(), gOwnerUid, gOwnerGid); }

int FSMKDirP(const std::string& path) { return FSMKDirP(path, nullptr, false, 0755); }

// Walks the path one component at a time and creates what is missing: "/a/b" handles "/a", then
// "/a/b". When given, position holds the end of the component being handled, so after a failure it
// tells the caller how far the walk came; on success it is the full length.
int FSMKDirP(const std::string& path, size_t* position, bool replace, uint16_t mode) {
    if (path.empty()) {
        return -1;
    }
    const std::string copy = path;
    // 0xFFFF is a marker, not a mode: folders are created with 0777 less the process umask, and
    // the chmod below is skipped.
    const bool keepMask = mode == 0xFFFF;
    const mode_t createMode = keepMask ? 0777 : static_cast<mode_t>(mode);
    const bool doChown = !(gOwnerUid == static_cast<uid_t>(-1) && gOwnerGid == static_cast<gid_t>(-1));
    // With only one id configured, the other is taken from the process; with neither, doChown is
    // false and these values go unused.
    const uid_t uid = gOwnerUid == static_cast<uid_t>(-1) ? ::geteuid() : gOwnerUid;
    const gid_t gid = gOwnerGid == static_cast<gid_t>(-1) ? ::getegid() : gOwnerGid;

    // Skipping the leading slash makes the first prefix "/a" instead of an empty string. For "/"
    // alone the loop does not run and the result is 0.
    size_t pos = copy[0] == '/' ? 1 : 0;
    int result = 0;
    while (pos < copy.size()) {
        size_t slash = copy.find('/', pos);
        const size_t end = slash == std::string::npos ? copy.size() : slash;
        // A trailing slash also ends the walk: in "a/b/" the slash at index 3 is the final
        // character, so "a/b" is already the last component.
        const bool last = slash == std::string::npos || slash + 1 >= copy.size();
        const std::string prefix = copy.substr(0, end);
        pos = end + 1;
        if (position != nullptr) {
            *position = std::min(end, copy.size());
        }
        if (end == 0 || copy[end - 1] == '/') {
            // An empty component ("a//b").
            if (last) break;
            continue;
        }
        struct stat st {};
        // stat follows links, so a link to a folder counts as a folder here.
        if (::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (last) break;
                continue;
            }
            if (!replace) {
                // The error tells the two cases apart: EEXIST when the target itself is taken,
                // ENOTDIR when a parent is not a folder.
                errno = last ? EEXIST : ENOTDIR;
                return -1;
            }
            // A failed removal is only logged, because the mkdir below then fails and reports the
            // error.
            if (::remove(prefix.c_str()) != 0) {
                TARV_LOG(WARNING, kComp, "remove(%s): %s\n", prefix.c_str(), std::strerror(errno));
            }
        }
        if (::mkdir(prefix.c_str(), createMode) != 0) {
            if (errno == EEXIST) {
                // Created by someone else meanwhile; fine when it is a folder.
                if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    if (last) break;
                    continue;
                }
                errno = last ? EEXIST : ENOTDIR;
            }
            return -1;
        }
        // The mode is set after creation rather than by clearing the process
        // umask, which other threads rely on while they create files.
        if (!keepMask && ::chmod(prefix.c_str(), createMode) != 0) {
            return -1;
        }
        if (doChown) {
            result = ::chown(prefix.c_str(), uid, gid);
        }
        if (last) break;
    }
    if (position != nullptr) {
        *position = copy.size();
    }
    return result;
}

// Returns 0 for a new or already existing folder, -1 when the path cannot be examined or is
// something else, and -2 when creation fails. GetFileInfo does not follow links, so a link to a
// folder is refused. A folder that already exists keeps its owner.
int FSMKDir(const std::string& path, bool parents) {
    if (path.empty()) {
        return -1;
    }
    FILE_INFO_tag info;
    if (GetFileInfo(path, info) != 0) {
        TARV_LOG(ERROR, kComp, "FSMKDir: Failed to to file info '%s'\n", path.c_str());
        return -1;
    }
    if (info.exists) {
        if (info.type == 2) {
            return 0;
        }
        TARV_LOG(ERROR, kComp, "FSMKDir: Create a folder but local file system is not directory '%s' (%d)\n",
                 path.c_str(), static_cast<int>(info.type));
        return -1;
    }
    if (parents) {
        // The 0xFFFF marker leaves the umask in force, matching the plain mkdir in the other
        // branch.
        if (FSMKDirP(path, nullptr, false, 0xFFFF) != 0) {
            return -2;
        }
    } else if (::mkdir(path.c_str(), 0777) != 0) {
        return -2;
    }
    FSChown(path);
    return 0;
}

// access follows links, so a link whose target is gone counts as not existing.
bool IsFileExist(const std::string& path, bool) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

int FSGetRealPath(std::string& path) {
    TARV_LOG(DEBUG, kComp, " org path [%s]\n", path.c_str());
    // With a null buffer realpath allocates the result itself, so it has to be released with free.
    // On failure path keeps its old text, which GetFileInfo relies on.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) {
        return -1;
    }
    path = real.get();
    TARV_LOG(DEBUG, kComp, " get full path [%s]\n", path.c_str());
    return 0;
}

// A missing path is a success with exists false, kind 1, size 0 and the current time for both
// stamps. Other lstat errors give -1, for example ENOTDIR when a parent is a regular file.
int GetFileInfo(const std::string& path, FILE_INFO_tag& info) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return -1;
        }
        const uint32_t now = static_cast<uint32_t>(::time(nullptr));
        info.exists = false;
        info.type = 1;
        info.atime = now;
        info.mtime = now;
        info.size = 0;
        info.uid = info.gid = info.mode = 0;
        info.path = path;
        return 0;
    }
    const uint32_t kind = kindOf(st.st_mode);
    if (kind == 0) {
        return -1;
    }
    info.exists = true;
    info.atime = static_cast<uint32_t>(st.st_atime);
    info.mtime = static_cast<uint32_t>(st.st_mtime);
    info.size = static_cast<uint64_t>(st.st_size);
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode;
    info.type = kind;
    info.path = path;
    // Kind and size describe a link itself, but this replaces the path with the resolved target.
    // If that fails, as for a dangling link, the given path stays.
    FSGetRealPath(info.path);
    return 0;
}

int FSStat(const std::string& path, FILE_INFO_tag& info, bool) {
    if (path.empty()) {
        return -1;
    }
    // Any failure of access reads as "does not exist", including a dangling link. Only exists is
    // written then; the other fields keep what the caller had in them.
    if (::access(path.c_str(), F_OK) != 0) {
        info.exists = false;
        return 0;
    }
    return GetFileInfo(path, info) == 0 ? 0 : -2;
}

FILE* FSOpen(const std::string& path, const std::string& mode) { return std::fopen(path.c_str(), mode.c_str()); }

// Returns 0, or -2 when the disk or quota is full, or -1 for other errors. The source is unlinked
// last, so a failure before that point leaves it in place.
int FSCopy(const std::string& source, const std::string& destination, bool removeSource) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        TARV_LOG(ERROR, kComp, "CopyFile: open(%s): %s (%d)\n", source.c_str(), std::strerror(errno), errno);
        return -1;
    }
    FdGuard inGuard{in};
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        TARV_LOG(ERROR, kComp, "CopyFile: open(%s): %s (%d)\n", destination.c_str(), std::strerror(errno), errno);
        return -1;
    }
    FdGuard outGuard{out};
    // The block is far too large for a stack buffer, so it lives on the heap and is freed on every
    // return.
    std::unique_ptr<char, void (*)(void*)> buf(static_cast<char*>(std::malloc(kCopyBlock)), std::free);
    if (!buf) {
        TARV_LOG(ERROR, kComp, "FSCopy: malloc(%d): %s (%d)\n", static_cast<int>(kCopyBlock), std::strerror(errno),
                 errno);
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(in, buf.get(), kCopyBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            TARV_LOG(ERROR, kComp, "CopyFile: read: %s (%d)\n", std::strerror(errno), errno);
            return -1;
        }
        ssize_t done = 0;
        // write may take less than asked: with n = 10 and a first write of 4, the next one sends
        // the remaining 6 from offset 4.
        while (done < n) {
            ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes sets no errno, so it is reported as EIO; carrying on could loop
            // forever.
            if (w <= 0) {
                const int err = w < 0 ? errno : EIO;
                TARV_LOG(ERROR, kComp, "CopyFile: write: %s (%d)\n", std::strerror(err), err);
                return (err == ENOSPC || err == EDQUOT) ? -2 : -1;
            }
            done += w;
        }
    }
    // The copy must be on disk before the source may go: a late disk-full
    // error here would otherwise lose a moved file.
    int flushed = ::fsync(out);
    // Saved at once, because the close below may overwrite errno.
    int err = errno;
    // Disarm the guard before closing by hand. A second close could hit a descriptor another
    // thread has just been given under the same number.
    outGuard.fd = -1;
    // close can report a delayed write error too, but an earlier fsync error takes precedence.
    if (::close(out) != 0 && flushed == 0) {
        flushed = -1;
        err = errno;
    }
    if (flushed != 0) {
        TARV_LOG(ERROR, kComp, "CopyFile: flush(%s): %s (%d)\n", destination.c_str(), std::strerror(err), err);
        return (err == ENOSPC || err == EDQUOT) ? -2 : -1;
    }
    if (removeSource) {
        ::close(in);
        inGuard.fd = -1;
        if (::unlink(source.c_str()) != 0) {
            return -1;
        }
    }
    return 0;
}

// Returns -1 for an empty name, -2 when the source cannot be found, -100 when a name is too long
// and -3 for other failures. A move between devices is done by copying and then deleting, entry by
// entry, so a failure partway leaves the entries already handled at the destination.
int FSRename(const std::string& source, const std::string& destination, bool flag) {
    if (source.empty() || destination.empty()) {
        return -1;
    }
    FILE_INFO_tag info;
    if (FSStat(source, info) != 0 || !info.exists) {
        return -2;
    }
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        return 0;
    }
    if (errno == ENAMETOOLONG) {
        return -100;
    }
    // Only EXDEV, source and destination on different devices, can be solved by copying.
    if (errno != EXDEV) {
        return -3;
    }
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        return -3;
    }
    if (S_ISDIR(st.st_mode)) {
        // An existing destination folder is accepted, so the entries are moved into it alongside
        // its own.
        if (FSMKDir(destination, true) != 0) {
            return -3;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
        if (!dir) {
            return -3;
        }
        while (struct dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            // Following "." or ".." would recurse into the same folder or its parent.
            if (name == "." || name == "..") continue;
            if (FSRename(source + "/" + name, destination + "/" + name, flag) != 0) {
                return -3;
            }
        }
        // rmdir removes only an empty folder, so this also confirms that everything was moved.
        return ::rmdir(source.c_str()) == 0 ? 0 : -3;
    }
    if (S_ISREG(st.st_mode)) {
        return FSCopy(source, destination, true) < 0 ? -3 : 0;
    }
    // Links, devices, FIFOs and sockets are not moved across devices.
    return -3;
}

// Creates the folders below root one level at a time. For root "/vol" and target "/vol/a/b" the
// rest is "/a/b", and the loop creates "/vol/a", then "/vol/a/b". Root itself is not created, so
// it must exist; a target equal to root does nothing.
int FSMKDirFromRoot(const std::string& target, const std::string& root) {
    if (target.size() < root.size()) {
        TARV_LOG(ERROR, kComp, "Giving a root '%s' whose length is larger then target's '%s'.\n", root.c_str(),
                 target.c_str());
        return -1;
    }
    if (!FSIsParentFolder(root, target)) {
        TARV_LOG(ERROR, kComp, "root '%s' is not a parent folder of target '%s'\n", root.c_str(), target.c_str());
        return -1;
    }
    const std::string rest = target.substr(root.size());
    std::string prefix;
    while (prefix != rest) {
        // Searching from one past the current prefix steps over the slash that starts the next
        // component.
        size_t next = rest.find('/', prefix.size() + 1);
        prefix = rest.substr(0, next == std::string::npos ? rest.size() : next);
        TARV_LOG(DEBUG, kComp, "FSMKDirFromRoot: create %s\n", prefix.c_str());
        if (FSMKDir(root + prefix, false) < 0) {
            return -1;
        }
    }
    return 0;
}

// Compares text only, without looking at the disk. A folder counts as its own parent.
bool FSIsParentFolder(const std::string& parent, const std::string& child) {
    if (child.compare(0, parent.size(), parent) != 0) {
        return false;
    }
    // The slash check keeps "/a/b" from matching "/a/bc". The index is in range because child is
    // longer than parent at this point.
    return child.size() == parent.size() || child[parent.size()] == '/';
}

// Empties a folder depth first before removing it. A missing path is a success. Links are
// unlinked, not followed, because GetFileInfo reports the link itself, so their targets are left
// alone.
int FSRemove(const std::string& path, bool) {
    if (path.empty()) {
        return -1;
    }
    FILE_INFO_tag info;
    if (GetFileInfo(path, info) != 0) {
        return -1;
    }
    if (!info.exists) {
        return 0;
    }
    if (info.type == 2) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
        if (!dir) {
            return -3;
        }
        while (struct dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (FSRemove(path + "/" + name) != 0) {
                return -3;
            }
        }
        return ::rmdir(path.c_str()) == 0 ? 0 : -3;
    }
    return ::unlink(path.c_str()) == 0 ? 0 : -3;
}

// Creates an empty file with a unique name and passes back only the path; the file stays on disk
// to keep the name taken.
int FSMktemp(const std::string& folder, std::string& name) {
    char buf[4096];
    int n = std::snprintf(buf, sizeof(buf), "%s/XXXXXX", folder.c_str());
    // snprintf returns the length it needed, so a value of 4096 or more means the template was cut
    // off.
    if (n < 0 || n >= static_cast<int>(sizeof(buf))) {
        TARV_LOG(ERROR, kComp, "mkstemp(%s): %s\n", folder.c_str(), std::strerror(ENAMETOOLONG));
        return -1;
    }
    int fd = ::mkostemp(buf, O_CLOEXEC);
    if (fd < 0) {
        TARV_LOG(ERROR, kComp, "mkstemp(%s): %s\n", buf, std::strerror(errno));
        return -1;
    }
    ::close(fd);
    name = buf;
    // mkostemp creates the file readable by its owner only; this opens it for reading by others. A
    // failure here is only a warning.
    if (::chmod(buf, 0644) != 0) {
        TARV_LOG(WARNING, kComp, "chmod(%s): %s\n", buf, std::strerror(errno));
    }
    return 0;
}

int FSUTime(const std::string& path, int64_t atime, int64_t mtime) {
    struct timeval tv[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    return ::utimes(path.c_str(), tv) == 0 ? 0 : -1;
}

namespace {

// O_NOFOLLOW makes the open fail when the last component is a link. The attribute functions then
// work on the descriptor, so their calls all reach the same file.
int openNoFollow(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TARV_LOG(ERROR, kComp, "open(%s): %s\n", path.c_str(), std::strerror(errno));
    }
    return fd;
}

}  // namespace

// Expects a map from attribute name to buffer, the shape FSGetXattrs stores under "xattrs". Option
// 0 creates or replaces. The first failure ends the loop, and attributes set before it remain.
int FSSetXattrs(const std::string& path, const PObject& xattrs) {
    int fd = openNoFollow(path);
    if (fd < 0) {
        return -1;
    }
    FdGuard guard{fd};
    for (const auto& [name, value] : xattrs.asMap()) {
        const auto& buf = value.asBuffer();
        if (fsetxattr(fd, name.c_str(), buf.data(), buf.size(), 0, 0) != 0) {
            TARV_LOG(ERROR, kComp, "fsetxarrt name[%s]  error!", name.c_str());
            return -1;
        }
    }
    return 0;
}

int FSGetXattrs(const std::string& path, PObject& out) {
    int fd = openNoFollow(path);
    if (fd < 0) {
        return -1;
    }
    FdGuard guard{fd};
    // A null buffer asks only for the size of the name list.
    ssize_t size = flistxattr(fd, nullptr, 0, 0);
    if (size < 0) {
        TARV_LOG(ERROR, kComp, "flistxattr(%s): %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    std::vector<char> names(static_cast<size_t>(size));
    // A different size means the list changed between the two calls, which counts as a failure.
    if (flistxattr(fd, names.data(), names.size(), 0) != size) {
        TARV_LOG(ERROR, kComp, "flistxattr(%s): %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    // The list is a run of zero-terminated names: for "a" and "bc" the offset goes 0, 2, 5 and the
    // loop ends.
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        ssize_t valueSize = fgetxattr(fd, name.c_str(), nullptr, 0, 0, 0);
        if (valueSize < 0) {
            TARV_LOG(ERROR, kComp, "fgetxattr(%s): %s\n", name.c_str(), std::strerror(errno));
            return -1;
        }
        // Attributes without a value are left out of the result.
        if (valueSize == 0) {
            TARV_LOG(DEBUG, kComp, "reading xattr '%s' ... 0 byte\n", name.c_str());
            continue;
        }
        PObject::buffer_type buffer;
        if (buffer.realloc_data(static_cast<size_t>(valueSize)) != 0) {
            TARV_LOG(ERROR, kComp, "malloc (%s): %s\n", name.c_str(), std::strerror(ENOMEM));
            return -1;
        }
        if (fgetxattr(fd, name.c_str(), buffer.data(), static_cast<size_t>(valueSize), 0, 0) != valueSize) {
            TARV_LOG(ERROR, kComp, "fgetxattr(%s): %s, free out the value_buf\n", name.c_str(), std::strerror(errno));
            return -1;
        }
        buffer.set_length(static_cast<uint32_t>(valueSize));
        out["xattrs"][name] = std::move(buffer);
    }
    return 0;
}

// Only builds a name and creates nothing. The text is joined with a dash, so "/tmp/x" gives a path
// beside "/tmp/x", not inside it.
int FSCreateTempPath(const std::string& folder, std::string& path) {
    path = TmpNameGen::getInstance().getTmpPath(folder);
    return path.empty() ? -1 : 0;
}

// Returns the negated errno on failure and leaves the handle untouched. After success the handle
// owns the stream until FSCloseDir.
int FSOpenDir(const std::string& path, int flags, DIR_HANDLE& handle) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        const int err = errno;
        TARV_LOG(ERROR, kComp, "FSOpenDir: Failed to open directory '%s'. %s\n", path.c_str(), std::strerror(err));
        return -err;
    }
    handle.dir = dir;
    handle.path = path;
    handle.flags = flags;
    return 0;
}

// Returns 1 for an entry, 0 at the end and a negative value on error. "." and ".." are delivered
// like other entries.
int FSReadDir(DIR_HANDLE& handle, DIR_ENTRY& entry) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = handle.dir == nullptr ? nullptr : ::readdir(handle.dir);
    if (e == nullptr) {
        if (errno == 0) {
            return 0;
        }
        const int err = errno;
        TARV_LOG(ERROR, kComp, "FSOpenDir: Failed to read directory '%s'. %s\n", handle.path.c_str(),
                 std::strerror(err));
        return -err;
    }
    entry.name = e->d_name;
    entry.mtime = 0;
    entry.size = 0;
    if (handle.flags & 1) {
        FILE_INFO_tag info;
        const std::string full = handle.path + "/" + entry.name;
        // An entry that has vanished since it was listed is no error: FSStat returns 0 and the
        // time and size stay 0.
        if (FSStat(full, info) != 0) {
            TARV_LOG(ERROR, kComp, "FSOpenDir: Failed to get info for '%s'\n", full.c_str());
            return -1;
        }
        entry.mtime = info.mtime;
        entry.size = info.size;
    }
    // The kind comes from the folder entry itself, so it is filled without bit 0 too; it is 0 when
    // the file system does not supply one.
    switch (e->d_type) {
        case DT_REG:
            entry.type = 1;
            break;
        case DT_DIR:
            entry.type = 2;
            break;
        case DT_LNK:
            entry.type = 3;
            break;
        case DT_CHR:
        case DT_BLK:
            entry.type = 5;
            break;
        case DT_FIFO:
            entry.type = 6;
            break;
        case DT_SOCK:
            entry.type = 7;
            break;
        default:
            entry.type = 0;
            break;
    }
    return 1;
}

// Clearing the pointer makes a second call harmless: it returns 0.
int FSCloseDir(DIR_HANDLE& handle) {
    int rc = handle.dir == nullptr ? 0 : ::closedir(handle.dir);
    handle.dir = nullptr;
    handle.path.clear();
    return rc;
}

bool FSTimeEqual(int64_t a, int64_t b) { return a == b; }

// True only when access is denied for lack of permission; a missing file gives false.
bool isFileLocked(const std::string& path, int mode) {
    return ::access(path.c_str(), mode) != 0 && (errno == EACCES || errno == EPERM);
}

// The exact opposite of isFileLocked for the same arguments, so a missing file gives true.
bool hasFilePermission(const std::string& path, int mode) {
    return !(::access(path.c_str(), mode) != 0 && (errno == EACCES || errno == EPERM));
}

// Looks at the type of the file system that holds the path. The path need not be the root of a
// mount: any folder on an apfs volume gives true.
bool isMountPoint(const std::string& path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        TARV_LOG(ERROR, kComp, "isMountPoint: Failed to get file system info '%s'. %s\n", path.c_str(),
                 std::strerror(errno));
        return false;
    }
    const std::string type = st.f_fstypename;
    return type == "nfs" || type == "smbfs" || type == "apfs";
}
