// Captures what code logs: initialises a file logger through Logger in a
// temporary folder and reads the file back. The logger is destroyed and the
// folder removed when the object ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/lib/log/logger.h"
#include "testbed/support/temp-root.h"

namespace testbed {

class LogCapture {
public:
    // `levels`: the level file's lines ("component=7\n..."), empty for none;
    // `name`: the logger to register (the default one unless given).
    explicit LogCapture(const std::string& levels = "", const std::string& name = Logger::DEFAULT_NAME,
                        int rotateCount = Logger::DEFAULT_ROTATE_COUNT);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // false when the folder or the logger could not be made.
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }
    const std::string& folder() const { return m_dir.path(); }
    std::string text() const;
    // How often `needle` occurs in the log.
    size_t count(const std::string& needle) const;
    // Waits until the log holds `needle`.
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    TempRoot m_dir;
    std::string m_name;
    std::string m_path;
    bool m_ok = false;
};

}  // namespace testbed
