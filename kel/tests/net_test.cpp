/*
 * Checks how kel::Net parses, normalises and classifies IP address text, mostly through tables
 * that give an input and its expected outcome. The parse tests compare the return code first and
 * look at the address parts and port only when parsing succeeded. The remaining tests cover
 * canonical text and the line between local and other addresses.
 */
#include <gtest/gtest.h>

#include "kel/net.h"

namespace {

// In rows with rc -1 the parts and port are not compared. A port of -1 means the text had none,
// which keeps it apart from an explicit port 0.
struct V4Case {
    const char* text;
    int rc;
    uint32_t parts[4];
    int port;
};

TEST(NetTest, ParseIPv4Table) {
    // Leading zeros are allowed within three digits and stay decimal: "010" is 10, not 8. "0010"
    // is refused for its fourth digit, although its value would fit.
    const V4Case cases[] = {
        {"192.168.1.20", 0, {192, 168, 1, 20}, -1},
        {"192.168.1.20:5510", 0, {192, 168, 1, 20}, 5510},
        {"0.0.0.0:0", 0, {0, 0, 0, 0}, 0},
        {"1.2.3.4:65535", 0, {1, 2, 3, 4}, 65535},
        {"1.2.3.256", -1, {}, 0},
        {"1.2.3.4:65536", -1, {}, 0},
        {"1.2.3.4:80x", -1, {}, 0},
        {"1.2.3.4x", -1, {}, 0},
        {"1.2.3", -1, {}, 0},
        {"", -1, {}, 0},
        {"a.b.c.d", -1, {}, 0},
        // Strictly decimal: the resolver would read these as other hosts or look them up.
        {"010.0.0.1", 0, {10, 0, 0, 1}, -1},
        {"127.0.0.010", 0, {127, 0, 0, 10}, -1},
        {"0010.0.0.1", -1, {}, 0},
        {"0x7f.0.0.1", -1, {}, 0},
        {" 127.0.0.1", -1, {}, 0},
        {"127.0.0.1 ", -1, {}, 0},
        {"127. 0.0.1", -1, {}, 0},
        {"+127.0.0.1", -1, {}, 0},
        {"-1.0.0.1", -1, {}, 0},
        {"1234.0.0.1", -1, {}, 0},
        {"1.2.3.4.5", -1, {}, 0},
        {"1.2.3.4:", -1, {}, 0},
        {"1.2.3.4: 80", -1, {}, 0},
        {"1.2.3.4:+80", -1, {}, 0},
        {"1.2.3.4:-1", -1, {}, 0},
        {"10.0.0.1", 0, {10, 0, 0, 1}, -1},
        {"1.2.3.4:080", 0, {1, 2, 3, 4}, 80},
    };
    for (const auto& c : cases) {
        // Filled with values that no accepted row expects, so a parser that reports success
        // without storing its results is caught.
        uint32_t out[4] = {9, 9, 9, 9};
        int port = 77;
        EXPECT_EQ(kel::Net::ParseIPv4(c.text, out, port), c.rc) << c.text;
        if (c.rc == 0) {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(out[i], c.parts[i]) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

struct V6Case {
    const char* text;
    int rc;
    uint32_t groups[8];
    int port;
};

TEST(NetTest, ParseIPv6Table) {
    // "::" stands for the missing groups: "fe80::1:2" names three, so five zeros fill the gap,
    // while eight written groups leave it nothing to replace. A dotted tail becomes two groups,
    // 192.168 giving 0xc0a8 and 1.2 giving 0x0102. A single leading colon counts as one zero
    // group.
    const V6Case cases[] = {
        {"::1", 0, {0, 0, 0, 0, 0, 0, 0, 1}, -1},
        {"[::1]", 0, {0, 0, 0, 0, 0, 0, 0, 1}, -1},
        {"[::1]:5510", 0, {0, 0, 0, 0, 0, 0, 0, 1}, 5510},
        {"::", 0, {0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"fe80::1:2", 0, {0xfe80, 0, 0, 0, 0, 0, 1, 2}, -1},
        {"1:2:3:4:5:6:7:8", 0, {1, 2, 3, 4, 5, 6, 7, 8}, -1},
        {"ABCD:ef01::", 0, {0xabcd, 0xef01, 0, 0, 0, 0, 0, 0}, -1},
        {"::ffff:192.168.1.2", 0, {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}, -1},
        {"[::ffff:10.0.0.1]:80", 0, {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, 80},
        {":1:2:3:4:5:6:7", 0, {0, 1, 2, 3, 4, 5, 6, 7}, -1},
        {"1:2:3:4:5:6:7:8:9", -1, {}, 0},
        {"1::2::3", -1, {}, 0},
        {"12345::1", -1, {}, 0},
        {"[::1]:65536", -1, {}, 0},
        {"[::1]:80x", -1, {}, 0},
        {"1:2:3:4:5:6:7", -1, {}, 0},
        {"1:2:3:4::5:6:7:8", -1, {}, 0},
        {"1:", -1, {}, 0},
        {"127.0.0.1", -1, {}, 0},
        {"localhost", -1, {}, 0},
        {"g::1", -1, {}, 0},
        {"::ffff:010.0.0.1", 0, {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, -1},
        {"::ffff:+10.0.0.1", -1, {}, 0},
        {"::ffff: 10.0.0.1", -1, {}, 0},
        {" ::1", -1, {}, 0},
    };
    for (const auto& c : cases) {
        uint32_t out[8] = {};
        int port = 77;
        EXPECT_EQ(kel::Net::ParseIPv6(c.text, out, port), c.rc) << c.text;
        if (c.rc == 0) {
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(out[i], c.groups[i]) << c.text << " group " << i;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(NetTest, CanonicalLiteralTable) {
    const struct {
        const char* text;
        const char* v4;
        const char* v6;
    } cases[] = {
        {"010.0.0.1", "10.0.0.1", ""},  // decimal, never octal
        {"127.000.000.001", "127.0.0.1", ""},
        {"192.168.1.20", "192.168.1.20", ""},
        {"192.168.1.20:5510", "", ""},
        {" 127.0.0.1", "", ""},
        {"+127.0.0.1", "", ""},
        {"localhost", "", ""},
        {"::1", "", "::1"},
        {"[::1]", "", "::1"},
        {"[::1]:80", "", ""},
        {"0:0:0:0:0:0:0:1", "", "::1"},
        {"FE80:0::1:2", "", "fe80::1:2"},
        {"::ffff:010.0.0.1", "", "::ffff:10.0.0.1"},
    };
    // Each text goes through both functions, so a row also checks that an address of one family is
    // not taken for the other.
    for (const auto& c : cases) {
        EXPECT_EQ(kel::Net::CanonicalIPv4(c.text), c.v4) << c.text;
        EXPECT_EQ(kel::Net::CanonicalIPv6(c.text), c.v6) << c.text;
    }
}

TEST(NetTest, LocalAddresses) {
    const uint32_t a[4] = {172, 31, 255, 255}, b[4] = {172, 32, 0, 0}, c[4] = {10, 0, 0, 1}, d[4] = {192, 168, 0, 1},
                   e[4] = {127, 0, 0, 1}, f[4] = {169, 254, 1, 1};
    EXPECT_TRUE(kel::Net::IsLocalAddressv4(a));
    EXPECT_FALSE(kel::Net::IsLocalAddressv4(b));
    EXPECT_TRUE(kel::Net::IsLocalAddressv4(c));
    EXPECT_TRUE(kel::Net::IsLocalAddressv4(d));
    EXPECT_FALSE(kel::Net::IsLocalAddressv4(e));
    EXPECT_FALSE(kel::Net::IsLocalAddressv4(f));
    // The same rule holds for IPv6: the unique local fd00::1 is local, while link-local fe80::1
    // and loopback are not.
    const uint32_t fd00[8] = {0xfd00, 0, 0, 0, 0, 0, 0, 1}, fe80[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 1},
                   lo[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(kel::Net::IsLocalAddressv6(fd00));
    EXPECT_FALSE(kel::Net::IsLocalAddressv6(fe80));
    EXPECT_FALSE(kel::Net::IsLocalAddressv6(lo));
    EXPECT_TRUE(kel::Net::IsIPv4("127.0.0.1"));
    EXPECT_TRUE(kel::Net::IsIPv6("::1"));
}

}  // namespace
