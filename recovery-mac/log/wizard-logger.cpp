/*
 * Keeps one process-wide log and writes printf messages to stdout, stderr, syslog or a file
 * rotated by size. A message passes from LogMsg to LogMsg2, which filters it by component level,
 * locks if the scope asks for it, reopens a file rotated elsewhere, writes, and rotates once the
 * byte count passes the threshold. These steps share one LogState, which Initialize sets up and
 * Destroy shuts down. The mutex is not recursive, so rotateLocked and reloadLocked take no lock
 * themselves and can run inside LogMsg2.
 */
#include "recovery-mac/log/wizard-logger.h"

#include "core/lib/log/log-forward.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/lib/log/config.h"

namespace wizard {

namespace {

// The defaults make the log usable before Initialize: messages of level 4 or lower go to stderr,
// the initial stream.
struct LogState {
    int type = Logger::TYPE_STDOUT;
    FILE* fp = stderr;
    bool ownsStream = false;  // a file we opened, to close on re-initialisation
    std::string path;
    std::map<std::string, int, std::less<>> levels;
    bool initialized = true;
    int rotateCount = 50;
    int safetyScope = Logger::SCOPE_THREAD;
    bool locking = true;
    // Bytes in the current file, counted up with each message. Null before Initialize and after
    // Destroy, and -1 for console and syslog targets.
    std::unique_ptr<int64_t> size;
    // Rotation count compared with rotatedPrivate. rotateLocked raises both together, so a
    // difference tells reloadLocked that the open stream belongs to a renamed file.
    std::unique_ptr<uint64_t> rotatedShared;
    uint64_t rotatedPrivate = 0;
};

// Built on first use, so a message logged during static initialisation of another source file
// finds a complete state.
LogState& state() {
    static LogState s;
    return s;
}

std::mutex& logLock() {
    static std::mutex m;
    return m;
}

// P_k, limited like every log file name to 1023 bytes.
std::string rotatedName(const std::string& path, int k) {
    char name[1024];
    snprintf(name, sizeof(name), "%s_%d", path.c_str(), k);
    return name;
}

// Leaves stdout and stderr open, as ownsStream is false for them. The stream is null afterwards in
// either case, so the caller must set a new one before anything is written.
void closeOwnStream(LogState& s) {
    if (s.ownsStream && s.fp != nullptr) fclose(s.fp);
    s.ownsStream = false;
    s.fp = nullptr;
}

// Returns the length of stamp and text together, or -1 on a write error. A stamp such as "Jan 05
// 09:07:03 " has 16 characters, so "hi\n" yields 19. The arguments are used up here and cannot be
// formatted a second time.
int stampedWrite(FILE* fp, const char* format, va_list args) {
    char stamp[512];
    time_t now = time(nullptr);
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    size_t len = strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S ", &tm_now);
    int head = fprintf(fp, "%.*s", static_cast<int>(len), stamp);
    if (head < 0) return -1;
    int body = vfprintf(fp, format, args);
    if (body < 0) return -1;
    fflush(fp);
    return head + body;
}

// Keeps its own copy of the flag, so the destructor unlocks exactly when the constructor locked.
class MaybeLock {
public:
    explicit MaybeLock(bool on) : m_on(on) {
        if (m_on) logLock().lock();
    }
    ~MaybeLock() {
        if (m_on) logLock().unlock();
    }

private:
    bool m_on;
};

}  // namespace

int Logger::Initialize(int type, const std::string& logPath, const std::string& levelFilePath, int rotateCount,
                       int safetyScope) {
    LogState& s = state();
    // Locks whatever the scope, since the locking flag itself changes below.
    std::lock_guard<std::mutex> guard(logLock());
    s.size.reset();
    s.rotatedShared.reset();
    s.initialized = false;
    closeOwnStream(s);
    s.path = logPath;

    if (type != TYPE_FILE) safetyScope = SCOPE_NONE;
    s.safetyScope = safetyScope;
    s.locking = safetyScope > SCOPE_NONE;

    s.size = std::make_unique<int64_t>(0);
    s.rotatedShared = std::make_unique<uint64_t>(0);

    s.levels.clear();
    s.levels[kDefaultComponent] = kDefaultComponentLevel;
    if (!levelFilePath.empty()) {
        Config config;
        // An unreadable level file is not an error: components then keep the default level.
        if (config.read(levelFilePath) == 0) {
            for (auto& entry : config) {
                const std::string key = entry.first;
                s.levels[key] = config.get_int(key);
            }
        }
    }

    s.type = type;
    if (type == TYPE_SYSLOG || type == TYPE_STDOUT || type == TYPE_STDERR) {
        s.fp = type == TYPE_STDERR ? stderr : (type == TYPE_STDOUT ? stdout : nullptr);
        s.path.clear();
        *s.size = -1;
        *s.rotatedShared = 0;
        s.rotatedPrivate = 0;
        s.initialized = true;
        return 0;
    }
    // Both failure returns leave initialized false and the stream null, so LogMsg2 drops later
    // messages.
    if (s.path.empty()) return -1;
    FILE* fp = fopen(s.path.c_str(), "a");
    if (fp == nullptr) return -1;
    s.fp = fp;
    s.ownsStream = true;
    s.rotateCount = rotateCount;
    *s.rotatedShared = 0;
    s.rotatedPrivate = 0;
    struct stat st {};
    if (stat(s.path.c_str(), &st) != 0) {
        // LogMsg cannot be used here: the mutex is already held.
        PrintToFilePointer("stat(%s): %s (%d)\n", s.path.c_str(), strerror(errno), errno);
        *s.size = 0;
    } else {
        *s.size = static_cast<int64_t>(st.st_size);
    }
    s.initialized = true;
    return 0;
}

void Logger::Destroy() {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(logLock());
    if (s.type == TYPE_FILE || s.ownsStream) {
        closeOwnStream(s);
        s.path.clear();
        s.rotateCount = 32;
    }
    s.size.reset();
    s.rotatedShared.reset();
    s.initialized = false;
}

// Lower numbers are more severe: at level 4, WARNING (4) passes and INFO (6) does not.
bool Logger::IsNeedToLog(int level, const std::string& component) { return level <= GetCompLevel(component); }

int Logger::GetCompLevel(const std::string& component) {
    const LogState& s = state();
    // Uses find because operator[] would insert missing components into a map that is read without
    // a lock.
    auto it = s.levels.find(component);
    return it == s.levels.end() ? kDefaultComponentLevel : it->second;
}

void Logger::LogMsg(int level, const std::string& component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMsg2(level, component, format, args);
    va_end(args);
}

void Logger::LogMsg2(int level, const std::string& component, const char* format, va_list args) {
    // The component map is written only by Initialize, before other threads run.
    if (!IsNeedToLog(level, component)) return;
    LogState& s = state();
    MaybeLock lock(s.locking);
    // Checked under the lock: a rotation on another thread may have closed the stream.
    if (!s.initialized) return;
    if (s.type != TYPE_SYSLOG && s.fp == nullptr) return;
    // Runs before the write, so the message lands in the current file.
    ReloadLogFile();
    if (s.type != TYPE_SYSLOG && s.fp == nullptr) return;  // the reload could not reopen it

    int count = 0;
    if (s.type == TYPE_STDOUT || s.type == TYPE_STDERR || s.type == TYPE_FILE) {
        count = stampedWrite(s.fp, format, args);
        if (count < 0) return;
    } else if (s.type == TYPE_SYSLOG) {
        vsyslog(LOG_ERR, format, args);
    } else {
        vfprintf(stderr, format, args);
    }
    if (s.type == TYPE_FILE && s.size) {
        *s.size += count;
        // Checked after writing, so the message that crosses the limit stays in the old file:
        // 1048500 + 100 = 1048600 is above 1048576 and rotates.
        if (*s.size > kRotateThreshold) {
            rotateLocked();
            *s.size = 0;
        }
    }
}

int Logger::PrintToFilePointer(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PrintToFilePointerV(format, args);
    va_end(args);
    return n;
}

int Logger::PrintToFilePointerV(const char* format, va_list args) {
    FILE* fp = state().fp;
    if (fp == nullptr) return 0;
    int n = stampedWrite(fp, format, args);
    return n < 0 ? 0 : n;
}

int Logger::Rotate() {
    MaybeLock lock(state().locking);
    return rotateLocked();
}

int Logger::rotateLocked() {
    LogState& s = state();
    if (s.path.empty()) return -1;
    const int n = s.rotateCount;
    // Goes from the highest number down, so each name is vacated before its predecessor moves in.
    // With a count of 3, P_1 becomes P_2, then P_0 becomes P_1, and P_2 is removed.
    for (int k = n - 2; k >= 0; --k) {
        (void)rename(rotatedName(s.path, k).c_str(), rotatedName(s.path, k + 1).c_str());
    }
    (void)remove(rotatedName(s.path, n - 1).c_str());
    // The stream is closed and forgotten at once, so a failure below leaves
    // no dangling stream for later messages.
    closeOwnStream(s);
    if (rename(s.path.c_str(), rotatedName(s.path, 0).c_str()) != 0) return -1;
    FILE* fp = fopen(s.path.c_str(), "a");
    if (fp == nullptr) return -1;
    s.fp = fp;
    s.ownsStream = true;
    if (s.rotatedShared) ++*s.rotatedShared;
    ++s.rotatedPrivate;
    return 0;
}

int Logger::RotateIfFileBig(int byteCount) {
    LogState& s = state();
    MaybeLock lock(s.locking);
    if (s.type != TYPE_FILE || !s.size) return 0;
    *s.size += byteCount;
    if (*s.size <= kRotateThreshold) return 0;
    *s.size = 0;
    return rotateLocked();
}

void Logger::ReloadLogFile() { reloadLocked(); }

void Logger::reloadLocked() {
    LogState& s = state();
    if (s.type != TYPE_FILE || s.safetyScope < SCOPE_SHARED || !s.rotatedShared) return;
    if (*s.rotatedShared == s.rotatedPrivate) return;
    closeOwnStream(s);
    FILE* fp = fopen(s.path.c_str(), "a");
    if (fp != nullptr) {
        s.fp = fp;
        s.ownsStream = true;
    }
    // The count so far belonged to the renamed file, so it is read anew.
    if (s.size) *s.size = GetFileSize(s.path);
    s.rotatedPrivate = *s.rotatedShared;
}

int Logger::GetFileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        PrintToFilePointer("stat(%s): %s (%d)\n", path.c_str(), strerror(errno), errno);
        return 0;
    }
    return static_cast<int>(st.st_size);
}

std::string Logger::LogPath() {
    MaybeLock lock(state().locking);
    return state().path;
}

namespace {
// A line of the shared code: its format carries no line feed of its own, most of the time.
void forwardSharedLine(int level, std::string_view component, const char* format, va_list args) {
    // Works on a copy because the format is constant. "abc" gains a line feed, "abc\n" stays as it
    // is.
    std::string line = format;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    Logger::LogMsg2(level, std::string(component), line.c_str(), args);
}
}  // namespace

void Logger::TakeSharedCodeLines() { logforward::setForward(&forwardSharedLine); }

void Logger::ReleaseSharedCodeLines() { logforward::setForward(nullptr); }

void LogMSG_c(int level, const char* component, const char* format, va_list args) {
    // A std::string must not be built from a null pointer, so null becomes the empty component
    // name.
    Logger::LogMsg2(level, component == nullptr ? std::string() : std::string(component), format, args);
}

}  // namespace wizard
