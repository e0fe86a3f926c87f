/*
 * Checks the conversion of error codes to client codes and between client codes and log types. The
 * same number can mean one thing from the NAS and another from the client, so toClientError is
 * tested both with its default origin and with Origin::Client. Two parameterised suites run
 * through tables of codes, and the plain tests add lists, a sweep over a wide range and the log
 * type tables.
 */
#include "shared-struct/client_error_type.h"

#include <gtest/gtest.h>

namespace {

// One row: toClientError(in), called without an origin, must give out.
struct Case {
    int in;
    int out;
};

class ToClientErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToClientErrorTest, Maps) {
    EXPECT_EQ(ClientError::toClientError(GetParam().in), GetParam().out) << std::hex << GetParam().in;
}

// Each row runs as its own test, so one wrong entry does not hide the others. The conversion must
// be applied only once: 0x1004 becomes 0x1003, and converting that again would give 0x100A. Among
// the failure families, 0x11000 and -61440 (0xFFFF1000 in 32 bits) both have 0x1000 in their low
// 16 bits and are expected in that family, while 0x1100, just past 0x10FF, is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ToClientErrorTest,
    ::testing::Values(
        // Every exact entry.
        Case{2, 2}, Case{0x1001, 0x1001}, Case{0x1002, 0x1002}, Case{0x1003, 0x100A}, Case{0x1004, 0x1003},
        Case{0x1005, 0x1007}, Case{0x1006, 0x1009}, Case{0x1007, 0x1008}, Case{0x1008, 0x1004}, Case{0x1009, 0x1005},
        Case{0x100E, 0x1006}, Case{0x1015, 0x100B}, Case{0x1016, 0x100C}, Case{0x2001, 0x7001}, Case{0x2002, 0x7002},
        Case{0x2003, 0x7003}, Case{0x2004, 0x7004}, Case{0x3001, 0x2001}, Case{0x3002, 0x2003}, Case{0x3008, 0x9005},
        Case{0x3009, 0x9006}, Case{0x4001, 0x5001}, Case{0x4002, 0x5002}, Case{0x6001, 0x8001}, Case{0x6002, 0x8002},
        Case{0x6003, 0x8003}, Case{0x6004, 0x8004}, Case{0x6005, 0x8005}, Case{0x7001, 0x9001}, Case{0x7002, 0x9002},
        Case{0x7003, 0x9003}, Case{0xD000, 0x3000}, Case{0xD001, 0x3001}, Case{0xD004, 0x3002}, Case{0xD005, 0x3003},
        Case{0xD006, 0x3004}, Case{0xD007, 0x3005},
        // Success stays success.
        Case{0, 1}, Case{1, 1},
        // Failure families.
        Case{0x100A, 0x1000}, Case{0x10FF, 0x1000}, Case{0x11000, 0x1000}, Case{-61440, 0x1000}, Case{0x3003, 0x2000},
        Case{0x5001, 0x6000}, Case{0x6000, 0x8000}, Case{0x6010, 0x8000}, Case{0x7004, 0x9000},
        // Unknown failures never become success.
        Case{0x2005, 0x6000}, Case{0x4003, 0x6000}, Case{0xD002, 0x6000}, Case{0xD003, 0x6000}, Case{0x1100, 0x6000},
        Case{-1, 0x6000}, Case{-2, 0x6000}, Case{0x12345678, 0x6000},
        // Codes that already are client codes keep their meaning.
        Case{3, 3}, Case{0x8000, 0x8000}, Case{0x9001, 0x9001}, Case{0xA008, 0xA008}, Case{0xB001, 0xB001},
        Case{0xB005, 0xB005}));

// Codes the restore engine writes into its result (its own failures, the
// cancel, and the codes it reads back from the NAS's task log) reach the
// wizard unchanged, although several share their numbers with NAS codes.
struct OriginCase {
    int code;
    int fromServer;  // what the same number means coming from the NAS
};

class RestoreEngineCodeTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RestoreEngineCodeTest, PassesThroughUnchanged) {
    const OriginCase& c = GetParam();
    // The origin decides the result: 0x4001 stays 0x4001 as a client code, but becomes 0x5001 in
    // the last check, where the default origin applies.
    EXPECT_EQ(ClientError::toClientError(c.code, ClientError::Origin::Client), c.code) << std::hex << c.code;
    EXPECT_TRUE(ClientError::isClientCode(c.code)) << std::hex << c.code;
    EXPECT_EQ(ClientError::toClientError(c.code), c.fromServer) << std::hex << c.code;
}

// Rows whose two numbers differ would be converted wrongly if a caller left out the origin: 0x1007
// would reach the wizard as 0x1008. Rows with equal numbers, such as 0xB001, read the same from
// either side.
INSTANTIATE_TEST_SUITE_P(Table, RestoreEngineCodeTest,
                         ::testing::Values(
                             // Success and cancel.
                             OriginCase{1, 1}, OriginCase{3, 3},
                             // Local input/output and disk failures.
                             OriginCase{0x4000, 0x6000}, OriginCase{0x4001, 0x5001}, OriginCase{0x4002, 0x5002},
                             // Internal error and the boot configuration failures.
                             OriginCase{0x6000, 0x8000}, OriginCase{0x6001, 0x8001}, OriginCase{0x6002, 0x8002},
                             OriginCase{0x6003, 0x8003},
                             // Volume deletion, source mount, block size and kernel extension.
                             OriginCase{0xB001, 0xB001}, OriginCase{0xB002, 0xB002}, OriginCase{0xB003, 0xB003},
                             OriginCase{0xB004, 0xB004}, OriginCase{0xB005, 0xB005},
                             // The daemon's answer to a disk layout too large to send.
                             OriginCase{0xB006, 0xB006},
                             // Read back from the task log.
                             OriginCase{0x8003, 0x8003}, OriginCase{0x8004, 0x8004}, OriginCase{0x8005, 0x8005},
                             OriginCase{0x8006, 0x8006}, OriginCase{0x9001, 0x9001}, OriginCase{0x9002, 0x9002},
                             OriginCase{0x9003, 0x9003}, OriginCase{0x9004, 0x9004},
                             // NAS codes the engine converted before storing them.
                             OriginCase{0x3000, 0x2000}, OriginCase{0x7001, 0x9001}, OriginCase{0x1007, 0x1008}));

TEST(ClientErrorTest, EveryTaskLogCodePassesAsAClientCode) {
    // Log type 0 gives the fallback 0x6000, which has to pass as a client code as well.
    for (int logType : {1209, 1210, 1211, 5011, 7023, 7024, 7025, 7102, 7103, 7107,
                        7108, 7109, 7117, 7118, 7119, 8009, 8010, 8011, 8012, 0}) {
        const int code = ClientError::fromLogType(logType);
        EXPECT_EQ(ClientError::toClientError(code, ClientError::Origin::Client), code) << logType;
    }
}

TEST(ClientErrorTest, UnknownClientCodeIsAnInternalError) {
    // Several lie just past a known code, such as 0x4003 after 0x4002 and 0xB007 after 0xB006.
    // 0x6004 and 0xD000 are known when they come from the NAS, giving 0x8004 and 0x3000, but are
    // unknown from the client.
    for (int code : {0x4003, 0x6004, 0xB007, 0xD000, 0x100D, -1, 0x12345678}) {
        EXPECT_FALSE(ClientError::isClientCode(code)) << std::hex << code;
        EXPECT_EQ(ClientError::toClientError(code, ClientError::Origin::Client), 0x6000) << std::hex << code;
    }
    // Zero is the exception: it means success here too and becomes 1, not an internal error.
    EXPECT_EQ(ClientError::toClientError(0, ClientError::Origin::Client), 1);
}

TEST(ClientErrorTest, NoUnknownCodeMapsToSuccess) {
    // The sweep takes in negative numbers and numbers above 16 bits. 0 and 1 are left out because
    // they do mean success. ASSERT_NE stops at the first bad code, where EXPECT_NE could report
    // many thousands.
    for (int code = -0x10000; code <= 0x20000; ++code) {
        if (code == 0 || code == 1) continue;
        ASSERT_NE(ClientError::toClientError(code), 1) << std::hex << code;
    }
}

TEST(ClientErrorTest, LogTypeTables) {
    // 1000 is the answer for codes without a log type of their own, as 0 and 0x7777 show.
    EXPECT_EQ(ClientError::toLogType(0), 1000);
    EXPECT_EQ(ClientError::toLogType(0x7777), 1000);
    EXPECT_EQ(ClientError::fromLogType(0), 0x6000);
    EXPECT_EQ(ClientError::toLogType(1), 1203);
    EXPECT_EQ(ClientError::toLogType(3), 1202);
    EXPECT_EQ(ClientError::fromLogType(1209), 0x8004);
    EXPECT_EQ(ClientError::fromLogType(1210), 0x8005);
    EXPECT_EQ(ClientError::fromLogType(1211), 0x8006);
    EXPECT_EQ(ClientError::fromLogType(5011), 0x8003);
    EXPECT_EQ(ClientError::fromLogType(8009), 0x9001);
    // The two sequences are not parallel: 8010 gives 0x9003 and 8011 gives 0x9002, so the table
    // cannot be replaced by an offset.
    EXPECT_EQ(ClientError::fromLogType(8010), 0x9003);
    EXPECT_EQ(ClientError::fromLogType(8011), 0x9002);
    EXPECT_EQ(ClientError::fromLogType(8012), 0x9004);
    const int roundTrip[] = {0x4000, 0x4001, 0x4002, 0x6001, 0x6002, 0x6003, 0xB001, 0xB002, 0xB003, 0xB004, 0xB005};
    for (int code : roundTrip) {
        // Checked first so that a code falling back to 1000 is reported as such, and not just as a
        // failed round trip.
        EXPECT_NE(ClientError::toLogType(code), 1000) << std::hex << code;
        EXPECT_EQ(ClientError::fromLogType(ClientError::toLogType(code)), code) << std::hex << code;
    }
    // Crossed in the same way: the lower code has the higher log type.
    EXPECT_EQ(ClientError::toLogType(0x6001), 7118);
    EXPECT_EQ(ClientError::toLogType(0x6002), 7117);
    // Success and cancel do not come back: 1 gives 1203 and 3 gives 1202, and both of these read
    // as 0x6000. A caller cannot recover either outcome from its log type.
    EXPECT_EQ(ClientError::fromLogType(ClientError::toLogType(1)), 0x6000);
    EXPECT_EQ(ClientError::fromLogType(ClientError::toLogType(3)), 0x6000);
}

}  // namespace
