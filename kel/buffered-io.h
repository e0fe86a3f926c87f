// Buffered layers over an IOBase: every wait is a readiness wait of at most
// 3 seconds, repeated; between waits the layer checks the controller's abort
// flag and the inactivity time-out. A layer never throws: it returns counts,
// records a failure as a negative code (kept until clear() or a later
// failure) and marks the end of reading or writing with two flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "kel/io-base.h"

namespace kel {

class File;

// Error codes recorded by a layer.
enum BufferedIOError : int {
    ERR_NONE = 0,
    ERR_SYSTEM = -1,
    ERR_ABORTED = -2,
    ERR_TIMEOUT = -3,
    ERR_NOT_FILE_OR_SOCKET = -4,
    ERR_DISK_FULL = -5,
    ERR_FILE_TOO_BIG = -6,
    ERR_SSL_NOT_SOCKET = -100,
    ERR_SSL_VERIFY = -101,
    ERR_SSL_SIGNATURE = -102,
    ERR_SSL_HOSTNAME = -103,
};

// How a layer asks its owner for abort, chunk limits and after-chunk work.
class BufferedIOController {
public:
    virtual ~BufferedIOController() = default;
    virtual bool abort() const = 0;
    virtual size_t controlWriteSize(size_t size) = 0;
    virtual size_t controlReadSize(size_t size) = 0;
    virtual void handleAfterWrite(size_t bytes) = 0;
    virtual void handleAfterRead(size_t bytes) = 0;
};

class BufferedIOBase {
public:
    enum Flags : unsigned {
        NO_READ = 1,
        NO_WRITE = 2,
    };

    // The seconds of a readiness wait between abort and time-out checks.
    static constexpr int kWaitSeconds = 3;
    // Chunk of the generic file copies.
    static constexpr size_t kCopyChunk = 65536;

    BufferedIOBase() = default;
    BufferedIOBase(const BufferedIOBase&) = delete;
    BufferedIOBase& operator=(const BufferedIOBase&) = delete;
    virtual ~BufferedIOBase() = default;

    // Gives `target` this layer's time-out and controller and loads it on this
    // layer's I/O object; on success unloads this layer (0), else -1 and this
    // layer stays as it was.
    virtual int handoverTo(BufferedIOBase& target);
    virtual int load(IOBase& io) = 0;
    virtual void unload() = 0;
    virtual ssize_t read(void* buffer, size_t size) = 0;
    virtual ssize_t write(const void* buffer, size_t size) = 0;
    // File to this layer; `length` bytes or -1.
    virtual ssize_t sendfile(File& file, off_t offset, uint64_t length);
    // This layer to a file; bytes copied, or -1.
    virtual ssize_t recvfile(File& file, off_t offset, uint64_t length);
    virtual int flush() = 0;

    void setTimeout(unsigned seconds) { m_timeout = seconds; }
    unsigned timeout() const { return m_timeout; }
    void setController(BufferedIOController* controller) { m_controller = controller; }
    BufferedIOController* controller() const { return m_controller; }
    void setError(int code) { m_error = code; }
    int error() const { return m_error; }
    void clear() {
        m_error = 0;
        m_flags = 0;
    }
    void setNoRead() { m_flags |= NO_READ; }
    void setNoWrite() { m_flags |= NO_WRITE; }
    unsigned flags() const { return m_flags; }
    bool isGoodToRead() const { return m_io != nullptr && !(m_flags & NO_READ) && m_error == 0; }
    bool isGoodToWrite() const { return m_io != nullptr && !(m_flags & NO_WRITE) && m_error == 0; }
    // The I/O object the layer is loaded on (a clone it owns), or none.
    IOBase* io() const { return m_io; }

    // True when a time-out is set and more whole seconds than it have passed
    // since `start` (MonotonicSeconds()).
    bool functionTimeout(int64_t start) const;
    bool functionAbort() const { return m_controller != nullptr && m_controller->abort(); }
    static bool isErrorDiskFull();
    static bool isErrorFileTooBig();

protected:
    // Chunk sizes and after-chunk hooks, with or without a controller.
    size_t readChunk(size_t size) const { return m_controller ? m_controller->controlReadSize(size) : size; }
    size_t writeChunk(size_t size) const { return m_controller ? m_controller->controlWriteSize(size) : size; }
    void afterRead(size_t n) {
        if (m_controller) m_controller->handleAfterRead(n);
    }
    void afterWrite(size_t n) {
        if (m_controller) m_controller->handleAfterWrite(n);
    }
    // -5, -6 or -1 by errno of a failed file write.
    static int fileWriteError();

    IOBase* m_io = nullptr;
    BufferedIOController* m_controller = nullptr;
    unsigned m_timeout = 0;
    unsigned m_flags = 0;
    int m_error = 0;
};

class BufferedIO : public BufferedIOBase {
public:
    static constexpr size_t kBufferSize = 8192;
    // Largest piece of a zero-copy send or of a socket-to-file receive.
    static constexpr size_t kFileChunk = 524288;

    BufferedIO();
    ~BufferedIO() override;

    int load(IOBase& io) override;
    void unload() override;
    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    ssize_t sendfile(File& file, off_t offset, uint64_t length) override;
    ssize_t recvfile(File& file, off_t offset, uint64_t length) override;
    int flush() override;
    // Socket to file at `offset` through a mapping of the file, which is
    // first sized to exactly offset + length. A receive that stops short cuts
    // the file back to the bytes that arrived; one that cannot size or map
    // the file leaves its size as it was and returns -1. Failures are
    // recorded (-5 disk full, -6 too big, -1). Bytes received, or -1.
    virtual ssize_t mmap_recvfile(File& file, off_t offset, uint64_t length);

    void createIO(IOBase& io);
    void createBuffer(size_t size);
    void destroyIO();
    void destroyBuffer();
    // Reads until `size` bytes, or `minimum` when not 0; returns the total.
    size_t wait_and_read(void* buffer, size_t size, size_t minimum);
    size_t wait_and_write(const void* buffer, size_t size);

    // Unread bytes held in the read buffer, and unsent bytes in the write buffer.
    size_t readBuffered() const { return m_rcount; }
    size_t writeBuffered() const { return m_wcount; }

private:
    // What one readiness wait of a transfer loop leaves to do.
    enum class WaitStep { kReady, kAgain, kStop };
    // Checks the abort flag and waits up to kWaitSeconds for `io` to be ready
    // in `mode` (IOBase::READ or WRITE). A quiet or interrupted wait is
    // repeated (kAgain), but never past the time-out counted from `progress`;
    // kStop has the error set (aborted, time-out, failed wait).
    WaitStep waitReady(IOBase& io, int mode, int64_t progress);
    // Sets the file's size after a receive that stopped short; errno is kept.
    static void cutBack(File& file, off_t size);

    char* m_rbase = nullptr;
    size_t m_rpos = 0;
    size_t m_rcount = 0;
    size_t m_rcap = 0;
    char* m_wbase = nullptr;
    size_t m_wcap = 0;
    size_t m_wcount = 0;
};

// Reads one line (without its newline) one byte at a time; false at end of
// data or failure, with what was read so far in `line`.
bool getline(BufferedIOBase& io, std::string& line);

}  // namespace kel
