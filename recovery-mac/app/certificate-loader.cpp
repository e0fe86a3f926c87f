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

QList<QSslCertificate> domainCertificates(SecTrustSettingsDomain domain) {
    QList<QSslCertificate> found;
    CFArrayRef certs = nullptr;
    if (SecTrustSettingsCopyCertificates(domain, &certs) != errSecSuccess || certs == nullptr) {
        WLOG_ERROR(kComp, "could not retrieve system CA certificates");
        return found;
    }
    const CFIndex count = CFArrayGetCount(certs);
    for (CFIndex i = 0; i < count; ++i) {
        auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certs, i)));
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
