// The CA bundle export: Qt's system certificates, then the administrator and
// user trust-settings domains' roots, without expired ones, replaced whole.
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <Security/Security.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "recovery-mac/app/certificate-loader.h"
#include "recovery-mac/tests/wizard-test-support.h"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate named `cn`, valid from `fromSeconds` to `toSeconds` around now.
QSslCertificate makeCert(const char* cn, long fromSeconds, long toSeconds) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // OpenSSL counts versions from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(x, 2);
    // The mask keeps the serial number non-negative and within 31 bits. It is derived from the
    // name, so certificates with different names normally differ in it.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(cn)&0x7fffffff));
    // Both times are offsets in seconds from now, so a negative value lies in the past. With -30 *
    // kDay and -kDay the certificate expired yesterday.
    X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must be released
    // with OPENSSL_free. QByteArray makes its own copy, so freeing it after the parse is fine.
    const int len = i2d_X509(x, &der);
    QSslCertificate cert(QByteArray(reinterpret_cast<const char*>(der), len), QSsl::Der);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return cert;
}

constexpr long kDay = 86400;

// Gives each test its own root folder, a way to fill the trust store below it and a way to read
// the exported bundle back. Tests must fill the store before they run the loader.
class CertExport : public ::testing::Test {
protected:
    CertExport() : root("default_component=4\ncert_debug=7\n") {}

    // Puts a certificate with its trust setting into a domain of the stand-in store.
    void addToStore(const char* domain, const char* name, const QSslCertificate& cert, const char* trust) {
        const fs::path dir = fs::path(root.root()) / "Library/Security/Trust Settings" / domain;
        // An existing folder is accepted, so several certificates can go into one domain.
        fs::create_directories(dir);
        const QByteArray der = cert.toDer();
        // The temporary streams close at the end of their statements, so both files are complete
        // on disk before a loader reads them.
        std::ofstream(dir / (std::string(name) + ".cer"), std::ios::binary).write(der.constData(), der.size());
        std::ofstream(dir / (std::string(name) + ".trust")) << trust << "\n";
    }
    std::string bundlePath() const { return root.root() + "/Resources/certs.pem"; }
    QList<QSslCertificate> bundle() const { return QSslCertificate::fromPath(QString::fromStdString(bundlePath())); }
    // A certificate without a common name gives an empty string rather than being skipped, so
    // positions in two lists still correspond.
    static QStringList names(const QList<QSslCertificate>& certs) {
        QStringList out;
        for (const auto& c : certs)
            out << c.subjectInfo(QSslCertificate::CommonName).join(QString());
        return out;
    }

    wizardtest::WizardRoot root;
};

// Covers each reason to keep or drop a certificate in one run. The denied, expired and unspecified
// ones are left out, and so is the one in the system domain, although it is marked as a trusted
// root.
TEST_F(CertExport, WritesSystemThenAdminThenUserRootsWithoutExpiredOrUntrusted) {
    addToStore("admin", "a1-root", makeCert("Admin Root", -kDay, 365 * kDay), "trustRoot");
    addToStore("admin", "a2-denied", makeCert("Admin Denied", -kDay, 365 * kDay), "deny");
    addToStore("admin", "a3-expired", makeCert("Admin Expired", -30 * kDay, -kDay), "trustRoot");
    // Expires in one hour, so daysTo gives 0, or 1 across midnight. Both pass the >= 0 test,
    // whereas yesterday's expiry gives -1.
    addToStore("admin", "a4-today", makeCert("Admin Later Today", -kDay, 3600), "trustAsRoot");
    addToStore("user", "u1-root", makeCert("User Root", -kDay, 365 * kDay), "trustAsRoot");
    addToStore("user", "u2-unspecified", makeCert("User Unspecified", -kDay, 365 * kDay), "unspecified");
    addToStore("system", "s1-root", makeCert("System Domain Root", -kDay, 365 * kDay), "trustRoot");

    CertificateLoader(QString::fromStdString(bundlePath())).syncNow();

    // The system list depends on the machine running the test, so the expectation is built from it
    // instead of from fixed names.
    const QList<QSslCertificate> expected = QSslConfiguration::systemCaCertificates();
    // Qt's own list may hold expired certificates too; they are dropped like any other.
    QStringList expectedNames;
    for (const auto& c : expected)
        if (QDateTime::currentDateTime().daysTo(c.expiryDate()) >= 0)
            expectedNames << c.subjectInfo(QSslCertificate::CommonName).join(QString());
    expectedNames << "Admin Root"
                  << "Admin Later Today"
                  << "User Root";
    EXPECT_EQ(names(bundle()), expectedNames);

    const std::string log = root.logText();
    EXPECT_NE(log.find("is expired. Drop at load time"), std::string::npos);
    EXPECT_NE(log.find("Admin Expired"), std::string::npos);
    // A denied certificate is passed over without being named in the log, unlike an expired one,
    // which is reported.
    EXPECT_EQ(log.find("Admin Denied"), std::string::npos);
    EXPECT_EQ(log.find("could not retrieve"), std::string::npos);
}

// Sets the path through setStorePath, so this way of configuring the loader is covered as well as
// the constructor argument.
TEST_F(CertExport, DomainsWithoutTrustSettingsAddNothing) {
    CertificateLoader loader;
    loader.setStorePath(QString::fromStdString(bundlePath()));
    loader.syncNow();
    const std::string log = root.logText();
    size_t count = 0;
    for (size_t at = log.find("could not retrieve system CA certificates"); at != std::string::npos;
         at = log.find("could not retrieve system CA certificates", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);  // the administrator and the user pass
    // No trust settings is the usual state of a Mac, not a fault.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
    // The bundle is written even though the trust domains contribute nothing to it.
    EXPECT_TRUE(fs::exists(bundlePath()));
    for (const auto& c : bundle())
        EXPECT_GE(QDateTime::currentDateTime().daysTo(c.expiryDate()), 0);
}

// Moves on by one character after each hit, so the same hit is not counted twice.
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The framework the Mac has: the full one, none, or one of another version
// that lacks calls.
enum class Framework { Full, Missing, AnchorsOnly, NoCopyCall };

// One row of the table below. The rows fill the fields by position, so reordering the fields
// changes what the rows mean. The last four numbers are how often each error message must appear
// in the log.
struct FrameworkCase {
    const char* name;
    Framework framework;
    bool damagedEntry;               // an administrator entry whose data cannot be read
    std::vector<const char*> added;  // after Qt's own list, in order
    size_t notLoaded, notResolved, notRetrieved, unreadable;
};

// GoogleTest finds this function through the namespace of its argument and then prints the case
// name instead of the raw bytes of the struct.
void PrintTo(const FrameworkCase& c, std::ostream* os) { *os << c.name; }

class CertExportFrameworks : public CertExport, public ::testing::WithParamInterface<FrameworkCase> {};

TEST_P(CertExportFrameworks, ReadsWhatTheFrameworkOffers) {
    const FrameworkCase& c = GetParam();
    // The framework is chosen before the loader is created, so the loader meets it from its first
    // call. Full keeps what the fixture set up.
    switch (c.framework) {
        case Framework::Full:
            break;
        case Framework::Missing:
            root.useSecurityFramework("");
            break;
        case Framework::AnchorsOnly:
            root.useSecurityFramework(CERT_FRAMEWORKS_DIR "/anchors-only");
            break;
        case Framework::NoCopyCall:
            root.useSecurityFramework(CERT_FRAMEWORKS_DIR "/no-copy");
            break;
    }
    addToStore("admin", "a1-root", makeCert("Admin Root", -kDay, 365 * kDay), "trustRoot");
    addToStore("user", "u1-root", makeCert("User Root", -kDay, 365 * kDay), "trustRoot");
    // All cases get the same three certificates. "System Root" is expected in the bundle only when
    // the anchors are read in place of the trust settings.
    addToStore("system", "s1-root", makeCert("System Root", -kDay, 365 * kDay), "trustRoot");
    if (c.damagedEntry) {
        const fs::path dir = fs::path(root.root()) / "Library/Security/Trust Settings/admin";
        // Opening the stream creates an empty file, so the store has an entry marked as trusted
        // but without certificate data. The export must report it once and still include the other
        // two roots.
        std::ofstream(dir / "a0-damaged.cer");
        std::ofstream(dir / "a0-damaged.trust") << "trustRoot\n";
    }

    CertificateLoader(QString::fromStdString(bundlePath())).syncNow();

    QStringList expected;
    for (const auto& cert : QSslConfiguration::systemCaCertificates())
        if (QDateTime::currentDateTime().daysTo(cert.expiryDate()) >= 0)
            expected << cert.subjectInfo(QSslCertificate::CommonName).join(QString());
    for (const char* name : c.added)
        expected << name;
    EXPECT_EQ(names(bundle()), expected);
    const std::string log = root.logText();
    EXPECT_EQ(countOf(log, "could not load security library"), c.notLoaded) << log;
    EXPECT_EQ(countOf(log, "could not resolve symbols in security library"), c.notResolved) << log;
    // The line break in the search text limits the count to log lines that end right after these
    // words.
    EXPECT_EQ(countOf(log, "could not retrieve system CA certificates\n"), c.notRetrieved) << log;
    EXPECT_EQ(countOf(log, "error retrieving a CA certificate from the system store"), c.unreadable) << log;
    // The sum rules out errors of any other kind. With both copy calls missing it is 1 + 2 = 3;
    // with only the trust settings call missing it is 0, so reading the anchors instead must not
    // be logged as an error.
    EXPECT_EQ(countOf(log, "[ERROR]"), c.notLoaded + c.notResolved + c.notRetrieved + c.unreadable) << log;
}

// A missing library is reported once and ends there, while unresolved calls are reported once and
// then each of the two passes reports that it got nothing. The function at the end names the tests
// after the rows, so row names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CertExportFrameworks,
    ::testing::Values(
        FrameworkCase{"Full", Framework::Full, false, {"Admin Root", "User Root"}, 0, 0, 0, 0},
        FrameworkCase{"LibraryMissing", Framework::Missing, false, {}, 1, 0, 0, 0},
        // The anchors are read in both passes.
        FrameworkCase{
            "TrustSettingsCallMissing", Framework::AnchorsOnly, false, {"System Root", "System Root"}, 0, 0, 0, 0},
        FrameworkCase{"BothCopyCallsMissing", Framework::NoCopyCall, false, {}, 0, 1, 2, 0},
        FrameworkCase{"UnreadableCertificate", Framework::Full, true, {"Admin Root", "User Root"}, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<FrameworkCase>& info) { return std::string(info.param.name); });

TEST_F(CertExport, ReplacesTheBundleWholeAndKeepsItWhenTheWriteFails) {
    const std::string old = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n";
    std::ofstream(bundlePath()) << old;
    // The open stream stays tied to the old file. Renaming a new file over the path leaves that
    // content readable here, whereas writing into the same file would show the reader new or
    // partial data.
    std::ifstream reader(bundlePath());  // a reader that opened the bundle before the export
    addToStore("user", "u1-root", makeCert("User Root", -kDay, 365 * kDay), "trustRoot");
    CertificateLoader(QString::fromStdString(bundlePath())).syncNow();
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old);  // renamed into place, not rewritten under the reader
    // Stops the test before last(), which must not be called on an empty list.
    ASSERT_FALSE(bundle().isEmpty());
    EXPECT_EQ(names(bundle()).last(), "User Root");

    // A folder in place of the bundle cannot be replaced: it stays, and no temporary file is left.
    const fs::path blocked = fs::path(root.root()) / "Resources/blocked.pem";
    // The inner folder makes the target non-empty, so it can neither be replaced by a file nor
    // removed as an empty folder. It also shows afterwards that the contents survived.
    fs::create_directories(blocked / "keep");
    CertificateLoader(QString::fromStdString(blocked.string())).syncNow();
    EXPECT_TRUE(fs::is_directory(blocked / "keep"));
    for (const auto& entry : fs::directory_iterator(blocked.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("blocked.pem."), std::string::npos) << entry.path();
}

TEST_F(CertExport, StoreStandInListsRootsAndAnchors) {
    addToStore("system", "s1-root", makeCert("System Domain Root", -kDay, 365 * kDay), "trustRoot");
    addToStore("system", "s2-deny", makeCert("System Denied", -kDay, 365 * kDay), "deny");
    CFArrayRef anchors = nullptr;
    ASSERT_EQ(SecTrustCopyAnchorCertificates(&anchors), errSecSuccess);
    // Two certificates are in the system domain, but the denied one is not an anchor, so one
    // remains.
    ASSERT_EQ(CFArrayGetCount(anchors), 1);
    CSSM_DATA data{};
    // The array returns an untyped const pointer, hence the two casts. The reference is borrowed
    // from the array and must not be released separately.
    auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(anchors, 0)));
    ASSERT_EQ(SecCertificateGetData(cert, &data), errSecSuccess);
    // `data` points into memory that belongs to the certificate, so it is copied and parsed before
    // the array is released.
    QSslCertificate parsed(QByteArray(reinterpret_cast<const char*>(data.Data), static_cast<int>(data.Length)),
                           QSsl::Der);
    EXPECT_EQ(parsed.subjectInfo(QSslCertificate::CommonName).join(QString()), "System Domain Root");
    CFRelease(anchors);
    // A domain lists every certificate it has settings for, as the Mac does; the settings say which are trusted.
    CFArrayRef listed = nullptr;
    // The names of the Copy calls mark a result the caller owns, which is why `listed`, and
    // `settings` in each round, get a CFRelease.
    ASSERT_EQ(SecTrustSettingsCopyCertificates(kSecTrustSettingsDomainSystem, &listed), errSecSuccess);
    ASSERT_EQ(CFArrayGetCount(listed), 2);
    std::vector<int> results;
    for (CFIndex i = 0; i < 2; ++i) {
        auto c = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(listed, i)));
        CFArrayRef settings = nullptr;
        ASSERT_EQ(SecTrustSettingsCopyTrustSettings(c, kSecTrustSettingsDomainSystem, &settings), errSecSuccess);
        // An empty array has to be handled first, because reading element 0 of it would be out of
        // range.
        if (CFArrayGetCount(settings) == 0) {
            results.push_back(kSecTrustSettingsResultTrustRoot);  // no entry: trusted as a root
        } else {
            auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, 0));
            int32_t result = 0;
            ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(entry, kSecTrustSettingsResult)),
                                         kCFNumberSInt32Type, &result));
            results.push_back(result);
        }
        CFRelease(settings);
    }
    CFRelease(listed);
    // The order counts too: s1-root gives the trusted result and s2-deny the denied one.
    EXPECT_EQ(results, (std::vector<int>{kSecTrustSettingsResultTrustRoot, kSecTrustSettingsResultDeny}));
    // Starts as null so that the check below can show the failed call left it alone; there is then
    // nothing to release.
    CFArrayRef none = nullptr;
    EXPECT_EQ(SecTrustSettingsCopyCertificates(kSecTrustSettingsDomainUser, &none), errSecNoTrustSettings);
    EXPECT_EQ(none, nullptr);
    // A null certificate must give an error code rather than a crash.
    EXPECT_EQ(SecCertificateGetData(nullptr, &data), errSecParam);
}

}  // namespace
