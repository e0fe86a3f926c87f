// IOController: recovery-daemon's single client of the kernel extension. It
// loads the extension (kextstat, kextload), opens the user client with
// retries, runs the two kernel-log readers, adds and removes virtual disks
// and keeps their records, and passes the pipeline's pops and answers to the
// connection. One mutex serialises every operation (listDevices excepted);
// the log readers use the connection without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "recovery-service/kext/device.h"
#include "recovery-service/kext/ioconnect.h"
#include "recovery-service/kext/kernel-logger.h"
#include "recovery-service/kext/kernel-request-logger.h"

class IOController {
public:
    static IOController* getInstance();

    // The process uses getInstance(); tests make controllers of their own.
    IOController() = default;
    ~IOController();
    IOController(const IOController&) = delete;
    IOController& operator=(const IOController&) = delete;

    // 0 when the extension is loaded (loading it with kextload when kextstat
    // does not list it), else -1. Remembered, so that init can try again.
    int prepareKext(const std::string& bundleId, const std::string& kextPath);
    // Whether kextstat lists the identifier; remembers it when it does.
    bool isKextLoad(const std::string& bundleId);
    // The identifier found loaded; empty when none.
    std::string getLoadedKext();

    // Opens the user client of the loaded extension; with loggers, starts the
    // two log readers writing into folder + "/log". 0; -1; -2 when another
    // process still holds the user client after 6 retries one second apart.
    int init(const std::string& folder, bool enableLoggers);
    // Removes the devices not yet removed, stops the readers, closes. 0 / -1.
    int close();

    // A new virtual disk of `size` bytes whose media name no disk of the
    // extension has yet; null on failure. The controller owns it.
    KextDevice* addDevice(const std::string& imageName, uint64_t size, bool writeProtect);
    // Removes it in the kernel; its record stays, flagged, until close.
    int removeDevice(int id);
    int setDeviceDummy(int id);
    // As IOConnect::popRequests: 1 with a block the caller frees, 0, -1.
    int popRequests(char** buffer, uint64_t* length = nullptr);
    // Answers up to 8191 bytes are padded to 8192. A removed device: 0, nothing sent.
    int setReadResponse(int id, char* answer, uint64_t length);
    int getImageSize(int id, uint64_t& size);
    int getImageName(int id, std::string& name);
    // Not under the mutex.
    int listDevices(std::vector<DeviceInfoStruct>& devices);
    bool isTrackedDevice(int id);
    // Removes a device this controller does not track (nobody here answers its
    // reads, so its readers get an error instead of waiting): 1 removed, 0 tracked, -1.
    int removeUntrackedDevice(int id);
    bool isRunning() const { return m_initialized; }

    // A cache-backed disk: its image file and caches in `folder`, new ones from
    // the template or (resume) the ones found there; null on failure.
    KextDevice* addDevice(const std::string& imageName, uint64_t size, const std::string& folder, bool resume,
                          const std::vector<std::pair<uint64_t, uint64_t>>& intervals, bool writeProtect);
    // Closes a device's image and caches and forgets its record (the kernel
    // disk stays); 0, or -1 when an index could not be flushed.
    int flushDeviceCache(int id);
    // One line per device: "<id>, <size in MiB>M, <media name>".
    std::string dump();
    // The request reader's read statistics.
    void getNewCacheMeta(Json::Value& out);
    // The device's cache operations; an unknown id: -1 (updateContent -2).
    int writeContent(int id, uint64_t seq, uint64_t offset, uint64_t length, char* data);
    int readContent(int id, uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer);
    int updateContent(int id, uint64_t seq, uint64_t offset, uint64_t length, char* data);
    // The device's image file; the device's own work is done outside the mutex.
    int checkCache(int id);
    void writeImage(int id, uint64_t offset, uint64_t length, char* data);
    void readImage(int id, uint64_t offset, uint64_t length, char* buffer);

    int test();
    int getVersion(std::string& out);
    int getBlocking(bool& out);
    int setBlocking();
    int getWriteBlocking(bool& out);
    int setWriteBlocking();
    int setAllZeroSkip(int id, bool flag);
    int setUsedBitmap(int id, uint64_t size, BitmapInfo& info);

    void setPrepareComplete(bool complete) { m_prepare_complete = complete; }
    bool isPrepareComplete() const { return m_prepare_complete; }

    // The readers, for their files and statistics.
    KernelRequestLogger& requestLogger() { return m_request_logger; }

private:
    bool isKextLoadLocked(const std::string& bundleId);
    // Gives the device a media name no disk has, adds it in the kernel and records it; false on failure.
    bool registerDeviceLocked(KextDevice* device, const std::string& imageName, bool writeProtect);
    // The record of a device: findDevice with the mutex held, lookUpDevice takes it.
    KextDevice* findDevice(int id);
    KextDevice* lookUpDevice(int id);
    int prepareKextLocked(const std::string& bundleId, const std::string& kextPath);

    std::atomic<bool> m_initialized{false};
    KernelLogger m_logger;
    KernelRequestLogger m_request_logger;
    std::future<void> m_logger_task;
    std::future<void> m_request_logger_task;
    IOConnect m_connect;
    std::mutex m_mutex;
    std::map<int, KextDevice*> m_devices;
    std::map<int, std::string> m_image_names;
    std::string m_loaded_kext;
    bool m_loggers_enabled = false;
    bool m_prepare_complete = false;
    // The last prepareKext's arguments: a restore tries again after a failed load.
    std::string m_prepare_bundle;
    std::string m_prepare_path;
};

// Removes the devices of the extension that this process does not track
// (left by an earlier run): opens the user client without loggers, lists,
// removes, closes. 0 / -1.
int removeUntrackDevice(const std::string& folder);
// The same through a given controller.
int removeUntrackDevice(IOController& controller, const std::string& folder);
