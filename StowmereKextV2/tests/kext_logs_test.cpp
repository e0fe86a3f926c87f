// The two kernel logs: slots, end marks, the 500-slot limit, and the rule
// that a record is only taken when the caller's buffer has room for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Logger.h"
#include "RequestLogger.h"

namespace {

// Exercises the two logs directly, without a client or a service. Each test inserts records and
// drains them through a memory descriptor laid over a plain byte vector, then checks the bytes at
// fixed slot offsets: 32 bytes a slot for requests, 256 for text. Draining consumes, so the order
// of drains within a test matters. The vector starts zeroed, which sets an end mark of 0xFFFFFFFF
// apart from bytes never written.
std::vector<uint8_t> drain(RequestLogger& log, size_t room) {
    std::vector<uint8_t> out(room, 0);
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(out.data(), room, kIODirectionIn);
    EXPECT_EQ(log.getLog(md), kIOReturnSuccess);
    md->release();
    return out;
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Offset and duration both depend on i, so a drained slot shows which record it came from: record
// 2 has offset 1024 and duration 1002.
RequestLog record(uint32_t i) { return RequestLog{(1u << 16) | 1u, i * 512ULL, 512, 0, 1000 + i}; }

TEST(KextRequestLog, ThreeRecordsThenTheEndMark) {
    RequestLogger log;
    for (uint32_t i = 0; i < 3; ++i) {
        log.insertLog(record(i));
    }
    auto out = drain(log, 16000);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(u32(out, i * 32), (1u << 16) | 1u);
        uint64_t offset;
        // The slot is packed: flags at 0, offset at 4, length at 12, a reserved word at 16 and
        // duration at 20. Hence the unaligned 8-byte fields are copied out, not read through a
        // pointer.
        std::memcpy(&offset, out.data() + i * 32 + 4, 8);
        EXPECT_EQ(offset, i * 512ULL);
        uint64_t duration;
        std::memcpy(&duration, out.data() + i * 32 + 20, 8);
        EXPECT_EQ(duration, 1000u + i);
    }
    EXPECT_EQ(u32(out, 96), 0xFFFFFFFFu);
    // The first drain took all three records, so the end mark now stands in slot 0.
    EXPECT_EQ(u32(drain(log, 16000), 0), 0xFFFFFFFFu);
}

TEST(KextRequestLog, FiveHundredAtATime) {
    RequestLogger log;
    for (uint32_t i = 0; i < 750; ++i) {
        log.insertLog(record(i));
    }
    // 16000 bytes are exactly 500 slots of 32, which leaves no room for an end mark.
    auto first = drain(log, 16000);
    EXPECT_EQ(u32(first, 499 * 32), (1u << 16) | 1u);  // the 500th slot, no end mark after it
    EXPECT_EQ(log.count(), 250);
    auto second = drain(log, 16000);
    uint64_t offset;
    std::memcpy(&offset, second.data() + 4, 8);
    EXPECT_EQ(offset, 500 * 512ULL);
    EXPECT_EQ(u32(second, 250 * 32), 0xFFFFFFFFu);
    EXPECT_EQ(log.count(), 0);
}

TEST(KextRequestLog, ASmallBufferLosesNoRecord) {
    RequestLogger log;
    for (uint32_t i = 0; i < 200; ++i) {
        log.insertLog(record(i));
    }
    auto out = drain(log, 4100);  // room for 128 slots
    // 4100 / 32 gives 128 whole slots with 4 bytes over; the other 72 records stay queued for the
    // next drain.
    EXPECT_EQ(log.count(), 200 - 128);
    EXPECT_EQ(u32(out, 127 * 32), (1u << 16) | 1u);
}

TEST(KextRequestLog, UndrainedRecordsAreCappedAndTheDroppedOnesCounted) {
    RequestLogger log;
    const uint32_t over = 7;
    for (uint32_t i = 0; i < RequestLogger::kMaxRecords + over; ++i) {
        log.insertLog(record(i));
    }
    EXPECT_EQ(log.count(), RequestLogger::kMaxRecords);
    EXPECT_EQ(log.takeDropped(), over);
    // Reading the dropped count also resets it.
    EXPECT_EQ(log.takeDropped(), 0u);
    // The oldest records are kept; a drain makes room again.
    auto out = drain(log, 16000);
    uint64_t offset;
    std::memcpy(&offset, out.data() + 4, 8);
    EXPECT_EQ(offset, 0u);
    log.insertLog(record(1));
    // The drain took 500 records and one was added since.
    EXPECT_EQ(log.count(), RequestLogger::kMaxRecords - 500 + 1);
    EXPECT_EQ(log.takeDropped(), 0u);
}

TEST(KextTextLog, LinesDrainOldestFirstInTheirSlots) {
    Logger log;
    log.insertLog("first");
    log.insertLog("second");
    std::vector<uint8_t> out(128000, 0);
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(out.data(), out.size(), kIODirectionIn);
    EXPECT_EQ(log.getLog(md), kIOReturnSuccess);
    md->release();
    // The text starts 17 bytes into its slot, behind a prefix.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 17), "first");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 256 + 17), "second");
    EXPECT_EQ(out[512], 0);
}

}  // namespace
