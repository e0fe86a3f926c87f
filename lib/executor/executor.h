// Runs one "/bin/sh -c" command at a time in its own process group, with
// separate standard output and error, an optional time-out, retries of a
// non-zero exit, and an abort flag that another thread may set.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

struct CommandResult {
    // -1: the command did not run to its end (not started, aborted, timed
    // out, pipe/select/read failure, no try allowed). Otherwise the exit
    // status 0..255; 127 when the shell could not be executed; 128 + signal
    // number when the child was killed by a signal.
    int ret = -1;
    std::string output;
    std::string error_output;
};

class Executor {
public:
    Executor() = default;
    // Copies carry the abort flag and the retry pause, never a running command.
    Executor(const Executor& other);
    Executor& operator=(const Executor& other);

    void init();
    bool isAbort();
    void setAbort(bool abort);

    // tries: runs allowed (a non-zero exit is retried); timeout: seconds, 0 or
    // less for none; log: log the command and its outputs at INFO; strip:
    // drop newlines and tabs from the logged copy of the output.
    CommandResult executeCmd(const std::string& cmd, int tries = 1, int timeout = 0, bool log = true,
                             bool strip = true);

    // Mode "r": (child's stdout, child's stderr); any other mode: (child's
    // stdin for writing, null). pid receives the child, which leads its own
    // process group. (null, null) when the child cannot be started.
    std::pair<FILE*, FILE*> popen2(const std::string& cmd, const std::string& mode, int& pid);
    // SIGTERM to the group, a short grace period, then SIGKILL to whatever of
    // the group is left; the group leader (pid == pgid) is reaped.
    void terminateProccess(int pgid);
    // Waits for the child; see CommandResult::ret. -1 when it cannot be waited for.
    int getProcessResult(int pid);

    // Pause between tries (0.5 s unless changed).
    void setRetryDelay(std::chrono::milliseconds delay);
    // The shell that runs the commands ("/bin/sh" unless changed).
    void setShell(const std::string& shell);

private:
    std::mutex m_mutex;
    bool m_abort = false;
    std::chrono::milliseconds m_retryDelay{500};
    std::string m_shell = "/bin/sh";
};
