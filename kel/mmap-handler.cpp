/*
 * Receives socket data directly into a shared file mapping that slides forward through the file.
 * init() records the target and load() sizes the file and maps a window; mmap_recv() then fills
 * the window, moves to the next one when it is full and starts write-back of finished stretches.
 * The position fields count from the window's page-aligned base, not from the payload. The
 * descriptor is borrowed: unload() unmaps but does not close it.
 */
#include "kel/mmap-handler.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kel/socket.h"

namespace kel {

MmapHandler::MmapHandler() : m_pageSize(sysconf(_SC_PAGESIZE)) {}

MmapHandler::~MmapHandler() { unload(); }

void MmapHandler::reset() {
    m_fd = -1;
    m_syncThreshold = kSyncThreshold;
    m_windowPos = 0;
    m_window = nullptr;
    m_windowLength = 0;
    m_syncStart = 0;
    m_cursor = nullptr;
    m_totalSize = 0;
    m_windowOffset = 0;
    m_mode = NONE;
}

int MmapHandler::unload() {
    int rc = 0;
    if (m_window != nullptr) rc = munmap(m_window, m_windowLength);
    reset();
    return rc;
}

int MmapHandler::init(int fd, off_t total, off_t offset, int mode) {
    unload();
    m_fd = fd;
    m_totalSize = total;
    m_windowOffset = offset;
    m_mode = mode;
    return load() == 0 ? 0 : -1;
}

int MmapHandler::get_perm() const {
    switch (m_mode) {
        case WRITE:
            return PROT_WRITE;
        case READ:
            return PROT_READ;
        case READ_WRITE:
            return PROT_READ | PROT_WRITE;
        default:
            return PROT_NONE;
    }
}

int MmapHandler::sizeFile() {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return -1;
    if (st.st_size < m_totalSize) {
        // Preallocation reserves blocks past the physical end of the file without changing
        // st_size; the ftruncate below sets the size, and also shortens a file that is longer than
        // the total.
        fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, m_totalSize - st.st_size, 0};
        // A volume that cannot preallocate still takes the file, only without
        // the early word on a lack of room.
        if (fcntl(m_fd, F_PREALLOCATE, &store) != 0 && errno != ENOTSUP) return -1;
    }
    if (st.st_size != m_totalSize && ftruncate(m_fd, m_totalSize) != 0) return -1;
    return 0;
}

int MmapHandler::load() {
    // An empty payload is refused here, because mmap cannot map zero bytes.
    if (m_fd < 0 || m_windowOffset < 0 || m_totalSize <= m_windowOffset) {
        errno = EINVAL;
        return -1;
    }
    // mmap needs a page-aligned file offset. With 4096-byte pages and offset 5000, align is 904
    // and the mapping starts at 4096.
    const size_t align = static_cast<size_t>(m_windowOffset % m_pageSize);
    const size_t payload = static_cast<size_t>(std::min<uint64_t>(m_totalSize - m_windowOffset, kWindowSize));
    if (sizeFile() != 0) return -1;
    void* window = mmap(nullptr, payload + align, get_perm(), MAP_SHARED, m_fd, m_windowOffset - align);
    if (window == MAP_FAILED) return -1;
    m_window = static_cast<char*>(window);
    m_windowLength = payload + align;
    // The alignment bytes in front of the payload count as consumed.
    m_windowPos = align;
    m_syncStart = align;
    m_cursor = m_window + align;
    return 0;
}

ssize_t MmapHandler::mmap_recv(Socket& socket, size_t max) {
    if (m_mode != WRITE || m_window == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (m_windowPos == m_windowLength) {
        // Window length less alignment is the payload, so this is the first file offset after it.
        // Once the whole total has arrived, next equals m_totalSize and load() fails with EINVAL,
        // so a caller must stop by its own count.
        const off_t next = m_windowOffset + static_cast<off_t>(m_windowLength - m_windowOffset % m_pageSize);
        munmap(m_window, m_windowLength);
        m_window = nullptr;
        m_windowLength = 0;
        m_windowOffset = next;
        if (load() != 0) return -1;
    }
    ssize_t n = socket.read(m_cursor, std::min(m_windowLength - m_windowPos, max));
    if (n <= 0) return n < 0 ? -1 : 0;
    m_cursor += n;
    m_windowPos += static_cast<size_t>(n);
    const size_t pending = m_windowPos - m_syncStart;
    if (pending >= m_syncThreshold) {
        // Write-back takes page-aligned ranges; the window itself starts on a page.
        const size_t amount = pending - pending % m_syncThreshold;
        const size_t lead = m_syncStart % static_cast<size_t>(m_pageSize);
        // MS_ASYNC does not wait for the disk. If the call fails, m_syncStart stays put and the
        // next receive tries the range again.
        if (msync(m_window + m_syncStart - lead, amount + lead, MS_ASYNC) == 0) m_syncStart += amount;
    }
    return n;
}

ssize_t MmapHandler::mmap_send(Socket& /*socket*/, size_t /*max*/) {
    errno = ENOTSUP;
    return -1;
}

}  // namespace kel
