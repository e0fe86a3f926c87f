/*
 * Puts time-outs, error codes and read and write buffers over a cloned file or socket. Small
 * transfers pass through the buffers and large ones go around them; both reach the device in wait
 * loops that poll first and restart the time-out clock whenever bytes move. File content goes to a
 * socket through a sendfile call and comes from one through a mapped range of the file, while a
 * file underneath is served by plain copying. Errors are recorded with setError, and the return
 * value is then a short count or -1, so callers must compare it with what they asked for.
 */
#include "kel/buffered-io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "kel/file.h"
#include "kel/mmap-handler.h"
#include "kel/socket.h"

namespace kel {

// ---------------------------------------------------------------- base layer

int BufferedIOBase::handoverTo(BufferedIOBase& target) {
    if (m_io == nullptr) return -1;
    target.setTimeout(m_timeout);
    target.setController(m_controller);
    // The target is loaded before this object lets go, so after a failed load the device is still
    // here.
    if (target.load(*m_io) < 0) return -1;
    unload();
    return 0;
}

bool BufferedIOBase::functionTimeout(int64_t start) const {
    // A time-out of 0 means no limit. The comparison is strict, so a limit of 60 still holds at a
    // difference of 60.
    return m_timeout != 0 && MonotonicSeconds() - start > static_cast<int64_t>(m_timeout);
}

bool BufferedIOBase::isErrorDiskFull() { return errno == ENOSPC || errno == EDQUOT; }

bool BufferedIOBase::isErrorFileTooBig() { return errno == EFBIG; }

// Reads errno, so call it before anything else can change it.
int BufferedIOBase::fileWriteError() {
    if (isErrorDiskFull()) return ERR_DISK_FULL;
    if (isErrorFileTooBig()) return ERR_FILE_TOO_BIG;
    return ERR_SYSTEM;
}

namespace {

// Reads exactly `size` bytes of a file, repeating short and interrupted reads.
bool readFull(File& file, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = file.read(buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // The end of the file counts as failure here, because the caller needs the full size.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes all bytes to a file; false with errno on failure.
bool writeFull(File& file, const char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = file.write(buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for fileWriteError, which
            // maps it to ERR_SYSTEM.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes all bytes at `offset`, repeating short and interrupted writes; `done`
// counts the bytes that reached the file. False with errno on failure.
bool pwriteFull(int fd, const char* buffer, size_t size, off_t offset, size_t& done) {
    done = 0;
    while (done < size) {
        // The offset moves with done, so a repeated call continues behind the bytes already
        // stored. pwrite leaves the file position alone.
        ssize_t n = ::pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The file must hold length bytes from offset on. If it ends early the result is -1, even when
// earlier chunks have already been passed to write.
ssize_t BufferedIOBase::sendfile(File& file, off_t offset, uint64_t length) {
    if (file.seek(offset) != 0) {
        setError(ERR_SYSTEM);
        return -1;
    }
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    uint64_t sent = 0;
    while (sent < length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length - sent, kCopyChunk));
        if (!readFull(file, chunk.get(), n)) {
            setError(ERR_SYSTEM);
            return -1;
        }
        ssize_t w = write(chunk.get(), n);
        if (w < 0 || static_cast<size_t>(w) < n) {
            setError(ERR_SYSTEM);
            return -1;
        }
        sent += n;
    }
    return static_cast<ssize_t>(length);
}

// Copies until length is reached or the input ends, and returns the bytes stored. The count can
// therefore be below length without a write error.
ssize_t BufferedIOBase::recvfile(File& file, off_t offset, uint64_t length) {
    if (file.seek(offset) != 0) {
        setError(ERR_SYSTEM);
        return -1;
    }
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    uint64_t copied = 0;
    while (copied < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, kCopyChunk));
        ssize_t got = read(chunk.get(), want);
        if (got <= 0) break;
        if (!writeFull(file, chunk.get(), static_cast<size_t>(got))) {
            // The code is taken first because it depends on errno from the failed write.
            int code = fileWriteError();
            setError(code);
            // A full disk or a file over its size limit gives -1; after other write errors the
            // caller gets the count of the chunks stored before this one.
            return code == ERR_SYSTEM ? static_cast<ssize_t>(copied) : -1;
        }
        copied += static_cast<uint64_t>(got);
        // A short read means that the input ended or failed, so another round would bring nothing.
        if (static_cast<size_t>(got) < want) break;
    }
    return static_cast<ssize_t>(copied);
}

// ------------------------------------------------------------ buffered layer

BufferedIO::BufferedIO() { m_timeout = 60; }

BufferedIO::~BufferedIO() { unload(); }

// The object owns the clone, and the caller keeps io. The old device is deleted before the clone
// is made, so io must not be this object's own m_io.
void BufferedIO::createIO(IOBase& io) {
    destroyIO();
    m_io = io.clone();
}

void BufferedIO::destroyIO() {
    delete m_io;
    m_io = nullptr;
}

// Buffers that exist are kept, whatever size is asked for. If malloc fails the capacity stays 0,
// and read and write then go straight to the device.
void BufferedIO::createBuffer(size_t size) {
    if (m_rbase == nullptr) {
        m_rbase = static_cast<char*>(std::malloc(size));
        m_rcap = m_rbase ? size : 0;
        m_rpos = 0;
        m_rcount = 0;
    }
    if (m_wbase == nullptr) {
        m_wbase = static_cast<char*>(std::malloc(size));
        m_wcap = m_wbase ? size : 0;
        m_wcount = 0;
    }
}

void BufferedIO::destroyBuffer() {
    std::free(m_rbase);
    std::free(m_wbase);
    m_rbase = m_wbase = nullptr;
    m_rpos = m_rcount = m_rcap = 0;
    m_wcap = m_wcount = 0;
}

int BufferedIO::load(IOBase& io) {
    createIO(io);
    createBuffer(kBufferSize);
    clear();
    return 0;
}

// Frees the write buffer without sending it, and the destructor comes through here too. Call flush
// first if buffered bytes still have to go out.
void BufferedIO::unload() {
    destroyBuffer();
    destroyIO();
    clear();
}

// Does one round of waiting for the transfer loops. The wait is cut into slices of kWaitSeconds so
// that an abort or a time-out is noticed between them; progress is the time when bytes last moved.
BufferedIO::WaitStep BufferedIO::waitReady(IOBase& io, int mode, int64_t progress) {
    if (functionAbort()) {
        setError(ERR_ABORTED);
        return WaitStep::kStop;
    }
    // Cleared so that the EINTR test below cannot see a value left by an earlier call.
    errno = 0;
    const int ready = io.select(mode, kWaitSeconds);
    if (ready > 0) return WaitStep::kReady;
    if (ready == 0 || errno == EINTR) {
        // An interrupted wait is repeated, but never past the time-out.
        if (!functionTimeout(progress)) return WaitStep::kAgain;
        setError(ERR_TIMEOUT);
        return WaitStep::kStop;
    }
    setError(ERR_SYSTEM);
    return WaitStep::kStop;
}

// With minimum 0 it tries to fill the whole size. Otherwise it returns as soon as minimum bytes
// are there, which lets read offer its whole buffer without waiting for it to fill. A time-out or
// an abort ends the loop with the bytes received so far.
size_t BufferedIO::wait_and_read(void* buffer, size_t size, size_t minimum) {
    int64_t progress = MonotonicSeconds();
    if (size == 0) return 0;
    if (m_io == nullptr) {
        setError(ERR_SYSTEM);
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < size) {
        const WaitStep step = waitReady(*m_io, IOBase::READ, progress);
        if (step == WaitStep::kStop) break;
        if (step == WaitStep::kAgain) continue;
        ssize_t n = m_io->read(out + total, readChunk(size - total));
        if (n > 0) {
            // The limit applies to silence, not to the whole transfer: a slow peer may take longer
            // as long as bytes keep coming.
            progress = MonotonicSeconds();
            afterRead(static_cast<size_t>(n));
            total += static_cast<size_t>(n);
            if (minimum != 0 && total >= minimum) return total;
        } else if (n == 0) {
            // A result of 0 is the end of the stream. It is marked as no longer readable, but no
            // error is set.
            setNoRead();
            return total;
        } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            // The device was not ready after all. The next round waits again with the old progress
            // time, so the time-out still applies.
            continue;
        } else {
            setError(ERR_SYSTEM);
            setNoRead();
            return total;
        }
    }
    return total;
}

// Sends until size is reached and returns the bytes the device took. A smaller result means that
// an error was set, and the caller keeps the unsent rest.
size_t BufferedIO::wait_and_write(const void* buffer, size_t size) {
    int64_t progress = MonotonicSeconds();
    if (m_io == nullptr) {
        setError(ERR_SYSTEM);
        return 0;
    }
    const char* in = static_cast<const char*>(buffer);
    size_t total = 0;
    while (total < size) {
        const WaitStep step = waitReady(*m_io, IOBase::WRITE, progress);
        if (step == WaitStep::kStop) return total;
        if (step == WaitStep::kAgain) continue;
        ssize_t n = m_io->write(in + total, writeChunk(size - total));
        if (n > 0) {
            progress = MonotonicSeconds();
            total += static_cast<size_t>(n);
            afterWrite(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            // After a result of 0 errno says nothing about the cause, so it is not consulted.
            setError(n < 0 ? fileWriteError() : ERR_SYSTEM);
            setNoWrite();
            return total;
        }
    }
    return total;
}

// Serves buffered bytes first and then waits for the rest. For example, with 4 bytes buffered a
// read of 10 lacks 6; if the device then delivers 100, 6 are copied out, 94 stay and m_rpos is 6.
// The result is below n when the stream ends, fails or times out first.
ssize_t BufferedIO::read(void* buffer, size_t n) {
    char* out = static_cast<char*>(buffer);
    size_t copied = std::min(n, m_rcount);
    if (copied > 0) {
        std::memcpy(out, m_rbase + m_rpos, copied);
        m_rpos += copied;
        m_rcount -= copied;
    }
    if (m_rcount == 0) m_rpos = 0;
    size_t missing = n - copied;
    if (missing == 0) return static_cast<ssize_t>(copied);
    // A rest at least as large as the buffer goes straight into the caller's memory, which saves a
    // copy.
    if (missing >= m_rcap) return static_cast<ssize_t>(copied + wait_and_read(out + copied, missing, 0));
    // Bytes are still missing, so the buffer has been drained and may be filled again from its
    // start.
    size_t got = wait_and_read(m_rbase, m_rcap, missing);
    size_t take = std::min(missing, got);
    std::memcpy(out + copied, m_rbase, take);
    m_rpos = take;
    m_rcount = got - take;
    if (m_rcount == 0) m_rpos = 0;
    return static_cast<ssize_t>(copied + take);
}

// Collects small writes, so success may mean just that the bytes are buffered; flush sends them. A
// failed flush gives 0, and then none of the new bytes were taken.
ssize_t BufferedIO::write(const void* buffer, size_t n) {
    if (m_wcap - m_wcount < n && flush() != 0) return 0;
    // The buffer is empty after the flush, so this holds for data larger than its whole capacity,
    // which is sent directly.
    if (m_wcap - m_wcount < n) return static_cast<ssize_t>(wait_and_write(buffer, n));
    std::memcpy(m_wbase + m_wcount, buffer, n);
    m_wcount += n;
    return static_cast<ssize_t>(n);
}

int BufferedIO::flush() {
    if (m_wcount == 0) return 0;
    size_t done = wait_and_write(m_wbase, m_wcount);
    if (done == m_wcount) {
        m_wcount = 0;
        return 0;
    }
    // The unsent bytes move to the front, so the next flush goes on with the first of them. With
    // 100 buffered and 30 sent, 70 remain at the start.
    std::memmove(m_wbase, m_wbase + done, m_wcount - done);
    m_wcount -= done;
    return -1;
}

ssize_t BufferedIO::sendfile(File& file, off_t offset, uint64_t length) {
    // With a file underneath, the bytes are copied through write and may still be in the buffer on
    // return.
    if (dynamic_cast<File*>(m_io) != nullptr) return BufferedIOBase::sendfile(file, offset, length);
    Socket* sock = dynamic_cast<Socket*>(m_io);
    if (sock == nullptr) {
        setError(ERR_NOT_FILE_OR_SOCKET);
        return -1;
    }
    // Bytes still buffered must go before the file's, or the stream is out of order.
    if (flush() != 0) return 0;
    int64_t progress = MonotonicSeconds();
    uint64_t sent = 0;
    while (sent < length) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - sent, kFileChunk));
        const WaitStep step = waitReady(*sock, IOBase::WRITE, progress);
        if (step == WaitStep::kStop) break;
        if (step == WaitStep::kAgain) continue;
        chunk = writeChunk(chunk);
        ssize_t n = sys_sendfile(sock->fd(), file.fd(), offset + static_cast<off_t>(sent), chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            setError(ERR_SYSTEM);
            break;
        }
        if (n == 0) {
            setNoWrite();
            break;
        }
        afterWrite(static_cast<size_t>(n));
        progress = MonotonicSeconds();
        sent += static_cast<uint64_t>(n);
    }
    // After an error or a stop this is the part already sent, so the caller has to compare it with
    // length.
    return static_cast<ssize_t>(sent);
}

// Fills the file range in up to three steps: bytes already buffered, then the mapped receive, then
// plain copying for what is left. With length 1000 and 200 buffered, those 200 go to offset and
// the mapped step gets 800 at offset + 200.
ssize_t BufferedIO::recvfile(File& file, off_t offset, uint64_t length) {
    if (dynamic_cast<File*>(m_io) != nullptr) return BufferedIOBase::recvfile(file, offset, length);
    if (dynamic_cast<Socket*>(m_io) == nullptr) {
        setError(ERR_NOT_FILE_OR_SOCKET);
        return -1;
    }
    if (length == 0) return 0;
    // Bytes already waiting in the read buffer go first.
    size_t taken = static_cast<size_t>(std::min<uint64_t>(length, m_rcount));
    if (taken > 0) {
        size_t done = 0;
        if (!pwriteFull(file.fd(), m_rbase + m_rpos, taken, offset, done)) {
            setError(fileWriteError());
            // The buffer position has not moved yet, so the buffered bytes are still there after a
            // failed write.
            return -1;
        }
        m_rpos += taken;
        m_rcount -= taken;
        if (m_rcount == 0) m_rpos = 0;
        afterRead(taken);
        if (taken == length) return static_cast<ssize_t>(length);
    }
    const off_t at = offset + static_cast<off_t>(taken);
    ssize_t rest = mmap_recvfile(file, at, length - taken);
    // The buffered part is already in the file, so it is reported even though the mapping failed.
    if (rest < 0) return taken > 0 ? static_cast<ssize_t>(taken) : -1;
    uint64_t received = taken + static_cast<uint64_t>(rest);
    // At the end of the stream copying could add nothing; otherwise the rest is tried through
    // read.
    if (received == length || !isGoodToRead()) return static_cast<ssize_t>(received);
    ssize_t more = BufferedIOBase::recvfile(file, offset + static_cast<off_t>(received), length - received);
    if (more <= 0) return -1;
    return static_cast<ssize_t>(received + static_cast<uint64_t>(more));
}

ssize_t BufferedIO::mmap_recvfile(File& file, off_t offset, uint64_t length) {
    Socket* sock = dynamic_cast<Socket*>(m_io);
    if (sock == nullptr) {
        setError(ERR_NOT_FILE_OR_SOCKET);
        return -1;
    }
    if (length == 0) return 0;
    struct stat before {};
    // The size is noted before init, which extends the file. If it can't be read, the file is not
    // cut after a failed init, as the old size is unknown.
    const bool known = fstat(file.fd(), &before) == 0;
    MmapHandler handler;
    // The second argument is the end of the range, offset + length, and the third is its start.
    if (handler.init(file.fd(), offset + static_cast<off_t>(length), offset, MmapHandler::WRITE) != 0) {
        setError(fileWriteError());
        // Nothing arrived: the file keeps the size it had, and room that a
        // sizing cut short had taken on the volume is given back.
        if (known) cutBack(file, before.st_size);
        return -1;
    }
    int64_t progress = MonotonicSeconds();
    uint64_t received = 0;
    while (received < length) {
        const WaitStep step = waitReady(*sock, IOBase::READ, progress);
        if (step == WaitStep::kStop) break;
        if (step == WaitStep::kAgain) continue;
        size_t want = readChunk(static_cast<size_t>(std::min<uint64_t>(length - received, kFileChunk)));
        ssize_t n = handler.mmap_recv(*sock, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            setError(fileWriteError());
            break;
        }
        if (n == 0) {
            setNoRead();
            break;
        }
        afterRead(static_cast<size_t>(n));
        progress = MonotonicSeconds();
        received += static_cast<uint64_t>(n);
    }
    // Unmapping comes before the cut: touching mapped pages beyond the end of a file raises
    // SIGBUS.
    handler.uninit();
    // The file was sized for the whole range: what did not arrive must not
    // read as zeros behind the received bytes.
    if (received < length) cutBack(file, offset + static_cast<off_t>(received));
    return static_cast<ssize_t>(received);
}

void BufferedIO::cutBack(File& file, off_t size) {
    // ftruncate may overwrite errno, which the caller may still need to explain the failed
    // transfer.
    const int saved = errno;
    while (::ftruncate(file.fd(), size) != 0 && errno == EINTR) {}
    errno = saved;
}

// The newline is removed, but a carriage return before it stays. A last line without a newline
// returns false with its text in line, so check line before dropping it.
bool getline(BufferedIOBase& io, std::string& line) {
    line.clear();
    char c;
    while (io.read(&c, 1) == 1) {
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

}  // namespace kel
