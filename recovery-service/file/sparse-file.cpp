/*
 * Wraps one file descriptor, with -1 standing for closed, and turns partial transfers into
 * failures. read() and write() work at the descriptor's current position, so a caller seeks first
 * and must let no other call come between the two. punchHole() takes its own offset and needs no
 * seek.
 */
#include "recovery-service/file/sparse-file.h"

#include <fcntl.h>
#include <sys/fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/lib/log/logger.h"

namespace fieldkeep {

namespace {
const char* const kComponent = "default_component";
}  // namespace

SparseFile::~SparseFile() {
    if (m_fd != -1) ::close(m_fd);
}

int SparseFile::open(const std::string& path, uint64_t size, int flags, uint16_t mode) {
    if (m_fd != -1) close();
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    m_fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "Failed to open, error: %d", errno);
        return -1;
    }
    if (size == 0) return 0;
    // In a file that opens empty, as with O_TRUNC, the end is 0: size 4096 seeks to 4095, and the
    // one byte written there makes 4096. On a failure from here on the descriptor stays open,
    // which callers can see with isValid().
    if (seek(size - 1, SEEK_END) != 0) return -1;
    const char zero = 0;
    if (write(&zero, 1) != 1) return -1;
    return seek(0, SEEK_SET);
}

int SparseFile::seek(uint64_t offset, int whence) {
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "File is invalid");
        return -1;
    }
    if (lseek(m_fd, static_cast<off_t>(offset), whence) == -1) {
        TARV_LOG(ERROR, kComponent, "Failed to seek file to end with offset %lld, error: %d",
                 static_cast<long long>(offset), errno);
        return -1;
    }
    return 0;
}

ssize_t SparseFile::write(const void* buffer, size_t length) {
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "File is invalid");
        return -1;
    }
    const ssize_t n = ::write(m_fd, buffer, length);
    if (n < 0) {
        TARV_LOG(ERROR, kComponent, "Failed to write, error: %d", errno);
        return -1;
    }
    // The position has already moved by the part written, so a retry has to seek again.
    if (static_cast<size_t>(n) != length) {
        TARV_LOG(ERROR, kComponent, "Partial write doesn't support, actual write %zd, expect count %zd", n,
                 static_cast<ssize_t>(length));
        return -1;
    }
    return n;
}

ssize_t SparseFile::read(void* buffer, size_t length) {
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "File is invalid");
        return -1;
    }
    const ssize_t n = ::read(m_fd, buffer, length);
    if (n < 0) {
        TARV_LOG(ERROR, kComponent, "Failed to read, error: %d", errno);
        return -1;
    }
    // Reading across the end of the file comes here too, as read() then returns fewer bytes, or 0.
    if (static_cast<size_t>(n) != length) {
        TARV_LOG(ERROR, kComponent, "Partial read doesn't support, actual read %zd, expect count %zd", n,
                 static_cast<ssize_t>(length));
        return -1;
    }
    return n;
}

void SparseFile::close() {
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "File is invalid");
        return;
    }
    ::close(m_fd);
    // Keeps the destructor from closing the number again once the system may have given it to
    // another file.
    m_fd = -1;
}

int SparseFile::punchHole(uint64_t offset, uint64_t length) {
    if (m_fd == -1) {
        TARV_LOG(DEBUG, kComponent, "File is invalid");
        return -1;
    }
    // macOS's hole punching frees the storage but leaves the file's length unchanged.
    fpunchhole_t punch{};
    punch.fp_flags = 0;
    punch.fp_offset = static_cast<off_t>(offset);
    punch.fp_length = static_cast<off_t>(length);
    if (fcntl(m_fd, F_PUNCHHOLE, &punch) == -1) {
        TARV_LOG(ERROR, kComponent, "Failed to punch hole with <offset, length> = <%lld, %lld>, error: %d",
                 static_cast<long long>(offset), static_cast<long long>(length), errno);
        return -1;
    }
    return 0;
}

}  // namespace fieldkeep
