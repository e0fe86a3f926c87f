// Certificates for the simulated NAS, made fresh for each test run.
#pragma once

#include <string>

namespace testbed {

// One server identity: a PEM certificate chain file and its PEM key file.
struct ServerIdentity {
    std::string cert_path;  // leaf first, then the issuing CA when there is one
    std::string key_path;
};

// Creates, in `dir`, a test CA and the server identities the TLS tests need.
// Keys are P-256; every certificate is valid from one hour ago for one day.
class TestCertificates {
public:
    // Creates `dir` when missing. Returns false (and leaves what was
    // written) when anything fails.
    bool generate(const std::string& dir);

    const std::string& caPath() const { return m_ca_path; }  // CA bundle for clients
    const std::string& dir() const { return m_dir; }

    ServerIdentity localhost;     // CN "localhost", SAN DNS:localhost, IP:127.0.0.1, IP:::1; signed by the CA
    ServerIdentity localhostAlt;  // the same names, another key: a second certificate for pin changes
    ServerIdentity sanOnly;       // CN "sim-nas.invalid", SAN DNS:localhost, IP:127.0.0.1 only
    ServerIdentity cnOnly;        // CN "localhost", no SAN extension
    ServerIdentity wrongName;     // CN and SAN "wrong-name.invalid"
    ServerIdentity selfSigned;    // CN and SAN localhost, signed by its own key
    ServerIdentity wildcard;      // CN "*.nas.test", SAN DNS:*.nas.test

    // Makes one extra CA-signed identity in the directory (name = file stem).
    // `cn` empty leaves the common name out; `san` is an OpenSSL
    // subjectAltName value such as "DNS:a.test,IP:127.0.0.1" (empty = none).
    bool makeIdentity(const std::string& name, const std::string& cn, const std::string& san, bool self_signed,
                      ServerIdentity& out);

    ~TestCertificates();

private:
    std::string m_dir;
    std::string m_ca_path;
    void* m_ca_key = nullptr;   // EVP_PKEY*
    void* m_ca_cert = nullptr;  // X509*
};

}  // namespace testbed
