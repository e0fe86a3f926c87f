// Helpers that ask macOS (through commands, the privacy database, file locks
// and snapshot calls) on behalf of the runners and the restore engine.
#include "recovery-service/cmd-utils/cmd-utils.h"

#include "backup-service/platform/mac/device-info.h"
#include "core/lib/lock/lock-base.h"
#include "core/lib/lock/lock-guard.h"
#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/plist/property-list.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsctl.h>
#include <sys/snapshot.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

const char* const kComponent = "default_component";
const char* const kTccDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";
const char* const kKextLock = "/tmp/tarvelon-backup.lock";
const char* const kFullDiskAccessService = "kTCCServiceSystemPolicyAllFiles";

// Atomic because the delay can be set on one thread while getBlessedSnapshotName reads it on
// another.
std::atomic<long> g_blessedRetryDelayMs{10000};

// A file lock whose file is opened without following a symbolic link, so a
// link planted at the fixed path cannot redirect it.
class NoFollowFileLock : public stowmere::lock::LockBase {
public:
    explicit NoFollowFileLock(const std::string& path) {
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_CLOEXEC
        // keeps the descriptor out of commands started later; a child that inherited it would keep
        // the lock alive after this object closes its own copy.
        m_fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            TARV_LOG(ERROR, kComponent, "cannot open lock file(%s), errno: %d", path.c_str(), errno);
        }
    }
    ~NoFollowFileLock() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int Lock() override { return flockRetry(LOCK_EX); }
    // LOCK_NB makes flock return at once when another holder has the lock, which comes back as -1
    // like any other failure.
    int TryLock() override { return flockRetry(LOCK_EX | LOCK_NB); }
    int Unlock() override { return flockRetry(LOCK_UN); }

private:
    // Repeats the call when a signal interrupts it, so EINTR is not mistaken for a lock held
    // elsewhere. If the file could not be opened, every operation returns -1 and the lock never
    // appears to be taken.
    int flockRetry(int operation) {
        if (m_fd < 0) {
            return -1;
        }
        int rc;
        do {
            rc = ::flock(m_fd, operation);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : -1;
    }
    int m_fd = -1;
};

// Snapshot calls work on a directory descriptor of the mounted volume. The caller owns the
// descriptor and has to close it when it is not negative.
int openMountPath(const std::string& mountPath) {
    return ::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

namespace cmdutils {
// A negative delay is stored as 0, so -5 means no waiting between tries.
void setBlessedSnapshotRetryDelayMs(long ms) { g_blessedRetryDelayMs = ms < 0 ? 0 : ms; }
long getBlessedSnapshotRetryDelayMs() { return g_blessedRetryDelayMs; }
}  // namespace cmdutils

std::string getTccDatabasePath() { return Paths::getInstance().rooted(kTccDatabase); }

std::string getKextLockPath() { return Paths::getInstance().rooted(kKextLock); }

// Reads the privacy database for this program's own entry and returns true only if the recorded
// value is 2. Apart from a database that is not found, every obstacle counts as no access: a
// refused open, an SQL error or a missing entry.
bool checkFullDiskAccess() {
    const std::string path = getTccDatabasePath();
    // No privacy database at all: nothing is refused, so the access is there.
    if (access(path.c_str(), F_OK) != 0) {
        TARV_LOG(ERROR, kComponent, "WTF cannot access file '%s'", path.c_str());
        return true;
    }
    // Tries a plain read first. If the system refuses it, the answer is already known and SQLite
    // is not involved.
    FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr) {
        return false;
    }
    std::fclose(probe);

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComponent, "Failed to open database at '%s'. [%d] %s\n", path.c_str(), rc,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually hands back a handle even when opening fails, and it has to be closed as
        // well. Closing a null handle does nothing.
        sqlite3_close(db);
        return false;
    }
    const std::string bundleId = Paths::getInstance().getBundleId();
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT auth_value from access WHERE service = ? and client = ?;", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComponent, "getDeviceInfo: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
        sqlite3_close(db);
        return false;
    }
    bool granted = false;
    // The service name is a constant that outlives the statement, so SQLite may use it in place.
    // SQLITE_TRANSIENT makes it take its own copy of the bundle identifier.
    if (sqlite3_bind_text(stmt, 1, kFullDiskAccessService, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(stmt, 2, bundleId.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        TARV_LOG(ERROR, kComponent, "sqlite3_bind_text: %s\n", sqlite3_errmsg(db));
    } else {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            int value = sqlite3_column_int(stmt, 0);
            if (value == 2) {
                granted = true;
            } else {
                TARV_LOG(INFO, kComponent, "get permission val %d, not allowed(2), bundle_id %s", value,
                         bundleId.c_str());
            }
        } else if (rc == SQLITE_DONE) {
            TARV_LOG(INFO, kComponent, "no service record '%s', no full disk access", bundleId.c_str());
        } else {
            TARV_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
        }
    }
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return granted;
}

bool needAllowFullDiskAccess() {
    // Below this version the answer is false without the database being read.
    if (DeviceInfo::getInstance()->getMajorVersion() < 4) {
        return false;
    }
    if (checkFullDiskAccess()) {
        return false;
    }
    TARV_LOG(INFO, kComponent, "volume backup need full disk access!!");
    return true;
}

int getSystemContainerIdentifier(std::string& out) {
    CmdRunner runner;
    PropertyList list;
    const std::string command = CommandTemplate::getInstance()->getFilledCommand("list-one-disk", "/");
    if (command.empty() || runner.executeAndGetPropertyList(command, list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "failed to list disk on '/'");
        return -1;
    }
    // Takes the first whole disk listed for "/". If the command itself fails, out keeps its old
    // value; if the entry is empty, out is overwritten with empty text before -1 is returned.
    out = list["WholeDisks"][0].asString();
    if (out.empty()) {
        TARV_LOG(ERROR, kComponent, "get partition '/' disk name failed, create cache volume failed");
        return -1;
    }
    return 0;
}

// Returns -1 only when both figures are known and the free space is too small. A bad identifier, a
// failed command or a zero figure gives 0, so a caller cannot read 0 as proof of enough space.
int doFreeSpaceCheck(const std::string& disk) {
    CmdRunner runner;
    PropertyList list;
    // Only a disk identifier goes into the command; anything else skips the check.
    const std::string command = cmdcheck::isDiskIdentifier(disk)
                                    ? CommandTemplate::getInstance()->getFilledCommand("list-one-apfs-disk", disk)
                                    : std::string();
    if (command.empty() || runner.executeAndGetPropertyList(command, list, 1, 0, false) != 0) {
        TARV_LOG(ERROR, kComponent, "get free space on disk '%s' error, just skip check", disk.c_str());
        return 0;
    }
    const uint64_t freeSpace = list["Containers"][0]["CapacityFree"].asUInt64();
    const uint64_t total = list["Containers"][0]["CapacityCeiling"].asUInt64();
    if (freeSpace == 0 || total == 0) {
        TARV_LOG(WARNING, kComponent, "get free space %llu, total space %llu",
                 static_cast<unsigned long long>(freeSpace), static_cast<unsigned long long>(total));
        return 0;
    }
    // Below 500 GiB the disk needs 1% free, from there on a fixed 5 GiB. A total of 100000000000
    // bytes requires 1000000000. At exactly 500 GiB both rules give 5368709120, so the limit does
    // not jump.
    const uint64_t required = total < 536870912000ULL ? total / 100 : 5368709120ULL;
    if (freeSpace >= required) {
        return 0;
    }
    TARV_LOG(ERROR, kComponent, "get free space not enough on '%s', free_space %llu, total space %llu!", disk.c_str(),
             static_cast<unsigned long long>(freeSpace), static_cast<unsigned long long>(total));
    return -1;
}

// Has three results: 1 when the seal is reported as "Broken", 0 for any other seal text, and -1
// when the disk cannot be queried or "/" is not a snapshot. Callers must not treat every nonzero
// value as an error.
int checkBootSnapshotBroken() {
    CmdRunner runner;
    PropertyList info;
    if (runner.getDiskInfo("/", info) != 0) {
        TARV_LOG(ERROR, kComponent, "get disk info failed");
        return -1;
    }
    if (!info["APFSSnapshot"].asBool()) {
        TARV_LOG(ERROR, kComponent, "expected / to be an APFS snapshot");
        return -1;
    }
    return info["Sealed"].asString() == "Broken" ? 1 : 0;
}

// Only tells whether the lock could be had at this moment. Both objects are local, so the lock is
// gone again when the function returns; KextLockHolder is the way to keep it.
bool getKextLock() {
    NoFollowFileLock lock(getKextLockPath());
    stowmere::lock::LockGuard guard(&lock, 1000);
    return guard.isLocked();
}

// The guard points at the lock beside it, so the lock must be declared first: it is built before
// the guard and destroyed after it. Living behind a unique_ptr keeps both at a fixed address.
struct KextLockHolder::Held {
    NoFollowFileLock lock;
    stowmere::lock::LockGuard guard;
    Held(const std::string& path, int budget) : lock(path), guard(&lock, budget) {}
};

KextLockHolder::KextLockHolder(int budget) : m_held(std::make_unique<Held>(getKextLockPath(), budget)) {}

// Defined here because the unique_ptr needs the complete Held type to delete it.
KextLockHolder::~KextLockHolder() = default;

bool KextLockHolder::isLocked() const { return m_held->guard.isLocked(); }

// Returns 0 on success, -2 when the rename reports ENOENT, such as for a missing snapshot, and -1
// for other failures, including a mount path that cannot be opened.
int renameSnapshot(const std::string& oldName, const std::string& newName, const std::string& mountPath) {
    int fd = openMountPath(mountPath);
    if (fd < 0) {
        TARV_LOG(ERROR, kComponent, "open '%s' failed with error %s\n", mountPath.c_str(), std::strerror(errno));
        return -1;
    }
    TARV_LOG(INFO, kComponent,
             "fs_snapshot_rename mount_path: '%s', old snapshot name: '%s', new snapshot name: "
             "'%s'",
             mountPath.c_str(), oldName.c_str(), newName.c_str());
    int result = fs_snapshot_rename(fd, oldName.c_str(), newName.c_str(), 0);
    if (result != 0) {
        // Saved before logging, since the log call may change errno and the ENOENT test below
        // depends on it.
        const int err = errno;
        TARV_LOG(ERROR, kComponent,
                 "fs_snapshot_rename failed(%s). mount_path: '%s', old snapshot name: '%s', "
                 "new snapshot name: '%s'",
                 std::strerror(err), mountPath.c_str(), oldName.c_str(), newName.c_str());
        result = err == ENOENT ? -2 : -1;
    }
    close(fd);
    return result;
}

// Unlike renameSnapshot, this returns -1 for every failure, so a snapshot that is already gone is
// not told apart from other errors.
int deleteSnapshot(const std::string& mountPath, const std::string& name) {
    int fd = openMountPath(mountPath);
    if (fd < 0) {
        TARV_LOG(ERROR, kComponent, "open '%s' failed\n", mountPath.c_str());
        return -1;
    }
    int result = 0;
    if (fs_snapshot_delete(fd, name.c_str(), 0) != 0) {
        TARV_LOG(ERROR, kComponent, "fs_snapshot_delete failed(%s). mount_path: '%s', snapshot name: '%s'\n",
                 std::strerror(errno), mountPath.c_str(), name.c_str());
        result = -1;
    }
    close(fd);
    return result;
}

// Asks up to five times, because both a failed call and an id of 0 are treated as possibly
// temporary. The name is written only when the result is true.
bool getBlessedSnapshotName(const std::string& volume, const std::string& mountPath, std::string& name) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
        unsigned char record[APFS_SNAP_LOOKUP_SIZE] = {};
        if (fsctl(mountPath.c_str(), APFSIOC_SNAP_LOOKUP, record, 0) != 0) {
            TARV_LOG(INFO, kComponent, "fsctl APFSIOC_SNAP_LOOKUP failed with %s in %d try", std::strerror(errno),
                     attempt);
        } else {
            uint64_t id = 0;
            // The id is read at byte 24 and the name starts at byte 32. Copying the id avoids
            // reading a 64-bit value through a pointer into a byte array.
            std::memcpy(&id, record + 24, sizeof(id));
            if (id != 0) {
                // Forces a terminator into the last byte, so building the string cannot run past
                // the record.
                record[sizeof(record) - 1] = 0;
                name = reinterpret_cast<const char*>(record + 32);
                return true;
            }
            TARV_LOG(INFO, kComponent, "No blessed APFS snapshot for %s in %d try", volume.c_str(), attempt);
        }
        // The wait also follows the fifth try, so with the default of 10000 ms a complete failure
        // takes at least 50 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_blessedRetryDelayMs.load()));
    }
    TARV_LOG(ERROR, kComponent, "No blessed APFS snapshot for %s", volume.c_str());
    return false;
}

// Empties the folder but keeps the folder itself. The first error ends the loop with -1, and
// entries removed before it stay removed. A folder that does not exist is an error too.
int rmDirContents(const std::string& folder) {
    try {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // Removes subfolders with their contents; a symbolic link is deleted itself and its
            // target is left alone.
            std::filesystem::remove_all(entry.path());
        }
    } catch (const std::exception& e) {
        TARV_LOG(ERROR, kComponent, "remove folder error %s", e.what());
        return -1;
    }
    return 0;
}
