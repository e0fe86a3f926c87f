/*
 * Asks the kernel about processes and threads, through waitpid, kill and the entries under /proc.
 * The waiting functions pass a lambda to waitUntil(), which polls it up to the limit. procState()
 * serves both processGone(), which looks for a zombie, and waitUntilBlocked(), which looks for a
 * sleeping thread.
 */
#include "testbed/support/wait.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testbed {

namespace {

// The state letter of a /proc/.../stat file ("R", "S", "Z" ...), 0 when unreadable.
char procState(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string stat;
    std::getline(in, stat);
    // "pid (name) S ...": the state follows the last ')'.
    const size_t close = stat.rfind(')');
    // In "7 (a) b) S 1" the last ')' is at 7, so the state is at 9.
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

bool waitForExit(pid_t pid, int* status, std::chrono::milliseconds limit) {
    int st = 0;
    // waitpid gives 0 while the child runs; the call that succeeds also reaps it.
    const bool ended = waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (ended && status != nullptr) {
        *status = st;
    }
    return ended;
}

bool processGone(pid_t pid) { return kill(pid, 0) != 0 || procState("/proc/" + std::to_string(pid) + "/stat") == 'Z'; }

size_t openSockets(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        n += !linkError && target.rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return n;
}

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds limit) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return waitUntil([&] { return procState(path) == 'S'; }, limit);
}

}  // namespace testbed
