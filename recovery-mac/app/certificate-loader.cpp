#include "recovery-mac/app/certificate-loader.h"

#include <QDateTime>
#include <QList>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <Security/Security.h>

#include "recovery-mac/log/wizard-logger.h"

namespace {
constexpr const char* kComp = "cert_debug";

// The Mac lists every certificate a domain holds settings for, "never trust"
// ones included: only those whose every setting trusts them as a root count.
bool trustedAsRoot(SecCertificateRef cert, SecTrustSettingsDomain domain) {
    CFArrayRef settings = nullptr;
    if (SecTrustSettingsCopyTrustSettings(cert, domain, &settings) != errSecSuccess || settings == nullptr)
        return false;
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
        if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsResult)) {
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

QList<QSslCertificate> domainCertificates(SecTrustSettingsDomain domain) {
    QList<QSslCertificate> found;
    CFArrayRef certs = nullptr;
    const OSStatus status = SecTrustSettingsCopyCertificates(domain, &certs);
    if (status != errSecSuccess || certs == nullptr) {
        // A domain nobody has set trust in has no settings at all: the usual case, not a fault.
        if (status == errSecNoTrustSettings)
            WLOG_INFO(kComp, "could not retrieve system CA certificates: no trust settings in domain %u",
                      static_cast<unsigned>(domain));
        else
            WLOG_WARNING(kComp, "could not retrieve system CA certificates of domain %u (status %d)",
                         static_cast<unsigned>(domain), static_cast<int>(status));
        return found;
    }
    const CFIndex count = CFArrayGetCount(certs);
    for (CFIndex i = 0; i < count; ++i) {
        auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certs, i)));
        if (!trustedAsRoot(cert, domain)) {
            WLOG_DEBUG(kComp, "A certificate of trust domain %u is not trusted as a root: left out",
                       static_cast<unsigned>(domain));
            continue;
        }
        CSSM_DATA data{};
        if (SecCertificateGetData(cert, &data) != errSecSuccess) {
            WLOG_ERROR(kComp, "error retrieving a CA certificate from the system store");
            continue;
        }
        const QByteArray der(reinterpret_cast<const char*>(data.Data), static_cast<qsizetype>(data.Length));
        found += QSslCertificate::fromData(der, QSsl::Der);
    }
    CFRelease(certs);
    return found;
}
}  // namespace

void CertificateLoader::syncNow() {
    QList<QSslCertificate> certs = QSslConfiguration::systemCaCertificates();
    certs += domainCertificates(kSecTrustSettingsDomainAdmin);
    certs += domainCertificates(kSecTrustSettingsDomainUser);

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
