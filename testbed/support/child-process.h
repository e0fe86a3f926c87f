// Programs a test runs: a child whose standard output the test reads line by
// line, and a shell command run to its end with a bound on its time.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testbed {

// A child process with its standard output on a pipe; killed when it ends.
struct ChildProcess {
    pid_t pid = -1;
    FILE* out = nullptr;

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts argv[0] (a path) with the test's environment; false when it could not.
    bool start(const std::vector<std::string>& argv);
    // One line of output; empty at the end.
    std::string line();
    // Sends the signal and waits at most 30 s (then SIGKILL); the waitpid status, or -1.
    int stop(int sig);
};

// A copy of the program at `path` in `folder` (made when missing; both
// readable and runnable by everyone), for a child that runs as another user:
// that user may not reach the build folder (a checkout under /root is 0700).
// The project's libraries are static, so the copy needs nothing else from the
// build. The copy's path; empty when it could not be made.
std::string copyProgramForAnyUser(const std::string& path, const std::string& folder);

// Runs `command` through the shell, killed after `seconds`; its exit code
// (-1 when it did not exit) and its standard output and error in `out`.
int runCommand(const std::string& command, std::string& out, int seconds = 60);

}  // namespace testbed
