// In-process harness for the kernel extension: a provider service, the main
// service created from its class name as the personality says, user clients
// opened with a task, method calls made the way the platform makes them, and
// block I/O sent to a device's doAsyncReadWrite.
#pragma once

#include <IOKit/IOKernelHost.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "BlockDevice.h"
#include "MainClass.h"
#include "UserClient.h"
#include "UserClientShared.h"
#include "testbed/support/wait.h"

namespace kexttest {

struct CallResult {
    IOReturn ret = kIOReturnSuccess;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> out;
};

class Client {
public:
    Client(IOService* main, uid_t uid, bool admin = false) : m_task{getpid(), uid, admin} {
        openResult = iokit_host::openUserClient(main, &m_task, 0, &m_client);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void close() {
        if (m_client != nullptr) {
            iokit_host::closeUserClient(m_client, false);
            m_client = nullptr;
        }
    }
    void died() {
        if (m_client != nullptr) {
            iokit_host::closeUserClient(m_client, true);
            m_client = nullptr;
        }
    }

    // outSize bytes of output, pre-filled with `fill` (what the caller's buffer held).
    CallResult call(uint32_t selector, std::vector<uint64_t> in = {}, const void* structIn = nullptr,
                    size_t structInSize = 0, uint32_t scalarsOut = 0, size_t outSize = 0, uint8_t fill = 0) {
        CallResult r;
        r.scalars.assign(scalarsOut, 0);
        r.out.assign(outSize, fill);
        iokit_host::MethodCall c;
        c.selector = selector;
        c.scalarInput = in.data();
        c.scalarInputCount = static_cast<UInt32>(in.size());
        c.structureInput = structIn;
        c.structureInputSize = structInSize;
        c.scalarOutput = r.scalars.data();
        c.scalarOutputCount = scalarsOut;
        c.structureOutput = r.out.empty() ? nullptr : r.out.data();
        c.structureOutputSize = outSize;
        r.ret = iokit_host::callMethod(m_client, c);
        return r;
    }

    IOReturn open() { return call(FunctionIndexOpen).ret; }
    // Adds a device and returns its id (0 on failure).
    int add(const char* name, uint64_t size, bool writeProtect = false) {
        RegisterStruct_v2 reg{};
        std::strncpy(reg.name, name, sizeof(reg.name) - 1);
        reg.size = size;
        reg.writeProtect = writeProtect ? 1 : 0;
        CallResult r = call(FunctionIndexAdd, {}, &reg, sizeof(reg), 1);
        if (r.ret != kIOReturnSuccess) {
            return 0;
        }
        CallResult info = call(FunctionIndexGetDeviceInfo, {r.scalars[0] - 1}, nullptr, 0, 0, sizeof(DeviceInfoStruct));
        DeviceInfoStruct d;
        std::memcpy(&d, info.out.data(), sizeof(d));
        return info.ret == kIOReturnSuccess ? static_cast<int>(d.deviceId) : 0;
    }
    // Pops with a buffer of `room` bytes; status in scalars[0].
    CallResult pop(size_t room = 0x400000) { return call(FunctionIndexPopRequests, {}, nullptr, 0, 1, room); }
    // Answers a read with the bytes, padded to 8192 as the daemon does.
    IOReturn answer(uint32_t deviceId, uint64_t offset, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> buf(std::max<size_t>(20 + data.size(), 8192), 0);
        ReadAnswerHeader h{deviceId, offset, data.size()};
        std::memcpy(buf.data(), &h, sizeof(h));
        if (!data.empty()) {
            std::memcpy(buf.data() + 20, data.data(), data.size());
        }
        return call(FunctionIndexSetReadResponse, {}, buf.data(), buf.size()).ret;
    }

    IOReturn openResult = kIOReturnSuccess;
    IOUserClient* m_client = nullptr;

private:
    task m_task;
};

struct IoResult {
    IOReturn ret = kIOReturnSuccess;
    int completions = 0;
    IOReturn status = kIOReturnSuccess;
    uint64_t count = 0;
    std::vector<uint8_t> data;
};

inline void recordCompletion(void* target, void*, IOReturn status, UInt64 count) {
    auto* r = static_cast<IoResult*>(target);
    ++r->completions;
    r->status = status;
    r->count = count;
}

// One read or write through the device, on the calling thread.
inline IoResult blockIo(com_tarvelon_stowmere_blockdevice_v2* device, bool read, uint64_t offset, uint64_t length,
                        const std::vector<uint8_t>& writeData = {}) {
    IoResult r;
    r.data = read ? std::vector<uint8_t>(length, 0xEE) : writeData;
    r.data.resize(length);
    IOMemoryDescriptor* md =
        IOMemoryDescriptor::withAddress(r.data.data(), length, read ? kIODirectionIn : kIODirectionOut);
    IOStorageCompletion completion{&r, &recordCompletion, nullptr};
    r.ret = device->doAsyncReadWrite(md, offset / 512, length / 512, nullptr, &completion);
    md->release();
    return r;
}

class KernelHarness {
public:
    KernelHarness() {
        m_resources = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("IOService"));
        m_resources->init(nullptr);
        OSDictionary* personality = OSDictionary::withCapacity(2);
        OSString* uc = OSString::withCString(kStowmereUserClientClassName);
        personality->setObject(kIOUserClientClassKey, uc);
        uc->release();
        main = OSDynamicCast(com_tarvelon_stowmere_main_v2, OSMetaClass::allocClassWithName(kStowmereMainClassName));
        EXPECT_NE(main, nullptr);
        EXPECT_TRUE(main->init(personality));
        personality->release();
        EXPECT_TRUE(main->attach(m_resources));
        EXPECT_TRUE(iokit_host::startService(main, m_resources));
    }
    ~KernelHarness() {
        main->terminate(0);
        EXPECT_TRUE(iokit_host::waitQuiet(10000));
        main->release();
        m_resources->release();
    }
    KernelHarness(const KernelHarness&) = delete;
    KernelHarness& operator=(const KernelHarness&) = delete;

    // The device with this id, retained by the returned holder's caller.
    com_tarvelon_stowmere_blockdevice_v2* device(int id) {
        com_tarvelon_stowmere_blockdevice_v2* found = nullptr;
        for (IOService* s : iokit_host::copyMatchingServices("com_tarvelon_stowmere_blockdevice_v2")) {
            auto* d = OSDynamicCast(com_tarvelon_stowmere_blockdevice_v2, s);
            if (d != nullptr && d->getDeviceId() == id && found == nullptr) {
                found = d;
            } else {
                s->release();
            }
        }
        return found;
    }

    com_tarvelon_stowmere_main_v2* main = nullptr;

private:
    IOService* m_resources = nullptr;
};

// Reads the little-endian integer at an offset of a byte buffer.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

}  // namespace kexttest
