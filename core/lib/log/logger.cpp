/*
 * Keeps named loggers in a shared registry and writes messages to syslog, a standard stream or a
 * rotating file. A message passes the level filter under registryLock; the entry's shared_ptr is
 * then copied so that the write runs without that lock. File loggers serialise on their own mutex,
 * which covers the stream, its size counter and rotation. Where an entry is needed and the name
 * has none, a stderr logger is created. Initialize takes _settingLock before registryLock, and
 * functions ending in Locked expect the entry's mutex to be held.
 */
#include "core/lib/log/logger.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/lib/log/config.h"
#include "core/lib/log/log-forward.h"

namespace {

constexpr const char* kDefaultComponent = "default_component";

std::string rotatedName(const std::string& path, int n) {
    char name[1024];
    snprintf(name, sizeof(name), "%s_%d", path.c_str(), n);
    return name;
}

}  // namespace

Logger::LoggerInfo::~LoggerInfo() {
    // stdout and stderr belong to the process, so only a stream opened by this code is closed.
    if (type == TYPE_FILE && stream != nullptr) {
        fclose(stream);
    }
}

// Never destroyed: threads may still log while static destructors run.
std::shared_mutex& Logger::registryLock() {
    static auto* lock = new std::shared_mutex;
    return *lock;
}

Logger::Registry& Logger::_log_info() {
    static auto* registry = new Registry;
    return *registry;
}

std::mutex& Logger::_settingLock() {
    // Makes Initialize calls take turns, including the part that reads the level file before
    // registryLock is taken.
    static auto* lock = new std::mutex;
    return *lock;
}

Logger::InfoPtr Logger::makeDefault() {
    auto info = std::make_shared<LoggerInfo>();
    info->type = TYPE_STDERR;
    info->stream = stderr;
    info->rotateCount = DEFAULT_ROTATE_COUNT;
    info->safetyScope = SCOPE_THREAD;
    info->initialized = true;
    return info;
}

Logger::InfoPtr Logger::lookup(std::string_view name) {
    {
        std::shared_lock lock(registryLock());
        auto it = _log_info().find(name);
        if (it != _log_info().end()) {
            return it->second;
        }
    }
    // The shared lock had to be released first, so another thread may have added the name in
    // between; try_emplace then returns that entry.
    std::unique_lock lock(registryLock());
    auto [it, inserted] = _log_info().try_emplace(std::string(name), nullptr);
    if (inserted) {
        it->second = makeDefault();
    }
    return it->second;
}

// Gives 0 when stat fails. The error goes straight to report's stream, because the callers already
// hold locks that printing by name would take again.
int64_t Logger::fileSize(const std::string& path, LoggerInfo* report) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (report != nullptr) {
            plainWrite(*report, "stat(%s): %s (%d)\n", path.c_str(), strerror(err), err);
        }
        return 0;
    }
    return static_cast<int64_t>(st.st_size);
}

int Logger::Initialize(int type, const std::string& filePath, const std::string& levelFilePath,
                       const std::string& prefix, int rotateCount, int safetyScope, const std::string& name) {
    std::lock_guard setting(_settingLock());

    auto info = std::make_shared<LoggerInfo>();
    info->path = filePath;
    info->safetyScope = type == TYPE_FILE ? safetyScope : SCOPE_NONE;
    info->rotationCounter = std::make_shared<uint64_t>(0);
    // Counts only for messages logged under this component, and the level file may override it; an
    // unlisted component falls back to the constant itself.
    info->compLevels[kDefaultComponent] = DEFAULT_COMPONENT_LEVEL;
    if (!levelFilePath.empty()) {
        Config config;
        config.read(levelFilePath);  // a missing or malformed file lists nothing
        for (auto& entry : config) {
            info->compLevels[entry.first] = config.get_int(entry.first);
        }
    }
    info->type = type;
    info->prefix = prefix;

    // Held until the new entry is stored, so no other thread finds the name missing and creates a
    // stderr default in the gap.
    std::unique_lock lock(registryLock());
    // Drop the old logger first; a thread still writing through it keeps it
    // alive, and its file closes when that last message is done.
    _log_info().erase(name);

    int result = 0;
    if (type == TYPE_SYSLOG || type == TYPE_STDOUT || type == TYPE_STDERR) {
        info->stream = type == TYPE_STDOUT ? stdout : (type == TYPE_STDERR ? stderr : nullptr);
        info->path.clear();
        info->sizeCounter = -1;
        info->ownRotationCount = 0;
        info->initialized = true;
    } else if (type == TYPE_FILE && !info->path.empty()) {
        info->stream = fopen(info->path.c_str(), "a");
        if (info->stream == nullptr) {
            result = -1;
        } else {
            info->rotateCount = rotateCount;
            info->ownRotationCount = 0;
            // The file is opened for appending, so what it already holds counts toward the next
            // rotation.
            info->sizeCounter = fileSize(info->path, info.get());
            info->initialized = true;
        }
    } else {
        info->stream = nullptr;
        result = -1;
    }
    // A failed setup is stored too, without initialized being set here, instead of leaving the
    // name free for a default logger.
    _log_info()[name] = std::move(info);
    return result;
}

void Logger::Destroy(const std::string& name) {
    InfoPtr old;
    {
        std::unique_lock lock(registryLock());
        auto it = _log_info().find(name);
        if (it == _log_info().end()) {
            return;
        }
        // Moved out so that the last reference, and with it fclose, goes after registryLock is
        // released.
        old = std::move(it->second);
        _log_info().erase(it);
    }
    // `old` closes its file here unless a writer still holds it.
}

void Logger::Destroy() {
    Registry old;
    {
        std::unique_lock lock(registryLock());
        old.swap(_log_info());
    }
}

void Logger::LogMsg(int level, std::string_view component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMsg(DEFAULT_NAME, level, component, format, args);
    va_end(args);
}

void Logger::LogMsg(std::string_view name, int level, std::string_view component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMsg(name, level, component, format, args);
    va_end(args);
}

void Logger::LogMsg2(int level, std::string_view component, const char* format, va_list args, std::string_view name) {
    LogMsg(name, level, component, format, args);
}

namespace logforward {
namespace {
std::atomic<Forward> g_forward{nullptr};
}  // namespace

void setForward(Forward forward) { g_forward.store(forward); }
Forward forward() { return g_forward.load(); }
}  // namespace logforward

void Logger::LogMsg(std::string_view name, int level, std::string_view component, const char* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    // Loaded once, so the null test and the call use the same pointer. Forwarding applies only to
    // the default name and comes before the level filter, which is left to the receiver.
    if (logforward::Forward forward = logforward::forward(); forward != nullptr && name == DEFAULT_NAME) {
        forward(level, component, format, args);
        return;
    }
    InfoPtr info;
    {
        std::shared_lock lock(registryLock());
        auto it = _log_info().find(name);
        if (it != _log_info().end()) {
            const LoggerInfo& entry = *it->second;
            if (!entry.initialized) {
                return;
            }
            auto level_it = entry.compLevels.find(component);
            int compLevel = level_it == entry.compLevels.end() ? DEFAULT_COMPONENT_LEVEL : level_it->second;
            // A larger number is more verbose: with a component level of 4, a message of level 4
            // passes and one of level 5 is dropped.
            if (compLevel < level) {
                return;
            }
            // The copied shared_ptr keeps the entry and its stream alive if Destroy or Initialize
            // drops it from the registry before the write.
            info = it->second;
        } else if (level > DEFAULT_COMPONENT_LEVEL) {
            // An unregistered name gets a default entry, which lists no component.
            return;
        }
    }
    if (!info) {
        info = lookup(name);
    }
    logV(info, level, format, args);
}

void Logger::logV(const InfoPtr& info, int level, const char* format, va_list args) {
    if (info->type == TYPE_SYSLOG) {
        if (info->prefix.empty()) {
            vsyslog(LOG_ERR, format, args);
        } else {
            std::string full = info->prefix + format;
            vsyslog(LOG_ERR, full.c_str(), args);
        }
        return;
    }

    std::string built;
    const char* fmt = format;
    size_t len = strlen(format);
    // The caller's format is used unchanged only without a prefix and with a final newline. The
    // length test comes before format[len - 1], which would read out of bounds for an empty
    // format; an empty message without a prefix becomes a single newline.
    if (!info->prefix.empty() || len == 0 || format[len - 1] != '\n') {
        built = info->prefix + format;
        if (built.empty() || built.back() != '\n') {
            built.push_back('\n');
        }
        fmt = built.c_str();
    }

    if (info->type != TYPE_FILE) {
        if (info->stream != nullptr) {
            stampedWrite(*info, level, fmt, args);
        }
        return;
    }

    // File loggers always serialise on their own mutex: rotation swaps the stream.
    std::lock_guard lock(info->mutex);
    reloadLocked(*info);
    if (info->stream == nullptr) {
        return;
    }
    int written = stampedWrite(*info, level, fmt, args);
    if (written >= 0) {
        info->sizeCounter += written;
        // Checked after the write, so the message that crosses the threshold still lands in the
        // old file; a size exactly at the threshold does not rotate.
        if (info->sizeCounter > ROTATE_THRESHOLD) {
            rotateLocked(*info);
            info->sizeCounter = 0;
        }
    }
}

// Formats one line in memory and writes it in one go. Returns the combined length of stamp and
// body, 0 without a stream and -1 when formatting fails. It takes no lock and leaves sizeCounter
// to the caller.
int Logger::stampedWrite(LoggerInfo& info, int level, const char* format, va_list args) {
    if (info.stream == nullptr) {
        return 0;
    }
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    int millis = static_cast<int>(tv.tv_usec / 1000);

    char stamp[512];
    stamp[0] = '\0';
    // Levels outside 0 to 7 get no stamp. Level 7 adds milliseconds without padding, so 42 ms ends
    // the stamp in ":42 ".
    if (level >= 0 && level <= 7) {
        size_t n = strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S %z ", &local);
        stamp[n] = '\0';
        if (level == 7) {
            snprintf(stamp + n, sizeof(stamp) - n, ":%d ", millis);
        }
    }
    size_t stampLen = strlen(stamp);

    va_list copy;
    // vsnprintf uses up the va_list it is given, so the first pass works on a copy and args stays
    // usable for a second one.
    va_copy(copy, args);
    char small[1024];
    int bodyLen = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (bodyLen < 0) {
        return -1;
    }
    // One write per message, so concurrent stream loggers never interleave.
    std::vector<char> line(stampLen + static_cast<size_t>(bodyLen) + 1);
    memcpy(line.data(), stamp, stampLen);
    // vsnprintf returns the full length even when it cuts the text: 1023 bytes fit with their
    // closing zero, 1024 need the second pass into the exactly sized line.
    if (static_cast<size_t>(bodyLen) < sizeof(small)) {
        memcpy(line.data() + stampLen, small, static_cast<size_t>(bodyLen));
    } else {
        va_list again;
        va_copy(again, args);
        vsnprintf(line.data() + stampLen, static_cast<size_t>(bodyLen) + 1, format, again);
        va_end(again);
    }
    size_t total = stampLen + static_cast<size_t>(bodyLen);
    fwrite(line.data(), 1, total, info.stream);
    fflush(info.stream);
    return static_cast<int>(total);
}

int Logger::plainWrite(LoggerInfo& info, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stampedWrite(info, INFO, format, args);
    va_end(args);
    return n;
}

int Logger::rotateLocked(LoggerInfo& info) {
    if (info.type != TYPE_FILE || info.path.empty()) {
        return -1;
    }
    const std::string& path = info.path;
    // Going from the highest number down keeps _0 from overwriting _1 before _1 has moved. With
    // rotateCount 3, _1 becomes _2 and _0 becomes _1; then _2 is removed and the live file becomes
    // _0.
    for (int n = info.rotateCount - 2; n >= 0; --n) {
        rename(rotatedName(path, n).c_str(), rotatedName(path, n + 1).c_str());
    }
    remove(rotatedName(path, info.rotateCount - 1).c_str());
    if (info.stream != nullptr) {
        // Closed before the rename, because an open stream would go on writing to the renamed
        // file.
        fclose(info.stream);
        info.stream = nullptr;
    }
    if (rename(path.c_str(), rotatedName(path, 0).c_str()) != 0) {
        return -1;
    }
    info.stream = fopen(path.c_str(), "a");
    if (info.stream == nullptr) {
        return -1;
    }
    if (info.rotationCounter) {
        // Both counters advance together, so the logger that rotated does not reopen its file in
        // reloadLocked.
        ++*info.rotationCounter;
    }
    ++info.ownRotationCount;
    return 0;
}

void Logger::reloadLocked(LoggerInfo& info) {
    // Reopens the path only when rotationCounter differs from the count this entry last followed.
    // Entries below SCOPE_SHARED and those without a counter, such as the stderr default, are left
    // alone.
    if (info.type != TYPE_FILE || info.safetyScope < SCOPE_SHARED || !info.rotationCounter ||
        info.ownRotationCount == *info.rotationCounter) {
        return;
    }
    if (info.stream != nullptr) {
        fclose(info.stream);
    }
    info.stream = fopen(info.path.c_str(), "a");
    // Report on this logger itself: its mutex is held here.
    info.sizeCounter = fileSize(info.path, &info);
    info.ownRotationCount = *info.rotationCounter;
}

// Applies the same filter as LogMsg but as a pure query: an unknown name is not registered and a
// set forward is not consulted.
bool Logger::IsNeedToLog(int level, std::string_view component, std::string_view name) {
    std::shared_lock lock(registryLock());
    auto it = _log_info().find(name);
    if (it == _log_info().end()) {
        return level <= DEFAULT_COMPONENT_LEVEL;
    }
    const LoggerInfo& entry = *it->second;
    if (!entry.initialized) {
        return false;
    }
    auto level_it = entry.compLevels.find(component);
    return level <= (level_it == entry.compLevels.end() ? DEFAULT_COMPONENT_LEVEL : level_it->second);
}

int Logger::GetCompLevel(std::string_view name, std::string_view component) {
    std::shared_lock lock(registryLock());
    auto it = _log_info().find(name);
    if (it == _log_info().end()) {
        return DEFAULT_COMPONENT_LEVEL;
    }
    auto level_it = it->second->compLevels.find(component);
    return level_it == it->second->compLevels.end() ? DEFAULT_COMPONENT_LEVEL : level_it->second;
}

// Unlike GetCompLevel, this registers an unknown name, because the level needs an entry to live
// in. It takes the exclusive lock since LogMsg reads the levels under the shared one.
void Logger::SetCompLevel(std::string_view name, std::string_view component, int level) {
    std::unique_lock lock(registryLock());
    auto [it, inserted] = _log_info().try_emplace(std::string(name), nullptr);
    if (inserted) {
        it->second = makeDefault();
    }
    LoggerInfo& entry = *it->second;
    if (!entry.initialized) {
        return;
    }
    auto level_it = entry.compLevels.find(component);
    if (level_it == entry.compLevels.end()) {
        entry.compLevels.emplace(std::string(component), level);
    } else {
        level_it->second = level;
    }
}

int Logger::Rotate(std::string_view name) {
    InfoPtr info = lookup(name);
    if (info->type != TYPE_FILE) {
        return -1;
    }
    std::lock_guard lock(info->mutex);
    return rotateLocked(*info);
}

int Logger::RotateIfFileBig(std::string_view name, int byteCount) {
    InfoPtr info = lookup(name);
    if (info->type != TYPE_FILE || byteCount < 0) {
        return 0;
    }
    std::lock_guard lock(info->mutex);
    // byteCount stands for bytes not yet counted, such as the return value of PrintToFilePointer,
    // which leaves sizeCounter alone. 0 only tests the current size, and a negative count was
    // turned away above.
    info->sizeCounter += byteCount;
    if (info->sizeCounter <= ROTATE_THRESHOLD) {
        return 0;
    }
    int result = rotateLocked(*info);
    info->sizeCounter = 0;
    return result;
}

void Logger::ReloadLogFile(std::string_view name) {
    InfoPtr info = lookup(name);
    if (info->type != TYPE_FILE) {
        return;
    }
    std::lock_guard lock(info->mutex);
    reloadLocked(*info);
}

int Logger::GetFileSize(const std::string& filePath, std::string_view name) {
    struct stat st {};
    if (stat(filePath.c_str(), &st) != 0) {
        int err = errno;
        PrintToFilePointer(name, "stat(%s): %s (%d)\n", filePath.c_str(), strerror(err), err);
        return 0;
    }
    return static_cast<int>(static_cast<uint32_t>(st.st_size));
}

int Logger::PrintToFilePointer(std::string_view name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PrintToFilePointerV(format, args, name);
    va_end(args);
    return n;
}

int Logger::PrintToFilePointer(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PrintToFilePointerV(format, args, DEFAULT_NAME);
    va_end(args);
    return n;
}

int Logger::PrintToFilePointerV(const char* format, va_list args, std::string_view name) {
    return PrintToFilePointerVByLevel(INFO, format, args, name);
}

// Writes without the level filter, prefix, added newline or rotation that LogMsg applies; level
// only shapes the time stamp.
int Logger::PrintToFilePointerVByLevel(int level, const char* format, va_list args, std::string_view name) {
    InfoPtr info = lookup(name);
    if (info->type == TYPE_FILE) {
        std::lock_guard lock(info->mutex);
        return stampedWrite(*info, level, format, args);
    }
    return stampedWrite(*info, level, format, args);
}

// The mutex and the counters live as long as their entry, so there is nothing
// separate to create or free.
void Logger::InitializeLock(std::string_view) {}
void Logger::DestroyLock(std::string_view) {}
void Logger::InitializeSharedData(std::string_view) {}
void Logger::DestroySharedData(std::string_view) {}
void Logger::InitializeFileLock(std::string_view) {}
void Logger::DestroyFileLock(std::string_view) {}

// Holds a file logger's mutex across several calls. The mutex is not recursive, so until Unlock
// the same thread must not log, rotate or print through that name. Other logger types have nothing
// to lock.
void Logger::Lock(std::string_view name) {
    InfoPtr info = lookup(name);
    if (info->type == TYPE_FILE) {
        info->mutex.lock();
    }
}

void Logger::Unlock(std::string_view name) {
    // Looks the entry up again, so the name must still refer to the entry that Lock took; an
    // Initialize or Destroy in between would break the pair.
    InfoPtr info = lookup(name);
    if (info->type == TYPE_FILE) {
        info->mutex.unlock();
    }
}
