/*
 * Runs programs for tests in two ways: as a child spawned with its standard output on a pipe, or
 * as a shell command read to its end. start() leaves the pid and the pipe's read end in the
 * object, line() reads from that stream, and stop() reaps the child and then closes the stream, so
 * output has to be read before stop().
 */
#include "testbed/support/child-process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "testbed/support/wait.h"

extern char** environ;

namespace testbed {

ChildProcess::~ChildProcess() { stop(SIGKILL); }

bool ChildProcess::start(const std::vector<std::string>& argv) {
    int fds[2];
    if (argv.empty() || pipe(fds) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // posix_spawn finds the end of the arguments by this null. The other pointers borrow from
    // argv's strings, which outlive the call.
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, line() would never see the end of the output after the
    // child exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
    if (rc != 0) {
        pid = -1;
    }
    return rc == 0;
}

std::string ChildProcess::line() {
    // A line longer than 511 characters comes back in pieces over several calls; the newline stays
    // in the text.
    char buf[512];
    return out != nullptr && fgets(buf, sizeof(buf), out) != nullptr ? std::string(buf) : std::string();
}

int ChildProcess::stop(int sig) {
    int status = -1;
    if (pid > 0) {
        kill(pid, sig);
        if (!waitForExit(pid, &status, std::chrono::seconds(30))) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // A later stop(), such as the destructor's, then signals nothing; a stale pid could by
        // then belong to another process.
        pid = -1;
    }
    if (out != nullptr) {
        fclose(out);
        out = nullptr;
    }
    return status;
}

std::string copyProgramForAnyUser(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    // Set explicitly because the umask may have narrowed the mode of a new folder. A folder that
    // could not be made fails here, as it does not exist.
    fs::permissions(folder, open, ec);
    if (ec) return {};
    const fs::path copy = fs::path(folder) / fs::path(path).filename();
    if (!fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec) || ec) return {};
    fs::permissions(copy, open, ec);
    return ec ? std::string() : copy.string();
}

int runCommand(const std::string& command, std::string& out, int seconds) {
    const std::string bounded = "timeout -s KILL " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE* p = popen(bounded.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testbed
