// A simulated NAS with fresh test certificates in a temporary folder, for
// tests and benchmarks: listens on 127.0.0.1 (ephemeral port). start() gives
// it the account actions and makes Channel trust its test CA; prepare() and
// listen() are for tests that script every action themselves.
#pragma once

#include <memory>
#include <string>

#include "lib/channel/channel.h"
#include "testbed/nas/accounts/nas-account-actions.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/nas/test-certs.h"
#include "testbed/support/temp-root.h"

namespace testbed {

class NasTestEnv {
public:
    // false when the certificates or the listener could not be made
    // (port 0: an ephemeral one).
    bool start(const NasAccountScript& script, uint16_t port = 0) {
        if (!prepare(port)) return false;
        Channel::SetVerifyCAPath(m_certs.caPath());
        installAccountActions(*m_nas, script);
        return listen();
    }

    // The certificates and the NAS, not listening yet and with no actions:
    // nas() takes them from here on. false when the certificates failed.
    bool prepare(uint16_t port = 0) {
        m_root = std::make_unique<TempRoot>("sim-nas-env");
        if (!m_root->ok()) return false;
        m_dir = m_root->path();
        if (!m_certs.generate(m_dir)) return false;
        SimNas::Options options;
        options.cert_path = m_certs.localhost.cert_path;
        options.key_path = m_certs.localhost.key_path;
        options.port = port;
        m_nas = std::make_unique<SimNas>(options);
        return true;
    }
    // Starts listening after prepare(); false when the port could not be had.
    bool listen() { return m_nas->start() == 0; }

    ~NasTestEnv() {
        if (m_nas) m_nas->stop();
        m_nas.reset();
    }

    SimNas& nas() { return *m_nas; }
    TestCertificates& certs() { return m_certs; }
    const std::string& dir() const { return m_dir; }
    uint16_t port() const { return m_nas->port(); }

    // How many requests of an action the simulator received.
    size_t count(const std::string& action) const {
        size_t n = 0;
        for (const auto& a : m_nas->actions())
            n += a == action ? 1 : 0;
        return n;
    }

private:
    std::unique_ptr<TempRoot> m_root;  // outlives m_nas: declared first
    std::string m_dir;
    TestCertificates m_certs;
    std::unique_ptr<SimNas> m_nas;
};

}  // namespace testbed
