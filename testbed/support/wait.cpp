#include "testbed/support/wait.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds limit)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return waitUntil(
        [&] {
            std::ifstream in(path);
            std::string stat;
            std::getline(in, stat);
            // "tid (name) S ...": the state follows the last ')'.
            const size_t close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        },
        limit);
}

}  // namespace testbed
