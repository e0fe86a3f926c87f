// CertificateLoader: writes the CA bundle that NAS certificates are verified
// against, from the certificates of the Mac's keychains (system roots,
// system keychain, the login keychain of the user the daemon runs as).
#pragma once

#include <string>

class CertificateLoader {
public:
    explicit CertificateLoader(const std::string &path) : m_path(path) {}

    // Rebuilds the file. 0 when the export command ran and exited with 0;
    // -1 otherwise (not run, aborted or a non-zero exit), with no bundle left.
    int syncNow();

    // The shell command that writes the bundle.
    std::string buildCommand() const;

private:
    std::string m_path;
};
