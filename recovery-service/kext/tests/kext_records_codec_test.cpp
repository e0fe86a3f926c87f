// The daemon's codec of the extension's records, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StowmereKextV2/UserClientShared.h"
#include "recovery-service/kext/kext-records.h"

namespace {

// Builds the bytes from the shared struct itself. The fields take 4 + 4 + 4 + 8 + 8 = 28 bytes,
// the record size the positions below count with.
std::string header(uint32_t device, uint32_t id, uint32_t type, uint64_t offset, uint64_t length) {
    const RequestRecordHeader h{device, id, type, offset, length};
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// What one pass over a block gave. The data pointers in the records point into the block, so the
// block must outlive the Walk.
struct Walk {
    std::vector<KextRequestRecord> records;
    KextRequestReader::Next end;
    uint64_t position;
};

Walk walk(const std::string& block, uint64_t bound) {
    KextRequestReader reader(block.data(), block.size(), bound);
    Walk w;
    KextRequestRecord r;
    // The loop condition stores each result, so end holds whatever stopped the walk.
    while ((w.end = reader.next(r)) == KextRequestReader::Record)
        w.records.push_back(r);
    w.position = reader.position();
    return w;
}

// A read (type 0) is a bare header whose length is merely the amount wanted, while a write (type
// 1) is followed by its data. The walk stops in front of the zero header at 28 + 28 + 4 = 60, so
// "junk" is not parsed.
TEST(KextRecordsCodec, ReadsThenWriteThenZeroHeader) {
    const std::string block =
        header(3, 7, 0, 4096, 512) + header(3, 8, 1, 0, 4) + "abcd" + std::string(28, '\0') + "junk";
    const Walk w = walk(block, block.size());
    ASSERT_EQ(w.records.size(), 2u);
    EXPECT_EQ(w.end, KextRequestReader::End);
    EXPECT_EQ(w.records[0].device_id, 3u);
    EXPECT_EQ(w.records[0].request_id, 7u);
    EXPECT_EQ(w.records[0].offset, 4096u);
    EXPECT_EQ(w.records[0].length, 512u);
    EXPECT_EQ(w.records[0].data, nullptr);
    EXPECT_EQ(w.records[1].type, 1u);
    ASSERT_NE(w.records[1].data, nullptr);
    EXPECT_EQ(std::string(w.records[1].data, 4), "abcd");
    EXPECT_EQ(w.position, 28u + 28u + 4u);
}

struct Faulty {
    const char* name;
    std::string block;
    uint64_t bound;
    KextRequestReader::Next end;
    size_t records;
};

class KextRecordsEnds : public testing::TestWithParam<Faulty> {};

// However the walk ends, the position must not pass the end of the block.
TEST_P(KextRecordsEnds, StopsInsideTheBlock) {
    const Walk w = walk(GetParam().block, GetParam().bound);
    EXPECT_EQ(w.end, GetParam().end);
    EXPECT_EQ(w.records.size(), GetParam().records);
    EXPECT_LE(w.position, GetParam().block.size());
}

// A write claiming 100 bytes with 2 present is an Overrun, and 5 bytes left where a header needs
// 28 are Cut. With the bound at 28 the second complete header is left unread and the result is
// End. The empty block gives Cut although its bound of 0 is reached too, so missing header bytes
// take precedence over the bound.
INSTANTIATE_TEST_SUITE_P(Table, KextRecordsEnds,
                         testing::Values(Faulty{"WriteClaimsMoreThanTheBlock", header(1, 0, 1, 0, 100) + "xy", 1000,
                                                KextRequestReader::Overrun, 0},
                                         Faulty{"HeaderCutByTheEnd", header(1, 0, 0, 0, 512) + "short", 1000,
                                                KextRequestReader::Cut, 1},
                                         Faulty{"BoundReached", header(1, 0, 0, 0, 512) + header(1, 1, 0, 512, 512), 28,
                                                KextRequestReader::End, 1},
                                         Faulty{"EmptyBlock", "", 0, KextRequestReader::Cut, 0}),
                         [](const testing::TestParamInfo<Faulty>& info) { return std::string(info.param.name); });

// The answer header takes 4 + 8 + 8 = 20 bytes and 3 data bytes follow, 23 in all. With 22 the
// data is one byte short, and 19 cannot hold the header; both must be refused.
TEST(KextRecordsCodec, AnswerHeaderRoundTrip) {
    std::vector<char> answer(20 + 3);
    writeKextAnswerHeader(answer.data(), 9, 0x1234, 3);
    const ReadAnswerHeader expected{9, 0x1234, 3};
    EXPECT_EQ(std::memcmp(answer.data(), &expected, sizeof(expected)), 0);
    uint32_t id = 0;
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(readKextAnswerHeader(answer.data(), answer.size(), id, offset, length));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(offset, 0x1234u);
    EXPECT_EQ(length, 3u);
    EXPECT_FALSE(readKextAnswerHeader(answer.data(), answer.size() - 1, id, offset, length));
    EXPECT_FALSE(readKextAnswerHeader(answer.data(), 19, id, offset, length));
}

}  // namespace
