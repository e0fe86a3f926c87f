/*
 * Runs one set of checks over each CRC-32 implementation in kVariants. The wrappers bring
 * differing signatures to the common shape Fn, and zlib serves as the independent reference. A new
 * variant needs only a table entry.
 */
#include "core/lib/crc32.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace {

using Fn = uint32_t (*)(const void*, size_t, uint32_t);

uint32_t prefetch(const void* d, size_t n, uint32_t prev) { return tarvsfb::crc32_16bytes_prefetch(d, n, prev, 128); }
// crc32 takes the previous value first, so the arguments are reordered here.
uint32_t entry(const void* d, size_t n, uint32_t prev) { return tarvsfb::crc32(prev, d, n); }

struct Variant {
    const char* name;
    Fn fn;
};

const Variant kVariants[] = {
    {"bitwise", tarvsfb::crc32_bitwise},
    {"halfbyte", tarvsfb::crc32_halfbyte},
    {"1byte", tarvsfb::crc32_1byte},
    {"tableless", tarvsfb::crc32_1byte_tableless},
    {"tableless2", tarvsfb::crc32_1byte_tableless2},
    {"8bytes", tarvsfb::crc32_8bytes},
    {"4x8bytes", tarvsfb::crc32_4x8bytes},
    {"16bytes", tarvsfb::crc32_16bytes},
    {"16bytes_prefetch", prefetch},
    {"crc32", entry},
};

class Crc32Test : public ::testing::TestWithParam<Variant> {};

// 0xCBF43926 is the well-known check value of CRC-32 for these nine digits.
TEST_P(Crc32Test, CheckValue) { EXPECT_EQ(GetParam().fn("123456789", 9, 0), 0xCBF43926u); }

TEST_P(Crc32Test, MatchesZlibAtEveryAlignmentAndLength) {
    // A fixed seed keeps a failure repeatable.
    std::mt19937 rng(42);
    std::vector<unsigned char> buf(1200);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    for (size_t offset = 0; offset < 8; ++offset) {
        // Lengths on both sides of 8, 16, 32 and 64 exercise block loops and their leftover bytes.
        // The furthest read ends at 7 + 1000 = 1007, inside the 1200-byte buffer.
        for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 127u, 200u, 513u, 1000u}) {
            const unsigned char* p = buf.data() + offset;
            uLong expect = ::crc32(0L, p, static_cast<uInt>(len));
            ASSERT_EQ(GetParam().fn(p, len, 0), expect) << "offset " << offset << " len " << len;
        }
    }
}

TEST_P(Crc32Test, Chains) {
    const char* a = "hello, ";
    const char* b = "world and some more bytes to cross a block boundary.....";
    std::string ab = std::string(a) + b;
    uint32_t whole = GetParam().fn(ab.data(), ab.size(), 0);
    uint32_t first = GetParam().fn(a, strlen(a), 0);
    // Feeding the first part's result in as the previous value must equal one pass over the whole
    // text.
    EXPECT_EQ(GetParam().fn(b, strlen(b), first), whole);
    EXPECT_EQ(whole, ::crc32(0L, reinterpret_cast<const Bytef*>(ab.data()), static_cast<uInt>(ab.size())));
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, Crc32Test, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
