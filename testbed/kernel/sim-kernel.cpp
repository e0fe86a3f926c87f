/*
 * Loads bundles as shared libraries, starts their services under one resources object, serves
 * IOKit calls over a Unix socket and gives published block devices a disk name and an NBD export.
 * start() installs the hooks that lead to published() and terminated(), then launches the accept
 * thread, which hands each connection to a detached thread of its own. m_mutex guards the client
 * descriptors and the disk map, while a StateLock covers changes to the saved machine state that
 * lists the disks. Where both are needed, the StateLock comes first. shutdown() ends clients, then
 * services, then leftover exports, and removes hooks and socket last.
 */
#include "sim-kernel.h"

#include "testbed/kernel/socket-io.h"

#include <dlfcn.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <IOKit/storage/IOBlockStorageDevice.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSNumber.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "macos-compat/IOKit/user/iokit-wire.h"
#include "testbed/mac/tools/tool-common.h"

namespace simkernel {

namespace {

// Limit for the structure sizes a client puts in its request, since serveClient() grows its
// buffers to those sizes.
constexpr uint64_t kMaxStructure = 256ULL * 1024 * 1024;
constexpr uint32_t kOpLoad = 5;  // kextload: the bundle path follows; the reply's inline output is a text

// Sends the buffers in order, in as many calls as it takes. The vector is a copy because entries
// are advanced in place after a partial send. Returns false when the peer is gone or on an error
// other than an interrupt.
bool sendVector(int fd, std::vector<iovec> iov) {
    size_t index = 0;
    while (index < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + index;
        // sendmsg refuses a message with too many entries, and a reply has two for each range
        // written, so they go out in batches.
        msg.msg_iovlen = std::min<size_t>(iov.size() - index, 64);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        size_t left = static_cast<size_t>(n);
        // With buffers of 10 and 20 bytes and 15 sent, the first is passed with 5 left over, and
        // the second then starts 5 bytes in with 15 to go. The >= also passes empty buffers; one
        // left alone at the end would make sendmsg return 0, which counts as failure above.
        while (index < iov.size() && left >= iov[index].iov_len) {
            left -= iov[index].iov_len;
            ++index;
        }
        if (index < iov.size()) {
            iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
            iov[index].iov_len -= left;
        }
    }
    return true;
}

// Sends the header and, when structOutSize is above 0, that many bytes of inlineData right behind
// it. The caller must set structOutSize first.
bool sendReply(int fd, iokit_wire::Reply& reply, const void* inlineData = nullptr) {
    std::vector<iovec> iov{{&reply, sizeof(reply)}};
    if (inlineData != nullptr && reply.structOutSize > 0) {
        iov.push_back({const_cast<void*>(inlineData), reply.structOutSize});
    }
    return sendVector(fd, iov);
}

// Returns an empty string both for a missing key and for a value that is not a string, so callers
// need only test for emptiness. The library allocates the text, hence the copy and the free.
std::string plistString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return "";
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// The personality as kernel properties: strings, integers and booleans.
OSDictionary* personalityProperties(plist_t personality) {
    OSDictionary* props = OSDictionary::withCapacity(8);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(personality, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(personality, it, &key, &value);
        // A null key marks the end of the iteration.
        if (key == nullptr) {
            break;
        }
        OSObject* object = nullptr;
        switch (plist_get_node_type(value)) {
            case PLIST_STRING: {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                object = OSString::withCString(text);
                free(text);
                break;
            }
            case PLIST_UINT: {
                uint64_t n = 0;
                plist_get_uint_val(value, &n);
                object = OSNumber::withNumber(n, 64);
                break;
            }
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(value, &b);
                object = OSBoolean::withBoolean(b != 0);
                break;
            }
            // Values of other types, such as arrays and nested dictionaries, leave the object null
            // and are left out of the properties.
            default:
                break;
        }
        if (object != nullptr) {
            props->setObject(key, object);
            // The dictionary holds its own reference, so the one from creation is given up here.
            object->release();
        }
        free(key);
    }
    free(it);
    return props;
}

// The whole-disk number in an identifier: "disk12s3" gives 12, because atoi stops at the first
// non-digit, while "disk" and an empty string give -1.
int diskNumber(const std::string& id) {
    if (id.rfind("disk", 0) != 0 || id.size() < 5 || !isdigit(static_cast<unsigned char>(id[4]))) {
        return -1;
    }
    return std::atoi(id.c_str() + 4);
}

}  // namespace

SimKernel::SimKernel(std::string root) : m_root(std::move(root)) {}

SimKernel::~SimKernel() { shutdown(); }

std::string SimKernel::socketPath(const std::string& root) { return root + iokit_wire::kSocketPath; }

bool SimKernel::start(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(m_root + "/var/run", ec);
    m_resources = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("IOService"));
    m_resources->init(nullptr);
    m_resources->setProperty(kIOClassKey, "IOResources");
    // Installed before the accept thread runs, and so before a client can ask for a bundle, so
    // that devices its services publish reach published().
    iokit_host::Hooks hooks;
    hooks.published = [this](IOService* s) { published(s); };
    hooks.terminated = [this](IOService* s) { terminated(s); };
    iokit_host::setHooks(hooks);

    const std::string path = socketPath(m_root);
    sockaddr_un addr{};
    // On Linux sun_path has 108 bytes, so a path of 107 characters fits with its terminating zero
    // and one of 108 is refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    ::unlink(path.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 32) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // Any local process may connect, as to the platform's IOKit; the user client checks the caller.
    ::chmod(path.c_str(), 0666);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void SimKernel::shutdown() {
    // Only the first call does the work; the destructor's call after an explicit shutdown returns
    // here. The flag also ends acceptLoop() and makes published() ignore new devices.
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_listenFd >= 0) {
        ::shutdown(m_listenFd, SHUT_RDWR);
    }
    // With the accept thread gone, no connection can be added after the descriptors are walked
    // below.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Shutting a descriptor down wakes a thread blocked reading it but leaves the number
        // taken. The thread itself closes it, so the number cannot be reused in between.
        for (int fd : m_clientFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // The wait gives up the mutex, which each client thread needs in order to sign off at the
        // end of serveClient(). After 30 seconds the shutdown goes on regardless.
        if (!m_clientsDone.wait_for(lock, std::chrono::seconds(30), [this] { return m_activeClients == 0; })) {
            std::cerr << "sim-kernel: client connections did not end\n";
        }
    }
    // The hooks are still installed at this point, so disks that go away with their services are
    // taken down through terminated().
    for (LoadedBundle& bundle : m_bundles) {
        for (IOService* service : bundle.services) {
            service->terminate(0);
        }
    }
    if (!iokit_host::waitQuiet(30000)) {
        std::cerr << "sim-kernel: termination did not finish\n";
    }
    for (LoadedBundle& bundle : m_bundles) {
        for (IOService* service : bundle.services) {
            service->release();
        }
        bundle.services.clear();
    }
    // Disks that terminated() did not remove. They are swapped out so that the loop below runs
    // without m_mutex: removeDiskFromState() takes the StateLock, and published() takes that lock
    // before m_mutex, so holding them the other way round could deadlock.
    std::map<IOService*, Disk> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_disks);
    }
    for (auto& [service, disk] : left) {
        disk.exporter->stop();
        removeDiskFromState(disk.identifier);
    }
    // The hooks capture this object and must not outlive it.
    iokit_host::setHooks({});
    if (m_resources != nullptr) {
        m_resources->release();
        m_resources = nullptr;
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(socketPath(m_root).c_str());
    }
}

// Loads the bundle's executable and starts one service for each personality whose class can be
// made. One started service is enough for success, so error may hold text about another
// personality even when this returns true. On success, out receives a copy of the bundle's record.
bool SimKernel::loadBundle(const std::string& path, LoadedBundle& out, std::string& error) {
    std::ifstream in(path + "/Contents/Info.plist", std::ios::binary);
    if (!in) {
        error = "Can't create " + path + ": no Info.plist";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    plist_t info = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &info);
    if (info == nullptr || plist_get_node_type(info) != PLIST_DICT) {
        plist_free(info);
        error = path + ": Info.plist is not a property list";
        return false;
    }
    LoadedBundle bundle;
    bundle.path = path;
    bundle.identifier = plistString(info, "CFBundleIdentifier");
    bundle.version = plistString(info, "CFBundleVersion");
    const std::string executable = plistString(info, "CFBundleExecutable");
    // The executable must be a plain file name, because it is appended to Contents/MacOS; a slash
    // could lead to another directory.
    if (bundle.identifier.empty() || executable.empty() || executable.find('/') != std::string::npos) {
        plist_free(info);
        error = path + ": Info.plist names no bundle identifier or executable";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const LoadedBundle& loaded : m_bundles) {
            // Loading an identifier a second time returns the record already held and starts
            // nothing, even if the path differs.
            if (loaded.identifier == bundle.identifier) {
                out = loaded;
                plist_free(info);
                return true;
            }
        }
    }
    const std::string modulePath = path + "/Contents/MacOS/" + executable;
    // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror, instead of at
    // its first use. RTLD_LOCAL keeps one bundle's symbols from satisfying another's.
    bundle.module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bundle.module == nullptr) {
        const char* why = dlerror();
        error = modulePath + ": " + (why != nullptr ? why : "cannot load");
        plist_free(info);
        return false;
    }
    plist_t personalities = plist_dict_get_item(info, "IOKitPersonalities");
    plist_dict_iter it = nullptr;
    if (personalities != nullptr && plist_get_node_type(personalities) == PLIST_DICT) {
        plist_dict_new_iter(personalities, &it);
    }
    // Without a personalities dictionary the iterator stays null, the loop is skipped and the
    // empty service list below becomes the error.
    while (it != nullptr) {
        char* name = nullptr;
        plist_t personality = nullptr;
        plist_dict_next_item(personalities, it, &name, &personality);
        if (name == nullptr) {
            break;
        }
        free(name);
        const std::string className = plistString(personality, kIOClassKey);
        auto* service = OSDynamicCast(IOService, OSMetaClass::allocClassWithName(className.c_str()));
        // Null both when no class has this name and when the class is not an IOService. The other
        // personalities still get their turn.
        if (service == nullptr) {
            error = path + ": no class " + className;
            continue;
        }
        OSDictionary* props = personalityProperties(personality);
        const bool ok =
            service->init(props) && service->attach(m_resources) && iokit_host::startService(service, m_resources);
        props->release();
        if (!ok) {
            error = path + ": " + className + " did not start";
            service->detach(m_resources);
            service->release();
            continue;
        }
        // The reference from the allocation passes to this list, and shutdown() releases it after
        // termination.
        bundle.services.push_back(service);
    }
    free(it);
    plist_free(info);
    if (bundle.services.empty()) {
        if (error.empty()) {
            error = path + ": no personality started";
        }
        return false;
    }
    // Taken only after the services have started: published() locks the same non-recursive mutex,
    // so a device that appears during a start must find it free.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bundles.push_back(bundle);
    out = bundle;
    return true;
}

void SimKernel::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The timeout of 100 ms bounds how long the loop can take to notice m_stopping when no
        // connection arrives.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked again under the mutex because a shutdown may have begun since the loop condition
        // was tested.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_clientFds.insert(fd);
        // Counted here and not in the new thread, which may not have run yet when shutdown()
        // checks for zero. The thread is detached, so this count is what shutdown() waits on.
        ++m_activeClients;
        std::thread([this, fd] { serveClient(fd); }).detach();
    }
}

// Selectors that the saved state marks to fail. Entries that are not unsigned integers are
// skipped, and a missing list gives an empty set.
std::set<uint32_t> SimKernel::failingMethods() {
    testbed::StateLock lock;
    Json::Value state;
    testbed::loadState(state);
    std::set<uint32_t> failing;
    for (const Json::Value& v : state["failing_methods"]) {
        if (v.isUInt()) {
            failing.insert(v.asUInt());
        }
    }
    return failing;
}

// Root always qualifies. Without an admin_uids list, so does the user running this process; with
// one, the list alone decides for other users, so [501] excludes a process owner whose uid is
// 1000.
bool SimKernel::isAdministrator(uid_t uid) {
    if (uid == 0) {
        return true;
    }
    testbed::StateLock lock;
    Json::Value state;
    testbed::loadState(state);
    if (!state.isMember("admin_uids")) {
        return uid == getuid();
    }
    for (const Json::Value& v : state["admin_uids"]) {
        if (v.isUInt() && v.asUInt() == uid) {
            return true;
        }
    }
    return false;
}

// Reads a request, answers it and repeats until the client closes, goes away or sends something
// that cannot be followed. A connection holds at most one user client, and it is closed on each
// way out of the loop.
void SimKernel::serveClient(int fd) {
    IOUserClient* client = nullptr;
    std::set<uint32_t> failing;  // read when the client opens
    // openUserClient() gets a raw pointer to this, so it has to live until the client has been
    // closed at the end of the function.
    auto owner = std::make_unique<task>();
    bool closed = false;
    // A client's calls reuse these: the daemon asks for its queue every
    // millisecond with a structure of megabytes, and a fresh allocation each
    // time (mapped, touched and unmapped again) was most of this process's time.
    std::vector<uint8_t> input(1);
    // The buffer only grows, so the 4096 bytes cleared before an inline call are always there.
    std::vector<uint8_t> output(4096);
    for (;;) {
        iokit_wire::Request r{};
        if (!readFull(fd, &r, sizeof(r)) || r.magic != iokit_wire::kMagic) {
            break;
        }
        iokit_wire::Reply reply{};
        if (r.op == iokit_wire::kMatch) {
            // The name comes from the client and may fill the array without a terminating zero.
            r.className[sizeof(r.className) - 1] = 0;
            std::vector<IOService*> found = iokit_host::copyMatchingServices(r.className);
            // The client gets an id of the first match, or 0 for none, and names the service by id
            // in a later open. The references from the search can therefore be dropped at once.
            reply.value = found.empty() ? 0 : iokit_host::registryEntryId(found.front());
            for (IOService* s : found) {
                s->release();
            }
            if (!sendReply(fd, reply)) {
                break;
            }
        } else if (r.op == iokit_wire::kOpen) {
            if (client != nullptr) {
                reply.ret = kIOReturnExclusiveAccess;
            } else {
                ucred cred{};
                socklen_t len = sizeof(cred);
                // The process and user ids come from the socket's peer credentials, not from
                // anything the request says.
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
                owner->pid = cred.pid;
                owner->uid = cred.uid;
                owner->administrator = isAdministrator(cred.uid);
                failing = failingMethods();
                IOService* service = iokit_host::copyServiceWithId(r.service);
                // A service that has gone since the client looked it up is reported as not found.
                reply.ret = service == nullptr ? kIOReturnNotFound
                                               : iokit_host::openUserClient(service, owner.get(), r.type, &client);
                if (service != nullptr) {
                    service->release();
                }
            }
            if (!sendReply(fd, reply)) {
                break;
            }
        } else if (r.op == iokit_wire::kCall) {
            // Checked before use because the sizes drive the resizes below and the counts index
            // arrays of kMaxScalars entries.
            if (r.structInSize > kMaxStructure || r.structOutSize > kMaxStructure ||
                r.scalarInCount > iokit_wire::kMaxScalars || r.scalarOutCount > iokit_wire::kMaxScalars) {
                break;  // cannot stay in step with such a caller
            }
            if (input.size() < r.structInSize) input.resize(r.structInSize);
            if (r.structInSize > 0 && !readFull(fd, input.data(), r.structInSize)) {
                break;
            }
            const bool outOfLine = r.structOutSize > kIOUserClientInlineStructureLimit;
            // Out of line, only the ranges the method reports it wrote go back.
            if (outOfLine && output.size() < r.structOutSize) output.resize(r.structOutSize);
            // The buffer still holds bytes from earlier calls. An inline reply sends back one
            // stretch from its start, so that part is cleared; a large buffer is not, since only
            // the reported ranges leave it.
            if (!outOfLine) {
                std::memset(output.data(), 0, 4096);
            }
            std::vector<std::pair<UInt64, UInt64>> ranges;
            uint64_t scalars[iokit_wire::kMaxScalars] = {};
            iokit_host::MethodCall call;
            call.selector = r.selector;
            call.scalarInput = r.scalarIn;
            call.scalarInputCount = r.scalarInCount;
            // The vectors are never empty, so their data pointers would be non-null even for a
            // call without a structure. Null is passed explicitly for size 0.
            call.structureInput = r.structInSize > 0 ? input.data() : nullptr;
            call.structureInputSize = r.structInSize;
            call.scalarOutput = scalars;
            call.scalarOutputCount = r.scalarOutCount;
            call.structureOutput = r.structOutSize > 0 ? output.data() : nullptr;
            call.structureOutputSize = r.structOutSize;
            call.outputRanges = &ranges;
            if (client == nullptr) {
                reply.ret = kIOReturnNotAttached;
            } else if (failing.count(r.selector) != 0) {
                reply.ret = kIOReturnError;
                call.scalarOutputCount = 0;
                call.structureOutputSize = 0;
            } else {
                reply.ret = iokit_host::callMethod(client, call);
            }
            reply.scalarOutCount = call.scalarOutputCount;
            std::memcpy(reply.scalarOut, scalars, sizeof(uint64_t) * call.scalarOutputCount);
            std::vector<iokit_wire::Segment> segments;
            std::vector<iovec> iov;
            if (outOfLine) {
                segments.reserve(ranges.size());
                for (auto [offset, length] : ranges) {
                    segments.push_back({offset, length});
                }
                reply.segments = static_cast<uint32_t>(segments.size());
                iov.push_back({&reply, sizeof(reply)});
                // Addresses of the segments are taken only now that the vector is complete, as
                // growth could move them. Ranges {0, 64} and {8192, 100} give five entries: the
                // reply, a segment, 64 bytes, a segment, 100 bytes.
                for (size_t i = 0; i < segments.size(); ++i) {
                    iov.push_back({&segments[i], sizeof(segments[i])});
                    iov.push_back({output.data() + segments[i].offset, segments[i].length});
                }
            } else {
                // With no client open, nothing has run and structureOutputSize still holds the
                // size the caller asked for, so 0 is sent instead.
                reply.structOutSize = client == nullptr ? 0 : call.structureOutputSize;
                iov.push_back({&reply, sizeof(reply)});
                if (reply.structOutSize > 0) {
                    iov.push_back({output.data(), reply.structOutSize});
                }
            }
            if (!sendVector(fd, iov)) {
                break;
            }
        } else if (r.op == iokit_wire::kClose) {
            // A close without an open client is answered as well, and ends the connection in the
            // same way.
            if (client != nullptr) {
                iokit_host::closeUserClient(client, false);
                client = nullptr;
            }
            closed = true;
            sendReply(fd, reply);
            break;
        } else if (r.op == kOpLoad) {
            // The path has to be read whole to stay in step, so an empty or overlong one ends the
            // connection without a reply.
            if (r.structInSize == 0 || r.structInSize > 4096) {
                break;
            }
            std::string path(r.structInSize, '\0');
            if (!readFull(fd, path.data(), path.size())) {
                break;
            }
            LoadedBundle bundle;
            std::string message;
            if (loadBundle(path, bundle, message)) {
                message = bundle.identifier + " " + bundle.version;
            } else {
                reply.ret = kIOReturnError;
            }
            // The text goes inline in both cases: identifier and version after a load, the reason
            // after a failure.
            reply.structOutSize = message.size();
            if (!sendReply(fd, reply, message.data())) {
                break;
            }
        } else {
            // The length of an unknown operation's data cannot be known, so there is no way to
            // find the next request.
            break;
        }
    }
    // A connection that ends without Close is a client process that went away.
    if (client != nullptr && !closed) {
        iokit_host::closeUserClient(client, true);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removed from the set before it is closed, under one lock, so shutdown() cannot act on a
    // number that has since been given to another file.
    m_clientFds.erase(fd);
    ::close(fd);
    --m_activeClients;
    // Notified with the mutex held, so the waiting shutdown() cannot go on, and the object cannot
    // be destroyed, while this thread still uses its members.
    m_clientsDone.notify_all();
}

// Picks the lowest number that neither the saved state nor this run has used: with disk0, disk1s1
// and disk3 present it returns "disk2". The caller holds the StateLock and m_mutex.
std::string SimKernel::nextDiskIdentifier() {
    std::set<int> used = m_usedDiskNumbers;
    Json::Value state;
    testbed::loadState(state);
    for (const char* section : {"disks", "containers"}) {
        for (const Json::Value& entry : state[section]) {
            for (const char* key : {"identifier", "reference"}) {
                if (entry[key].isString()) {
                    used.insert(diskNumber(entry[key].asString()));
                }
            }
            for (const Json::Value& p : entry["partitions"]) {
                used.insert(diskNumber(p["identifier"].asString()));
            }
            for (const Json::Value& s : entry["physical_stores"]) {
                used.insert(diskNumber(s["identifier"].asString()));
            }
        }
    }
    // Identifiers that are missing or of another form were entered as -1, which the search from 0
    // never meets.
    int n = 0;
    while (used.count(n) != 0) {
        ++n;
    }
    m_usedDiskNumbers.insert(n);
    return "disk" + std::to_string(n);
}

// Services other than block storage devices are ignored. A device is started, named, exported and
// entered in the saved state, in that order, and then kept in m_disks under its service pointer
// for terminated() to find.
void SimKernel::published(IOService* service) {
    auto* device = OSDynamicCast(IOBlockStorageDevice, service);
    if (device == nullptr || m_stopping) {
        return;
    }
    // The storage stack's driver matches the device and starts it.
    if (!iokit_host::startService(device, device->getProvider())) {
        return;
    }
    Disk disk;
    // Held from choosing the identifier to saving the entry, so that no other holder of this lock
    // can take the same disk number in between.
    testbed::StateLock stateLock;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        disk.identifier = nextDiskIdentifier();
    }
    // The storage stack names the whole disk's media; the device can read it back.
    device->setProperty("BSD Name", disk.identifier.c_str());
    const std::string socket = m_root + "/var/run/" + disk.identifier + ".nbd";
    disk.exporter = std::make_unique<NbdExport>(device, socket, disk.identifier);
    std::string error;
    if (!disk.exporter->start(error)) {
        std::cerr << "sim-kernel: " << error << "\n";
        return;
    }
    Json::Value entry(Json::objectValue);
    entry["identifier"] = disk.identifier;
    entry["size"] = Json::UInt64(disk.exporter->size());
    entry["block_size"] = 512;
    entry["content"] = "";
    entry["bus_protocol"] = "Virtual Interface";
    entry["vendor"] = device->getVendorString();
    entry["media_name"] = std::string(device->getVendorString()) + " " + device->getProductString() + " Media";
    entry["writable"] = !disk.exporter->writeProtected();
    entry["nbd_socket"] = socket;
    entry["simulated_kernel"] = true;
    Json::Value state;
    testbed::loadState(state);
    // A missing or differently typed section is replaced, because append needs an array.
    if (!state["disks"].isArray()) {
        state["disks"] = Json::Value(Json::arrayValue);
    }
    state["disks"].append(entry);
    testbed::saveState(state);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disks.emplace(service, std::move(disk));
}

// Moves the disk out of the map under the mutex and does the rest without it, since stop() waits
// for I/O threads and removeDiskFromState() takes the StateLock. A service with no disk entry is
// ignored.
void SimKernel::terminated(IOService* service) {
    Disk disk;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_disks.find(service);
        if (it == m_disks.end()) {
            return;
        }
        disk = std::move(it->second);
        m_disks.erase(it);
    }
    disk.exporter->stop();
    // Read after stop() has waited for the I/O threads, so that their completions are in the
    // count.
    if (disk.exporter->badCompletions() != 0) {
        std::cerr << "sim-kernel: " << disk.identifier << " completed I/O wrongly " << disk.exporter->badCompletions()
                  << " times\n";
    }
    removeDiskFromState(disk.identifier);
}

// Rewrites the disk list without the given identifier. One StateLock spans the load and the save,
// so a change made by another holder is not lost. Call it without m_mutex held, to keep the lock
// order of published().
void SimKernel::removeDiskFromState(const std::string& identifier) {
    testbed::StateLock stateLock;
    Json::Value state;
    testbed::loadState(state);
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& d : state["disks"]) {
        if (d["identifier"].asString() != identifier) {
            kept.append(d);
        }
    }
    state["disks"] = kept;
    testbed::saveState(state);
}

}  // namespace simkernel
