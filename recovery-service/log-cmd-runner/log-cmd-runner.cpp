// GCC 12 reports a false "may be used uninitialized" inside std::regex's
// own std::function members when sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include "core/lib/log/logger.h"
#include "lib/executor/child-output.h"
#include "recovery-service/cmd-runner/command-template.h"

#include <cerrno>
#include <cstring>
#include <regex>

struct CompiledLinePattern {
    std::regex regex;
};

namespace {

const char* const kComponent = "asr_cmd_debug";
const char* const kLogShow = "log_show";

}  // namespace

LogCmdRunner::LogCmdRunner() = default;

int LogCmdRunner::setPatternCheck(const std::string& pattern) {
    if (pattern.empty()) {
        m_pattern.clear();
        m_regex.reset();
        return 0;
    }
    try {
        if (m_regex && pattern == m_pattern) {
            return 0;  // already compiled
        }
        m_regex = std::make_shared<const CompiledLinePattern>(
            CompiledLinePattern{std::regex(pattern, std::regex::ECMAScript)});
        m_pattern = pattern;
    } catch (const std::regex_error& e) {
        TARV_LOG(ERROR, kComponent, "invalid line pattern '%s': %s", pattern.c_str(), e.what());
        m_pattern.clear();
        m_regex.reset();
        return -1;
    }
    return 0;
}

std::vector<std::string> LogCmdRunner::getFoundResults() const { return m_found; }

void LogCmdRunner::addLogStr(const std::string& chunk) {
    m_pending += chunk;
    size_t newline;
    while ((newline = m_pending.find('\n')) != std::string::npos) {
        std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        if (m_regex) {
            std::smatch match;
            if (std::regex_match(line, match, m_regex->regex)) {
                m_found.push_back(match.size() > 1 && match[1].matched ? match[1].str() : std::string());
            }
        }
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", line.c_str());
    }
}

int LogCmdRunner::executeLogCmd(int64_t start, int64_t end) {
    if (m_executor.isAbort()) {
        TARV_LOG(INFO, kComponent, "log cmd abort, stop it");
        return -1;
    }
    const std::string command = CommandTemplate::getInstance()->getFilledCommand(
        "log-show-with-filter", std::to_string(start), std::to_string(end));
    Logger::LogMsg(kLogShow, Logger::INFO, kComponent,
                   "================start run collect log with command '%s'================", command.c_str());
    m_pending.clear();
    m_error.clear();
    m_found.clear();
    if (command.empty()) {
        return -1;  // the template has logged the refused argument
    }

    int pid = -1;
    auto [out, err] = m_executor.popen2(command, "r", pid);
    if (out == nullptr || err == nullptr) {
        TARV_LOG(ERROR, kComponent, "failed to execute cmd");
        if (out != nullptr) {
            fclose(out);
        }
        if (err != nullptr) {
            fclose(err);
        }
        if (pid > 0) {
            m_executor.terminateProccess(pid);
        }
        return -1;
    }
    const int result = readChildOutput(
        m_executor, pid, out, err, [this](const std::string& text) { addLogStr(text); },
        [this](const std::string& text) { m_error += text; }, {kComponent, "log show"});
    fclose(out);
    fclose(err);
    if (!m_pending.empty()) {
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", m_pending.c_str());
    }
    if (!m_error.empty()) {
        Logger::LogMsg(kLogShow, Logger::ERROR, kComponent, "%s", m_error.c_str());
    }
    return result;
}
