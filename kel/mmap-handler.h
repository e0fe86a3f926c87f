// kel::MmapHandler: writes a socket's bytes straight into a shared mapping of
// a file, one window of at most 1 GiB at a time, and schedules the written
// pages for write-back every 16 MiB so that a large receive does not pile up
// dirty memory. One handler serves one receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kel {

class Socket;

class MmapHandler {
public:
    // Selects the protection of the mapping; any other value maps no access.
    enum Mode : int {
        WRITE = 1,
        READ = 2,
        READ_WRITE = 3,
        NONE = 4,
    };

    // Largest window mapped at once, and the amount of written bytes that is
    // handed to write-back in one go.
    static constexpr uint64_t kWindowSize = 1073741824;
    static constexpr size_t kSyncThreshold = 16777216;

    MmapHandler();
    ~MmapHandler();
    MmapHandler(const MmapHandler&) = delete;
    MmapHandler& operator=(const MmapHandler&) = delete;

    // Sets the file's size to `total` and maps the first window, whose payload
    // begins at file offset `offset`; 0 when a window is mapped, else -1 with
    // errno (ENOSPC or EDQUOT when the volume cannot hold the new size, EFBIG
    // when the file may not grow that far).
    int init(int fd, off_t total, off_t offset, int mode);
    int load();
    // Receives at most `max` bytes of `socket` into the window at the cursor,
    // mapping the next window first when this one is used up. Bytes received,
    // 0 at end of data, -1 with errno on failure (or outside write mode).
    ssize_t mmap_recv(Socket& socket, size_t max);
    // Sending from a mapping is not offered.
    ssize_t mmap_send(Socket& socket, size_t max);
    int get_perm() const;
    // Unmaps the window and resets every field; the unmap result.
    int unload();
    int uninit() { return unload(); }

    int fd() const { return m_fd; }
    off_t totalSize() const { return m_totalSize; }
    off_t windowOffset() const { return m_windowOffset; }
    size_t windowLength() const { return m_windowLength; }

private:
    // Makes room for the whole receive before the size is set, so that a full
    // volume shows here rather than as a failed store into the mapping.
    int sizeFile();
    void reset();

    long m_pageSize;
    int m_fd = -1;
    size_t m_syncThreshold = kSyncThreshold;
    // Bytes of the window consumed, the leading alignment included.
    size_t m_windowPos = 0;
    char* m_window = nullptr;
    size_t m_windowLength = 0;
    // First byte of the window not yet handed to write-back.
    size_t m_syncStart = 0;
    char* m_cursor = nullptr;
    off_t m_totalSize = 0;
    off_t m_windowOffset = 0;
    int m_mode = NONE;
};

}  // namespace kel
