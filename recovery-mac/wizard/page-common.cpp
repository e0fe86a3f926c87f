/*
 * Gives the wizard's pages scaled lengths, certificate texts, lenient number reading and an order
 * of device tasks in which numbers inside names count by value. A sort builds one comparator
 * around an ICU collator; each comparison turns both texts into padded keys and collates those.
 * Where collation finds no difference, the raw bytes of host and task name decide, so the order
 * stays definite even if no collator could be created.
 */
#include "recovery-mac/wizard/page-common.h"

#include <QMessageBox>

#include <algorithm>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "tarvkel-qt/accessible.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/messagebox.h"

namespace {
constexpr const char* kComp = "wizard_debug";

}  // namespace

int px(double length) { return DPIinfo::getInstance().scaled(length); }

std::string certificateFingerprint(const PObject& reply) {
    if (!reply["error"].isMap()) return {};
    return reply["error"]["fingerprint"].asString();
}

bool askRetryUnidentifiedCertificate(QWidget* parent) {
    return showConfirmMsgCustomBtn(
               StrTable::LoadStr(StrTable::app_name), StrTable::LoadStr(StrTable::msg_ssl_no_fingerprint),
               MsgBoxCustomBtnText(StrTable::LoadStr(StrTable::btn_retry), StrTable::LoadStr(StrTable::btn_cancel)),
               parent, true) == QMessageBox::Apply;
}

QString certificateFingerprintLine(const PObject& reply) {
    const std::string fingerprint = certificateFingerprint(reply);
    if (fingerprint.empty()) return {};
    return QStringLiteral("<br><br>") + StrTable::LoadStr(StrTable::desc_ssl_fingerprint)
                                            .arg(escapeForRichText(QString::fromStdString(fingerprint)));
}

// Padding makes digit runs compare by value: "disk9" becomes "disk0000000009" and "disk10" becomes
// "disk0000000010", so 9 sorts before 10. Runs of ten digits or more are copied as they are.
std::string ConvertToNaturalSortString(const std::string& text) {
    std::string out;
    size_t i = 0;
    // Without a NUL, find returns npos, the largest size_t, and min falls back to the text's size.
    const size_t end = std::min(text.size(), text.find('\0'));
    while (i < end) {
        if (text[i] < '0' || text[i] > '9') {
            out.push_back(text[i++]);
            continue;
        }
        size_t j = i;
        while (j < end && text[j] >= '0' && text[j] <= '9')
            ++j;
        const size_t run = j - i;
        if (run < 10) out.append(10 - run, '0');
        out.append(text, i, run);
        i = j;
    }
    return out;
}

struct NaturalSortComparator::Impl {
    std::unique_ptr<icu::Collator> collator;
};

NaturalSortComparator::NaturalSortComparator() : m_impl(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    m_impl->collator.reset(icu::Collator::createInstance(icu::Locale(""), status));
    if (U_FAILURE(status) || !m_impl->collator) {
        WLOG_ERROR(kComp, "Failed to create collator.");
        // With no collator, collate answers 0 for every pair and the callers' byte comparisons
        // carry the whole order.
        m_impl->collator.reset();
        return;
    }
    // Secondary strength ignores case but keeps accents apart: "Disk" and "disk" collate equal,
    // "e" and "é" do not.
    m_impl->collator->setStrength(icu::Collator::SECONDARY);
}

NaturalSortComparator::~NaturalSortComparator() = default;

int NaturalSortComparator::collate(const std::string& a, const std::string& b) const {
    if (!m_impl->collator) return 0;
    // Every text converts, whatever its length: bytes that are not UTF-8 become
    // U+FFFD. A text that could not be compared would count as equal to every
    // other and break the order's transitivity.
    const std::string ka = ConvertToNaturalSortString(a);
    const std::string kb = ConvertToNaturalSortString(b);
    const icu::UnicodeString ua =
        icu::UnicodeString::fromUTF8(icu::StringPiece(ka.data(), static_cast<int32_t>(ka.size())));
    const icu::UnicodeString ub =
        icu::UnicodeString::fromUTF8(icu::StringPiece(kb.data(), static_cast<int32_t>(kb.size())));
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = m_impl->collator->compare(ua, ub, status);
    if (U_FAILURE(status)) return 0;
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

bool NaturalSortComparator::operator()(const std::string& a, const std::string& b) const {
    const int c = collate(a, b);
    if (c != 0) return c < 0;
    // Texts with the same key stay equivalent here: "a1" and "a01" both become "a0000000001", so
    // neither is less than the other.
    return ConvertToNaturalSortString(a) < ConvertToNaturalSortString(b);
}

void sortDeviceTasks(std::vector<PObject>& tasks, bool ascending) {
    NaturalSortComparator natural;
    auto less = [&natural](const PObject& a, const PObject& b) {
        const std::string ha = a["device_info"]["host_name"].asString();
        const std::string hb = b["device_info"]["host_name"].asString();
        // Task names are compared before host bytes, so hosts "NAS" and "nas" count as one group
        // whose tasks are ordered by name; the spelling of the host matters only when the task
        // names collate equal too.
        if (int c = natural.collate(ha, hb); c != 0) return c < 0;
        const std::string na = a["task_name"].asString();
        const std::string nb = b["task_name"].asString();
        if (int c = natural.collate(na, nb); c != 0) return c < 0;
        if (ha != hb) return ha < hb;
        return na < nb;
    };
    if (ascending) {
        std::stable_sort(tasks.begin(), tasks.end(), less);
    } else {
        // Descending swaps the arguments instead of negating the result: a negated less would be
        // true for equal tasks, which std::stable_sort does not allow. Full ties keep their
        // incoming order in both directions.
        std::stable_sort(tasks.begin(), tasks.end(),
                         [&less](const PObject& a, const PObject& b) { return less(b, a); });
    }
}

int64_t numberMember(const PObject& value) {
    if (value.isInteger()) return value.asInt64();
    if (value.isString()) return parseNumberOr(QString::fromStdString(value.asString()), 0);
    return 0;
}
