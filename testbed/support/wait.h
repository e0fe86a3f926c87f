// Waits on a condition itself, with a bounded deadline, instead of a fixed
// sleep that hopes the thing happened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace testbed {

// Polls `condition` until it holds or `limit` has passed; true when it held.
// The limit is a safety net for a broken build, not a timing the test relies on.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Waits until child `pid` ends; true with its waitpid status in `status`,
// false when it still runs after `limit`.
bool waitForExit(pid_t pid, int* status, std::chrono::milliseconds limit = std::chrono::seconds(10));

// True once process `pid` no longer runs: it does not exist, or it is a
// zombie that waits for its parent (a killed grandchild, say).
bool processGone(pid_t pid);

// How many sockets process `pid` has open (its /proc/<pid>/fd entries).
size_t openSockets(pid_t pid);

// This thread's kernel id, for waitUntilBlocked() in another thread.
pid_t currentThreadId();

// Waits until thread `tid` of this process sleeps in the kernel (a read, a
// poll, a lock), as a thread does once it waits for what the test will send.
bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testbed
