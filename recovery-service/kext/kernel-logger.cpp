#include "recovery-service/kext/kernel-logger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/ioconnect.h"

namespace {
const char* const kComponent = "default_component";
constexpr auto kPollPause = std::chrono::milliseconds(500);
}  // namespace

KernelLogger::~KernelLogger() { closeLog(); }

void KernelLogger::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    m_file = nullptr;
    m_abort = false;
    m_log_path.clear();
}

void KernelLogger::setLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log_path = path;
}

void KernelLogger::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = abort;
}

bool KernelLogger::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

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

void KernelLogger::closeLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void KernelLogger::run(IOConnect* connect) {
    if (connect == nullptr) {
        TARV_LOG(ERROR, kComponent, "ioconnect is nullptr, return KernelLogger");
        return;
    }
    if (openLog() < 0) {
        return;
    }
    TARV_LOG(INFO, kComponent, "************kernel logger start running*************");
    std::vector<char> buffer(IOConnect::kLogBufferSize);
    while (!isAbort()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        if (connect->getLog(buffer.data()) < 0) {
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        if (writeLog(buffer.data()) != 0) {
            std::this_thread::sleep_for(kPollPause);
        }
    }
    closeLog();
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
    if (n > 0 && text[n - 1] == '\n') {
        text[n - 1] = ' ';
    }
    std::memcpy(buffer, text, n + 1);
    return static_cast<int>(n);
}

int KernelLogger::writeLog(char* buffer) {
    char stamp[64];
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
        if (line[n - 1] != '\n') {
            std::fputc('\n', m_file);
        }
    }
    if (m_file != nullptr) {
        std::fflush(m_file);
    }
    return 0;
}
