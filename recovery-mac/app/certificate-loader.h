// Writes the CA bundle the wizard verifies TLS peers with: Qt's system
// certificates and the Mac's trusted roots of the administrator and user
// trust-settings domains, without the expired ones, as PEM.
#pragma once

#include <QString>

class CertificateLoader {
public:
    CertificateLoader() = default;
    explicit CertificateLoader(const QString& storePath) : m_storePath(storePath) {}

    void setStorePath(const QString& storePath) { m_storePath = storePath; }
    // Rewrites the store file; failures are only logged, and a failed write
    // leaves the previous file in place.
    void syncNow();

private:
    QString m_storePath;
};
