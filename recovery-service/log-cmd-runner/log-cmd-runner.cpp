// GCC 12 reports a false "may be used uninitialized" inside std::regex's
// own std::function members when sanitizers are on.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/command-template.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

struct CompiledLinePattern {
    std::regex regex;
};

namespace {

const char *const kComponent = "asr_cmd_debug";
const char *const kSource = "log-cmd-runner";
const char *const kLogShow = "log_show";

bool setNonBlocking(FILE *stream)
{
    int fd = fileno(stream);
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

LogCmdRunner::LogCmdRunner() = default;

int LogCmdRunner::setPatternCheck(const std::string &pattern)
{
    if (pattern.empty()) {
        pattern_.clear();
        regex_.reset();
        return 0;
    }
    try {
        if (regex_ && pattern == pattern_) {
            return 0;  // already compiled
        }
        regex_ = std::make_shared<const CompiledLinePattern>(CompiledLinePattern{std::regex(pattern, std::regex::ECMAScript)});
        pattern_ = pattern;
    } catch (const std::regex_error &e) {
        Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): invalid line pattern '%s': %s", kSource,
                       __LINE__, pattern.c_str(), e.what());
        pattern_.clear();
        regex_.reset();
        return -1;
    }
    return 0;
}

std::vector<std::string> LogCmdRunner::getFoundResults() const
{
    return found_;
}

void LogCmdRunner::addLogStr(const std::string &chunk)
{
    pending_ += chunk;
    size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (regex_) {
            std::smatch match;
            if (std::regex_match(line, match, regex_->regex)) {
                found_.push_back(match.size() > 1 && match[1].matched ? match[1].str() : std::string());
            }
        }
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", line.c_str());
    }
}

int LogCmdRunner::executeLogCmd(int64_t start, int64_t end)
{
    if (executor_.isAbort()) {
        Logger::LogMsg(Logger::INFO, kComponent, "[INFO] %s (%d): log cmd abort, stop it", kSource, __LINE__);
        return -1;
    }
    const std::string command = CommandTemplate::getInstance()->getFilledCommand(
        "log-show-with-filter", std::to_string(start), std::to_string(end));
    Logger::LogMsg(kLogShow, Logger::INFO, kComponent,
                   "================start run collect log with command '%s'================", command.c_str());
    pending_.clear();
    error_.clear();
    found_.clear();
    if (command.empty()) {
        Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): failed to execute cmd", kSource, __LINE__);
        return -1;
    }

    int pid = -1;
    auto [out, err] = executor_.popen2(command, "r", pid);
    if (out == nullptr || err == nullptr) {
        Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): failed to execute cmd", kSource, __LINE__);
        if (out != nullptr) {
            fclose(out);
        }
        if (err != nullptr) {
            fclose(err);
        }
        if (pid > 0) {
            executor_.terminateProccess(pid);
        }
        return -1;
    }
    int result = -1;
    if (!setNonBlocking(out) || !setNonBlocking(err)) {
        Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): Cannot set file fd to nonblocking", kSource,
                       __LINE__);
        executor_.terminateProccess(pid);
    } else {
        bool outOpen = true;
        bool errOpen = true;
        while (true) {
            if (executor_.isAbort()) {
                Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): terminate log show process", kSource,
                               __LINE__);
                executor_.terminateProccess(pid);
                result = -1;
                break;
            }
            if (!outOpen && !errOpen) {
                result = executor_.getProcessResult(pid);
                break;
            }
            fd_set readable;
            FD_ZERO(&readable);
            int maxFd = -1;
            for (auto [stream, open] : {std::pair{out, outOpen}, std::pair{err, errOpen}}) {
                if (open) {
                    FD_SET(fileno(stream), &readable);
                    maxFd = std::max(maxFd, fileno(stream));
                }
            }
            struct timeval timeout {1, 0};
            int ready = select(maxFd + 1, &readable, nullptr, nullptr, &timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Logger::LogMsg(Logger::ERROR, kComponent,
                               "[ERROR] %s (%d): select error while execute command, errno '%d'", kSource, __LINE__,
                               errno);
                executor_.terminateProccess(pid);
                result = -1;
                break;
            }
            bool failed = false;
            for (int which = 0; which < 2 && !failed; ++which) {
                FILE *stream = which == 0 ? out : err;
                bool &open = which == 0 ? outOpen : errOpen;
                if (!open || !FD_ISSET(fileno(stream), &readable)) {
                    continue;
                }
                char buffer[1024] = {};
                ssize_t n = read(fileno(stream), buffer, sizeof(buffer) - 1);
                if (n == 0) {
                    open = false;
                } else if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        Logger::LogMsg(Logger::ERROR, kComponent, "[ERROR] %s (%d): read with error number %d",
                                       kSource, __LINE__, errno);
                        failed = true;
                    }
                } else if (which == 0) {
                    addLogStr(std::string(buffer, strnlen(buffer, static_cast<size_t>(n))));
                } else {
                    error_.append(buffer, strnlen(buffer, static_cast<size_t>(n)));
                }
            }
            if (failed) {
                executor_.terminateProccess(pid);
                result = -1;
                break;
            }
        }
    }
    fclose(out);
    fclose(err);
    if (!pending_.empty()) {
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", pending_.c_str());
    }
    if (!error_.empty()) {
        Logger::LogMsg(kLogShow, Logger::ERROR, kComponent, "%s", error_.c_str());
    }
    return result;
}
