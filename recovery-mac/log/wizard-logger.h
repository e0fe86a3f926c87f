// recovery-wizard's logger: one process-wide log, a static facade with the
// calling convention of the daemon's leveled logger (level, component, printf
// format) but without named loggers. It lives in namespace `wizard` so that it
// links next to the daemon's ::Logger, which the shared transport code uses.
//
//   WLOG_ERROR("wizard_debug", "Client error (%d)", code);
//
// writes "[ERROR] recovery-mac/....cpp(123): Client error (5)\n" when the
// component's level (4 unless the level file says otherwise) lets it through.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#define WIZARD_LOG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace wizard {

class Logger {
public:
    enum Level : int {
        CRIT = 2,
        ERROR = 3,
        WARNING = 4,
        INFO = 6,
        DEBUG = 7,
    };

    enum Type : int {
        TYPE_SYSLOG = 1,
        TYPE_STDOUT = 2,
        TYPE_STDERR = 3,
        TYPE_FILE = 4,
    };

    // 0 no lock; 1+ a mutex around every message; 2+ also reopen the file
    // when another writer rotated it.
    enum SafetyScope : int {
        SCOPE_NONE = 0,
        SCOPE_THREAD = 1,
        SCOPE_SHARED = 2,
    };

    static constexpr int kDefaultComponentLevel = 4;
    static constexpr int64_t kRotateThreshold = 1048576;
    static constexpr const char* kDefaultComponent = "default_component";

    // 0, or -1 when a file log has no path or its file cannot be opened (the
    // log then stays silent until the next successful call).
    static int Initialize(int type, const std::string& logPath, const std::string& levelFilePath, int rotateCount,
                          int safetyScope);
    // Back to the uninitialised state; a file log's stream is closed.
    static void Destroy();

    static void LogMsg(int level, const std::string& component, const char* format, ...) WIZARD_LOG_PRINTF(3, 4);
    static void LogMsg2(int level, const std::string& component, const char* format, va_list args)
        WIZARD_LOG_PRINTF(3, 0);
    static bool IsNeedToLog(int level, const std::string& component);
    static int GetCompLevel(const std::string& component);

    // Stamp and text to the current stream whatever the level; characters written, 0 without a stream.
    static int PrintToFilePointer(const char* format, ...) WIZARD_LOG_PRINTF(1, 2);
    static int PrintToFilePointerV(const char* format, va_list args) WIZARD_LOG_PRINTF(1, 0);

    // Shifts P_k to P_(k+1), P to P_0 and reopens P. 0 or -1; after -1 the
    // stream is closed and nothing more is written.
    static int Rotate();
    static int RotateIfFileBig(int byteCount);
    static void ReloadLogFile();
    // The file's size; 0 (with a "stat" line) when it cannot be read.
    static int GetFileSize(const std::string& path);

    // The path of the current log file; empty for other targets.
    static std::string LogPath();

    // The shared transport code logs through the daemon's ::Logger, which the
    // wizard never sets up: its lines are taken into this log, under this log's
    // component levels. ReleaseSharedCodeLines gives them back to ::Logger.
    static void TakeSharedCodeLines();
    static void ReleaseSharedCodeLines();

private:
    static int rotateLocked();
    static void reloadLocked();
};

// The C-callable form of LogMsg2.
void LogMSG_c(int level, const char* component, const char* format, va_list args) WIZARD_LOG_PRINTF(3, 0);

}  // namespace wizard

// The wizard's message convention: level tag, source path and line, text, line feed.
#define WLOG_AT(level, tag, component, fmt, ...) \
    ::wizard::Logger::LogMsg(level, component, "[" tag "] " __FILE__ "(%d): " fmt "\n", __LINE__, ##__VA_ARGS__)
#define WLOG_CRIT(component, fmt, ...) WLOG_AT(::wizard::Logger::CRIT, "CRIT", component, fmt, ##__VA_ARGS__)
#define WLOG_ERROR(component, fmt, ...) WLOG_AT(::wizard::Logger::ERROR, "ERROR", component, fmt, ##__VA_ARGS__)
#define WLOG_WARNING(component, fmt, ...) WLOG_AT(::wizard::Logger::WARNING, "WARNING", component, fmt, ##__VA_ARGS__)
#define WLOG_INFO(component, fmt, ...) WLOG_AT(::wizard::Logger::INFO, "INFO", component, fmt, ##__VA_ARGS__)
#define WLOG_DEBUG(component, fmt, ...) WLOG_AT(::wizard::Logger::DEBUG, "DEBUG", component, fmt, ##__VA_ARGS__)
