// kext-client: a daemon-like client of the kernel extension for tests, run as
// a process of its own.
//   kext-client open               opens the user client; prints "open 0x<code>"
//                                  and exits 0 when it was opened
//   kext-client hold-read <size>   opens it, adds a device of <size> bytes,
//                                  prints "device <id>", pops until a read
//                                  arrives, prints "popped <offset> <length>"
//                                  and waits (at most a minute) without
//                                  answering, to be killed
#include <IOKit/IOKitLib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"

// Exit codes are 64 for bad usage, 1 for a failed step and 0 otherwise. Once the user client is
// open, hold-read never closes it: the connection goes away with the process, while the popped
// read is still unanswered.
int main(int argc, char** argv) {
    const bool openOnly = argc == 2 && std::strcmp(argv[1], "open") == 0;
    if (!openOnly && (argc != 3 || std::strcmp(argv[1], "hold-read") != 0)) {
        std::fprintf(stderr, "usage: kext-client open | hold-read <size>\n");
        return 64;
    }
    io_iterator_t it = 0;
    IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kStowmereMainClassName), &it);
    // Only the first match is used; 0 means that no service matched, which is told apart from a
    // refused open below.
    io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    io_connect_t connect = 0;
    if (service == 0) {
        std::fprintf(stderr, "kext-client: no service\n");
        return 1;
    }
    const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
    IOObjectRelease(service);
    if (openOnly) {
        std::printf("open 0x%x\n", static_cast<unsigned>(opened));
        if (opened == KERN_SUCCESS) {
            IOServiceClose(connect);
        }
        return opened == KERN_SUCCESS ? 0 : 1;
    }
    if (opened != KERN_SUCCESS) {
        std::fprintf(stderr, "kext-client: IOServiceOpen 0x%x\n", static_cast<unsigned>(opened));
        return 1;
    }
    // Opening the connection is not enough for hold-read: this call through it must succeed as
    // well before a device is added.
    if (IOConnectCallScalarMethod(connect, FunctionIndexOpen, nullptr, 0, nullptr, nullptr) != KERN_SUCCESS) {
        std::fprintf(stderr, "kext-client: open refused\n");
        return 1;
    }
    RegisterStruct_v2 reg{};
    std::strcpy(reg.name, "held");
    reg.size = std::strtoull(argv[2], nullptr, 10);
    reg.writeProtect = 1;
    uint64_t count = 0;
    uint32_t outCount = 1;
    if (IOConnectCallMethod(connect, FunctionIndexAdd, nullptr, 0, &reg, sizeof(reg), &count, &outCount, nullptr,
                            nullptr) != KERN_SUCCESS) {
        std::fprintf(stderr, "kext-client: add failed\n");
        return 1;
    }
    DeviceInfoStruct info{};
    size_t infoSize = sizeof(info);
    // The add call's scalar output is taken as the number of devices, so the new one is the last:
    // a count of 3 gives index 2.
    uint64_t index = count - 1;
    IOConnectCallMethod(connect, FunctionIndexGetDeviceInfo, &index, 1, nullptr, 0, nullptr, nullptr, &info, &infoSize);
    std::printf("device %u\n", info.deviceId);
    // A piped stdout is buffered, and a killed process never flushes it, so the line must be
    // pushed out now for the test to see it.
    std::fflush(stdout);
    std::vector<uint8_t> buffer(0x400000);
    // One deadline serves both loops, so popping and holding together last about a minute, not one
    // each.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        // Cleared on every pass so that a header left by an earlier pop cannot be taken for a new
        // read.
        std::fill(buffer.begin(), buffer.end(), 0);
        uint64_t status = 0;
        // Both n and size go in as capacities and come back as the amounts written, so they are
        // set anew for every call.
        uint32_t n = 1;
        size_t size = buffer.size();
        if (IOConnectCallMethod(connect, FunctionIndexPopRequests, nullptr, 0, nullptr, 0, &status, &n, buffer.data(),
                                &size) != KERN_SUCCESS) {
            return 1;
        }
        RequestRecordHeader h;
        std::memcpy(&h, buffer.data(), sizeof(h));
        // Anything popped that is not a read is passed over without an answer, and popping goes
        // on.
        if (status == 1 && h.type == kStowmereRequestRead) {
            std::printf("popped %llu %llu\n", (unsigned long long)h.offset, (unsigned long long)h.length);
            std::fflush(stdout);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
