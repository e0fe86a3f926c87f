/*
 * Answers IOKit wire requests on a Unix socket from a single thread, with pop calls answered from
 * a queue that the owner fills. start() binds the socket and launches the thread, which takes one
 * connection after another and stays with each until it ends. stop() wakes the thread through a
 * pipe, joins it and closes the descriptors. The mutex guards the queued answers and the recorded
 * rooms, which the owner and the thread both touch while it runs.
 */
#include "testbed/kernel/scripted-kernel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "StowmereKextV2/UserClientShared.h"
#include "macos-compat/IOKit/user/iokit-wire.h"
#include "testbed/kernel/socket-io.h"

namespace testbed {

using simkernel::readFull;
using simkernel::writeFull;

ScriptedKernel::ScriptedKernel(std::string root) : m_root(std::move(root)) {}

ScriptedKernel::~ScriptedKernel() { stop(); }

bool ScriptedKernel::start() {
    const std::string path = m_root + iokit_wire::kSocketPath;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    sockaddr_un addr{};
    // A path as long as sun_path would leave no room for the terminating zero copied below.
    // Descriptors opened before a later failure stay in the members, where stop() closes them.
    if (path.size() >= sizeof(addr.sun_path) || ::pipe(m_wakeFds) != 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listenFd, 4) != 0) {
        return false;
    }
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ScriptedKernel::stop() {
    if (m_thread.joinable()) {
        // Nothing reads this byte, so the pipe stays readable and ends whichever poll the thread
        // reaches next, in serve() or serveConnection().
        const char c = 0;
        (void)!::write(m_wakeFds[1], &c, 1);
        m_thread.join();
    }
    // With the descriptors at -1 and the thread joined, a second stop(), such as the destructor's,
    // does nothing.
    for (int* fd : {&m_listenFd, &m_wakeFds[0], &m_wakeFds[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ScriptedKernel::queuePop(PopAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pops.push_back(std::move(answer));
}

std::vector<uint64_t> ScriptedKernel::popRooms() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rooms;
}

// One connection at a time: a look-up's, then the user client's until it closes.
void ScriptedKernel::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd >= 0) {
            serveConnection(fd);
            ::close(fd);
        }
    }
}

void ScriptedKernel::serveConnection(int fd) {
    for (;;) {
        // Waiting on the wake pipe as well lets stop() end the thread while a client is connected
        // but idle.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        iokit_wire::Request r{};
        if (!readFull(fd, &r, sizeof(r)) || r.magic != iokit_wire::kMagic) return;
        iokit_wire::Reply reply{};
        if (r.op == iokit_wire::kMatch) {
            // SimKernel answers 0 when no class matches, so 1 reads as the id of a found service.
            reply.value = 1;
        } else if (r.op == iokit_wire::kCall) {
            // The input is consumed even though no answer depends on it; left in the socket, its
            // bytes would be taken for the next request header.
            std::string input(r.structInSize, '\0');
            if (!input.empty() && !readFull(fd, input.data(), input.size())) return;
            if (r.selector == FunctionIndexPopRequests) {
                PopAnswer answer{kStowmerePopNothing, {}};
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_rooms.push_back(r.structOutSize);
                    if (!m_pops.empty()) {
                        answer = std::move(m_pops.front());
                        m_pops.pop_front();
                    }
                }
                reply.scalarOutCount = 1;
                reply.scalarOut[0] = answer.status;
                // Out of line, as the real user client's pop buffer is.
                reply.segments = static_cast<uint32_t>(answer.writes.size());
                if (!writeFull(fd, &reply, sizeof(reply))) return;
                for (const Write& w : answer.writes) {
                    const iokit_wire::Segment segment{w.offset, w.bytes.size()};
                    if (!writeFull(fd, &segment, sizeof(segment)) || !writeFull(fd, w.bytes.data(), w.bytes.size()))
                        return;
                }
                // The pop's reply has already gone out; falling through would send a second one
                // and put the client out of step.
                continue;
            }
        }
        if (!writeFull(fd, &reply, sizeof(reply))) return;
        if (r.op == iokit_wire::kClose) return;
    }
}

}  // namespace testbed
