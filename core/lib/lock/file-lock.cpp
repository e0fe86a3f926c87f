/*
 * Implements an exclusive lock between processes with flock on a descriptor that is opened in the
 * constructor and kept until destruction. Lock, TryLock and Unlock are generated from one macro
 * and return 0 or -1. A failed open is logged rather than thrown, and each later operation then
 * logs and returns -1. flock belongs to the open file, so two FileLock objects on one path exclude
 * each other even within a process.
 */
#include "core/lib/lock/file-lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/lib/log/logger.h"

namespace stowmere::lock {

namespace {
constexpr const char* kComp = "default_component";
}  // namespace

FileLock::FileLock(const std::string& path) : m_path(path) {
    // Read-only access is enough for flock. O_CLOEXEC keeps a program started by exec from
    // inheriting the descriptor and, with it, a held lock.
    m_fd = ::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // Copied first, since the logging call may change errno.
        const int err = errno;
        TARV_LOG(ERROR, kComp, "cannot open lock file(%s), errno: %d, strerror: %s", path.c_str(), err,
                 std::strerror(err));
    }
}

FileLock::~FileLock() {
    // Closing also drops a lock still held through this descriptor, unless a forked process shares
    // it.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// A signal can interrupt flock, so EINTR repeats the call. silentWouldBlock suppresses the log
// entry for a lock held elsewhere: TryLockFor polls every 5 ms and would otherwise log each failed
// attempt.
#define FILE_LOCK_OP(name, op, silentWouldBlock)                                                                 \
    int FileLock::name() {                                                                                       \
        if (m_fd < 0) {                                                                                          \
            TARV_LOG(ERROR, kComp, "File descriptor is invalid");                                                \
            return -1;                                                                                           \
        }                                                                                                        \
        int rc;                                                                                                  \
        do {                                                                                                     \
            rc = ::flock(m_fd, op);                                                                              \
        } while (rc != 0 && errno == EINTR);                                                                     \
        if (rc != 0) {                                                                                           \
            const int err = errno;                                                                               \
            if (!(silentWouldBlock && err == EWOULDBLOCK)) {                                                     \
                TARV_LOG(ERROR, kComp, "Failed to flock file(%s), errno: %d, strerror: %s", m_path.c_str(), err, \
                         std::strerror(err));                                                                    \
            }                                                                                                    \
            return -1;                                                                                           \
        }                                                                                                        \
        return 0;                                                                                                \
    }

FILE_LOCK_OP(Lock, LOCK_EX, false)
FILE_LOCK_OP(TryLock, LOCK_EX | LOCK_NB, true)
FILE_LOCK_OP(Unlock, LOCK_UN, false)

#undef FILE_LOCK_OP

}  // namespace stowmere::lock
