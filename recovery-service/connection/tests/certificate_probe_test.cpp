// The certificate probe against a NAS that stalls: a stop ends it.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "lib/channel/channel.h"
#include "recovery-service/connection/certificate-probe.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/wait.h"

namespace {

using testbed::NasBehaviour;
using testbed::NasSession;

// Where the NAS stalls, and how the test knows the probe got there.
struct StallRow {
    const char* where;
    bool inHandshake;  // answers "encrypt_channel", then never answers the TLS hello
};

TEST(CertificateProbeTest, StopEndsAProbeOfAStalledNas) {
    const std::vector<StallRow> rows = {{"before the answer", false}, {"in the TLS handshake", true}};
    for (const StallRow& row : rows) {
        SCOPED_TRACE(row.where);
        std::atomic<bool> helloSeen{false};
        testbed::SimNas nas;
        if (row.inHandshake) {
            nas.on("encrypt_channel", NasBehaviour::Value(PObject(PObject::map_type{})).then([&](NasSession& s) {
                int fd = -1;
                s.channel().GetSocket(fd);
                pollfd p{fd, POLLIN, 0};
                while (!s.nas().stopping() && poll(&p, 1, 100) == 0) {}
                helloSeen = true;
                s.stallUntilStop();
                return false;
            }));
        } else {
            nas.on("encrypt_channel", NasBehaviour::NoAnswer());
        }
        ASSERT_EQ(nas.start(), 0);
        ConnectionInfo info;
        info.server_ip = nas.address();
        info.server_port = nas.port();

        int stop = 0;
        auto probe = std::async(std::launch::async, [&] {
            PresentedCertificate out;
            return probeCertificate(info, out, &stop);
        });
        ASSERT_TRUE(nas.waitForRequests(1, std::chrono::seconds(10)));
        if (row.inHandshake) {
            ASSERT_TRUE(testbed::waitUntil([&] { return helloSeen.load(); }));
        }
        __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
        // Well inside the probe's own 30-second time-out.
        EXPECT_EQ(probe.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        EXPECT_EQ(probe.get(), -1);
        nas.stop();
    }
}

}  // namespace
