// IOConnect's request pops against a kernel that answers from a script.
#include "recovery-service/kext/ioconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "testbed/kernel/scripted-kernel.h"
#include "testbed/support/heap-scribble.h"
#include "testbed/support/temp-root.h"

namespace {

template <typename T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A record too big for the pop buffer asks for room; when the second pop
// then brings less (the queue changed meanwhile), what it did not write must
// read as the all-zero end of the records, not as whatever the heap held.
TEST(IOConnectPopTest, RetryThatBringsLessEndsWhereTheKernelStopped) {
    testbed::scribbleNewHeapBlocks();
    testbed::TempRoot root("pop");
    ASSERT_TRUE(root.ok());
    testbed::ScopedEnv env("STOWMERE_ROOT", root.path());
    testbed::ScriptedKernel kernel(root.path());
    const uint32_t need = kStowmereRequestHeaderSize + 4200;
    RequestRecordHeader read{};
    read.deviceId = 1;
    read.requestId = 7;
    read.type = kStowmereRequestRead;
    read.offset = 4096;
    read.length = 512;
    kernel.queuePop({kStowmerePopNeedsRoom, {{0, bytesOf(need)}}});
    kernel.queuePop({kStowmerePopRecords, {{0, bytesOf(read)}}});
    ASSERT_TRUE(kernel.start());

    IOConnect io;
    ASSERT_EQ(io.open(IOConnect::kBundleV2), 0);
    char* buffer = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(io.popRequests(&buffer, &length), 1);
    EXPECT_EQ(kernel.popRooms(), (std::vector<uint64_t>{IOConnect::kPopBufferSize, need}));
    ASSERT_EQ(length, need + kStowmereRequestHeaderSize);
    EXPECT_EQ(std::memcmp(buffer, &read, sizeof(read)), 0);
    EXPECT_EQ(static_cast<uint64_t>(std::count(buffer + sizeof(read), buffer + length, 0)), length - sizeof(read));
    std::free(buffer);
    io.close();
    kernel.stop();
}

}  // namespace
