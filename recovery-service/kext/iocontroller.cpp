/*
 * Keeps a table of virtual disks, keyed by kernel id, beside the one the kernel extension holds,
 * and passes their requests and answers over one connection. prepareKext finds out which
 * identifier is loaded, init opens the connection with it, and the addDevice overloads need that
 * open connection. After that popRequests hands out queued requests, the content and image calls
 * reach a disk's stored data, and setReadResponse sends answers back. findDevice and the methods
 * ending in Locked expect m_mutex to be held already, since one thread cannot take a std::mutex
 * twice. close ends the disks first, then the readers, then the connection they both use.
 */
#include "recovery-service/kext/iocontroller.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/executor/executor.h"
#include "recovery-service/cmd-runner/command-template.h"

namespace {
const char* const kComponent = "running_task_backup";
// Counts the tries after the first open, so init makes at most seven opens with six pauses between
// them.
constexpr int kOpenRetries = 6;
constexpr auto kOpenRetryPause = std::chrono::seconds(1);
constexpr auto kReaderWaitStep = std::chrono::milliseconds(200);
// Answers this short go to the kernel padded to kAnswerPadded bytes, out of line.
constexpr uint64_t kAnswerPadded = 8192;
constexpr int kWriteProtectMaxNode = 100;
constexpr int kSecondsPerDay = 24 * 60 * 60;

// Blocks until a reader thread has returned, logging the message after each 200 ms it is still
// running. A future that was never started, or was already collected, is not valid and returns at
// once.
void waitForReader(std::future<void>& task, const char* message) {
    if (!task.valid()) {
        return;
    }
    while (task.wait_for(kReaderWaitStep) != std::future_status::ready) {
        TARV_LOG(INFO, kComponent, "%s", message);
    }
    // Collects the result, which rethrows an exception that ended the reader and leaves the future
    // invalid, so a later wait on it returns at once.
    task.get();
}
}  // namespace

// The instance is built on the first call, which C++ makes thread-safe, and its destructor runs at
// process exit.
IOController* IOController::getInstance() {
    static IOController instance;
    return &instance;
}

// Members are destroyed in reverse order of declaration, so m_connect goes before the reader
// futures and the loggers. The readers hold a pointer to m_connect and must therefore have ended
// by then, which close sees to.
IOController::~IOController() {
    if (m_initialized) {
        close();
    }
}

bool IOController::isKextLoad(const std::string& bundleId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return isKextLoadLocked(bundleId);
}

// Searches the kextstat output for the identifier. Needs m_mutex, because a match writes
// m_loaded_kext, which init and both addDevice overloads read.
bool IOController::isKextLoadLocked(const std::string& bundleId) {
    const std::string command = "kextstat";
    Executor executor;
    const CommandResult result = executor.executeCmd(command);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.ret);
        return false;
    }
    // " (" after the identifier: the older identifier must not match the newer one's line.
    if (result.output.find(bundleId + " (") == std::string::npos) {
        return false;
    }
    // Set on a match alone: a miss or a failed kextstat leaves the earlier value in place.
    m_loaded_kext = bundleId;
    TARV_LOG(INFO, kComponent, "kext '%s' match and already load", bundleId.c_str());
    return true;
}

std::string IOController::getLoadedKext() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loaded_kext;
}

int IOController::prepareKext(const std::string& bundleId, const std::string& kextPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored before the load is tried, so that a failure still leaves init the arguments it needs
    // to try again.
    m_prepare_bundle = bundleId;
    m_prepare_path = kextPath;
    return prepareKextLocked(bundleId, kextPath);
}

int IOController::prepareKextLocked(const std::string& bundleId, const std::string& kextPath) {
    if (isKextLoadLocked(bundleId)) {
        return 0;
    }
    TARV_LOG(INFO, kComponent, "try load kext....");
    const std::string command = "kextload '" + CommandTemplate::escapeQuotes(kextPath) + "'";
    Executor executor;
    const CommandResult result = executor.executeCmd(command);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.ret);
        return -1;
    }
    TARV_LOG(INFO, kComponent, "after load kext success, check loaded version again..");
    // A zero exit from kextload is not taken as proof. The second look also fills m_loaded_kext,
    // without which init would have no identifier to open.
    return isKextLoadLocked(bundleId) ? 0 : -1;
}

int IOController::init(const std::string& folder, bool enableLoggers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_initialized) {
        TARV_LOG(INFO, kComponent, "iocontroller is already init");
        return 0;
    }
    // A load that failed at start-up (not yet approved) is tried again here, without a restart.
    if (m_loaded_kext.empty() && !m_prepare_bundle.empty()) {
        TARV_LOG(INFO, kComponent, "kext '%s' not loaded yet, prepare it again", m_prepare_bundle.c_str());
        // The result is not checked here: after another failure m_loaded_kext is still empty, and
        // the open below decides what init returns.
        prepareKextLocked(m_prepare_bundle, m_prepare_path);
    }
    int rc = m_connect.open(m_loaded_kext);
    // Only -2, a client held by another process, is worth waiting for; -1 ends the loop at once.
    // If the first open and retry 0 give -2 and retry 1 gives 0, init has slept twice and goes on.
    for (int retry = 0; rc == -2 && retry < kOpenRetries; ++retry) {
        TARV_LOG(WARNING, kComponent, "ioconnect failed with %d, retrying", rc);
        std::this_thread::sleep_for(kOpenRetryPause);
        rc = m_connect.open(m_loaded_kext);
    }
    if (rc == -1) {
        TARV_LOG(ERROR, kComponent, "Cannot init IOConnect");
        return -1;
    }
    if (rc == -2) {
        return -2;
    }
    // Remembered for close, which must know whether there are reader threads to stop.
    m_loggers_enabled = enableLoggers;
    m_initialized = true;
    if (enableLoggers) {
        m_logger.init();
        m_request_logger.init();
        // Both paths are set before the threads start, so run never works alongside a change of
        // path.
        m_logger.setLogPath(folder + "/log/kernel_logger.txt");
        m_request_logger.setLogPath(folder + "/log/kernel_request_logger.txt");
        // std::launch::async is required: a deferred task would never report ready, and
        // waitForReader would loop for ever. The lambda keeps this and the address of m_connect,
        // so both must outlive the thread.
        m_logger_task = std::async(std::launch::async, [this] { m_logger.run(&m_connect); });
        m_request_logger_task = std::async(std::launch::async, [this] { m_request_logger.run(&m_connect); });
    }
    TARV_LOG(INFO, kComponent, "IOController init done");
    return 0;
}

// Holds the mutex through the whole shutdown, including the wait for the readers. That works
// because the readers use the connection without this mutex; a reader that took it would deadlock
// here.
int IOController::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized) {
        TARV_LOG(INFO, kComponent, "iocontroller already close");
        return 0;
    }
    // The disks are removed while the connection is still open. A disk flagged by removeDevice is
    // already gone from the kernel, so just its record is freed, and a removal that fails does not
    // stop the rest from being cleaned up.
    for (auto& [id, device] : m_devices) {
        if (!device->isRemove()) {
            m_connect.removeDevice(id);
        }
        // A cache-backed device's image file and indexes are closed first (the record must not be dropped open).
        device->deinitialize();
        delete device;
    }
    m_devices.clear();
    m_image_names.clear();
    // Cleared before the connection is closed, so after a failed close a second call finds nothing
    // to do and returns 0.
    m_initialized = false;
    if (m_loggers_enabled) {
        TARV_LOG(INFO, kComponent, "close logger thread");
        // Both readers are told to stop before either is waited for, so their last rounds overlap
        // instead of adding up.
        m_logger.setAbort(true);
        m_request_logger.setAbort(true);
        waitForReader(m_logger_task, "kernel log not end yet, wait...");
        waitForReader(m_request_logger_task, "kernel request log not end yet, wait...");
    }
    TARV_LOG(INFO, kComponent, "close kext");
    // Must come after the waits above: until they return, a reader may still be calling into the
    // connection.
    if (m_connect.close() < 0) {
        return -1;
    }
    TARV_LOG(INFO, kComponent, "IOController close done");
    return 0;
}

KextDevice* IOController::addDevice(const std::string& imageName, uint64_t size, bool writeProtect) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_loaded_kext == IOConnect::kBundleV1 && writeProtect) {
        TARV_LOG(ERROR, kComponent, "write_protection not support..");
        return nullptr;
    }
    auto* device = new KextDevice();
    device->initialize(size);
    if (!registerDeviceLocked(device, imageName, writeProtect)) {
        delete device;
        return nullptr;
    }
    // Has to follow the registration, because the limit is set by kernel id and the device gets
    // its id there.
    if (writeProtect && m_connect.setMaxNode(device->getDeviceId(), kWriteProtectMaxNode) < 0) {
        TARV_LOG(ERROR, kComponent, "setMaxNode failed");
        const int id = device->getDeviceId();
        // Forgotten here, nobody would answer its reads: macOS's first look at the new disk would wait for ever.
        if (m_connect.removeDevice(id) < 0) {
            TARV_LOG(ERROR, kComponent, "remove device id '%d' failed", id);
        }
        // Both records go before the object is deleted, so no later look-up can return a dangling
        // pointer.
        m_devices.erase(id);
        m_image_names.erase(id);
        delete device;
        return nullptr;
    }
    return device;
}

// Builds the disk's cache files first and registers it in the kernel last, so that requests cannot
// arrive for a disk whose data is not ready. The system version is read before the device is
// allocated, which is why the early returns have nothing to free.
KextDevice* IOController::addDevice(const std::string& imageName, uint64_t size, const std::string& folder, bool resume,
                                    const std::vector<std::pair<uint64_t, uint64_t>>& intervals, bool writeProtect) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_loaded_kext == IOConnect::kBundleV1 && writeProtect) {
        TARV_LOG(ERROR, kComponent, "write_protection not support..");
        return nullptr;
    }
    Executor executor;
    const CommandResult version = executor.executeCmd("sysctl -n kern.osproductversion");
    if (version.ret != 0) {
        TARV_LOG(ERROR, kComponent, "get kern.osproductversion failed");
        return nullptr;
    }
    // Keeps the first line without its newline, so "14.5\n" becomes "14.5". Without a newline,
    // find gives npos and substr keeps the whole text.
    const std::string osVersion = version.output.substr(0, version.output.find('\n'));
    auto* device = new KextDevice();
    // Shared way out for each failure after the allocation: closes whatever image and index files
    // were opened, then frees the device. A null message means that the failing call has already
    // logged the reason.
    auto fail = [device](const char* message) -> KextDevice* {
        if (message != nullptr) TARV_LOG(ERROR, kComponent, "%s", message);
        device->deinitialize();
        delete device;
        return nullptr;
    };
    if (resume) {
        // A resumed disk takes up the caches found in the folder, so osVersion and intervals,
        // which shape a new cache, are not used.
        if (device->initializeCbt(folder, size) != 0) return fail("device init resume cache version failed");
    } else {
        if (device->initialize(folder, size) != 0) return fail("device init cache version failed");
        if (device->initializeCache(size, osVersion, intervals) != 0) return fail("device init cache failed");
    }
    // Cleared before the kernel knows the disk, so that the counts of its first reads are not
    // wiped.
    m_request_logger.clearStatistic();
    if (!registerDeviceLocked(device, imageName, writeProtect)) return fail(nullptr);
    return device;
}

// On true the device belongs to m_devices and close will delete it; on false the caller still owns
// it and must free it. The caller holds the mutex from the kernel add to the record, so
// popRequests cannot hand out a request for a disk that findDevice does not know yet.
bool IOController::registerDeviceLocked(KextDevice* device, const std::string& imageName, bool writeProtect) {
    // A left-over disk with the same media name would be found instead of the new one.
    std::vector<DeviceInfoStruct> existing;
    if (m_connect.listDevices(existing) < 0) {
        TARV_LOG(ERROR, kComponent, "list device failed, cannot check media name '%s'", device->getMediaName().c_str());
        return false;
    }
    std::set<std::string> taken;
    for (const DeviceInfoStruct& d : existing) {
        // strnlen stops at the end of the array, so a name that fills it without a terminating
        // zero is not read past its end.
        taken.insert(std::string(d.name, strnlen(d.name, sizeof(d.name))));
    }
    const time_t now = time(nullptr);
    // Tries the names of the following seconds until one is free. If the device's own name and the
    // one for now + 1 are taken, step 2 sets the name for now + 2 and the loop ends. The last step
    // is 86399, which bounds the search.
    for (int step = 1; taken.count(device->getMediaName()) != 0 && step < kSecondsPerDay; ++step) {
        const std::string next = KextDevice::mediaNameAt(now + step);
        TARV_LOG(WARNING, kComponent, "media name '%s' is taken, try '%s'", device->getMediaName().c_str(),
                 next.c_str());
        device->setMediaName(next);
    }
    // The loop also ends when its steps run out, so the last name has to be checked once more.
    if (taken.count(device->getMediaName()) != 0) {
        TARV_LOG(ERROR, kComponent, "no free media name");
        return false;
    }
    if (m_connect.addDevice(device, m_loaded_kext, writeProtect) < 0) {
        TARV_LOG(ERROR, kComponent, "add device failed");
        return false;
    }
    // Recorded after the kernel add because the key is the id that call gave the device.
    m_devices[device->getDeviceId()] = device;
    m_image_names[device->getDeviceId()] = imageName;
    return true;
}

KextDevice* IOController::findDevice(int id) {
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : it->second;
}

// Frees the device even when deinitialize fails, so the flush cannot be repeated; a second call
// finds no record and returns 0. From then on the id counts as untracked: setReadResponse returns
// -1 for it, and close no longer removes its kernel disk.
int IOController::flushDeviceCache(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice* device = findDevice(id);
    if (device == nullptr) return 0;
    const int rc = device->deinitialize();
    delete device;
    m_devices.erase(id);
    return rc == 0 ? 0 : -1;
}

std::string IOController::dump() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const auto& [id, device] : m_devices) {
        // Whole MiB, rounded down: 1610612736 bytes print as 1536M, and a disk below 1 MiB prints
        // as 0M.
        text += std::to_string(id) + ", " + std::to_string(device->getSize() / (1024 * 1024)) + "M, " +
                device->getMediaName() + "\n";
    }
    return text;
}

void IOController::getNewCacheMeta(Json::Value& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_request_logger.getNewCacheMeta(out);
}

// This and the two content calls below keep the mutex while the device works, so they cannot
// overlap a pop, an answer or a flush. A slow cache operation holds those up as well.
int IOController::writeContent(int id, uint64_t seq, uint64_t offset, uint64_t length, char* data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice* device = findDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot write content, device not found");
        return -1;
    }
    return device->writeContent(seq, offset, length, data);
}

int IOController::readContent(int id, uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got,
                              char* buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice* device = findDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot read content, device not found");
        // Zeroed so that a caller who looks at got after the failure does not take an old count
        // for valid data.
        got = 0;
        return -1;
    }
    return device->readContent(offset, length, bufferSize, got, buffer);
}

int IOController::updateContent(int id, uint64_t seq, uint64_t offset, uint64_t length, char* data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KextDevice* device = findDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -2;
    }
    return device->updateContent(seq, offset, length, data);
}

// The pointer is used after the mutex is released, so that long image work does not hold up pops
// and answers. It stays valid only until flushDeviceCache or close deletes the device, so neither
// may run for this id in the meantime.
KextDevice* IOController::lookUpDevice(int id) {
    // Only the look-up is locked: the map may change under another thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    return findDevice(id);
}

int IOController::checkCache(int id) {
    KextDevice* device = lookUpDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    return device->checkCache();
}

// Returns nothing, so an unknown id shows up in the log alone.
void IOController::writeImage(int id, uint64_t offset, uint64_t length, char* data) {
    KextDevice* device = lookUpDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot write content, device not found");
        return;
    }
    device->writeImage(offset, length, data);
}

void IOController::readImage(int id, uint64_t offset, uint64_t length, char* buffer) {
    KextDevice* device = lookUpDevice(id);
    if (device == nullptr) {
        TARV_LOG(ERROR, kComponent, "Cannot read content, device not found");
        // The buffer is left as it was, so the caller must not treat its contents as data read
        // from the image.
        return;
    }
    device->readImage(offset, length, buffer);
}

// Asks the kernel first and flags the record only on success, so after a failure the disk is still
// answered and close tries again. An id without a record is accepted too, which
// removeUntrackDevice relies on.
int IOController::removeDevice(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connect.removeDevice(id) < 0) {
        TARV_LOG(ERROR, kComponent, "remove device failed");
        return -1;
    }
    auto it = m_devices.find(id);
    if (it != m_devices.end()) {
        // The record is kept because requests popped earlier may still be answered; the flag makes
        // setReadResponse drop those answers, and close skip a second removal.
        it->second->setRemove(true);
    }
    return 0;
}

int IOController::setDeviceDummy(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.setDeviceDummy(id);
}

int IOController::popRequests(char** buffer, uint64_t* length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.popRequests(buffer, length);
}

int IOController::setReadResponse(int id, char* answer, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) {
        TARV_LOG(ERROR, kComponent, "Cannot read content, device not found");
        return -1;
    }
    // Reported as success, since an answer that comes after the removal is expected and the
    // pipeline should not fail over it.
    if (it->second->isRemove()) {
        TARV_LOG(WARNING, kComponent, "device is already remove, skip set read response length %llu to device %d",
                 static_cast<unsigned long long>(length), id);
        return 0;
    }
    if (length >= kAnswerPadded) {
        return m_connect.setReadResponse(answer, length);
    }
    // Short answers would travel inline, where the kernel does not read them.
    std::vector<char> padded(kAnswerPadded, 0);
    std::memcpy(padded.data(), answer, length);
    return m_connect.setReadResponse(padded.data(), padded.size());
}

int IOController::getImageSize(int id, uint64_t& size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) {
        TARV_LOG(ERROR, kComponent, "device id not in image size map");
        return -1;
    }
    // Comes from the record, not the kernel, so it still works for a removed disk until close or
    // flushDeviceCache drops it.
    size = it->second->getSize();
    return 0;
}

int IOController::getImageName(int id, std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_image_names.find(id);
    if (it == m_image_names.end()) {
        TARV_LOG(ERROR, kComponent, "device id not in image name map");
        return -1;
    }
    name = it->second;
    return 0;
}

// Entries are appended, and the loop logs the whole vector, so a vector that is not empty on entry
// has its old entries logged again.
int IOController::listDevices(std::vector<DeviceInfoStruct>& devices) {
    if (m_connect.listDevices(devices) < 0) {
        TARV_LOG(ERROR, kComponent, "list device failed");
        return -1;
    }
    for (const DeviceInfoStruct& d : devices) {
        const std::string name(d.name, strnlen(d.name, sizeof(d.name)));
        TARV_LOG(INFO, kComponent, "device id '%d', size '%llu', name '%s'", static_cast<int>(d.deviceId),
                 static_cast<unsigned long long>(d.size), name.c_str());
    }
    return 0;
}

// The check and the removal share one hold of the mutex. Since addDevice also holds it from the
// kernel add to the record, a disk that is just being added cannot be mistaken for a left-over
// one.
int IOController::removeUntrackedDevice(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_devices.count(id) != 0) {
        return 0;
    }
    TARV_LOG(INFO, kComponent, "device id '%d' not track, remove it", id);
    if (m_connect.removeDevice(id) < 0) {
        TARV_LOG(ERROR, kComponent, "remove device id '%d' failed", id);
        return -1;
    }
    return 1;
}

// A disk flagged as removed still counts as tracked, because its record stays in the map.
bool IOController::isTrackedDevice(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.count(id) != 0;
}

// This call and the ones below it down to setUsedBitmap just add the mutex and return the
// connection's result unchanged. They do not look in m_devices, so an id without a record is
// passed on as it is.
int IOController::test() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.test();
}

int IOController::getVersion(std::string& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.getVersion(out);
}

int IOController::getBlocking(bool& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.getBlocking(out);
}

int IOController::setBlocking() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.setBlocking();
}

int IOController::getWriteBlocking(bool& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.getWriteBlocking(out);
}

int IOController::setWriteBlocking() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.setWriteBlocking();
}

int IOController::setAllZeroSkip(int id, bool flag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.setAllZeroSkip(id, flag);
}

int IOController::setUsedBitmap(int id, uint64_t size, BitmapInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connect.setUsedBitmap(id, size, info);
}

int removeUntrackDevice(const std::string& folder) { return removeUntrackDevice(*IOController::getInstance(), folder); }

// Runs the whole cycle of init, list, remove and close on the given controller. One that has added
// no disks tracks none, so each listed disk is removed: with ids 3 and 5 listed, both go. The
// first failed removal ends the loop, and the disks after it stay.
int removeUntrackDevice(IOController& controller, const std::string& folder) {
    if (controller.init(folder, false) != 0) {
        TARV_LOG(ERROR, kComponent, "error while init kext");
        return -1;
    }
    std::vector<DeviceInfoStruct> devices;
    if (controller.listDevices(devices) < 0) {
        TARV_LOG(ERROR, kComponent, "list device failed");
        return -1;
    }
    for (const DeviceInfoStruct& d : devices) {
        const int id = static_cast<int>(d.deviceId);
        // Disks with a record are left to close below, which also frees their records.
        if (controller.isTrackedDevice(id)) {
            continue;
        }
        TARV_LOG(INFO, kComponent, "device id '%d' not track, remove it", id);
        if (controller.removeDevice(id) < 0) {
            TARV_LOG(ERROR, kComponent, "remove device id '%d' failed", id);
            return -1;
        }
    }
    if (controller.close() < 0) {
        TARV_LOG(ERROR, kComponent, "error while dereg kext");
        return -1;
    }
    return 0;
}
