// A GoogleTest environment that makes fresh test certificates once for the
// whole test binary and makes their CA the channels' verification bundle.
//
//   const auto* env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("x-test"));
//   ... testbed::CertEnvironment::certs->localhost ...
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/channel/channel.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/temp-root.h"

namespace testbed {

class CertEnvironment : public ::testing::Environment {
public:
    static inline TestCertificates* certs = nullptr;
    static inline std::string dir;

    // `prefix`: the temporary folder's name under /tmp, without its "-XXXXXX".
    explicit CertEnvironment(std::string prefix) : m_prefix(std::move(prefix)) {}

    void SetUp() override {
        // As the programs do: a peer that hangs up mid-handshake is an error
        // code, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        m_root = std::make_unique<TempRoot>(m_prefix);
        certs = new TestCertificates;
        // Without certificates every test would be skipped and the run look
        // green: end the run instead.
        if (!m_root->ok() || !certs->generate(m_root->path())) {
            std::fprintf(stderr, "test certificates could not be made under /tmp/%s-...\n", m_prefix.c_str());
            std::exit(1);
        }
        dir = m_root->path();
        Channel::SetVerifyCAPath(certs->caPath());
    }
    void TearDown() override {
        delete certs;
        certs = nullptr;
        m_root.reset();
    }

private:
    std::string m_prefix;
    std::unique_ptr<TempRoot> m_root;
};

}  // namespace testbed
