// CertificateLoader: writes the CA bundle that NAS certificates are verified
// against, from the certificates of the Mac's keychains (system roots,
// system keychain, the login keychain of the user the daemon runs as).
#pragma once

#include <string>

class CertificateLoader {
public:
    explicit CertificateLoader(const std::string& path) : m_path(path) {}

    // Rebuilds the file. The export's exit status (0, or positive when, for
    // instance, a keychain is missing: the bundle then holds what was
    // exported); -1 when no bundle was written (not run, or the file could
    // not be created).
    int syncNow();

    // The shell command that writes the bundle.
    std::string buildCommand() const;

private:
    std::string m_path;
};
