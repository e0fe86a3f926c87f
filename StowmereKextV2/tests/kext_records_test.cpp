// Golden bytes of the interface records, written by hand from their layouts,
// compared with what the extension reads and writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kext_harness.h"

using namespace kexttest;

namespace {

// Bytes from a hex text ("01 00 ff").
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size() + 1;) {
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        if (i >= text.size()) {
            break;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + n);
}

class KextRecords : public ::testing::Test {
protected:
    KernelHarness kernel;
    Client client{kernel.main, 0};
};

TEST_F(KextRecords, RegisterStructLayoutIsReadAsTheTableSays) {
    // name "AB" at 0, size 1 GiB at 96, write-protect byte 1 at 104 with junk above it.
    std::vector<uint8_t> reg(112, 0);
    const auto name = hex("41 42 00");
    std::copy(name.begin(), name.end(), reg.begin());
    const auto size = hex("00 00 00 40 00 00 00 00");
    std::copy(size.begin(), size.end(), reg.begin() + 96);
    const auto wp = hex("01 ff ff ff ff ff ff 00");  // only the low byte counts: on
    std::copy(wp.begin(), wp.end(), reg.begin() + 104);
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    CallResult added = client.call(FunctionIndexAdd, {}, reg.data(), reg.size(), 1);
    ASSERT_EQ(added.ret, kIOReturnSuccess);
    EXPECT_EQ(added.scalars[0], 1u);

    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->getProductString(), "AB");
    EXPECT_EQ(device->getSize(), 0x40000000u);
    bool writeProtected = false;
    device->reportWriteProtection(&writeProtected);
    EXPECT_TRUE(writeProtected);
    device->release();
}

TEST_F(KextRecords, DeviceInfoStructBytes) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("disk-7", 0x100000), 1);
    // Output pre-filled with 0xAA: bytes 4-7 are not written.
    CallResult info = client.call(FunctionIndexGetDeviceInfo, {0}, nullptr, 0, 0, 112, 0xAA);
    ASSERT_EQ(info.ret, kIOReturnSuccess);
    EXPECT_EQ(slice(info.out, 0, 16), hex("01 00 00 00 aa aa aa aa 00 00 10 00 00 00 00 00"));
    std::vector<uint8_t> name = hex("64 69 73 6b 2d 37");
    name.resize(96, 0);
    EXPECT_EQ(slice(info.out, 16, 96), name);
}

TEST_F(KextRecords, InfoVersionStructBytes) {
    CallResult v = client.call(FunctionIndexGetVersion, {}, nullptr, 0, 0, 96, 0xAA);
    ASSERT_EQ(v.ret, kIOReturnSuccess);
    std::vector<uint8_t> expected = hex("31 2e 37");
    expected.resize(96, 0);
    EXPECT_EQ(v.out, expected);
}

TEST_F(KextRecords, SetAllZeroSkipBytes) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("z", 0x400000), 1);
    // id 1, flag 1, three bytes of padding that are not read.
    const auto on = hex("01 00 00 00 01 77 77 77");
    ASSERT_EQ(client.call(FunctionIndexSetAllZeroSkip, {}, on.data(), on.size()).ret, kIOReturnSuccess);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    IoResult w = blockIo(device, false, 0, 0x100000, std::vector<uint8_t>(0x100000, 0));
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(device->queuedCount(), 0);  // skipped
    device->release();
}

TEST_F(KextRecords, RequestRecordBytesOfAWriteAndARead) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("rec", 0x100000), 1);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(blockIo(device, false, 0x600, 512, data).completions, 1);
    std::thread reader([&] { blockIo(device, true, 0x2000, 1024); });
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 2; }));

    CallResult popped = client.pop();
    ASSERT_EQ(popped.ret, kIOReturnSuccess);
    EXPECT_EQ(popped.scalars[0], 1u);
    // write: device 1, request 0, type 1, offset 0x600, length 0x200, then the data
    EXPECT_EQ(slice(popped.out, 0, 28), hex("01 00 00 00 00 00 00 00 01 00 00 00 00 06 00 00 00 00 00 00 "
                                            "00 02 00 00 00 00 00 00"));
    EXPECT_EQ(slice(popped.out, 28, 512), data);
    // read: device 1, request 1, type 0, offset 0x2000, length 0x400, no data
    EXPECT_EQ(slice(popped.out, 540, 28), hex("01 00 00 00 01 00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 "
                                              "00 04 00 00 00 00 00 00"));
    EXPECT_EQ(slice(popped.out, 568, 28), std::vector<uint8_t>(28, 0));  // no end mark: still the caller's zeros

    // Read answer: device 1 at 0, offset 0x2000 at 4, length 0x400 at 12, data at 20.
    std::vector<uint8_t> answer = hex("01 00 00 00 00 20 00 00 00 00 00 00 00 04 00 00 00 00 00 00");
    answer.resize(20 + 1024, 0x5A);
    answer.resize(8192, 0);
    EXPECT_EQ(client.call(FunctionIndexSetReadResponse, {}, answer.data(), answer.size()).ret, kIOReturnSuccess);
    reader.join();
    device->release();
}

TEST_F(KextRecords, UsedBitmapBufferBytes) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("bm", 0x100000), 1);  // 1 MiB at 64 KiB per bit: 16 bits, 2 bytes
    std::vector<uint8_t> buf(4096, 0xCC);      // filler, not read
    const auto header = hex("01 00 00 00 00 00 01 00 02 00 00 00 01 80");
    buf.insert(buf.end(), header.begin(), header.end());
    ASSERT_EQ(client.call(FunctionIndexSetUsedBitmap, {}, buf.data(), buf.size()).ret, kIOReturnSuccess);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    // Block 0 (bit 0 of byte 0) and block 15 (bit 7 of byte 1) hold data; block 1 does not.
    IoResult unused = blockIo(device, true, 0x10000, 4096);
    EXPECT_EQ(unused.completions, 1);
    EXPECT_EQ(unused.data, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(device->queuedCount(), 0);
    std::thread used([&] { blockIo(device, true, 0xF0000, 512); });
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));
    device->setDummy();
    used.join();
    device->release();
}

TEST_F(KextRecords, RequestLogSlotBytes) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("log", 0x100000), 1);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(blockIo(device, false, 0x1000, 1024, std::vector<uint8_t>(1024, 1)).completions, 1);
    CallResult log = client.call(FunctionIndexGetRequestLog, {}, nullptr, 0, 0, 16000, 0xAA);
    ASSERT_EQ(log.ret, kIOReturnSuccess);
    // flags: device 1 << 16 | write bit 8; offset 0x1000; length 0x400; reserved 0
    EXPECT_EQ(slice(log.out, 0, 20), hex("00 01 01 00 00 10 00 00 00 00 00 00 00 04 00 00 00 00 00 00"));
    EXPECT_EQ(slice(log.out, 28, 4), hex("aa aa aa aa"));  // not written
    EXPECT_EQ(slice(log.out, 32, 4), hex("ff ff ff ff"));  // end mark
    device->release();
}

TEST_F(KextRecords, TextLogLineLayout) {
    kernel.main->insertLog(std::string(300, 'x').c_str());
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    CallResult log = client.call(FunctionIndexGetLog, {}, nullptr, 0, 0, 128000, 0);
    ASSERT_EQ(log.ret, kIOReturnSuccess);
    const std::string line(reinterpret_cast<const char*>(log.out.data()));
    ASSERT_EQ(line.size(), 17u + 238u);
    EXPECT_EQ(line[6], ':');
    EXPECT_EQ(line[16], ' ');
    for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
        EXPECT_TRUE(isdigit(line[i])) << i;
    }
    EXPECT_EQ(line.substr(17), std::string(238, 'x'));
    EXPECT_EQ(log.out[256], 0);  // one line only
}

}  // namespace
