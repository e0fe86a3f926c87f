/*
 * Runs the loop that moves batches from the kernel extension to disk, through the openLog, fetch
 * and writeLog of a derived class. One mutex guards the file, the path and the abort flag; run()
 * itself never holds it, so setAbort can get through during a fetch. The path has to be set after
 * init(), which clears it, and before run().
 */
#include "recovery-service/kext/kernel-log-reader.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/ioconnect.h"

namespace {
const char* const kComponent = "default_component";
constexpr auto kPollPause = std::chrono::milliseconds(500);
}  // namespace

KernelLogReader::KernelLogReader(const char* name, const char* owner, size_t bufferSize)
    : m_name(name), m_owner(owner), m_buffer_size(bufferSize) {}

KernelLogReader::~KernelLogReader() { closeLog(); }

void KernelLogReader::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    m_file = nullptr;
    m_abort = false;
    m_log_path.clear();
    resetLocked();
}

void KernelLogReader::setLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log_path = path;
}

void KernelLogReader::setAbort(bool abort) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abort = abort;
    }
    m_wake.notify_all();
}

bool KernelLogReader::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

void KernelLogReader::closeLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void KernelLogReader::pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait releases the mutex, so setAbort can change the flag meanwhile. The predicate is
    // tested before sleeping, so an abort that came first ends the pause at once.
    m_wake.wait_for(lock, kPollPause, [this] { return m_abort; });
}

void KernelLogReader::run(IOConnect* connect) {
    if (connect == nullptr) {
        TARV_LOG(ERROR, kComponent, "ioconnect is nullptr, return %s", m_owner);
        return;
    }
    if (openLog() < 0) {
        return;
    }
    TARV_LOG(INFO, kComponent, "************%s start running*************", m_name);
    std::vector<char> buffer(m_buffer_size);
    while (!isAbort()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // A failed fetch short-circuits, so its buffer is never passed to writeLog.
        if (fetch(*connect, buffer.data()) < 0 || writeLog(buffer.data()) != 0) {
            pause();
        }
    }
    closeLog();
}
