/*
 * Forwards the IOBase operations to POSIX calls on one stored descriptor and supplies the
 * monotonic seconds clock.
 */
#include "kel/file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace kel {

int64_t MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

ssize_t File::read(void* buffer, size_t size) {
    ssize_t n = ::read(m_fd, buffer, size);
    return n < 0 ? -1 : n;
}

ssize_t File::write(const void* buffer, size_t size) {
    ssize_t n = ::write(m_fd, buffer, size);
    return n < 0 ? -1 : n;
}

int File::sync() { return ::fsync(m_fd) == 0 ? 0 : -1; }

int File::close() {
    int rc = ::close(m_fd);
    // Forgotten even when ::close fails, so a repeated close() here passes -1.
    m_fd = -1;
    return rc;
}

int File::select(int /*mode*/, int /*seconds*/) { return 1; }

IOBase* File::clone() const { return new File(m_fd); }

int File::seek(off_t offset) { return ::lseek(m_fd, offset, SEEK_SET) == offset ? 0 : -1; }

// errno belongs to the calling thread and later calls may overwrite it, so read it straight after
// the failure.
int File::error() const { return errno; }

}  // namespace kel
