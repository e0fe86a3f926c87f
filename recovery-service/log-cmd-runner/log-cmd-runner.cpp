// GCC 12 reports a false "may be used uninitialized" inside std::regex's
// own std::function members when sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/executor/child-output.h"

#include <cerrno>
#include <cstring>
#include <regex>

struct CompiledLinePattern {
    std::regex regex;
};

namespace {

const char *const kComponent = "asr_cmd_debug";
const char *const kLogShow = "log_show";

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
        TARV_LOG(ERROR, kComponent, "invalid line pattern '%s': %s", pattern.c_str(), e.what());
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
        TARV_LOG(INFO, kComponent, "log cmd abort, stop it");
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
        return -1;  // the template has logged the refused argument
    }

    int pid = -1;
    auto [out, err] = executor_.popen2(command, "r", pid);
    if (out == nullptr || err == nullptr) {
        TARV_LOG(ERROR, kComponent, "failed to execute cmd");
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
    const int result = readChildOutput(
        executor_, pid, out, err, [this](const std::string &text) { addLogStr(text); },
        [this](const std::string &text) { error_ += text; }, {kComponent, "log show"});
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
