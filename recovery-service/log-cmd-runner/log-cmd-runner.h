// Copies a time window of the unified system log into the "log_show" log and
// picks the first capture group out of the lines that match a pattern.
#pragma once

#include "lib/executor/executor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CompiledLinePattern;

class LogCmdRunner {
public:
    LogCmdRunner();

    // Stores the line pattern (ECMAScript, matched against whole lines) and
    // compiles it once. An empty pattern clears it. -1, with no pattern
    // kept, when the pattern does not compile. The block-number pattern of a
    // failed copy matches lines of any length; any other pattern only lines
    // of at most 256 characters (a longer line is copied, not matched).
    int setPatternCheck(const std::string& pattern);
    // Collects the log between the two epoch times. 0, the command's
    // non-zero exit status, or -1.
    int executeLogCmd(int64_t start, int64_t end);
    std::vector<std::string> getFoundResults() const;
    // Takes one chunk of the command's standard output. Text that runs to
    // 1 MiB without a newline is copied as it stands, and the rest of its
    // line is copied but not matched.
    void addLogStr(const std::string& chunk);

    void setAbort(bool abort) { m_executor.setAbort(abort); }
    Executor& getExecutor() { return m_executor; }

private:
    void matchLine(const std::string& line);

    Executor m_executor;
    std::string m_pending;
    bool m_lineCut = false;  // the pending text continues a line already copied in part
    std::string m_error;
    std::string m_pattern;
    std::shared_ptr<const CompiledLinePattern> m_regex;
    std::vector<std::string> m_found;
};
