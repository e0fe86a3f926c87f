// Text helpers as tables (sizes, schedules, placeholders, highlights, elided
// rich text) and the error text of every client code, in English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextDocument>

#include <string>

#include "lib/protocol/pobject.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "shared-struct/client_error_type.h"

// Checks the helpers that turn numbers, JSON values, schedules and error codes into text for the
// user, mostly as tables of input and expected output. The placeholder tests follow the path of a
// highlighted message: getPlaceholderInfo finds where the values go in the template, insertSpan
// wraps them in the filled text, and elidedRichText does both and cuts the result to a width.
// Tests that need fonts or the string table call ensureApp first, because both must exist before
// the helpers use them.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
// GoogleTest finds PrintTo through the namespace of its argument, so it has to be declared in the
// one QString lives in. With it, a failed comparison prints readable text.
QT_END_NAMESPACE

namespace {

// May be called by any number of tests: the static pointer creates the application on the first
// call only, and it is left alive until the process ends.
void ensureApp() {
    // QApplication keeps references to argc and argv, so they must live as long as the application
    // does; locals on the stack would dangle.
    static int argc = 1;
    static char name[] = "text-helpers-test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    (void)a;
    // Runs on each call, after the application exists.
    StrTable::InitStrTable();
}

// The exact opening tag addSpanTag writes; the expected strings below are built from it, so a new
// highlight colour has to be changed here too.
const QString kOpen = QStringLiteral("<span style=\"color: #0086E6\">");
const QString kClose = QStringLiteral("</span>");

struct SizeCase {
    uint64_t bytes;
    const char* text;
};
class WizardSizes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(WizardSizes, DecimalUnitsThreeDigits) {
    EXPECT_EQ(bytesToHumanReadable(GetParam().bytes).toStdString(), GetParam().text);
}
// Units are powers of 1000 and values keep three significant digits: 1536 / 1000 = 1.536 gives
// 1.54 KB. The unit is chosen before rounding, so 999999 bytes stay in KB and 999.999 rounds to
// 1e+03. TB is the largest unit, which is why 2500 TB reads 2.5e+03 TB.
INSTANTIATE_TEST_SUITE_P(Table, WizardSizes,
                         ::testing::Values(SizeCase{0, "0 Bytes"}, SizeCase{999, "999 Bytes"}, SizeCase{1000, "1 KB"},
                                           SizeCase{1536, "1.54 KB"}, SizeCase{999999, "1e+03 KB"},
                                           SizeCase{1234567, "1.23 MB"}, SizeCase{999999999, "1e+03 MB"},
                                           SizeCase{1000000000, "1 GB"}, SizeCase{1999999999999ULL, "2 TB"},
                                           SizeCase{2500000000000000ULL, "2.5e+03 TB"}));

TEST(WizardSpanTag, WrapsInPlace) {
    QString empty;
    // An empty string still gets both tags, so the caller's text is never left without a span.
    addSpanTag(empty);
    EXPECT_EQ(empty, kOpen + kClose);
    QString host = QStringLiteral("nas.local");
    addSpanTag(host);
    EXPECT_EQ(host, kOpen + QStringLiteral("nas.local") + kClose);
}

TEST(WizardSafeString, EveryJsonKind) {
    EXPECT_EQ(toSafeString(QJsonValue(QStringLiteral("a"))), QStringLiteral("a"));
    EXPECT_EQ(toSafeString(QJsonValue(true)), QStringLiteral("1"));
    EXPECT_EQ(toSafeString(QJsonValue(false)), QStringLiteral("0"));
    EXPECT_EQ(toSafeString(QJsonValue(42)), QStringLiteral("42"));
    // Numbers are written with six significant digits, so seven digits switch to exponent form and
    // lose the last one. Large ids or sizes should not go through this helper.
    EXPECT_EQ(toSafeString(QJsonValue(1234567)), QStringLiteral("1.23457e+06"));
    // Null, arrays, objects and absent keys all give an empty string, so a caller cannot tell them
    // from an empty text.
    EXPECT_EQ(toSafeString(QJsonValue()), QString());
    EXPECT_EQ(toSafeString(QJsonValue(QJsonArray{1})), QString());
    EXPECT_EQ(toSafeString(QJsonValue(QJsonObject{{"a", 1}})), QString());
    // Looking up an absent key gives an undefined value, which is a different kind from null.
    EXPECT_EQ(toSafeString(QJsonObject()[QStringLiteral("missing")]), QString());
}

struct ScheduleCase {
    const char* name;
    QJsonObject schedule;
    const char* text;
};
// The schedule texts come from the string table, so it is loaded before each case.
class WizardSchedules : public ::testing::TestWithParam<ScheduleCase> {
protected:
    void SetUp() override { ensureApp(); }
};
TEST_P(WizardSchedules, OneLine) { EXPECT_EQ(schedule_to_msg(GetParam().schedule).toStdString(), GetParam().text); }
// Days count from 0 for Sunday, and keep the order and repeats they arrive in. Seven entries read
// as Daily even when all are the same day, so the number of entries counts and not which days they
// are. Days outside 0 to 6 are dropped, a missing minute is 0, and hours are padded to two digits
// but not limited. A number sent as text reads as 0, so the day "2" becomes Sunday.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardSchedules,
    ::testing::Values(
        ScheduleCase{"Manual", {{"schedule_setting_type", 2}, {"run_hour", 9}}, "Manual backup"},
        ScheduleCase{"Missing", {}, "Manual backup"},
        ScheduleCase{
            "Weekly",
            {{"schedule_setting_type", 3}, {"run_weekday", QJsonArray{1, 5}}, {"run_hour", 9}, {"run_min", 30}},
            "Start at 09:30 (every Monday, Friday)"},
        ScheduleCase{"Daily",
                     {{"schedule_setting_type", 1}, {"run_weekday", QJsonArray{0, 0, 0, 0, 0, 0, 0}}, {"run_hour", 22}},
                     "Start at 22:00 (Daily)"},
        ScheduleCase{"NoDays",
                     {{"schedule_setting_type", 1}, {"run_weekday", QJsonArray{}}, {"run_hour", 9}, {"run_min", 30}},
                     "Start at 09:30 (every )"},
        ScheduleCase{
            "OutOfRangeDaysDropped",
            {{"schedule_setting_type", 1}, {"run_weekday", QJsonArray{7, -1, 0}}, {"run_hour", 7}, {"run_min", 5}},
            "Start at 07:05 (every Sunday)"},
        ScheduleCase{"UnsortedRepeated",
                     {{"schedule_setting_type", 1}, {"run_weekday", QJsonArray{6, 1, 1}}, {"run_hour", 123}},
                     "Start at 123:00 (every Saturday, Monday, Monday)"},
        ScheduleCase{"NumbersAsTextReadAsZero",
                     {{"schedule_setting_type", 1},
                      {"run_weekday", QJsonArray{QStringLiteral("2")}},
                      {"run_hour", QStringLiteral("9")}},
                     "Start at 00:00 (every Sunday)"}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

TEST(WizardPlaceholders, PositionalFirstOccurrenceOnly) {
    const QString templ =
        QStringLiteral("The certificate does not belong to %1. It belongs to %2. Please enter %2 instead.");
    // The first value belongs to %1, the second to %2. The template has %2 twice, but two values
    // give two entries.
    const auto infos = getPlaceholderInfo(templ, QList<QString>{QStringLiteral("1.2.3.4"), QStringLiteral("nas")});
    ASSERT_EQ(infos.size(), 2);
    // Positions and lengths describe the placeholder in the template, not the value that will
    // replace it.
    EXPECT_EQ(infos[0].start, templ.indexOf(QStringLiteral("%1")));
    EXPECT_EQ(infos[0].length, 2);
    EXPECT_EQ(infos[1].start, templ.indexOf(QStringLiteral("%2")));
    EXPECT_EQ(infos[1].value, QStringLiteral("nas"));
    // A value whose key is absent gets no entry.
    EXPECT_EQ(getPlaceholderInfo(QStringLiteral("only %1"), {QStringLiteral("a"), QStringLiteral("b")}).size(), 1);
}

TEST(WizardPlaceholders, NamedMatchedByPosition) {
    const QJsonObject values{{"device", "studio"}, {"n", 3}};
    auto infos = getPlaceholderInfo(QStringLiteral("{device} has {n} disks"), values);
    ASSERT_EQ(infos.size(), 2);
    EXPECT_EQ(infos[0].start, 0);
    // The braces count towards the length: "{device}" has 8 characters.
    EXPECT_EQ(infos[0].length, 8);
    EXPECT_EQ(infos[0].value, QStringLiteral("studio"));
    // The number 3 arrives as text, ready to be inserted.
    EXPECT_EQ(infos[1].value, QStringLiteral("3"));
    // A "}" before the next "{" ends the search.
    EXPECT_EQ(getPlaceholderInfo(QStringLiteral("a {device} } {n}"), values).size(), 1);
    // An unknown name and the empty name are found with empty values.
    infos = getPlaceholderInfo(QStringLiteral("{x}{}"), values);
    // Unknown names keep their entry, so the positions of later placeholders still line up.
    ASSERT_EQ(infos.size(), 2);
    EXPECT_TRUE(infos[0].value.isEmpty());
    EXPECT_EQ(infos[1].length, 2);
}

// The filled text already holds the values, while infos still give the positions of the
// placeholders in the template.
struct SpanCase {
    const char* name;
    QString filled;
    QList<PlaceholderInfo> infos;
    QString expected;
};
class WizardSpans : public ::testing::TestWithParam<SpanCase> {};
TEST_P(WizardSpans, ValuesHighlighted) {
    // Each value moves what follows it by its length minus that of its placeholder. In TwoValues,
    // "abc" for %1 adds 1, so the value of %2, at 10 in the template, is looked for at 11.
    EXPECT_EQ(insertSpan(GetParam().filled, GetParam().infos), GetParam().expected);
}
// The last two cases have positions that do not fit the text: a start of 5 in "ab" is skipped, and
// a value of 4 characters from position 1 is highlighted only up to the end.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardSpans,
    ::testing::Values(SpanCase{"Empty", QStringLiteral("plain"), {}, QStringLiteral("plain")},
                      // "to %1 and %2" filled with "abc" and "d".
                      SpanCase{"TwoValues",
                               QStringLiteral("to abc and d"),
                               {{3, 2, QStringLiteral("abc")}, {10, 2, QStringLiteral("d")}},
                               QStringLiteral("to ") + kOpen + QStringLiteral("abc") + kClose +
                                   QStringLiteral(" and ") + kOpen + QStringLiteral("d") + kClose},
                      SpanCase{"EmptyValue",
                               QStringLiteral("x  y"),
                               {{2, 3, QString()}},
                               QStringLiteral("x ") + kOpen + kClose + QStringLiteral(" y")},
                      SpanCase{
                          "BeyondTheEnd", QStringLiteral("ab"), {{5, 2, QStringLiteral("zz")}}, QStringLiteral("ab")},
                      SpanCase{"EndPastTheText",
                               QStringLiteral("ab"),
                               {{1, 2, QStringLiteral("long")}},
                               QStringLiteral("a") + kOpen + QStringLiteral("b") + kClose}),
    [](const ::testing::TestParamInfo<SpanCase>& info) { return std::string(info.param.name); });

TEST(WizardElidedRichText, FittingTextComesBackUnchanged) {
    ensureApp();
    const QFont font;
    const QString text = QStringLiteral("short");
    // Text that fits is returned as it came, not converted to HTML.
    EXPECT_EQ(getElideRichText(font, text, 4000), text);
}

TEST(WizardElidedRichText, LongTextIsCutAndEndsInEllipsis) {
    ensureApp();
    const QFont font;
    const QString text = QStringLiteral("A rather long description of the restored volumes and their containers");
    const QString out = getElideRichText(font, text, 120);
    EXPECT_NE(out, text);
    // Cut text comes back as a whole HTML document, so callers must show it as rich text.
    EXPECT_TRUE(out.contains(QStringLiteral("<html")));
    // The visible text is read back through a document, because the returned HTML also contains
    // tags and styles.
    QTextDocument doc;
    doc.setHtml(out);
    EXPECT_TRUE(doc.toPlainText().endsWith(QStringLiteral("...")));
    // The ellipsis counts too, so more characters were removed than the three that were added.
    EXPECT_LT(doc.toPlainText().size(), text.size());
    // Narrower than the ellipsis itself: nothing but the ellipsis is left.
    QTextDocument tiny;
    // One pixel fits no character at all, and the cutting must still come to an end.
    tiny.setHtml(getElideRichText(font, text, 1));
    EXPECT_EQ(tiny.toPlainText(), QStringLiteral("..."));
}

TEST(WizardElidedRichText, PositionalFillHighlightsTheFirstOccurrenceAndEscapesNothingElse) {
    ensureApp();
    const QFont font;
    // Every "%1" is filled; only the first is highlighted.
    const QString out = elidedRichText(font, QStringLiteral("%1 and %2 and %1"), 4000,
                                       {QStringLiteral("<b>x</b>"), QStringLiteral("y")});
    EXPECT_EQ(out, kOpen + QStringLiteral("<b>x</b>") + kClose + QStringLiteral(" and ") + kOpen + QStringLiteral("y") +
                       kClose + QStringLiteral(" and <b>x</b>"));
}

TEST(WizardElidedRichText, NamedFormFillsFromTheStringTable) {
    ensureApp();
    const QFont font;
    // The width is far more than the message needs, so a cut cannot remove one of the values
    // looked for below.
    const QString out = elidedRichText(font, StrTable::vm_restore_nfs_mount_error, 100000,
                                       QJsonObject{{"path", "/vm"}, {"share", "backup"}});
    EXPECT_TRUE(out.contains(kOpen + QStringLiteral("/vm") + kClose)) << out.toStdString();
    EXPECT_TRUE(out.contains(kOpen + QStringLiteral("backup") + kClose));
    EXPECT_TRUE(out.contains(QStringLiteral("_MIREHOLD_")));
    EXPECT_EQ(formatJsPlaceHolder(StrTable::nas_addr_port_unavailable, QJsonObject{{"addr", "10.0.0.1"}})
                  .count(QStringLiteral("[]")),
              1);
}

TEST(WizardNumbers, TextThatIsNotANumberGivesTheFallback) {
    EXPECT_EQ(parseNumberOr(QStringLiteral("42")), 42);
    // Spaces around the number are accepted, but a letter after it makes the whole text invalid;
    // the 7 in "7a" is not used.
    EXPECT_EQ(parseNumberOr(QStringLiteral(" 7 ")), 7);
    EXPECT_EQ(parseNumberOr(QStringLiteral("7a")), 0);
    // Empty text also gives the fallback, which is 0 unless the caller passes another.
    EXPECT_EQ(parseNumberOr(QStringLiteral(""), -1), -1);
    // A number too large for the result type gives the fallback, not a clipped or wrapped value.
    EXPECT_EQ(parseNumberOr(QStringLiteral("99999999999999999999999"), 3), 3);
}

// ---- error texts

struct ErrorCase {
    int code;
    StrTable::StringID id;  // -1: the empty text
};
// The expected texts are loaded from the string table, so it must be filled before each case.
class WizardErrorTexts : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override { ensureApp(); }
};
TEST_P(WizardErrorTexts, CodeToEntry) {
    const ErrorCase& c = GetParam();
    const QString text = ClientError::toErrorMsg(c.code);
    // Entry -1 marks codes that have no text, so it must not reach LoadStr.
    if (static_cast<int>(c.id) < 0) {
        EXPECT_TRUE(text.isEmpty());
        return;
    }
    QString expected = StrTable::LoadStr(c.id);
    // No detail is passed here, so placeholders are filled with nothing and the text differs from
    // the entry. What can be compared is the part before %1, plus the absence of a leftover %1.
    if (expected.contains(QStringLiteral("%1"))) {
        EXPECT_FALSE(text.contains(QStringLiteral("%1"))) << text.toStdString();
        expected = expected.left(expected.indexOf(QStringLiteral("%1")));
        EXPECT_TRUE(text.startsWith(expected)) << text.toStdString();
    } else {
        EXPECT_EQ(text, expected);
    }
}
// Keeps the table to code and entry name; it is undefined right after the table.
#define E(code, key) \
    ErrorCase { code, StrTable::key }
// Several codes may share one entry, as 0x8001 and 0x9003 do. Codes without an entry of their own,
// such as 0x4003, 0xD000 and -1, fall back to the internal error, while 1 and 0x1007 give no text.
// A caller has to expect an empty message for those two.
INSTANTIATE_TEST_SUITE_P(
    Table, WizardErrorTexts,
    ::testing::Values(
        ErrorCase{1, StrTable::StringID(-1)}, ErrorCase{0x1007, StrTable::StringID(-1)}, E(3, err_abort_from_server),
        E(0x1000, err_username_or_password), E(0x1002, err_username_or_password), E(0x1001, err_user_disable),
        E(0x1003, err_user_expire), E(0x1004, err_user_rename), E(0x1005, err_user_no_privilege_v2),
        E(0x1006, err_user_service_offline), E(0x1008, desc_otp_enforce), E(0x1009, err_invalid_otp),
        E(0x100A, err_max_tries), E(0x100B, no_task_permission), E(0x100C, err_user_brix_managed_admin_only),
        E(0x2000, err_system), E(0x2001, err_system_quota), E(0x2003, err_system_diskfull), E(0x3000, err_connection),
        E(0x3001, err_connection_ip_not_allow), E(0x3002, err_ssl_verify_fail), E(0x3003, err_ssl_change),
        E(0x3004, err_ssl_hostname), E(0x3005, err_connect_zud), E(0x4000, err_io), E(0x4001, err_io_create_file),
        E(0x4002, err_io_write_file), E(0x5001, err_recovery_version_too_low_v2), E(0x5002, err_version_too_high),
        E(0x6001, err_boot_function), E(0x6002, err_boot_grub_missing), E(0x6003, err_boot_no_efi_space),
        E(0x7001, err_recovery_running_task_not_found), E(0x7002, err_recovery_running_task_create_failure),
        E(0x7003, err_recovery_add_job_fail_resource_lock), E(0x7004, err_recovery_add_job_fail_forbidden),
        E(0x8001, err_no_target_database), E(0x9003, err_no_target_database),
        E(0x8002, err_package_no_shared_folder_permission), E(0x8003, device_not_found),
        E(0x8004, restore_task_not_found), E(0x8005, restore_task_version_not_found),
        E(0x8006, restore_task_get_used_block_fail), E(0x9001, reason_no_target_folder),
        E(0x9002, reason_no_target_version_folder), E(0x9004, err_backup_image_open_failure),
        E(0x9005, err_storage_encrypted), E(0x9006, err_share_tiered_share), E(0xA008, err_partition_used_by_md),
        E(0xB001, pc_restore_delete_volume_error), E(0xB002, pc_restore_mount_sys_volume_error),
        E(0xB003, err_container_not_4k), E(0xB004, pc_restore_need_kext_allow), E(0xB005, pc_kext_in_use),
        E(0xB006, err_local_layout_too_large), E(0x6000, err_internal), E(0x2002, err_internal),
        E(0x4003, err_internal), E(0xD000, err_internal), E(0xD006, err_internal), E(-1, err_internal)));
#undef E

TEST(WizardErrorTexts, DetailFillsPlaceholdersInOrder) {
    ensureApp();
    PObject detail;
    detail["device_path"] = "/dev/disk2";
    // The %1 inside this value must survive: inserted text may not be taken for another
    // placeholder.
    detail["raid_path"] = "/dev/md0 %1";
    EXPECT_EQ(
        ClientError::toErrorMsg(0xA008, detail),
        QStringLiteral("Device /dev/disk2 is used by RAID /dev/md0 %1. Please remove RAID settings and try again."));
    // Without detail the sentence keeps its gaps, two spaces after "Device" and one before the
    // full stop.
    EXPECT_EQ(ClientError::toErrorMsg(0xA008),
              QStringLiteral("Device  is used by RAID . Please remove RAID settings and try again."));
    PObject container;
    container["container"] = "disk4";
    EXPECT_EQ(ClientError::toErrorMsg(0xB003, container),
              QStringLiteral(
                  "Unable to restore to disk4. The restore process requires a container block size of 4,096 bytes."));
    // An empty detail object behaves like none: the missing container name becomes empty text.
    EXPECT_EQ(
        ClientError::toErrorMsg(0xB003, PObject()),
        QStringLiteral("Unable to restore to . The restore process requires a container block size of 4,096 bytes."));
    // Both codes give the same message, so the user cannot tell from it which one the server sent.
    EXPECT_EQ(ClientError::toErrorMsg(0x1000), ClientError::toErrorMsg(0x1002));
    EXPECT_TRUE(ClientError::toErrorMsg(0x1005).contains(QStringLiteral("Learn more: https://")));
}

}  // namespace
