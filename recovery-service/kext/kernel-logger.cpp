/*
 * Turns batches of fixed-size text slots into lines of an append-only file. The base class loop
 * calls openLog once, then fetch and writeLog in turn; writeLog's result tells it whether to
 * pause. The file is touched only under the base class's mutex.
 */
#include "recovery-service/kext/kernel-logger.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/ioconnect.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

KernelLogger::KernelLogger() : KernelLogReader("kernel logger", "KernelLogger", IOConnect::kLogBufferSize) {}

int KernelLogger::fetch(IOConnect& connect, char* buffer) { return connect.getLog(buffer); }

int KernelLogger::openLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        return 0;
    }
    m_file = std::fopen(m_log_path.c_str(), "a");
    if (m_file == nullptr) {
        TARV_LOG(ERROR, kComponent, "fopen failed, %d", errno);
        return -1;
    }
    return 0;
}

int KernelLogger::getTimeString(char* buffer) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64] = {0};
    if (asctime_r(&local, text) == nullptr) {
        buffer[0] = 0;
        return 0;
    }
    size_t n = strnlen(text, sizeof(text));
    // asctime_r ends its text with a newline, which would split the stamp from its line. Turning
    // it into a space keeps the length at 25.
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = ' ';
    }
    std::memcpy(buffer, text, n + 1);
    return static_cast<int>(n);
}

int KernelLogger::writeLog(char* buffer) {
    char stamp[64];
    // One stamp serves the whole batch, so its lines carry the time of writing.
    const int stampLength = getTimeString(stamp);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < kLines; ++i) {
        const char* line = buffer + static_cast<size_t>(i) * kLineSize;
        if (line[0] == 0) {
            if (m_file != nullptr) {
                std::fflush(m_file);
            }
            return 1;
        }
        if (m_file == nullptr) {
            continue;
        }
        // A line that fills its slot has no NUL of its own.
        const size_t n = strnlen(line, kLineSize);
        std::fwrite(stamp, 1, stampLength, m_file);
        std::fwrite(line, 1, n, m_file);
        // n is at least 1 here, because a slot starting with NUL has already returned above.
        if (line[n - 1] != '\n') {
            std::fputc('\n', m_file);
        }
    }
    if (m_file != nullptr) {
        std::fflush(m_file);
    }
    return 0;
}
