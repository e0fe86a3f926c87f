/*
 * Checks parsing, building and the size table, mostly by running rows of input and expected output
 * through the functions and tracing the row that fails.
 */
#include "recovery-service/disk-identifier/disk-identifier.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

constexpr unsigned long long GiB = 1ULL << 30;
constexpr unsigned long long TiB = 1ULL << 40;

TEST(DiskIdentifier, Parse) {
    struct Case {
        const char* text;
        int disk;
        int slice;
    } cases[] = {
        {"disk5", 5, -1},
        {"/dev/disk3s7", 3, 7},
        {"disk3s7s1", 3, 7},
        {"disk", 0, -1},
        {"", 0, -1},
        {"disk0s0", 0, 0},
        {"disk12s10", 12, 10},
        {"Disk from APFS operation: disk3s9", 3, 9},
        {"disk99999999999999s2", INT_MAX, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no parse can produce, so the rows without digits prove that 0 was really
        // written. The slice starts at the -1 that callers preset.
        int disk = -1;
        int slice = -1;
        parseIdentifier(c.text, disk, slice);
        EXPECT_EQ(disk, c.disk);
        EXPECT_EQ(slice, c.slice);
    }
    int disk = 7;
    int slice = 4;
    parseIdentifier("disk2", disk, slice);
    EXPECT_EQ(disk, 2);
    EXPECT_EQ(slice, 4);  // no second run: the slice keeps its value
}

TEST(DiskIdentifier, Build) {
    EXPECT_EQ(getIdentifier(3, -1), "disk3");
    // Slice 0 is a real slice; only -1 leaves the suffix out.
    EXPECT_EQ(getIdentifier(3, 0), "disk3s0");
    EXPECT_EQ(getIdentifier(3, 7), "disk3s7");
    EXPECT_EQ(getDevicePath(6, -1), "/dev/disk6");
    EXPECT_EQ(getDevicePath(6, 2), "/dev/disk6s2");
}

// Rows sit on both sides of a bound: 128 GiB still gives 153 GiB, one byte more gives 307 GiB.
// Past 8 TiB the answer stays the same up to the largest 64-bit value.
TEST(DiskIdentifier, ContainerSizeToDiskSize) {
    struct Case {
        unsigned long long size;
        unsigned long long disk;
    } cases[] = {
        {0, 153 * GiB},         {128 * GiB, 153 * GiB},     {128 * GiB + 1, 307 * GiB}, {256 * GiB, 307 * GiB},
        {512 * GiB, 614 * GiB}, {1 * TiB, 1228 * GiB},      {2 * TiB, 2457 * GiB},      {4 * TiB, 4915 * GiB},
        {8 * TiB, 9830 * GiB},  {8 * TiB + 1, 39321 * GiB}, {9 * TiB, 39321 * GiB},     {~0ULL, 39321 * GiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(containerSizeToDiskSize(c.size), c.disk);
    }
}

}  // namespace
