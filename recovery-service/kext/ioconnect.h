// IOConnect: one IOKit connection to the kernel extension's user client, one
// method per selector. Every call returns 0 on success and -1 on failure
// (logged with the selector's name) unless stated. No lock: the controller
// serialises the calls, except the log readers' getLog / getRequestLog.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "recovery-service/file/bitmap-info.h"

class KextDevice;

class IOConnect {
public:
    static constexpr const char* kBundleV2 = "com.tarvelon.stowmerekext-v2";
    static constexpr const char* kBundleV1 = "com.tarvelon.stowmerekext";
    static constexpr size_t kLogBufferSize = 128000;
    static constexpr size_t kRequestLogBufferSize = 16000;
    static constexpr size_t kPopBufferSize = 0x400000;
    // A record asked for by pop status 2 above this is refused, not allocated.
    static constexpr uint64_t kMaxPopRecordSize = 64ull * 1024 * 1024;

    IOConnect() = default;
    ~IOConnect();
    IOConnect(const IOConnect&) = delete;
    IOConnect& operator=(const IOConnect&) = delete;

    // The main service class of a bundle identifier; null for any other one.
    static const char* serviceClass(const std::string& bundleId);

    // 0, -1, or -2 when another process holds the user client open.
    int open(const std::string& bundleId);
    // -1 when the extension refused the close; the connection is closed all the same.
    int close();
    bool isOpen() const { return m_connect != 0; }

    // Appends one entry per device, in list order.
    int listDevices(std::vector<DeviceInfoStruct>& devices);
    // Adds the device (its media name and size) and gives it its kernel id.
    int addDevice(KextDevice* device, const std::string& bundleId, bool writeProtect);
    int removeDevice(int id);
    int test();
    int getVersion(std::string& out);
    int setBlocking();
    int getBlocking(bool& out);
    int setWriteBlocking();
    int getWriteBlocking(bool& out);
    // buffer: at least kLogBufferSize bytes.
    int getLog(char* buffer);
    // buffer: at least kRequestLogBufferSize bytes.
    int getRequestLog(char* buffer);

    // 1: *buffer holds the records of one device, packed from offset 0 and
    // followed by an all-zero 28-byte header; the caller frees it with free().
    // 0: nothing was queued (*buffer is not set). -1: failure. length, when
    // given, receives the size of *buffer.
    int popRequests(char** buffer, uint64_t* length = nullptr);
    // data: more than 4096 bytes (the controller pads short answers).
    int setReadResponse(char* data, uint64_t length);
    int setAllZeroSkip(int id, bool flag);
    int setDeviceDummy(int id);
    int setMaxNode(int id, int max);
    // info carries the whole selector-16 buffer: a 4108-byte head, then the bitmap.
    int setUsedBitmap(int id, uint64_t size, BitmapInfo& info);

private:
    int callPop(char* buffer, size_t size, uint64_t& status);

    io_connect_t m_connect = 0;
    // The pop buffer, kept between calls; only what the last pop wrote is cleared.
    char* m_pop_buffer = nullptr;
    size_t m_pop_used = 0;
};
