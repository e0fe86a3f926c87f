#include "testbed/support/wait.h"

#include <sys/wait.h>

namespace testbed {

bool waitForExit(pid_t pid, int *status, std::chrono::milliseconds limit)
{
    int st = 0;
    const bool ended = waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (ended && status != nullptr) {
        *status = st;
    }
    return ended;
}

}  // namespace testbed
