// Helpers shared by the wizard's pages: scaled lengths, the certificate
// fingerprint of a failed sign-in, natural order of device tasks, numbers
// from the NAS.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"

class QWidget;

// A 72-dpi length scaled by the screen's factor and truncated.
int px(double length);

// The fingerprint of the certificate a failed TLS sign-in presented
// ("error" / "fingerprint"), empty when the reply names none.
std::string certificateFingerprint(const PObject& reply);
// "<br><br>" and the fingerprint line, escaped; empty without a fingerprint.
QString certificateFingerprintLine(const PObject& reply);
// The sheet for a certificate the answer did not identify (no fingerprint):
// it cannot be accepted; true when the user chose Retry.
bool askRetryUnidentifiedCertificate(QWidget* parent);

// The key of natural order: every run of fewer than ten ASCII digits padded
// with leading zeros to ten; stops at the first NUL.
std::string ConvertToNaturalSortString(const std::string& text);

// Natural order of texts with one root-locale collator of secondary strength,
// created once per comparator. A strict weak ordering: texts whose keys
// collate equal (or cannot be collated) fall back to their keys' bytes.
class NaturalSortComparator {
public:
    NaturalSortComparator();
    ~NaturalSortComparator();
    NaturalSortComparator(const NaturalSortComparator&) = delete;
    NaturalSortComparator& operator=(const NaturalSortComparator&) = delete;

    // -1, 0 or 1 by collation only (0 also when either key cannot be collated).
    int collate(const std::string& a, const std::string& b) const;
    bool operator()(const std::string& a, const std::string& b) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Sorts device tasks by collated host name, then natural task name, then the
// bytes of host and name; descending reverses the same ordering.
void sortDeviceTasks(std::vector<PObject>& tasks, bool ascending);

// An integer member that may come as a number or as decimal text; anything
// else gives 0.
int64_t numberMember(const PObject& value);
