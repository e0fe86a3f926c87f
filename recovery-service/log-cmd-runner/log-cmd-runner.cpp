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
#include <string_view>

namespace {

const char* const kComponent = "asr_cmd_debug";
const char* const kLogShow = "log_show";

// The block-number pattern of a failed copy. Lines of the system log are
// untrusted and can be very long; std::regex matches recursively, one stack
// frame a character, so this pattern is matched by the scan below instead.
const char* const kBlockNumberPattern = R"(.*ek\D*(\d+)\D*paddr.*)";
// Other patterns go to std::regex, on lines no longer than this only.
constexpr size_t kMaxRegexLine = 256;
// Text without a newline is not kept beyond this: it is copied as it stands.
constexpr size_t kMaxPendingText = 1 << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches a whole line against kBlockNumberPattern as ECMAScript does, with
// the same capture: '.' takes anything but '\r' and '\n', \D anything but a
// digit, and the greedy ".*" makes the last "ek" whose rest matches win.
// Linear in the line, no recursion.
bool matchBlockNumber(std::string_view line, std::string& capture) {
    const size_t firstCr = line.find('\r');
    const size_t lastCr = line.rfind('\r');
    // The digits that follow a candidate "ek" (its first digit run) decide
    // it; candidates are tried from the right, so the digit after one
    // candidate is the nearest digit before the previous candidate, or that
    // candidate's own.
    size_t scanEnd = line.size();
    size_t digit = std::string_view::npos;
    size_t checked = std::string_view::npos;
    bool checkedMatches = false;
    size_t runEnd = 0;
    // The leading ".*" takes no '\r', so "ek" starts before the first one.
    size_t ek = line.rfind("ek", firstCr);
    while (ek != std::string_view::npos) {
        for (size_t i = ek + 2; i < scanEnd; ++i) {
            if (isDigit(line[i])) {
                digit = i;
                break;
            }
        }
        scanEnd = ek + 2;
        if (digit != checked) {
            checked = digit;
            checkedMatches = false;
            if (digit != std::string_view::npos) {
                runEnd = digit;
                while (runEnd < line.size() && isDigit(line[runEnd]))
                    ++runEnd;
                size_t gapEnd = runEnd;
                while (gapEnd < line.size() && !isDigit(line[gapEnd]))
                    ++gapEnd;
                // "paddr" lies in the non-digits after the number, and the
                // trailing ".*" after it takes no '\r'.
                const size_t paddr =
                    gapEnd - runEnd >= 5 ? line.substr(runEnd, gapEnd - runEnd).rfind("paddr") : std::string_view::npos;
                checkedMatches = paddr != std::string_view::npos &&
                                 (lastCr == std::string_view::npos || lastCr < runEnd + paddr + 5);
            }
        }
        if (checkedMatches) {
            capture.assign(line.substr(digit, runEnd - digit));
            return true;
        }
        ek = ek == 0 ? std::string_view::npos : line.rfind("ek", ek - 1);
    }
    return false;
}

}  // namespace

struct CompiledLinePattern {
    bool blockNumber = false;
    std::regex regex;
};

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
        if (pattern == kBlockNumberPattern) {
            m_regex = std::make_shared<const CompiledLinePattern>(CompiledLinePattern{true, std::regex()});
        } else {
            m_regex = std::make_shared<const CompiledLinePattern>(
                CompiledLinePattern{false, std::regex(pattern, std::regex::ECMAScript)});
        }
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
    // Only the new text can hold the next newline.
    size_t newline = m_pending.size();
    m_pending += chunk;
    size_t start = 0;
    while ((newline = m_pending.find('\n', newline)) != std::string::npos) {
        const std::string line = m_pending.substr(start, newline - start);
        start = ++newline;
        // The rest of a line already copied in part is copied, not matched.
        if (m_regex && !m_lineCut) {
            matchLine(line);
        }
        m_lineCut = false;
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", line.c_str());
    }
    m_pending.erase(0, start);
    if (m_pending.size() >= kMaxPendingText) {
        Logger::LogMsg(kLogShow, Logger::INFO, kComponent, "%s", m_pending.c_str());
        m_pending.clear();
        m_lineCut = true;
    }
}

void LogCmdRunner::matchLine(const std::string& line) {
    if (m_regex->blockNumber) {
        std::string capture;
        if (matchBlockNumber(line, capture)) {
            m_found.push_back(capture);
        }
        return;
    }
    if (line.size() > kMaxRegexLine) {
        return;
    }
    std::smatch match;
    if (std::regex_match(line, match, m_regex->regex)) {
        m_found.push_back(match.size() > 1 && match[1].matched ? match[1].str() : std::string());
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
    m_lineCut = false;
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
