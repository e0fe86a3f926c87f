// A GoogleTest environment that makes fresh test certificates once for the
// whole test binary and makes their CA the channels' verification bundle.
//
//   const auto* env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("/tmp/x-test"));
//   ... testbed::CertEnvironment::certs->localhost ...
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/channel/channel.h"
#include "testbed/nas/test-certs.h"

namespace testbed {

class CertEnvironment : public ::testing::Environment {
public:
    static inline TestCertificates* certs = nullptr;
    static inline std::string dir;

    // `prefix`: the temporary folder's name without its "XXXXXX" part.
    explicit CertEnvironment(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        // As the programs do: a peer that hangs up mid-handshake is an error
        // code, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        std::string tmpl = m_prefix + ".XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        certs = new TestCertificates;
        ASSERT_TRUE(certs->generate(dir));
        Channel::SetVerifyCAPath(certs->caPath());
    }
    void TearDown() override {
        delete certs;
        certs = nullptr;
        std::filesystem::remove_all(dir);
    }

private:
    std::string m_prefix;
};

}  // namespace testbed
