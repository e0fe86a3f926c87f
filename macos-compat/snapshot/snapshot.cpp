// Snapshot calls over a hidden folder of the mount point (sys/snapshot.h).
#include "sys/fsctl.h"
#include "sys/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// errno configured for `call` in STOWMERE_SNAPSHOT_FAIL, 0 for none.
int configured(const char* call) {
    const char* env = std::getenv(STOWMERE_SNAPSHOT_FAIL_ENV);
    if (env == nullptr) {
        return 0;
    }
    std::string text = env;
    // With the "=" included, an item matches on the whole call name: "list=5" is found for "list",
    // while a space after a comma would prevent the match.
    std::string key = std::string(call) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(pos, end - pos);
        if (item.rfind(key, 0) == 0) {
            int value = std::atoi(item.c_str() + key.size());
            // A missing, non-numeric or non-positive value still makes the named call fail, with
            // EIO.
            return value > 0 ? value : EIO;
        }
        pos = end + 1;
    }
    return 0;
}

// Keeps a name inside the snapshot folder: no slash, at most 255 bytes, and no leading dot, which
// rules out ".", ".." and the ".blessed" marker alike.
bool validName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '.') {
        return false;
    }
    return std::strchr(name, '/') == nullptr && std::strlen(name) < 256;
}

// Descriptor of the snapshot folder of the volume at dirfd; creates it when asked.
int openSnapshotDir(int dirfd, bool create) {
    if (create && mkdirat(dirfd, STOWMERE_SNAPSHOT_DIR, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    // O_NOFOLLOW makes a symbolic link in the folder's place fail instead of leading elsewhere.
    return openat(dirfd, STOWMERE_SNAPSHOT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Sorted names of the snapshots at dirfd. Failure to open the folder gives an empty list, so a
// volume that never had a snapshot lists as empty and not as an error.
std::vector<std::string> readNames(int dirfd) {
    std::vector<std::string> names;
    int fd = openSnapshotDir(dirfd, false);
    if (fd < 0) {
        return names;
    }
    // On success the stream owns fd and closedir closes it; only the failure path closes it
    // directly.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Progress of one listing: the directory it belongs to, the names as read at its start, and the
// index of the next one to report. Snapshots created or deleted midway do not change a listing
// under way.
struct Cursor {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    size_t next = 0;
};

// Guards g_cursors, which is keyed by descriptor number; fs_snapshot_list holds it while it reads
// names and writes records.
std::mutex g_mutex;
std::map<int, Cursor> g_cursors;

// Rounds up to a multiple of 8: 61 + 7 = 68, and clearing the low three bits gives 64.
size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

extern "C" int fs_snapshot_list(int dirfd, struct attrlist* alist, void* attrbuf, size_t bufsize, uint32_t flags) {
    (void)flags;
    if (alist == nullptr || attrbuf == nullptr || alist->bitmapcount != ATTR_BIT_MAP_COUNT) {
        errno = EINVAL;
        return -1;
    }
    if (int err = configured("list")) {
        errno = err;
        return -1;
    }
    struct stat st;
    if (fstat(dirfd, &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    int recordError = configured("record");
    std::lock_guard<std::mutex> lock(g_mutex);
    Cursor& cursor = g_cursors[dirfd];
    // A descriptor number can be reused for another directory, so device and inode must match too.
    // While next is 0 no record has been handed out, and the names are read afresh, as on a retry
    // after ERANGE.
    if (cursor.dev != st.st_dev || cursor.ino != st.st_ino || cursor.next == 0) {
        cursor = Cursor{st.st_dev, st.st_ino, readNames(dirfd), 0};
    }
    const attrgroup_t wanted = alist->commonattr;
    auto* out = static_cast<unsigned char*>(attrbuf);
    size_t used = 0;
    int count = 0;
    while (cursor.next < cursor.names.size()) {
        const std::string& name = cursor.names[cursor.next];
        attribute_set_t returned{};
        // Tells the caller which requested fields the record really holds; the error bit joins
        // only when a record error is configured, and the walker must test it before reading on.
        returned.commonattr = wanted & (ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE);
        if (recordError != 0 && (wanted & ATTR_CMN_ERROR)) {
            returned.commonattr |= ATTR_CMN_ERROR;
        }
        // Field order is length, returned set, error, name reference, object type, then the name's
        // bytes. With all of them the fixed part is 4 + 20 + 4 + 8 + 4 = 40 bytes; the name "one"
        // adds 4, and 44 rounds up to 48.
        size_t fixed = sizeof(uint32_t);
        if (wanted & ATTR_CMN_RETURNED_ATTRS) {
            fixed += sizeof(attribute_set_t);
        }
        if (returned.commonattr & ATTR_CMN_ERROR) {
            fixed += sizeof(uint32_t);
        }
        size_t nameRef = fixed;
        if (wanted & ATTR_CMN_NAME) {
            fixed += sizeof(attrreference_t);
        }
        size_t objType = fixed;
        if (wanted & ATTR_CMN_OBJTYPE) {
            fixed += sizeof(uint32_t);
        }
        size_t length = align8(fixed + ((wanted & ATTR_CMN_NAME) ? name.size() + 1 : 0));
        // A record is never split. If even the first does not fit, the call fails with ERANGE;
        // otherwise it ends here, and as next has not moved, the following call starts with this
        // record.
        if (used + length > bufsize) {
            if (count == 0) {
                errno = ERANGE;
                return -1;
            }
            break;
        }
        unsigned char* record = out + used;
        std::memset(record, 0, length);
        uint32_t len32 = static_cast<uint32_t>(length);
        std::memcpy(record, &len32, sizeof(len32));
        size_t at = sizeof(uint32_t);
        if (wanted & ATTR_CMN_RETURNED_ATTRS) {
            std::memcpy(record + at, &returned, sizeof(returned));
            at += sizeof(returned);
        }
        if (returned.commonattr & ATTR_CMN_ERROR) {
            uint32_t err = static_cast<uint32_t>(recordError);
            std::memcpy(record + at, &err, sizeof(err));
        }
        if (wanted & ATTR_CMN_NAME) {
            // The offset counts from the reference itself, not from the record: 12 when the object
            // type sits between reference and name, 8 when it does not.
            attrreference_t ref{static_cast<int32_t>(fixed - nameRef), static_cast<uint32_t>(name.size() + 1)};
            std::memcpy(record + nameRef, &ref, sizeof(ref));
            std::memcpy(record + fixed, name.c_str(), name.size() + 1);
        }
        if (wanted & ATTR_CMN_OBJTYPE) {
            uint32_t type = VREG;
            std::memcpy(record + objType, &type, sizeof(type));
        }
        used += length;
        ++count;
        ++cursor.next;
    }
    // Reached with no records only when the names are used up. Dropping the cursor lets the next
    // call on this descriptor start a new listing.
    if (count == 0) {
        g_cursors.erase(dirfd);
    }
    return count;
}

extern "C" int fs_snapshot_create(int dirfd, const char* name, uint32_t flags) {
    (void)flags;
    if (!validName(name)) {
        errno = EINVAL;
        return -1;
    }
    if (int err = configured("create")) {
        errno = err;
        return -1;
    }
    int dir = openSnapshotDir(dirfd, true);
    if (dir < 0) {
        return -1;
    }
    // O_EXCL turns an existing snapshot of that name into EEXIST; errno is saved next because
    // close may overwrite it.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int saved = errno;
    close(dir);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    close(fd);
    return 0;
}

extern "C" int fs_snapshot_delete(int dirfd, const char* name, uint32_t flags) {
    (void)flags;
    if (!validName(name)) {
        errno = EINVAL;
        return -1;
    }
    if (int err = configured("delete")) {
        errno = err;
        return -1;
    }
    int dir = openSnapshotDir(dirfd, false);
    if (dir < 0) {
        // Whatever kept the folder from opening is reported as a missing snapshot.
        errno = ENOENT;
        return -1;
    }
    int rc = unlinkat(dir, name, 0);
    int saved = errno;
    close(dir);
    errno = saved;
    return rc;
}

extern "C" int fs_snapshot_rename(int dirfd, const char* old_name, const char* new_name, uint32_t flags) {
    (void)flags;
    if (!validName(old_name) || !validName(new_name)) {
        errno = EINVAL;
        return -1;
    }
    if (int err = configured("rename")) {
        errno = err;
        return -1;
    }
    int dir = openSnapshotDir(dirfd, false);
    if (dir < 0) {
        errno = ENOENT;
        return -1;
    }
    int rc = -1;
    struct stat st;
    // renameat would silently replace an existing target, so both names are looked up first. A
    // missing source wins over a taken target, and renaming a snapshot to its own name gives
    // EEXIST.
    if (fstatat(dir, old_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = ENOENT;
    } else if (fstatat(dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
    } else {
        rc = renameat(dir, old_name, dir, new_name);
    }
    int saved = errno;
    close(dir);
    errno = saved;
    return rc;
}

extern "C" int fsctl(const char* path, unsigned long request, void* data, unsigned int options) {
    (void)options;
    if (path == nullptr || data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (request != APFSIOC_SNAP_LOOKUP) {
        errno = ENOTTY;
        return -1;
    }
    if (int err = configured("fsctl")) {
        errno = err;
        return -1;
    }
    int root = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return -1;
    }
    std::string blessed;
    int dir = openSnapshotDir(root, false);
    close(root);
    if (dir >= 0) {
        int fd = openat(dir, STOWMERE_SNAPSHOT_BLESSED, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // 288 - 32 = 256 bytes, the room for the name in the record; reading one less leaves
            // space for the terminating zero.
            char buf[APFS_SNAP_LOOKUP_SIZE - 32] = {};
            ssize_t n = read(fd, buf, sizeof(buf) - 1);
            if (n > 0) {
                blessed.assign(buf, static_cast<size_t>(n));
                // Keeps the first line only; without a newline find gives npos and the whole text
                // stays.
                blessed = blessed.substr(0, blessed.find('\n'));
            }
            close(fd);
        }
        close(dir);
    }
    auto* record = static_cast<unsigned char*>(data);
    // Without a blessed name the record is left untouched, so the caller must zero it beforehand
    // to read id 0. The name is not checked against the existing snapshots.
    if (!blessed.empty()) {
        uint64_t id = 1;
        std::memcpy(record + 24, &id, sizeof(id));
        std::memcpy(record + 32, blessed.c_str(), blessed.size() + 1);
    }
    return 0;
}
