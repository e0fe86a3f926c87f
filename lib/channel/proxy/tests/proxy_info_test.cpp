/*
 * Checks that a default ProxyInfo is off and empty, and that copies keep their own values when the
 * source changes.
 */
#include <gtest/gtest.h>

#include "lib/channel/proxy/proxy-info.h"

TEST(ProxyInfo, DefaultIsOffAndCopiesAreIndependent) {
    ProxyInfo info;
    EXPECT_FALSE(info.enabled);
    EXPECT_FALSE(info.second_flag);
    EXPECT_FALSE(info.auth_enabled);
    EXPECT_TRUE(info.host.empty());
    EXPECT_EQ(info.port, 0);
    EXPECT_TRUE(info.username.empty() && info.password.empty() && info.domain.empty() && info.workstation.empty());
    EXPECT_EQ(info.auth_type, 0u);

    info.enabled = true;
    info.host = "proxy.example";
    info.port = 3128;
    info.password = "pw";
    info.auth_type = ProxyInfo::AUTH_NTLMV2;
    // Construction and assignment are separate members, so each gets its own object.
    ProxyInfo copy(info);
    ProxyInfo assigned;
    assigned = info;
    // Changed only after both copies were made; they must still show pw and 3128.
    info.password = "changed";
    info.port = 1;
    for (const ProxyInfo* p : {&copy, &assigned}) {
        EXPECT_TRUE(p->enabled);
        EXPECT_EQ(p->host, "proxy.example");
        EXPECT_EQ(p->port, 3128);
        EXPECT_EQ(p->password, "pw");
        EXPECT_EQ(p->auth_type, ProxyInfo::AUTH_NTLMV2);
    }
}
