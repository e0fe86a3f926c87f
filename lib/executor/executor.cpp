/*
 * Runs shell commands as child processes, each in its own process group, with pipes to the parent.
 * executeCmd builds on the other methods: popen2 forks the shell, a poll loop gathers both
 * outputs, and then either getProcessResult collects the exit code or terminateProccess ends the
 * group. Each of those two reaps the child, so one pid gets one or the other. The abort flag,
 * retry delay and shell are guarded by a mutex in each executor and copied out before use, while a
 * process-wide lock covers pipe creation and fork.
 */
#include "lib/executor/executor.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/lib/log/logger.h"

namespace {

constexpr const char* kComp = "default_component";
// Shown instead of the command line and outputs when the caller asked for no logging.
constexpr const char* kHidden = "(not logged)";

// Pipes are created and flagged close-on-exec under this lock, and every
// fork of the executors takes it too, so no other command inherits them.
std::mutex& forkMutex() {
    // Created on first use, so an executor that runs during static initialisation finds it ready.
    static std::mutex m;
    return m;
}

// Creating the pipe and flagging it are separate steps; a fork between them would hand the ends to
// another command, so the caller must hold forkMutex. On failure both ends are closed and nothing
// is left to clean up.
bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        int flags = ::fcntl(fds[i], F_GETFD);
        if (flags < 0 || ::fcntl(fds[i], F_SETFD, flags | FD_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
    }
    return true;
}

// Resets the variable to -1, so closing it a second time does nothing and cannot hit a descriptor
// that has since reused the number.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Highest descriptor open in this process, read from /dev/fd; the child
// closes everything above 2 up to it, so no descriptor of the service (a
// socket, a database, a log file) reaches the command.
int highestOpenFd() {
    int highest = 2;
    if (DIR* dir = ::opendir("/dev/fd")) {
        while (struct dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            // Accepts only names that are numbers throughout: "12" counts, while "." and ".." fail
            // because strtol consumes nothing.
            if (end != entry->d_name && *end == '\0' && fd > highest) {
                highest = static_cast<int>(fd);
            }
        }
        ::closedir(dir);
    } else {
        // The listing is unavailable, so an assumed limit takes its place.
        highest = 1024;
    }
    return highest;
}

// Signal 0 delivers nothing and only tests whether the group exists; EPERM means it does but may
// not be signalled. A leader that has exited but has not been reaped still counts as a member, so
// reap it before relying on a negative answer.
bool groupAlive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

// Copies the settings but not the mutex: each executor locks its own. Aborting the original
// afterwards does not reach the copy.
Executor::Executor(const Executor& other) {
    std::lock_guard<std::mutex> lock(const_cast<Executor&>(other).m_mutex);
    m_abort = other.m_abort;
    m_retryDelay = other.m_retryDelay;
    m_shell = other.m_shell;
}

Executor& Executor::operator=(const Executor& other) {
    if (this != &other) {
        // Takes both locks together without risk of deadlock when two threads assign a to b and b
        // to a. The self-assignment test above is needed, because locking the same mutex twice is
        // undefined.
        std::scoped_lock lock(m_mutex, const_cast<Executor&>(other).m_mutex);
        m_abort = other.m_abort;
        m_retryDelay = other.m_retryDelay;
        m_shell = other.m_shell;
    }
    return *this;
}

// Clears an earlier abort. As long as the flag stays set, executeCmd starts no command.
void Executor::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = false;
}

bool Executor::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

// Only sets the flag. A running executeCmd or readChildOutput sees it on its next round and ends
// the child itself.
void Executor::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = abort;
}

void Executor::setRetryDelay(std::chrono::milliseconds delay) {
    // executeCmd copies the delay once at its start, so a change applies from the next call on.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retryDelay = delay;
}

void Executor::setShell(const std::string& shell) {
    // popen2 reads the shell at each start, so a change already applies to the next retry of a
    // running executeCmd.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shell = shell;
}

// In mode "r" the pair holds the child's standard output and error; in any other mode it holds its
// standard input and nullptr. The caller closes the streams and reaps the child. pid is written
// only after a successful fork, so a caller that presets -1 can tell whether there is a child to
// end, even when fdopen failed and a stream is null.
std::pair<FILE*, FILE*> Executor::popen2(const std::string& cmd, const std::string& mode, int& pid) {
    const bool readMode = mode == "r";
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are allowed.
    std::string shell;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        shell = m_shell;
    }
    std::string dashC = "-c";
    std::string line = cmd;
    // The arrays point into the local strings, which therefore have to live until the fork.
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};

    // The child starts with default signal handling: the service ignores
    // SIGPIPE and threads may block signals, and both would otherwise pass
    // through exec into every command (a pipeline writer would no longer die
    // when its reader quits).
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigset_t noSignals;
    sigemptyset(&noSignals);

    int a[2] = {-1, -1};
    int b[2] = {-1, -1};
    pid_t child;
    {
        std::lock_guard<std::mutex> lock(forkMutex());
        if (!makePipe(a)) {
            TARV_LOG(ERROR, kComp, "failed to create pipe(%d)\n", errno);
            return {nullptr, nullptr};
        }
        if (!makePipe(b)) {
            TARV_LOG(ERROR, kComp, "failed to create pipe(%d)\n", errno);
            closeFd(a[0]);
            closeFd(a[1]);
            return {nullptr, nullptr};
        }
        // Margin for descriptors other threads open meanwhile.
        const int closeUpTo = highestOpenFd() + 64;
        child = ::fork();
        // The order matters: the pipe ends are first copied to 0, 1 or 2, and only then is
        // everything above 2 closed, the originals included.
        if (child == 0) {
            if (readMode) {
                ::dup2(a[1], STDOUT_FILENO);
                ::dup2(b[1], STDERR_FILENO);
            } else {
                ::dup2(a[0], STDIN_FILENO);
            }
            // The pipe ends themselves are close-on-exec; dup2 clears the flag on the copies.
            for (int fd = 3; fd <= closeUpTo; ++fd) {
                ::close(fd);
            }
            ::setpgid(0, 0);
            ::sigaction(SIGPIPE, &defaultAction, nullptr);
            ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
            ::execv(argv[0], argv);
            // The shell could not be started: report it as the shell does.
            ::_exit(127);
        }
    }
    if (child < 0) {
        TARV_LOG(ERROR, kComp, "failed to fork(%d)\n", errno);
        for (int* fd : {&a[0], &a[1], &b[0], &b[1]}) {
            closeFd(*fd);
        }
        return {nullptr, nullptr};
    }
    // Also here, so the group exists before the parent may signal it.
    ::setpgid(child, child);
    pid = child;
    if (readMode) {
        // The parent must drop its write ends. While it held one, the pipe would never report end
        // of data, even after the child had exited.
        closeFd(a[1]);
        closeFd(b[1]);
        FILE* out = ::fdopen(a[0], "r");
        FILE* err = ::fdopen(b[0], "r");
        // A failed fdopen leaves the descriptor open, so it is closed here. The child is running
        // by now, and ending it is left to the caller.
        if (out == nullptr) {
            closeFd(a[0]);
        }
        if (err == nullptr) {
            closeFd(b[0]);
        }
        return {out, err};
    }
    closeFd(a[0]);
    closeFd(b[0]);
    // The second pipe serves only mode "r", so both its ends are closed here.
    closeFd(b[1]);
    FILE* in = ::fdopen(a[1], "w");
    if (in == nullptr) {
        closeFd(a[1]);
    }
    return {in, nullptr};
}

void Executor::terminateProccess(int pgid) {
    TARV_LOG(INFO, kComp, "terminateProccess of process group %ld\n", static_cast<long>(pgid));
    // A value of 0 would make kill address the caller's own process group.
    if (pgid <= 0) {
        return;
    }
    if (::kill(-pgid, SIGTERM) != 0) {
        TARV_LOG(ERROR, kComp, "failed to kill SIGTERM [%d], err[%d]", pgid, errno);
    }
    // A short grace period: reap the leader as it goes and watch whether the
    // whole group (grandchildren included) has gone.
    bool leaderReaped = false;
    // Ten rounds of 20 ms give the group about 200 ms to react to SIGTERM before SIGKILL follows.
    for (int poll = 0; poll < 10; ++poll) {
        if (!leaderReaped) {
            pid_t r = ::waitpid(pgid, nullptr, WNOHANG);
            // ECHILD means the leader was already reaped elsewhere, so there is nothing left to
            // wait for.
            leaderReaped = r == pgid || (r < 0 && errno == ECHILD);
        }
        // Both conditions are needed: the leader may be gone while a grandchild it started still
        // runs in the group.
        if (leaderReaped && !groupAlive(pgid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (groupAlive(pgid)) {
        ::kill(-pgid, SIGKILL);
    }
    if (!leaderReaped) {
        // After SIGKILL a blocking wait is enough, and it keeps the leader from staying behind as
        // a zombie. EINTR only means that a signal interrupted the wait.
        while (::waitpid(pgid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

// Blocks until the child ends and reaps it, so it works once per pid; a second call finds no child
// and gives -1.
int Executor::getProcessResult(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        TARV_LOG(ERROR, kComp, "failed to wait for child %d, errno %d\n", pid, errno);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        TARV_LOG(ERROR, kComp, "The child was killed by signal %d\n", sig);
        // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137. The
        // result stays positive, so executeCmd treats it like any failed exit code and may retry.
        return 128 + sig;
    }
    if (!WIFEXITED(status)) {
        return -1;
    }
    const int code = WEXITSTATUS(status);
    if (code != 0) {
        TARV_LOG(INFO, kComp, "Exit status of the child was %d\n",
                 code);  // the caller reports a failure with its command
    }
    return code;
}

// Runs the command up to tries times and stops at the first exit code 0. A positive code is
// retried after the delay, while an abort, a time-out or a system error gives -1 and ends the loop
// at once. The output belongs to the last attempt only, since each attempt clears it first. With
// log false, the command and its output are replaced by a placeholder in every message.
CommandResult Executor::executeCmd(const std::string& cmd, int tries, int timeout, bool log, bool strip) {
    CommandResult result;
    const std::string line = cmd + " 1>&1";
    const char* shown = log ? line.c_str() : kHidden;
    if (log) {
        TARV_LOG(INFO, kComp, ".-run command '%s'", shown);
    }
    std::chrono::milliseconds retryDelay;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        retryDelay = m_retryDelay;
    }

    for (int attempt = 0; attempt < tries; ++attempt) {
        result.ret = -1;
        result.output.clear();
        result.error_output.clear();
        if (isAbort()) {
            TARV_LOG(INFO, kComp, "cmd '%s' is abort, stop it", shown);
            break;
        }
        // Taken anew for each attempt, so the time-out limits one attempt and not the whole call.
        const auto start = std::chrono::steady_clock::now();
        int pid = -1;
        auto streams = popen2(line, "r", pid);
        if (streams.first == nullptr || streams.second == nullptr) {
            TARV_LOG(ERROR, kComp, "failed to execute cmd\n");
            if (streams.first != nullptr) std::fclose(streams.first);
            if (streams.second != nullptr) std::fclose(streams.second);
            if (pid > 0) terminateProccess(pid);
            break;
        }
        // Closes the streams on every early way out of the attempt. It holds a reference, so
        // setting streams to null disarms it.
        struct Closer {
            std::pair<FILE*, FILE*>& s;
            ~Closer() {
                if (s.first != nullptr) std::fclose(s.first);
                if (s.second != nullptr) std::fclose(s.second);
                s = {nullptr, nullptr};
            }
        } closer{streams};
        const int fds[2] = {::fileno(streams.first), ::fileno(streams.second)};
        if (!setNonBlocking(fds[0]) || !setNonBlocking(fds[1])) {
            TARV_LOG(ERROR, kComp, "Cannot set file fd to nonblocking");
            terminateProccess(pid);
            break;
        }
        std::string* sinks[2] = {&result.output, &result.error_output};
        bool open[2] = {true, true};
        bool failed = false;
        bool killed = false;
        while ((open[0] || open[1]) && !failed) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const bool timedOut =
                timeout >= 1 && std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > timeout;
            if (timedOut || isAbort()) {
                TARV_LOG(INFO, kComp, "terminate command '%s', timeout %d, output '%s', error_output '%s'", shown,
                         timedOut ? 1 : 0, log ? result.output.c_str() : kHidden,
                         log ? result.error_output.c_str() : kHidden);
                terminateProccess(pid);
                // Output gathered up to this point stays in the result, although ret is -1.
                killed = true;
                break;
            }
            // poll, not select: a descriptor may lie beyond a select set's range.
            struct pollfd pfds[2];
            for (int i = 0; i < 2; ++i) {
                // A negative descriptor is skipped by poll, so a stream that has ended no longer
                // wakes the loop.
                pfds[i].fd = open[i] ? fds[i] : -1;
                pfds[i].events = POLLIN;
                pfds[i].revents = 0;
            }
            // Returns after a second at the latest, so that time-out and abort are also checked
            // while the command is silent.
            int ready = ::poll(pfds, 2, 1000);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                TARV_LOG(ERROR, kComp, "select error while execute command, errno '%d'", errno);
                failed = true;
                break;
            }
            for (int i = 0; i < 2 && !failed; ++i) {
                // End of data shows as a hang-up, which the read then reports.
                if (!open[i] || pfds[i].revents == 0) {
                    continue;
                }
                char buf[1024];
                ssize_t n = ::read(fds[i], buf, 1023);
                if (n == 0) {
                    open[i] = false;
                } else if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                        // Leaves the loop over the streams, not the outer one. If the other stream
                        // has data, the next poll reports it at once.
                        break;
                    }
                    TARV_LOG(ERROR, kComp, "read with error number %d", errno);
                    failed = true;
                } else {
                    // Appends by length, so zero bytes in the output are kept.
                    sinks[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
        if (killed) {
            result.ret = -1;
            break;
        }
        if (failed) {
            terminateProccess(pid);
            result.ret = -1;
            break;
        }
        std::fclose(streams.first);
        std::fclose(streams.second);
        // The streams were closed just above; without this reset the closer would close them a
        // second time.
        streams = {nullptr, nullptr};
        result.ret = getProcessResult(pid);
        if (result.ret == 0) {
            if (log) {
                // Stripping works on a copy made for the log. The caller still receives the output
                // with its line breaks and tabs.
                std::string copy = result.output;
                if (strip) {
                    std::erase(copy, '\n');
                    std::erase(copy, '\t');
                }
                TARV_LOG(INFO, kComp, "output '%s', error_output '%s'", copy.c_str(), result.error_output.c_str());
            }
            break;
        }
        TARV_LOG(INFO, kComp, "'%s' failed return %d in '%d' try, output '%s', error_output '%s'", shown, result.ret,
                 attempt, log ? result.output.c_str() : kHidden, log ? result.error_output.c_str() : kHidden);
        std::this_thread::sleep_for(retryDelay);
        // Reached when the child could not be waited for, which another attempt would not cure. A
        // command that merely failed has a positive code and goes round again.
        if (result.ret < 0) {
            break;
        }
    }
    TARV_LOG(DEBUG, kComp, "'%s' return %d \n", shown, result.ret);
    return result;
}
