// Looks at the certificate a NAS presents without trusting it: one
// "encrypt_channel" upgrade that does not verify, after which nothing is
// sent. A user can then be shown the certificate's fingerprint and pin it.
#pragma once

#include <string>

#include "lib/connection/connection-info.h"

struct PresentedCertificate {
    std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
    std::string signature;    // the certificate's signature as the channel pins it
};

// 0 with `out` filled, -1 when the NAS could not be reached or upgraded.
int probeCertificate(const ConnectionInfo& info, PresentedCertificate& out, const int* abort);

// The SHA-256 fingerprint form of a text: upper-case, colons, no blanks
// (so "ab:cd", "AB CD" and "abcd" name the same certificate).
std::string normalizeFingerprint(const std::string& text);
