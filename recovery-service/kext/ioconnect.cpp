/*
 * Talks to the kernel extension over one IOKit connection and turns its results into small return
 * codes, logging failures. open has to succeed before the device, log and request calls, since
 * they send a function index over m_connect; close ends the connection and may be repeated. The
 * bundle id selects both the service class and the size of the add request, so open and addDevice
 * need the same one. popRequests drains queued records through a buffer kept between calls and
 * hands the caller a separate block to free.
 */
#include "recovery-service/kext/ioconnect.h"

#include <cstdlib>
#include <cstring>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/device.h"
#include "recovery-service/kext/kext-records.h"

namespace {
const char* const kComponent = "running_task_backup";

// The add request of the older extension: the same without the write-protect word.
constexpr size_t kRegisterV1Size = 104;
}  // namespace

IOConnect::~IOConnect() {
    if (m_connect != 0) {
        close();
    }
    std::free(m_pop_buffer);
}

const char* IOConnect::serviceClass(const std::string& bundleId) {
    if (bundleId == kBundleV2) {
        return "com_tarvelon_stowmere_main_v2";
    }
    if (bundleId == kBundleV1) {
        return "com_tarvelon_stowmere_main";
    }
    return nullptr;
}

// Returns 0 when connected, -2 when the extension reports that another client holds it
// exclusively, and -1 for other failures. The old connection is gone even when the bundle id turns
// out to be unknown.
int IOConnect::open(const std::string& bundleId) {
    // A connection still open is closed, not overwritten.
    close();
    const char* cls = serviceClass(bundleId);
    if (cls == nullptr) {
        TARV_LOG(ERROR, kComponent, "WTF kext '%s'", bundleId.c_str());
        return -1;
    }
    io_iterator_t iterator = 0;
    // This call consumes the matching dictionary, so it is not released here. It can succeed with
    // an empty iterator, which is why the service is checked separately below.
    kern_return_t kr = IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(cls), &iterator);
    if (kr != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "IOServiceGetMatchingServices failed, %d", kr);
        return -1;
    }
    io_service_t service = IOIteratorNext(iterator);
    if (service == IO_OBJECT_NULL) {
        TARV_LOG(ERROR, kComponent, "no service of class '%s'", cls);
        IOObjectRelease(iterator);
        return -1;
    }
    io_connect_t connect = 0;
    kr = IOServiceOpen(service, mach_task_self(), 0, &connect);
    // Released before kr is looked at, so success and failure both give them back; an open
    // connection does not need them.
    IOObjectRelease(iterator);
    IOObjectRelease(service);
    if (kr != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "IOServiceOpen failed, %d", kr);
        return -1;
    }
    m_connect = connect;
    // IOServiceOpen only creates the connection; this call asks the extension itself to accept the
    // client. When it refuses, m_connect goes back to 0 so that close and the destructor do not
    // close it again.
    kr = IOConnectCallMethod(m_connect, FunctionIndexOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    if (kr == KERN_SUCCESS) {
        return 0;
    }
    IOServiceClose(m_connect);
    m_connect = 0;
    if (kr == kIOReturnExclusiveAccess) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexOpen FAILED kIOReturnExclusiveAccess");
        return -2;
    }
    TARV_LOG(ERROR, kComponent, "FunctionIndexOpen failed, %d", kr);
    return -1;
}

int IOConnect::close() {
    if (m_connect == 0) return 0;
    const kern_return_t kr =
        IOConnectCallMethod(m_connect, FunctionIndexClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    if (kr != KERN_SUCCESS) TARV_LOG(ERROR, kComponent, "FunctionIndexClose failed");
    // Closed even then: a connection left open keeps the extension's exclusive
    // open, and the next open would replace it without closing it.
    IOServiceClose(m_connect);
    m_connect = 0;
    return kr == KERN_SUCCESS ? 0 : -1;
}

// Appends to the caller's vector without clearing it. With a count of 3, a failure at index 2
// returns -1 and leaves the two entries already added.
int IOConnect::listDevices(std::vector<DeviceInfoStruct>& devices) {
    uint64_t count = 0;
    uint32_t outCount = 1;
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexGetCount, nullptr, 0, &count, &outCount) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetCount failed");
        return -1;
    }
    for (uint64_t index = 0; index < count; ++index) {
        DeviceInfoStruct info{};
        // Set again on each pass, because the call replaces it with the number of bytes returned.
        // A reply of another size than DeviceInfoStruct is refused.
        size_t size = sizeof(info);
        if (IOConnectCallMethod(m_connect, FunctionIndexGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info,
                                &size) != KERN_SUCCESS ||
            size != sizeof(info)) {
            TARV_LOG(ERROR, kComponent, "FunctionIndexGetDeviceInfo failed");
            return -1;
        }
        devices.push_back(info);
    }
    return 0;
}

// Registers the device, then looks up the id the kernel gave it and stores it in the device. If
// either call fails, the device keeps the id it had.
int IOConnect::addDevice(KextDevice* device, const std::string& bundleId, bool writeProtect) {
    RegisterStruct_v2 reg{};
    size_t length = 0;
    if (bundleId == kBundleV2) {
        reg.writeProtect = writeProtect ? 1 : 0;
        length = sizeof(reg);
    } else if (bundleId == kBundleV1) {
        // Only the first 104 bytes are sent, so a write-protect request is not passed to the older
        // extension.
        length = kRegisterV1Size;
    } else {
        TARV_LOG(ERROR, kComponent, "WTF kext '%s'", bundleId.c_str());
        return -1;
    }
    // The name stays NUL-terminated inside its field.
    std::strncpy(reg.name, device->getMediaName().c_str(), sizeof(reg.name) - 1);
    reg.size = device->getSize();
    uint64_t count = 0;
    uint32_t outCount = 1;
    if (IOConnectCallMethod(m_connect, FunctionIndexAdd, nullptr, 0, &reg, length, &count, &outCount, nullptr,
                            nullptr) != KERN_SUCCESS ||
        count == 0) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexAdd failed");
        return -1;
    }
    // The kernel appends a new device at the end of its list.
    DeviceInfoStruct info{};
    size_t size = sizeof(info);
    // A count of 3 means the new device is at index 2. A count of 0 was refused above, as the
    // subtraction would wrap.
    uint64_t index = count - 1;
    if (IOConnectCallMethod(m_connect, FunctionIndexGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info,
                            &size) != KERN_SUCCESS ||
        size != sizeof(info)) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetName failed");
        return -1;
    }
    device->setDeviceId(static_cast<int>(info.deviceId));
    return 0;
}

int IOConnect::removeDevice(int id) {
    // Going through uint32_t stops sign extension: -1 is sent as 4294967295, not as a 64-bit value
    // with all bits set.
    const uint64_t in = static_cast<uint32_t>(id);
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexRemove, &in, 1, nullptr, nullptr) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexRemove failed");
        return -1;
    }
    TARV_LOG(INFO, kComponent, "FunctionIndexRemove %d success", id);
    return 0;
}

int IOConnect::test() {
    if (IOConnectCallMethod(m_connect, FunctionIndexTest, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr) !=
        KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexTest failed");
        return -1;
    }
    return 0;
}

int IOConnect::getVersion(std::string& out) {
    InfoVersionStruct version{};
    size_t size = sizeof(version);
    if (IOConnectCallMethod(m_connect, FunctionIndexGetVersion, nullptr, 0, nullptr, 0, nullptr, nullptr, &version,
                            &size) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetVersion failed");
        return -1;
    }
    // strnlen stops at the end of the field, so a version that fills it without a NUL is still
    // read within bounds.
    out.assign(version.version, strnlen(version.version, sizeof(version.version)));
    return 0;
}

int IOConnect::setBlocking() {
    if (IOConnectCallMethod(m_connect, FunctionIndexSetBlocking, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                            nullptr) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetBlocking failed");
        return -1;
    }
    return 0;
}

// A value other than 1 reads as false. On failure out is left as it was, so the caller has to
// check the result first.
int IOConnect::getBlocking(bool& out) {
    uint64_t value = 0;
    uint32_t outCount = 1;
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexGetBlocking, nullptr, 0, &value, &outCount) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetBlocking failed");
        return -1;
    }
    out = value == 1;
    return 0;
}

int IOConnect::setWriteBlocking() {
    if (IOConnectCallMethod(m_connect, FunctionIndexSetWriteBlocking, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                            nullptr) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetWriteBlocking failed");
        return -1;
    }
    return 0;
}

int IOConnect::getWriteBlocking(bool& out) {
    uint64_t value = 0;
    uint32_t outCount = 1;
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexGetWriteBlocking, nullptr, 0, &value, &outCount) !=
        KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetWriteBlocking failed");
        return -1;
    }
    out = value == 1;
    return 0;
}

// The caller's buffer must hold kLogBufferSize bytes, since that is the room the kernel is told it
// has. The returned size is not passed on.
int IOConnect::getLog(char* buffer) {
    size_t size = kLogBufferSize;
    const kern_return_t kr = IOConnectCallStructMethod(m_connect, FunctionIndexGetLog, nullptr, 0, buffer, &size);
    if (kr != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetLog failed %d", kr);
        return -1;
    }
    return 0;
}

int IOConnect::getRequestLog(char* buffer) {
    size_t size = kRequestLogBufferSize;
    const kern_return_t kr =
        IOConnectCallStructMethod(m_connect, FunctionIndexGetRequestLog, nullptr, 0, buffer, &size);
    if (kr != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexGetRequestLog failed %d", kr);
        return -1;
    }
    return 0;
}

// size is a copy, so the caller does not learn how many bytes came back; popRequests finds that
// out by walking the records.
int IOConnect::callPop(char* buffer, size_t size, uint64_t& status) {
    uint32_t outCount = 1;
    status = 0;
    if (IOConnectCallMethod(m_connect, FunctionIndexPopRequests, nullptr, 0, nullptr, 0, &status, &outCount, buffer,
                            &size) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
        return -1;
    }
    return 0;
}

// Returns 1 with a block the caller must release with free, 0 when nothing is queued and -1 on
// failure. *buffer and *length are written only when it returns 1; length may be null.
int IOConnect::popRequests(char** buffer, uint64_t* length) {
    // One kept buffer: an idle poll every millisecond must not zero-fill 4 MiB each time.
    if (m_pop_buffer == nullptr) {
        m_pop_buffer = static_cast<char*>(std::calloc(1, kPopBufferSize));
        if (m_pop_buffer == nullptr) {
            TARV_LOG(ERROR, kComponent, "allocate pop buffer failed");
            return -1;
        }
    } else if (m_pop_used > 0) {
        // m_pop_used says how much the last call may have dirtied, so clearing that part makes the
        // buffer all zero again. After an idle poll it is 0 and nothing is cleared.
        std::memset(m_pop_buffer, 0, m_pop_used);
    }
    m_pop_used = 0;

    uint64_t status = 0;
    if (callPop(m_pop_buffer, kPopBufferSize, status) < 0) {
        m_pop_used = kPopBufferSize;  // what a failed call wrote is unknown
        return -1;
    }
    if (status == kStowmerePopNothing) {
        return 0;
    }
    if (status == kStowmerePopNeedsRoom) {
        // Here the buffer starts with a 32-bit size instead of records, so four bytes are all the
        // next call has to clear.
        m_pop_used = sizeof(uint32_t);
        uint32_t need = 0;
        std::memcpy(&need, m_pop_buffer, sizeof(need));
        // A size no record can have is the kernel's error, not an allocation.
        if (need < kStowmereRequestHeaderSize || need > kMaxPopRecordSize + kStowmereRequestHeaderSize) {
            TARV_LOG(ERROR, kComponent, "pop asks for %u bytes, refused", need);
            return -1;
        }
        // Zeroed whole: when the queue changed since the first pop, the
        // second brings less than asked, and the records must end where it stopped.
        char* big = static_cast<char*>(std::calloc(1, need + kStowmereRequestHeaderSize));
        if (big == nullptr) {
            TARV_LOG(ERROR, kComponent, "allocate %u bytes for pop failed", need);
            return -1;
        }
        // The kernel is told need bytes although a header's worth more was allocated. With need =
        // 5000, the bytes from offset 5000 on stay zero and end the list of records.
        if (callPop(big, need, status) < 0) {
            std::free(big);
            return -1;
        }
        if (status == kStowmerePopNothing || status == kStowmerePopNeedsRoom) {
            if (status == kStowmerePopNothing) {
                TARV_LOG(ERROR, kComponent, "why get again failed?");
            } else {
                TARV_LOG(ERROR, kComponent, "why size still not enough?");
            }
            std::free(big);
            return -1;
        }
        *buffer = big;
        // Counts the room asked for plus the zero header, even if the second pop delivered less.
        if (length != nullptr) {
            *length = need + kStowmereRequestHeaderSize;
        }
        return 1;
    }

    // Walk the records to learn what the kernel wrote; every write's length must stay inside the buffer.
    KextRequestReader reader(m_pop_buffer, kPopBufferSize);
    KextRequestRecord record;
    KextRequestReader::Next next;
    // The work is in the condition: the reader steps from record to record until it meets the end
    // or a record that overruns the buffer.
    while ((next = reader.next(record)) == KextRequestReader::Record) {}
    if (next == KextRequestReader::Overrun) {
        TARV_LOG(ERROR, kComponent, "pop record at %zu claims %llu bytes beyond the buffer", size_t(reader.position()),
                 static_cast<unsigned long long>(record.length));
        m_pop_used = kPopBufferSize;
        return -1;
    }
    const size_t used = reader.position();
    // Set before the allocation, so that a failed malloc still leaves the right amount to clear
    // next time.
    m_pop_used = used;
    char* block = static_cast<char*>(std::malloc(used + kStowmereRequestHeaderSize));
    if (block == nullptr) {
        TARV_LOG(ERROR, kComponent, "allocate %zu bytes for pop failed", used);
        return -1;
    }
    std::memcpy(block, m_pop_buffer, used);
    // The zero header after the copied records marks their end for the caller. With used = 600 the
    // records fill bytes 0 to 599 and the zeros start at 600.
    std::memset(block + used, 0, kStowmereRequestHeaderSize);
    *buffer = block;
    if (length != nullptr) {
        *length = used + kStowmereRequestHeaderSize;
    }
    return 1;
}

int IOConnect::setReadResponse(char* data, uint64_t length) {
    if (IOConnectCallStructMethod(m_connect, FunctionIndexSetReadResponse, data, length, nullptr, nullptr) !=
        KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetReadResponse failed");
        return -1;
    }
    return 0;
}

int IOConnect::setAllZeroSkip(int id, bool flag) {
    SetAllZeroSkip in{};
    in.deviceId = static_cast<uint32_t>(id);
    in.flag = flag ? 1 : 0;
    if (IOConnectCallStructMethod(m_connect, FunctionIndexSetAllZeroSkip, &in, sizeof(in), nullptr, nullptr) !=
        KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetAllZeroSkip failed");
        return -1;
    }
    return 0;
}

int IOConnect::setDeviceDummy(int id) {
    const uint64_t in = static_cast<uint32_t>(id);
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexSetDeviceDummy, &in, 1, nullptr, nullptr) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetDeviceDummy failed");
        return -1;
    }
    return 0;
}

int IOConnect::setMaxNode(int id, int max) {
    // The order matters: device id first, limit second, both cut to 32 bits without sign
    // extension.
    const uint64_t in[2] = {static_cast<uint32_t>(id), static_cast<uint32_t>(max)};
    if (IOConnectCallScalarMethod(m_connect, FunctionIndexSetCacheMaxNode, in, 2, nullptr, nullptr) != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetCacheMaxNode failed");
        return -1;
    }
    return 0;
}

int IOConnect::setUsedBitmap(int id, uint64_t size, BitmapInfo& info) {
    // byte_count covers the header room as well as the bitmap behind it. A smaller value would
    // make the subtraction below wrap to a huge length.
    if (info.byte_count < kStowmereBitmapHeaderSize || info.bytes == nullptr) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetUsedBitmap failed, buffer of %llu bytes too short",
                 static_cast<unsigned long long>(info.byte_count));
        return -1;
    }
    const uint64_t bitmapBytes = info.byte_count - kStowmereBitmapHeaderSize;
    TARV_LOG(INFO, kComponent, "setUsedBitmap %d %llu %d %llu", id, static_cast<unsigned long long>(size),
             static_cast<int>(info.block_size), static_cast<unsigned long long>(bitmapBytes));
    UsedBitmapHeader header{};
    header.deviceId = static_cast<uint32_t>(id);
    header.blockSize = static_cast<int32_t>(info.block_size);
    header.bitmapLength = static_cast<int32_t>(bitmapBytes);
    // The header is written into the caller's own buffer, which spares a copy of the bitmap. The
    // call therefore changes info.bytes, and a repeat with another id overwrites the previous
    // header.
    std::memcpy(info.bytes.get() + kStowmereBitmapIdOffset, &header, sizeof(header));
    TARV_LOG(INFO, kComponent, "buf length is %d", static_cast<int>(info.byte_count));
    const kern_return_t kr = IOConnectCallStructMethod(m_connect, FunctionIndexSetUsedBitmap, info.bytes.get(),
                                                       info.byte_count, nullptr, nullptr);
    if (kr != KERN_SUCCESS) {
        TARV_LOG(ERROR, kComponent, "FunctionIndexSetUsedBitmap failed, %d", kr);
        return -1;
    }
    return 0;
}
