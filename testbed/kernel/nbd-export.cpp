/*
 * Exports one block device over a Unix socket with the NBD protocol. An accept thread gives every
 * client a thread of its own, which negotiates in handshake() and then shares the socket with its
 * workers in ioLoop(). Each of these takes a request, runs it on the device through deviceIo() and
 * sends the reply, so replies can leave in another order than their requests came. stop() is
 * final, since m_stopping is never cleared: it ends the accept thread, then the connections, and
 * lets go of the device last.
 */
#include "nbd-export.h"

#include "testbed/kernel/socket-io.h"

#include <endian.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace simkernel {

namespace {

constexpr uint64_t kNbdMagic = 0x4e42444d41474943ULL;  // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454F5054ULL;  // "IHAVEOPT"
constexpr uint64_t kReplyMagic = 0x3e889045565a9ULL;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;

// Flags of two separate fields: the first two belong to the greeting, the kTx ones to the export's
// transmission flags sent once an export is chosen.
constexpr uint16_t kFlagFixedNewstyle = 1;
constexpr uint16_t kFlagNoZeroes = 2;
constexpr uint16_t kTxHasFlags = 1;
constexpr uint16_t kTxReadOnly = 2;
constexpr uint16_t kTxSendFlush = 4;

constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kOptList = 3;
constexpr uint32_t kOptInfo = 6;
constexpr uint32_t kOptGo = 7;

constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepServer = 2;
constexpr uint32_t kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001;
constexpr uint32_t kRepErrInvalid = 0x80000003;
constexpr uint32_t kRepErrUnknown = 0x80000006;

constexpr uint16_t kCmdRead = 0;
constexpr uint16_t kCmdWrite = 1;
constexpr uint16_t kCmdDisc = 2;
constexpr uint16_t kCmdFlush = 3;

// Error numbers as the protocol defines them on the wire, whatever values the host's errno.h uses.
constexpr uint32_t kEperm = 1;
constexpr uint32_t kEio = 5;
constexpr uint32_t kEinval = 22;
constexpr uint32_t kEnospc = 28;

// Appends the value in network byte order, so 0x1234 adds the bytes 12 34; put32 and put64 do the
// same for wider values.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    v = htobe16(v);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    v = htobe32(v);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    v = htobe64(v);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
}

// Builds the 20-byte header (8 + 4 + 4 + 4) and the data in one buffer. No send lock is needed, as
// only the connection's own thread runs during the handshake.
bool optionReply(int fd, uint32_t option, uint32_t type, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b;
    put64(b, kReplyMagic);
    put32(b, option);
    put32(b, type);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return writeFull(fd, b.data(), b.size());
}

// Shared by deviceIo() and the device's callback. calls is a count rather than a flag so that a
// request completed twice can be noticed.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    IOReturn status = kIOReturnSuccess;
    UInt64 count = 0;
};

// Notifies while still holding the mutex: deviceIo() may delete the record as soon as it gets the
// lock, so a notify after unlocking could touch freed memory.
void onComplete(void* target, void*, IOReturn status, UInt64 count) {
    auto* c = static_cast<Completion*>(target);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->calls;
    c->status = status;
    c->count = count;
    c->done.notify_all();
}

}  // namespace

// sendMutex keeps a reply's header and data together, and mutex guards writesInFlight and closing.
// A thread may take mutex or sendMutex while it holds readMutex; taking readMutex while holding
// either would turn that order round and risk a deadlock.
struct NbdExport::Connection {
    int fd = -1;
    std::mutex sendMutex;
    std::mutex readMutex;  // held by the thread taking the next request
    std::mutex mutex;
    std::condition_variable writesDone;
    // Counts writes from their receipt until their reply has been sent, failed ones included.
    int writesInFlight = 0;
    bool closing = false;
};

NbdExport::NbdExport(IOBlockStorageDevice* device, std::string socketPath, std::string exportName)
    : m_device(device), m_socketPath(std::move(socketPath)), m_exportName(std::move(exportName)) {
    m_device->retain();
    UInt64 maxBlock = 0;
    UInt64 blockSize = 512;
    m_device->reportBlockSize(&blockSize);
    m_device->reportMaxValidBlock(&maxBlock);
    // maxBlock is the number of the last block, not a count: 2047 with 512-byte blocks gives 2048
    // * 512 = 1048576 bytes. Size and write protection are read once here and then hold for every
    // client.
    m_size = (maxBlock + 1) * blockSize;
    m_device->reportWriteProtection(&m_writeProtected);
}

NbdExport::~NbdExport() { stop(); }

bool NbdExport::start(std::string& error) {
    sockaddr_un addr{};
    // sun_path must also hold the closing null, so a path of exactly its size is refused too. The
    // unlink that follows removes a leftover socket file, which would make bind() fail.
    if (m_socketPath.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + m_socketPath;
        return false;
    }
    ::unlink(m_socketPath.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        error = "cannot listen on " + m_socketPath + ": " + std::strerror(errno);
        return false;
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// Only the first caller does the work; the destructor's call after an explicit stop() returns at
// once. The accept thread is joined first, so that no connection can be added to the lists while
// they are walked and cleared below.
void NbdExport::stop() {
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_listenFd >= 0) {
        ::shutdown(m_listenFd, SHUT_RDWR);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    {
        // serve() closes its fd and sets it to -1 under this same lock, so a descriptor number
        // already reused elsewhere is never shut down here. The shutdown wakes threads blocked in
        // a read, and closing wakes a flush that waits for writes.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& c : m_connections) {
            ::shutdown(c->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> clock(c->mutex);
            c->closing = true;
            c->writesDone.notify_all();
        }
    }
    // Joined without m_mutex, because serve() takes that lock on its way out and would otherwise
    // deadlock with this join.
    for (std::thread& t : m_connectionThreads) {
        t.join();
    }
    m_connectionThreads.clear();
    m_connections.clear();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(m_socketPath.c_str());
    }
    // The I/O threads use m_device until they are joined, so the reference is given up only now.
    if (m_device != nullptr) {
        m_device->release();
        m_device = nullptr;
    }
}

void NbdExport::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the lock: a client accepted just as stop() begins is closed instead
        // of getting a thread.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_connections.push_back(c);
        m_connectionThreads.emplace_back([this, c] { serve(c); });
    }
}

// Returns true when the client has chosen the export and requests may follow, false when the
// connection has to end. Options are answered in a loop, since a client can list or query before
// it decides.
bool NbdExport::handshake(Connection& c) {
    std::vector<uint8_t> hello;
    put64(hello, kNbdMagic);
    put64(hello, kOptMagic);
    put16(hello, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!writeFull(c.fd, hello.data(), hello.size())) {
        return false;
    }
    uint32_t clientFlags = 0;
    if (!readFull(c.fd, &clientFlags, 4)) {
        return false;
    }
    clientFlags = be32toh(clientFlags);
    const bool noZeroes = (clientFlags & kFlagNoZeroes) != 0;
    // A writable export gives 1 | 4 = 5, a write-protected one 7.
    const uint16_t txFlags = kTxHasFlags | kTxSendFlush | (m_writeProtected ? kTxReadOnly : 0);
    for (;;) {
        uint64_t magic = 0;
        uint32_t option = 0;
        uint32_t length = 0;
        if (!readFull(c.fd, &magic, 8) || !readFull(c.fd, &option, 4) || !readFull(c.fd, &length, 4)) {
            return false;
        }
        magic = be64toh(magic);
        option = be32toh(option);
        length = be32toh(length);
        // Option data is small; anything larger is not a client of this protocol.
        if (magic != kOptMagic || length > 65536) {
            return false;
        }
        std::vector<uint8_t> data(length);
        if (length > 0 && !readFull(c.fd, data.data(), length)) {
            return false;
        }
        // This option has no error reply in the protocol, so a wrong name can only end the
        // connection. The answer also lacks the usual option header: 10 bytes, or 134 with the
        // zero padding that a client gets unless it declined it.
        if (option == kOptExportName) {
            const std::string name(data.begin(), data.end());
            if (!name.empty() && name != m_exportName) {
                return false;
            }
            std::vector<uint8_t> b;
            put64(b, m_size);
            put16(b, txFlags);
            if (!noZeroes) {
                b.resize(b.size() + 124, 0);
            }
            return writeFull(c.fd, b.data(), b.size());
        }
        if (option == kOptAbort) {
            optionReply(c.fd, option, kRepAck);
            return false;
        }
        if (option == kOptList) {
            std::vector<uint8_t> server;
            put32(server, static_cast<uint32_t>(m_exportName.size()));
            server.insert(server.end(), m_exportName.begin(), m_exportName.end());
            if (!optionReply(c.fd, option, kRepServer, server) || !optionReply(c.fd, option, kRepAck)) {
                return false;
            }
            continue;
        }
        if (option == kOptInfo || option == kOptGo) {
            uint32_t nameLength = 0;
            // The data is a 4-byte name length, the name and a 2-byte count, so 6 bytes are the
            // minimum. That test comes first, which keeps the copy in bounds and size() - 6 from
            // wrapping. With 10 bytes of data a name of up to 4 fits.
            if (data.size() < 6 || (std::memcpy(&nameLength, data.data(), 4), nameLength = be32toh(nameLength),
                                    nameLength > data.size() - 6)) {
                if (!optionReply(c.fd, option, kRepErrInvalid)) {
                    return false;
                }
                continue;
            }
            const std::string name(data.begin() + 4, data.begin() + 4 + nameLength);
            // An empty name asks for the default export, which here is the only one.
            if (!name.empty() && name != m_exportName) {
                if (!optionReply(c.fd, option, kRepErrUnknown)) {
                    return false;
                }
                continue;
            }
            std::vector<uint8_t> exportInfo;
            // Type 0 carries the size and flags, type 3 the minimum, preferred and maximum block
            // sizes. Both are sent whatever information the client asked for.
            put16(exportInfo, 0);
            put64(exportInfo, m_size);
            put16(exportInfo, txFlags);
            std::vector<uint8_t> blockInfo;
            put16(blockInfo, 3);
            put32(blockInfo, 512);
            put32(blockInfo, 4096);
            put32(blockInfo, kMaxRequest);
            if (!optionReply(c.fd, option, kRepInfo, exportInfo) || !optionReply(c.fd, option, kRepInfo, blockInfo) ||
                !optionReply(c.fd, option, kRepAck)) {
                return false;
            }
            // Info leaves the client in the negotiation; only Go moves on to requests.
            if (option == kOptGo) {
                return true;
            }
            continue;
        }
        // Structured replies, meta contexts, TLS and the rest are not offered.
        if (!optionReply(c.fd, option, kRepErrUnsup)) {
            return false;
        }
    }
}

void NbdExport::serve(std::shared_ptr<Connection> c) {
    if (handshake(*c)) {
        // The thread that takes a request from the socket also carries it out,
        // as a caller's own thread runs its read on the platform: no hand-over
        // between threads lies on the way of a read.
        std::vector<std::thread> workers;
        // Starts at 1 because this thread is one of the I/O threads itself.
        for (int i = 1; i < kIoThreadsPerConnection; ++i) {
            workers.emplace_back([this, c] { ioLoop(c); });
        }
        ioLoop(c);
        // The workers use c->fd, so it is closed only after they have all ended.
        for (std::thread& t : workers) {
            t.join();
        }
    }
    ::shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_mutex);
    ::close(c->fd);
    c->fd = -1;
}

// Runs with readMutex held by the caller. It returns true only with a read or write to carry out;
// flushes and unknown commands are answered here, and false means that the connection is over.
bool NbdExport::takeRequest(Connection& c, Job& job) {
    for (;;) {
        // Laid out as magic at 0, flags at 4 (not looked at), type at 6, cookie at 8, offset at 16
        // and length at 24, which makes 28 bytes.
        uint8_t header[28];
        if (!readFull(c.fd, header, sizeof(header))) {
            return false;
        }
        uint32_t magic;
        uint16_t type;
        std::memcpy(&magic, header, 4);
        std::memcpy(&type, header + 6, 2);
        std::memcpy(&job.cookie, header + 8, 8);
        std::memcpy(&job.offset, header + 16, 8);
        std::memcpy(&job.length, header + 24, 4);
        if (be32toh(magic) != kRequestMagic) {
            return false;
        }
        job.type = be16toh(type);
        job.offset = be64toh(job.offset);
        job.length = be32toh(job.length);
        if (job.type == kCmdDisc) {
            return false;
        }
        if (job.type == kCmdWrite) {
            // A payload above the limit cannot be taken in: the connection ends.
            if (job.length > kMaxRequest) {
                return false;
            }
            job.data.reset(new uint8_t[job.length == 0 ? 1 : job.length]);
            if (!readFull(c.fd, job.data.get(), job.length)) {
                return false;
            }
            // Counted while readMutex is still held, so a flush read next by another thread is
            // sure to see this write.
            std::lock_guard<std::mutex> lock(c.mutex);
            ++c.writesInFlight;
            return true;
        }
        if (job.type == kCmdRead) {
            return true;
        }
        if (job.type == kCmdFlush) {
            // Writes complete once the device has queued them; a flush waits for
            // those received before it, and nothing after it is taken meanwhile.
            std::unique_lock<std::mutex> lock(c.mutex);
            // Other threads can finish their writes meanwhile, as that takes only c.mutex. closing
            // ends the wait when the connection is shut down.
            c.writesDone.wait(lock, [&] { return c.writesInFlight == 0 || c.closing; });
            lock.unlock();
            reply(c, job.cookie, 0, nullptr, 0);
            continue;
        }
        reply(c, job.cookie, kEinval, nullptr, 0);
    }
}

void NbdExport::ioLoop(std::shared_ptr<Connection> c) {
    for (;;) {
        Job job;
        {
            // One thread at a time reads the socket; the others wait their turn here.
            std::lock_guard<std::mutex> turn(c->readMutex);
            {
                // Checked after the turn is won: once one thread has met the end of the stream,
                // those queued behind it leave here instead of reading on.
                std::lock_guard<std::mutex> lock(c->mutex);
                if (c->closing) {
                    return;
                }
            }
            if (!takeRequest(*c, job)) {
                std::lock_guard<std::mutex> lock(c->mutex);
                c->closing = true;
                c->writesDone.notify_all();
                return;
            }
        }
        const bool read = job.type == kCmdRead;
        uint32_t error = 0;
        std::unique_ptr<uint8_t[]> buffer;
        // A write's payload has already been read by now, so an error reply leaves the stream at
        // the next header. A read's length is checked before its buffer is allocated.
        if (job.offset % 512 != 0 || job.length % 512 != 0 || job.length > kMaxRequest) {
            error = kEinval;
        } else if (job.offset > m_size || job.length > m_size - job.offset) {
            error = read ? kEinval : kEnospc;
        } else if (!read && m_writeProtected) {
            error = kEperm;
        } else if (job.length > 0) {
            if (read) {
                buffer.reset(new uint8_t[job.length]);
            }
            error = deviceIo(read, job.offset, job.length, read ? buffer.get() : job.data.get());
        }
        reply(*c, job.cookie, error, read && error == 0 ? buffer.get() : nullptr, read && error == 0 ? job.length : 0);
        if (!read) {
            // Counted down after the reply, so a waiting flush is not answered before the writes
            // it covers.
            std::lock_guard<std::mutex> lock(c->mutex);
            --c->writesInFlight;
            c->writesDone.notify_all();
        }
    }
}

// Makes the device's asynchronous call synchronous: it starts the I/O, then waits up to 60 seconds
// for onComplete(). Offset and length must be multiples of 512; device failures and timeouts alike
// come back as kEio.
uint32_t NbdExport::deviceIo(bool read, uint64_t offset, uint32_t length, uint8_t* data) {
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(data, length, read ? kIODirectionIn : kIODirectionOut);
    // On the heap rather than the stack, because after a timeout the device may still write to it.
    auto* completion = new Completion;
    IOStorageCompletion call{completion, &onComplete, nullptr};
    const IOReturn ret = m_device->doAsyncReadWrite(md, offset / 512, length / 512, nullptr, &call);
    uint32_t error = 0;
    bool owned = true;
    {
        std::unique_lock<std::mutex> lock(completion->mutex);
        if (ret != kIOReturnSuccess) {
            // The driver fails the I/O with the returned status; the device must not complete it too.
            if (completion->calls != 0) {
                ++m_badCompletions;
            }
            error = kEio;
        } else if (!completion->done.wait_for(lock, std::chrono::seconds(60), [&] { return completion->calls > 0; })) {
            error = kEio;
            owned = false;  // a completion may still come: leave the record to it
        } else {
            // A double completion or a short count is tallied in m_badCompletions but does not
            // change the client's reply, which follows the status alone.
            if (completion->calls > 1 || completion->count != length) {
                ++m_badCompletions;
            }
            error = completion->status == kIOReturnSuccess ? 0 : kEio;
        }
    }
    // Done after the block above has released the lock, since a mutex must not be destroyed while
    // held.
    if (owned) {
        delete completion;
    }
    md->release();
    return error;
}

void NbdExport::reply(Connection& c, uint64_t cookie, uint32_t error, const uint8_t* data, uint32_t length) {
    uint8_t header[16];
    const uint32_t magic = htobe32(kSimpleReplyMagic);
    const uint32_t err = htobe32(error);
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &err, 4);
    std::memcpy(header + 8, &cookie, 8);  // the client's cookie, returned as it came
    // Threads finish their requests independently, so header and data go out under one lock; the
    // client matches replies by cookie. A failed send is not reported here.
    std::lock_guard<std::mutex> lock(c.sendMutex);
    if (writeFull(c.fd, header, sizeof(header)) && length > 0) {
        writeFull(c.fd, data, length);
    }
}

}  // namespace simkernel
