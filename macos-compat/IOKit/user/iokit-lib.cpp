// IOKitLib over the simulated kernel's socket. Each connection is one socket;
// its calls are serialised (none of them blocks in the kernel). Structure
// bytes go straight from the caller's buffer to the socket and back, so a
// large buffer is copied once each way.
#include <IOKit/IOKitLib.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iokit-wire.h"

// The look-ups below ignore their port argument, so either constant can be passed.
const mach_port_t kIOMasterPortDefault = 0;
const mach_port_t kIOMainPortDefault = 0;

namespace {

// A reply that takes longer than this means the kernel is gone or stuck.
constexpr int kReplyTimeoutSeconds = 60;

// What a matching dictionary really points to here. It is not a CoreFoundation object: it must be
// handed to one of the look-ups, which delete it.
struct Matching {
    std::string className;
};

// What a handle stands for. The kind decides which fields count: serviceId for a service, iterated
// and next for an iterator, fd and callMutex for a connection.
struct Object {
    enum Kind { kService, kIterator, kConnection } kind;
    uint64_t serviceId = 0;
    std::vector<uint64_t> iterated;
    // Index of the next id to hand out; guarded by tableMutex, not by callMutex.
    size_t next = 0;
    // Becomes -1 when the connection is closed or broken. Check it only while holding callMutex.
    int fd = -1;
    std::mutex callMutex;
};

// Guards the table, the handle counter and the position of iterators. It is not held during socket
// traffic, so a slow call on one connection does not block work on other handles.
std::mutex tableMutex;
std::map<io_object_t, std::shared_ptr<Object>> table;
// Handles run 0x1003, 0x1007, 0x100b and so on, which keeps them apart from IO_OBJECT_NULL.
io_object_t nextHandle = 0x1003;

io_object_t addObject(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(tableMutex);
    io_object_t handle = nextHandle;
    nextHandle += 4;
    table[handle] = std::move(object);
    return handle;
}

// A handle of another kind is treated like an unknown one. The shared pointer keeps the object
// alive for the caller even if another thread releases the handle meanwhile.
std::shared_ptr<Object> findObject(io_object_t handle, Object::Kind kind) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table.find(handle);
    if (it == table.end() || it->second->kind != kind) {
        return nullptr;
    }
    return it->second;
}

std::string socketPath() {
    const char* root = std::getenv("STOWMERE_ROOT");
    std::string path = root != nullptr ? root : "";
    // Trailing slashes go because the fixed path starts with one: "/tmp/r//" becomes "/tmp/r" and
    // "/" becomes empty.
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path + iokit_wire::kSocketPath;
}

int connectKernel() {
    const std::string path = socketPath();
    sockaddr_un addr{};
    // The field must also hold the terminating zero, so a path exactly as long as the field is
    // refused as well.
    if (path.size() >= sizeof(addr.sun_path)) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    // A large structure (a 2 MiB read answer) reaches the kernel in one
    // write, as a mapped descriptor would on the platform, not in pieces that
    // each wait for the kernel's reader to be scheduled.
    const int room = 4 << 20;
    // The forced variant can exceed the system's limit but needs a privilege; without it the plain
    // option gets what the limit allows. A smaller buffer only means more rounds in sendAll.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    timeval tv{kReplyTimeoutSeconds, 0};
    // When the time runs out, the blocked call fails and sendAll or recvAll returns false. The
    // limit applies to each socket call, not to the whole exchange.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

bool sendAll(int fd, const void* head, size_t headSize, const void* body, size_t bodySize) {
    iovec iov[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
    // An empty body is left out of the list, so its pointer may be null.
    int count = bodySize > 0 ? 2 : 1;
    iovec* at = iov;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<size_t>(count);
        // Without this flag, writing to a socket the kernel side has closed would raise SIGPIPE
        // and could end the calling program.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Steps over what was sent. With a head of 100 and a body of 1000 bytes, a send of 300
        // uses up the head and leaves 200, so the next round starts 200 bytes into the body with
        // 800 to go.
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return true;
}

bool recvAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the other side closed the stream; before the full size has arrived that is as
        // much a failure as an error.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops bytes so that the next message starts where it is expected: 10000 bytes go as
// 4096, 4096 and 1808.
bool skipBytes(int fd, uint64_t size) {
    char sink[4096];
    while (size > 0) {
        const size_t n = size < sizeof(sink) ? size : sizeof(sink);
        if (!recvAll(fd, sink, n)) {
            return false;
        }
        size -= n;
    }
    return true;
}

iokit_wire::Request newRequest(uint32_t op) {
    // Zeroes the whole request, so fields an operation does not use are sent as 0.
    iokit_wire::Request r{};
    r.magic = iokit_wire::kMagic;
    r.op = op;
    return r;
}

// One look-up on a connection of its own: the registry ids of the class's services.
std::vector<uint64_t> matchServices(const std::string& className) {
    std::vector<uint64_t> ids;
    // The field is 128 bytes with its terminating zero, so 127 characters is the longest name. A
    // longer one matches nothing, and no connection is made.
    if (className.size() >= sizeof(iokit_wire::Request::className)) {
        return ids;
    }
    int fd = connectKernel();
    if (fd < 0) {
        return ids;
    }
    iokit_wire::Request r = newRequest(iokit_wire::kMatch);
    std::memcpy(r.className, className.c_str(), className.size() + 1);
    iokit_wire::Reply reply{};
    // The reply carries the first match only, so the list has at most one id. A failed exchange
    // looks the same to the caller as a class without services.
    if (sendAll(fd, &r, sizeof(r), nullptr, 0) && recvAll(fd, &reply, sizeof(reply)) && reply.ret == kIOReturnSuccess &&
        reply.value != 0) {
        ids.push_back(reply.value);
    }
    ::close(fd);
    return ids;
}

// Takes over the dictionary and frees it, so the pointer is dead afterwards; null is accepted.
std::string consumeMatching(CFDictionaryRef matching) {
    auto* m = reinterpret_cast<Matching*>(const_cast<__CFDictionary*>(matching));
    std::string name = m != nullptr ? m->className : "";
    delete m;
    return name;
}

}  // namespace

extern "C" {

mach_port_t mach_task_self(void) { return static_cast<mach_port_t>(getpid()); }

CFMutableDictionaryRef IOServiceMatching(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<CFMutableDictionaryRef>(new Matching{name});
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
    const std::vector<uint64_t> ids = matchServices(consumeMatching(matching));
    if (ids.empty()) {
        return IO_OBJECT_NULL;
    }
    auto object = std::make_shared<Object>();
    object->kind = Object::kService;
    object->serviceId = ids.front();
    return addObject(object);
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing) {
    if (existing == nullptr) {
        // The dictionary is used up on this path too, so the caller never has to free it after the
        // call.
        consumeMatching(matching);
        return kIOReturnBadArgument;
    }
    auto object = std::make_shared<Object>();
    object->kind = Object::kIterator;
    // No match still gives a valid iterator and success; the caller learns of it when the first
    // IOIteratorNext returns null.
    object->iterated = matchServices(consumeMatching(matching));
    *existing = addObject(object);
    return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    std::shared_ptr<Object> it = findObject(iterator, Object::kIterator);
    if (it == nullptr) {
        return IO_OBJECT_NULL;
    }
    uint64_t id = 0;
    {
        // Reading and advancing the position under one lock keeps two threads from getting the
        // same id. The block ends before addObject, which takes this same mutex and would
        // otherwise deadlock.
        std::lock_guard<std::mutex> lock(tableMutex);
        if (it->next >= it->iterated.size()) {
            return IO_OBJECT_NULL;
        }
        id = it->iterated[it->next++];
    }
    auto object = std::make_shared<Object>();
    object->kind = Object::kService;
    object->serviceId = id;
    return addObject(object);
}

kern_return_t IOObjectRelease(io_object_t object) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table.find(object);
    // Connections are refused here: they must go through IOServiceClose, which tells the kernel
    // and closes the socket.
    if (it == table.end() || it->second->kind == Object::kConnection) {
        return kIOReturnBadArgument;
    }
    table.erase(it);
    return KERN_SUCCESS;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t, uint32_t type, io_connect_t* connect) {
    std::shared_ptr<Object> s = findObject(service, Object::kService);
    if (s == nullptr || connect == nullptr) {
        return kIOReturnBadArgument;
    }
    // The socket opened here becomes the connection itself. It is kept only if the kernel accepts
    // the open, and each later error path closes it.
    int fd = connectKernel();
    if (fd < 0) {
        return kIOReturnNotAttached;
    }
    iokit_wire::Request r = newRequest(iokit_wire::kOpen);
    r.service = s->serviceId;
    r.type = type;
    iokit_wire::Reply reply{};
    if (!sendAll(fd, &r, sizeof(r), nullptr, 0) || !recvAll(fd, &reply, sizeof(reply))) {
        ::close(fd);
        return kIOReturnIPCError;
    }
    if (reply.ret != kIOReturnSuccess) {
        ::close(fd);
        return reply.ret;
    }
    auto object = std::make_shared<Object>();
    object->kind = Object::kConnection;
    object->fd = fd;
    *connect = addObject(object);
    return KERN_SUCCESS;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    std::shared_ptr<Object> c;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(connect);
        if (it == table.end() || it->second->kind != Object::kConnection) {
            return kIOReturnBadArgument;
        }
        c = it->second;
        // Taking the handle out first makes new calls and a second close fail at the look-up. The
        // call mutex below then waits for a call already under way before the socket is touched.
        table.erase(it);
    }
    std::lock_guard<std::mutex> lock(c->callMutex);
    // A failed exchange has already closed the socket, so there is nobody left to tell.
    if (c->fd < 0) {
        return KERN_SUCCESS;
    }
    iokit_wire::Request r = newRequest(iokit_wire::kClose);
    iokit_wire::Reply reply{};
    // Waits for the reply so that the kernel has dealt with the close before this returns. Its
    // content is ignored, as the handle is gone either way.
    if (sendAll(c->fd, &r, sizeof(r), nullptr, 0)) {
        recvAll(c->fd, &reply, sizeof(reply));
    }
    ::close(c->fd);
    c->fd = -1;
    return KERN_SUCCESS;
}

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt) {
    std::shared_ptr<Object> c = findObject(connection, Object::kConnection);
    if (c == nullptr) {
        return kIOReturnBadArgument;
    }
    // These checks come before anything is sent, so a rejected call leaves the stream in step. The
    // limit also keeps the copy below within the 16 scalars of the request.
    if (inputCnt > iokit_wire::kMaxScalars || (outputCnt != nullptr && *outputCnt > iokit_wire::kMaxScalars) ||
        (inputCnt > 0 && input == nullptr) || (inputStructCnt > 0 && inputStruct == nullptr)) {
        return kIOReturnBadArgument;
    }
    const uint64_t outRoom = outputStructCnt != nullptr ? *outputStructCnt : 0;
    if (outRoom > 0 && outputStruct == nullptr) {
        return kIOReturnBadArgument;
    }
    iokit_wire::Request r = newRequest(iokit_wire::kCall);
    r.selector = selector;
    r.scalarInCount = inputCnt;
    if (inputCnt > 0) {
        std::memcpy(r.scalarIn, input, sizeof(uint64_t) * inputCnt);
    }
    r.scalarOutCount = outputCnt != nullptr ? *outputCnt : 0;
    r.structInSize = inputStructCnt;
    r.structOutSize = outRoom;

    // Held from the first byte sent to the last one read, since replies carry no call number and
    // are matched by order alone. The socket is checked afterwards because another thread may have
    // closed it during the wait.
    std::lock_guard<std::mutex> lock(c->callMutex);
    if (c->fd < 0) {
        return kIOReturnNotAttached;
    }
    // A failed exchange leaves the stream out of step: the connection is dead from then on.
    auto broken = [&c] {
        ::close(c->fd);
        c->fd = -1;
        return kIOReturnIPCError;
    };
    iokit_wire::Reply reply{};
    if (!sendAll(c->fd, &r, sizeof(r), inputStruct, inputStructCnt) || !recvAll(c->fd, &reply, sizeof(reply))) {
        return broken();
    }
    if (outputCnt != nullptr) {
        // The caller's room bounds the copy, and the count handed back is the number really
        // delivered: room for 4 and a reply of 2 gives 2.
        const uint32_t n = reply.scalarOutCount < *outputCnt ? reply.scalarOutCount : *outputCnt;
        if (output != nullptr && n > 0) {
            std::memcpy(output, reply.scalarOut, sizeof(uint64_t) * n);
        }
        *outputCnt = n;
    }
    char* out = static_cast<char*>(outputStruct);
    if (reply.segments == 0) {
        // Inline output: the bytes the driver produced, at most the room given.
        const uint64_t n = reply.structOutSize < outRoom ? reply.structOutSize : outRoom;
        // With 100 bytes produced and room for 60, 60 are stored and 40 skipped; left unread, they
        // would be taken for the next reply.
        if ((n > 0 && !recvAll(c->fd, out, n)) || !skipBytes(c->fd, reply.structOutSize - n)) {
            return broken();
        }
        // The size is reported back only for a room of up to 4096 bytes; above that the caller's
        // value stays as it was.
        if (outputStructCnt != nullptr && outRoom <= 4096) {
            *outputStructCnt = n;
        }
    } else {
        // Only the written ranges arrive, each behind its own header; the rest of the caller's
        // buffer keeps its content.
        for (uint32_t i = 0; i < reply.segments; ++i) {
            iokit_wire::Segment seg{};
            if (!recvAll(c->fd, &seg, sizeof(seg))) {
                return broken();
            }
            // A segment is written into the caller's buffer only where it fits.
            if (seg.offset > outRoom || seg.length > outRoom - seg.offset) {
                // The fit is tested by subtraction, so a huge offset plus length cannot wrap
                // around. With room 8192, a segment of 300 at 8000 exceeds the 192 left and is
                // dropped whole.
                if (!skipBytes(c->fd, seg.length)) {
                    return broken();
                }
                continue;
            }
            if (seg.length > 0 && !recvAll(c->fd, out + seg.offset, seg.length)) {
                return broken();
            }
        }
    }
    // A driver's error comes back only after the outputs were copied, so they may be filled in
    // even when the call failed.
    return reply.ret;
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector, const uint64_t* input,
                                        uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt) {
    // The null size pointer means no room for a structure, so the request asks for none.
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt) {
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                               outputStruct, outputStructCnt);
}

}  // extern "C"
