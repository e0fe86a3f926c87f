// Leveled logging: a static facade over a process-wide registry of named
// loggers. Every message carries a level and a component; it is written only
// when its level is at or below the level the logger's level file gives that
// component (4 when the component is not listed).
//
// Code logs through TARV_LOG, which stamps the level's word, the source file's
// base name and the line:
//
//   TARV_LOG(ERROR, "recovery_service", "open %s failed", path);
//   // -> Logger::LogMsg(Logger::ERROR, "recovery_service",
//   //                   "[ERROR] %s (%d): open %s failed", "main.cpp", 42, path)
//
// A name that was never initialised writes levels 4 and below to stderr.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#define TARV_LOG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

#ifdef __FILE_NAME__
#define TARV_LOG_SOURCE __FILE_NAME__
#else
#define TARV_LOG_SOURCE (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

// TARV_LOG(LEVEL, component, format, ...): LEVEL is one of CRIT, ERROR,
// WARNING, INFO, DEBUG; the message goes to the default logger.
#define TARV_LOG(level, component, fmt, ...)                                                    \
    ::Logger::LogMsg(::Logger::level, component, "[" #level "] %s (%d): " fmt, TARV_LOG_SOURCE, \
                     __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same to the logger registered under `name`.
#define TARV_LOG_TO(name, level, component, fmt, ...)                                                 \
    ::Logger::LogMsg(name, ::Logger::level, component, "[" #level "] %s (%d): " fmt, TARV_LOG_SOURCE, \
                     __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The same with the line given, for helpers that report their caller's line.
#define TARV_LOG_LINE(line, level, component, fmt, ...)                                         \
    ::Logger::LogMsg(::Logger::level, component, "[" #level "] %s (%d): " fmt, TARV_LOG_SOURCE, \
                     int(line) __VA_OPT__(, ) __VA_ARGS__)

class Logger {
public:
    // syslog numbering; the first word of every message names the level.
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

    // 0: no locking; 1+: a file logger's own mutex around each message;
    // 2+: also reopen the file after another writer sharing the counters rotated it.
    enum SafetyScope : int {
        SCOPE_NONE = 0,
        SCOPE_THREAD = 1,
        SCOPE_SHARED = 2,
    };

    static constexpr const char* DEFAULT_NAME = "DEFAULT";
    static constexpr int DEFAULT_ROTATE_COUNT = 70;
    static constexpr int DEFAULT_COMPONENT_LEVEL = 4;
    // A file logger rotates once the bytes of its current file exceed this.
    static constexpr int64_t ROTATE_THRESHOLD = 1048576;

    struct LoggerInfo {
        std::map<std::string, int, std::less<>> compLevels;
        int type = TYPE_STDERR;
        FILE* stream = nullptr;
        int64_t sizeCounter = 0;
        int rotateCount = DEFAULT_ROTATE_COUNT;
        std::string prefix;
        std::string path;
        std::mutex mutex;  // taken around each message of a file logger
        int safetyScope = SCOPE_THREAD;
        // Shared by every writer of one file; this process gives each logger its own.
        std::shared_ptr<uint64_t> rotationCounter;
        uint64_t ownRotationCount = 0;
        bool initialized = false;

        LoggerInfo() = default;
        LoggerInfo(const LoggerInfo&) = delete;
        LoggerInfo& operator=(const LoggerInfo&) = delete;
        ~LoggerInfo();  // closes a file logger's stream
    };

    static int Initialize(int type, const std::string& filePath, const std::string& levelFilePath,
                          const std::string& prefix = "", int rotateCount = DEFAULT_ROTATE_COUNT,
                          int safetyScope = SCOPE_THREAD, const std::string& name = DEFAULT_NAME);
    static void Destroy(const std::string& name);
    static void Destroy();

    static void LogMsg(int level, std::string_view component, const char* format, ...) TARV_LOG_PRINTF(3, 4);
    static void LogMsg(std::string_view name, int level, std::string_view component, const char* format, ...)
        TARV_LOG_PRINTF(4, 5);
    static void LogMsg(std::string_view name, int level, std::string_view component, const char* format, va_list args)
        TARV_LOG_PRINTF(4, 0);
    static void LogMsg2(int level, std::string_view component, const char* format, va_list args, std::string_view name)
        TARV_LOG_PRINTF(3, 0);

    static bool IsNeedToLog(int level, std::string_view component, std::string_view name = DEFAULT_NAME);
    static int GetCompLevel(std::string_view name, std::string_view component);
    static void SetCompLevel(std::string_view name, std::string_view component, int level);

    static int Rotate(std::string_view name);
    static int RotateIfFileBig(std::string_view name, int byteCount);
    static void ReloadLogFile(std::string_view name);
    static int GetFileSize(const std::string& filePath, std::string_view name = DEFAULT_NAME);

    static int PrintToFilePointer(std::string_view name, const char* format, ...) TARV_LOG_PRINTF(2, 3);
    static int PrintToFilePointer(const char* format, ...) TARV_LOG_PRINTF(1, 2);
    static int PrintToFilePointerV(const char* format, va_list args, std::string_view name) TARV_LOG_PRINTF(1, 0);
    static int PrintToFilePointerVByLevel(int level, const char* format, va_list args, std::string_view name)
        TARV_LOG_PRINTF(2, 0);

    static void InitializeLock(std::string_view name);
    static void DestroyLock(std::string_view name);
    static void Lock(std::string_view name);
    static void Unlock(std::string_view name);
    static void InitializeSharedData(std::string_view name);
    static void DestroySharedData(std::string_view name);
    static void InitializeFileLock(std::string_view name);
    static void DestroyFileLock(std::string_view name);

private:
    using InfoPtr = std::shared_ptr<LoggerInfo>;
    using Registry = std::map<std::string, InfoPtr, std::less<>>;

    // Returns the entry of the name, registering a default one when missing.
    static InfoPtr lookup(std::string_view name);
    static InfoPtr makeDefault();
    static void logV(const InfoPtr& info, int level, const char* format, va_list args) TARV_LOG_PRINTF(3, 0);
    static int stampedWrite(LoggerInfo& info, int level, const char* format, va_list args) TARV_LOG_PRINTF(3, 0);
    static int plainWrite(LoggerInfo& info, const char* format, ...) TARV_LOG_PRINTF(2, 3);
    static int rotateLocked(LoggerInfo& info);
    static void reloadLocked(LoggerInfo& info);
    static int64_t fileSize(const std::string& path, LoggerInfo* report);

    // Guards the map and every entry's component levels; writers take it shared.
    static std::shared_mutex& registryLock();
    static Registry& _log_info();
    // Serialises Initialize calls.
    static std::mutex& _settingLock();
};
