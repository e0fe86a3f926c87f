/*
 * Makes a small certificate authority and a set of server identities with OpenSSL and writes them
 * as PEM files for TLS tests. generate creates the CA key and certificate, keeps both in the
 * object, writes the CA file, and then calls makeIdentity for each ready-made identity.
 * makeIdentity creates a fresh key, has makeCert build and sign the certificate, and writes the
 * chain and key files. CA-signed identities therefore need generate to have run first. The CA key
 * stays in memory and is not written out.
 */
#include "testbed/nas/test-certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace testbed {

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// The context carries issuer and subject, because some values are computed from them: "hash" is
// worked out from the subject's public key. Call this after the key is set on the certificate.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

// Builds a certificate for `key`, signed by `issuer_key` (itself when no issuer).
X509* makeCert(EVP_PKEY* key, const std::string& cn, const std::string& san, bool is_ca, X509* issuer,
               EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    bool ok = X509_set_version(cert, 2) == 1;

    unsigned char serial_bytes[12];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // With the top bit clear the serial needs no leading zero byte in DER and fits in 12 bytes.
    serial_bytes[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);

    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    ok = ok && X509_set_pubkey(cert, key) == 1;

    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Testbed"),
                                          -1, -1, 0);
    if (!cn.empty())
        ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself. The subject is copied here, so its entries
    // must be complete by now.
    X509* signer = issuer ? issuer : cert;
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1;

    if (is_ca) {
        ok = ok && addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExt(cert, signer, NID_basic_constraints, "CA:FALSE");
        ok = ok && addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    ok = ok && addExt(cert, signer, NID_subject_key_identifier, "hash");
    if (!san.empty()) ok = ok && addExt(cert, signer, NID_subject_alt_name, san);

    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's length, hence the test for > 0 instead of == 1.
    ok = ok && X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// The leaf goes first since a TLS server loading a chain file takes the first certificate as its
// own.
bool writeCerts(const std::string& path, X509* leaf, X509* ca) {
    FilePtr f(fopen(path.c_str(), "w"));
    if (!f) return false;
    if (PEM_write_X509(f.get(), leaf) != 1) return false;
    if (ca && PEM_write_X509(f.get(), ca) != 1) return false;
    return true;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    FilePtr f(fopen(path.c_str(), "w"));
    if (!f) return false;
    return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

TestCertificates::~TestCertificates() {
    // Both free functions accept null, so an object that never generated anything can be destroyed
    // too.
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_ca_key));
    X509_free(static_cast<X509*>(m_ca_cert));
}

bool TestCertificates::makeIdentity(const std::string& name, const std::string& cn, const std::string& san,
                                    bool self_signed, ServerIdentity& out) {
    if (!self_signed && !m_ca_cert) return false;
    EVP_PKEY* key = newKey();
    if (!key) return false;
    // A null issuer does two things: makeCert signs with the identity's own key, and writeCerts
    // leaves the CA out of the chain file.
    X509* ca = self_signed ? nullptr : static_cast<X509*>(m_ca_cert);
    EVP_PKEY* ca_key = self_signed ? nullptr : static_cast<EVP_PKEY*>(m_ca_key);
    X509* cert = makeCert(key, cn, san, false, ca, ca_key);
    ServerIdentity id{m_dir + "/" + name + ".crt", m_dir + "/" + name + ".key"};
    const bool ok = cert && writeCerts(id.cert_path, cert, ca) && writeKey(id.key_path, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // The caller's identity changes only after both files were written; on failure it keeps its
    // old value.
    if (ok) out = id;
    return ok;
}

bool TestCertificates::generate(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    m_dir = dir;
    m_ca_path = dir + "/ca.pem";
    EVP_PKEY* ca_key = newKey();
    if (!ca_key) return false;
    // Stored at once, so the destructor frees the key even when a later step fails.
    m_ca_key = ca_key;
    X509* ca = makeCert(ca_key, "Testbed Root CA", "", true, nullptr, nullptr);
    if (!ca) return false;
    m_ca_cert = ca;
    if (!writeCerts(m_ca_path, ca, nullptr)) return false;

    const std::string local_san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // The chain stops at the first failure, leaving later identities empty. The first two calls
    // differ just in file name, yet give different certificates because each call makes a new key.
    return makeIdentity("localhost", "localhost", local_san, false, localhost) &&
           makeIdentity("localhost-alt", "localhost", local_san, false, localhostAlt) &&
           makeIdentity("san-only", "sim-nas.invalid", "DNS:localhost,IP:127.0.0.1", false, sanOnly) &&
           makeIdentity("cn-only", "localhost", "", false, cnOnly) &&
           makeIdentity("wrong-name", "wrong-name.invalid", "DNS:wrong-name.invalid", false, wrongName) &&
           makeIdentity("self-signed", "localhost", local_san, true, selfSigned) &&
           makeIdentity("wildcard", "*.nas.test", "DNS:*.nas.test", false, wildcard);
}

}  // namespace testbed
