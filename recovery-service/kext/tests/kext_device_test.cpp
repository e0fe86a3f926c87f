// The cacheless device record: its media name from the local time, and the
// content calls it refuses without counting them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "recovery-service/kext/device.h"

namespace {

struct NameCase {
    int hour, minute, second;
    const char* name;
};

class KextDeviceMediaName : public ::testing::TestWithParam<NameCase> {};

// mediaNameAt works in local time while timegm reads its fields as UTC. Setting TZ to UTC makes
// the two agree, and tzset applies it, so the expected digits do not depend on the machine. The
// date, 17 December 2026, does not enter the name.
TEST_P(KextDeviceMediaName, SixDigitsOfTheLocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = GetParam().hour;
    t.tm_min = GetParam().minute;
    t.tm_sec = GetParam().second;
    EXPECT_EQ(KextDevice::mediaNameAt(timegm(&t)), GetParam().name);
}

// The first two rows need zero padding: 9, 5, 3 must give 090503, not 953.
INSTANTIATE_TEST_SUITE_P(Table, KextDeviceMediaName,
                         ::testing::Values(NameCase{9, 5, 3, "090503"}, NameCase{0, 0, 0, "000000"},
                                           NameCase{23, 59, 59, "235959"}, NameCase{12, 30, 7, "123007"}));

// A new record has id -1 until setDeviceId is called, and initialize with a size alone leaves it
// without a cache.
TEST(KextDeviceTest, ACachelessDeviceRefusesContentAndCountsNothing) {
    KextDevice device;
    EXPECT_EQ(device.getMediaName().size(), 6u);
    EXPECT_EQ(device.getDeviceId(), -1);
    EXPECT_FALSE(device.isRemove());
    ASSERT_EQ(device.initialize(1 << 20), 0);
    EXPECT_TRUE(device.isCacheless());
    EXPECT_EQ(device.getSize(), 1u << 20);
    char buffer[512] = {};
    // Starts at 99 so that the check below proves the refused read sets the count to 0.
    uint64_t got = 99;
    EXPECT_EQ(device.readContent(0, 512, sizeof(buffer), got, buffer), -1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(device.writeContent(0, 0, 512, buffer), -1);
    EXPECT_EQ(device.updateContent(0, 0, 512, buffer), -1);
    EXPECT_EQ(device.stat().total_count, 0);
    EXPECT_EQ(device.stat().total_length, 0u);
    device.setDeviceId(4);
    device.setRemove(true);
    EXPECT_EQ(device.getDeviceId(), 4);
    EXPECT_TRUE(device.isRemove());
}

}  // namespace
