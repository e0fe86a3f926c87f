#include "recovery-mac/app/certificate-loader.h"

#include <QDateTime>
#include <QLibrary>
#include <QList>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <Security/Security.h>

#include "lib/paths.h"
#include "recovery-mac/log/wizard-logger.h"

namespace {
constexpr const char* kComp = "cert_debug";
constexpr const char* kFramework = "/System/Library/Frameworks/Security.framework/Versions/Current/Security";

// The framework's calls this export uses, resolved at run time.
struct SecurityCalls {
    OSStatus (*getData)(SecCertificateRef, CSSM_DATA_PTR) = nullptr;
    OSStatus (*copyCertificates)(SecTrustSettingsDomain, CFArrayRef*) = nullptr;
    OSStatus (*copyTrustSettings)(SecCertificateRef, SecTrustSettingsDomain, CFArrayRef*) = nullptr;
    const CFStringRef* resultKey = nullptr;  // kSecTrustSettingsResult
    OSStatus (*copyAnchors)(CFArrayRef*) = nullptr;
};

// The Mac lists every certificate a domain holds settings for, "never trust"
// ones included: only those whose every setting trusts them as a root count.
bool trustedAsRoot(const SecurityCalls& sec, SecCertificateRef cert, SecTrustSettingsDomain domain) {
    CFArrayRef settings = nullptr;
    if (sec.copyTrustSettings(cert, domain, &settings) != errSecSuccess || settings == nullptr) return false;
    bool trusted = true;
    const CFIndex count = CFArrayGetCount(settings);
    for (CFIndex i = 0; i < count && trusted; ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
            trusted = false;
            break;
        }
        // An entry without a result trusts as a root.
        int32_t result = kSecTrustSettingsResultTrustRoot;
        if (const void* value = CFDictionaryGetValue(entry, *sec.resultKey)) {
            if (CFGetTypeID(value) != CFNumberGetTypeID() ||
                !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &result)) {
                result = kSecTrustSettingsResultInvalid;
            }
        }
        trusted = result == kSecTrustSettingsResultTrustRoot || result == kSecTrustSettingsResultTrustAsRoot;
    }
    CFRelease(settings);
    return trusted;
}

template <typename Fn>
void resolve(QLibrary& library, const char* symbol, Fn& fn) {
    fn = reinterpret_cast<Fn>(library.resolve(symbol));
}

QList<QSslCertificate> domainCertificates(const SecurityCalls& sec, SecTrustSettingsDomain domain) {
    QList<QSslCertificate> found;
    CFArrayRef certs = nullptr;
    OSStatus status = 1;  // neither copy call is there
    if (sec.copyCertificates != nullptr) {
        status = sec.copyCertificates(domain, &certs);
    } else if (sec.copyAnchors != nullptr) {
        status = sec.copyAnchors(&certs);
    }
    if (status == errSecNoTrustSettings) {
        // A domain nobody has set trust in has no settings at all: the usual case, not a fault.
        WLOG_INFO(kComp, "could not retrieve system CA certificates: no trust settings in domain %u",
                  static_cast<unsigned>(domain));
        return found;
    }
    if (status != errSecSuccess || certs == nullptr) {
        WLOG_ERROR(kComp, "could not retrieve system CA certificates");
        return found;
    }
    const CFIndex count = CFArrayGetCount(certs);
    for (CFIndex i = 0; i < count; ++i) {
        auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certs, i)));
        // Anchors are roots by definition; a domain's list holds every certificate it has settings for.
        if (sec.copyCertificates != nullptr && !trustedAsRoot(sec, cert, domain)) {
            WLOG_DEBUG(kComp, "A certificate of trust domain %u is not trusted as a root: left out",
                       static_cast<unsigned>(domain));
            continue;
        }
        CSSM_DATA data{};
        if (sec.getData(cert, &data) != errSecSuccess) {
            WLOG_ERROR(kComp, "error retrieving a CA certificate from the system store");
            continue;
        }
        const QByteArray der(reinterpret_cast<const char*>(data.Data), static_cast<qsizetype>(data.Length));
        found += QSslCertificate::fromData(der, QSsl::Der);
    }
    CFRelease(certs);
    return found;
}

// The trusted roots of the administrator and then the user domain, read
// through the framework loaded at run time.
QList<QSslCertificate> systemStoreCertificates() {
    QLibrary library(QString::fromStdString(Paths::getInstance().rooted(kFramework)));
    if (!library.load()) {
        WLOG_ERROR(kComp, "could not load security library");
        return {};
    }
    SecurityCalls sec;
    resolve(library, "SecCertificateGetData", sec.getData);
    resolve(library, "SecTrustSettingsCopyCertificates", sec.copyCertificates);
    // The domain's list is read together with its settings: without them a
    // "never trust" entry would pass for a root, so the list is not used.
    if (sec.copyCertificates != nullptr) {
        resolve(library, "SecTrustSettingsCopyTrustSettings", sec.copyTrustSettings);
        resolve(library, "kSecTrustSettingsResult", sec.resultKey);
    }
    if (sec.copyTrustSettings == nullptr || sec.resultKey == nullptr) sec.copyCertificates = nullptr;
    if (sec.copyCertificates == nullptr) resolve(library, "SecTrustCopyAnchorCertificates", sec.copyAnchors);
    if (sec.getData == nullptr || (sec.copyCertificates == nullptr && sec.copyAnchors == nullptr))
        WLOG_ERROR(kComp, "could not resolve symbols in security library");
    if (sec.getData == nullptr) return {};
    QList<QSslCertificate> found = domainCertificates(sec, kSecTrustSettingsDomainAdmin);
    found += domainCertificates(sec, kSecTrustSettingsDomainUser);
    return found;
}
}  // namespace

void CertificateLoader::syncNow() {
    QList<QSslCertificate> certs = QSslConfiguration::systemCaCertificates();
    certs += systemStoreCertificates();

    // Written beside the bundle and renamed over it, so the transport layer
    // never reads a half-written bundle and a failed write keeps the old one.
    QSaveFile file(m_storePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
    const QDateTime now = QDateTime::currentDateTime();
    for (const QSslCertificate& cert : certs) {
        if (now.daysTo(cert.expiryDate()) < 0) {
            WLOG_DEBUG(kComp, "Certificate %s is expired. Drop at load time", cert.toText().toUtf8().constData());
            continue;
        }
        file.write(cert.toPem());
    }
    if (!file.commit()) WLOG_ERROR(kComp, "could not write the CA bundle %s", m_storePath.toUtf8().constData());
}
