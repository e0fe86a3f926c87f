// A kernel whose user client answers from a script: it serves the IOKit
// socket under a root like the simulated kernel, matches any class, opens
// any service, answers every call with success and nothing, and answers the
// request pops (selector 12) with the queued answers in order, then with
// "nothing queued". For faults the real extension only shows under races.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class ScriptedKernel {
public:
    struct Write {
        uint64_t offset;
        std::string bytes;
    };
    // One pop: its status and the bytes it writes into the caller's buffer
    // (only these; the rest of the buffer is left as the caller had it).
    struct PopAnswer {
        uint64_t status;
        std::vector<Write> writes;
    };

    explicit ScriptedKernel(std::string root);
    ~ScriptedKernel();
    ScriptedKernel(const ScriptedKernel&) = delete;
    ScriptedKernel& operator=(const ScriptedKernel&) = delete;

    // Listens on the root's IOKit socket; false when it cannot.
    bool start();
    void stop();
    void queuePop(PopAnswer answer);
    // The room the caller gave each pop so far, in order.
    std::vector<uint64_t> popRooms() const;

private:
    void serve();
    void serveConnection(int fd);

    std::string m_root;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::deque<PopAnswer> m_pops;
    std::vector<uint64_t> m_rooms;
};

}  // namespace testbed
