// The string table and its 21 compiled-in translations: every key present
// and unique, lookups, loading through an installed translator, and for every
// language a non-empty translation of every key with the same placeholders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTranslator>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "lib/protocol/pobject.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/tests/fixed-string-ids.h"
#include "recovery-mac/ui/ui-common.h"
#include "shared-struct/client_error_type.h"

// GoogleTest finds PrintTo by the namespace of its argument, so it has to stand where QString
// does: these macros open Qt's namespace if Qt was built with one and are empty otherwise. With it
// a failed comparison shows readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Creates the application once and returns the same one on later calls. QApplication keeps a
// reference to argc and uses argv for its whole life, which is why both are static here and not
// locals.
QApplication* app() {
    static int argc = 1;
    static char name[] = "strings-test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return a;
}

class WizardStringTable : public ::testing::Test {
protected:
    // Runs once per suite. ScheduleTexts inherits it, so in a full run the registration and the
    // table set-up happen twice in one process and have to bear that.
    static void SetUpTestSuite() {
        app();
        StrTable::RegisterTranslations();
        StrTable::InitStrTable();
    }
    // Takes the translator out before destroying it, so the next test starts with the plain
    // English texts again. A test that installed none has a null pointer here.
    void TearDown() override {
        if (installed) QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    // Loads a compiled translation from the resources, "ger" giving ":/ger.qm", and makes it the
    // one LoadStr() sees. The object must outlive its use by the application, so the fixture holds
    // it. A failed load leaves this helper before the installation, but the calling test runs on.
    void install(const QString& code) {
        installed = std::make_unique<QTranslator>();
        ASSERT_TRUE(installed->load(QStringLiteral(":/") + code + QStringLiteral(".qm"))) << code.toStdString();
        QCoreApplication::installTranslator(installed.get());
    }
    std::unique_ptr<QTranslator> installed;
};

// Numbered placeholders, named markers, the product word and link targets, as a sorted list.
std::multiset<QString> placeholders(const QString& text) {
    // A multiset, because repeats count: "%1 ... %2 ... %2" yields %1 once and %2 twice, so a
    // translation that drops one of the two %2 differs. The order does not matter, which leaves a
    // language free to rearrange its sentence.
    std::multiset<QString> found;
    static const QRegularExpression pattern(QStringLiteral("%\\d+|\\{[^{}]*\\}|_MIREHOLD_|href=\"[^\"]*\""));
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(0));
    return found;
}

// Pins the size of the table. With 1277 ids and 1229 distinct texts, 48 ids repeat a text that
// another id already has. Adding a key changes the first number, and the second too if its English
// text is new, so both have to be kept in step with the table.
TEST_F(WizardStringTable, EveryKeyPresentOnceInIdOrder) {
    EXPECT_EQ(StrTable::STRING_COUNT, 1277);
    std::set<std::string> keys;
    for (int id = 0; id < StrTable::STRING_COUNT; ++id) {
        // The pointers are asserted, not just expected, since building a std::string from a null
        // pointer below would be undefined.
        ASSERT_NE(StrTable::Key(id), nullptr);
        ASSERT_NE(StrTable::EnglishText(id), nullptr);
        EXPECT_NE(std::string(StrTable::EnglishText(id)), "");
        // insert() reports false in its second member when the key was there before, which is how
        // a duplicate is noticed.
        EXPECT_TRUE(keys.insert(StrTable::Key(id)).second) << StrTable::Key(id);
    }
    std::set<std::string> texts;
    for (int id = 0; id < StrTable::STRING_COUNT; ++id)
        texts.insert(StrTable::EnglishText(id));
    EXPECT_EQ(texts.size(), 1229u);  // one translation message per distinct text
    EXPECT_STREQ(StrTable::EnglishText(StrTable::err_internal), StrTable::EnglishText(StrTable::err_io));
    // Spot checks that the names in the enum and the positions in the table still agree; an entry
    // slipped in ahead of these would move them.
    EXPECT_EQ(StrTable::btn_cancel, 16);
    EXPECT_EQ(StrTable::app_name, 10);
    EXPECT_STREQ(StrTable::Key(StrTable::repeat_type_hourly), "repeat_type_hourly");
}

// Holds the old ids in place: a key of the fixed list may not move, vanish or be renamed, and new
// ones go behind it. The walk checks both directions, from id to key and from key to id.
TEST_F(WizardStringTable, FixedKeysKeepTheirIds) {
    int id = 0;
    for (const wizardtest::FixedStringRow& row : wizardtest::kFixedStringRows) {
        ASSERT_EQ(row.firstId, id) << "rows of the fixed list follow each other";
        for (const char* key : row.keys) {
            // A row may hold fewer keys than it has room for; a null ends it early. The next row's
            // firstId must then equal the id reached, so a short row leaves no gap in the
            // numbering.
            if (key == nullptr) break;
            ASSERT_STREQ(StrTable::Key(id), key) << "id " << id;
            ASSERT_EQ(StrTable::LookupStrID(QString::fromLatin1(key)), id) << key;
            ++id;
        }
    }
    // Reaching the exact count shows that the walk covered the whole fixed list and did not stop
    // short.
    ASSERT_EQ(id, wizardtest::kFixedStringCount);
    // The keys added since come after the fixed ones.
    EXPECT_GT(StrTable::STRING_COUNT, wizardtest::kFixedStringCount);
    EXPECT_GE(StrTable::btn_retry, wizardtest::kFixedStringCount);
}

TEST_F(WizardStringTable, LookupIgnoresCase) {
    EXPECT_EQ(StrTable::LookupStrID(QStringLiteral("BTN_CANCEL")), StrTable::btn_cancel);
    EXPECT_EQ(StrTable::LookupStrID(QStringLiteral("msg_ssl_hostname_error")), StrTable::msg_ssl_hostname_error);
    EXPECT_EQ(StrTable::LookupStrID(QStringLiteral("no_such_key")), -1);
    // STRING_COUNT is the first id past the end and -1 is what a failed lookup returns. Both give
    // an empty text, so the result of LookupStrID() can go straight into LoadStr().
    EXPECT_TRUE(StrTable::LoadStr(StrTable::STRING_COUNT).isEmpty());
    EXPECT_TRUE(StrTable::LoadStr(-1).isEmpty());
}

// No translator is installed here, so LoadStr() has to fall back to the English text in the table.
// Placeholders come back unfilled, and the caller puts in the values, as arg(5) does for %1.
TEST_F(WizardStringTable, EnglishTextsWithoutATranslator) {
    EXPECT_EQ(StrTable::LoadStr(StrTable::app_name), QStringLiteral("recovery-wizard Wizard"));
    EXPECT_EQ(StrTable::LoadStr(StrTable::msg_ssl_hostname_error),
              QStringLiteral(
                  "The certificate does not belong to %1. It belongs to %2. Please enter %2 instead of IP address."));
    EXPECT_EQ(StrTable::LoadStr(StrTable::prev_x_pages).arg(5), QStringLiteral("Previous 5 pages"));
    EXPECT_EQ(StrTable::LoadStr(StrTable::next_x_pages).arg(5), QStringLiteral("Next 5 pages"));
}

// A translator whose text for app_name holds the two-character escapes.
class EscapeTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char*, int) const override {
        // The doubled backslashes put a backslash and a letter into the text, not a control
        // character. For other texts the null QString tells Qt that this translator has nothing,
        // and the lookup goes on.
        if (QByteArray(context) == "global" && QByteArray(source) == StrTable::EnglishText(StrTable::app_name))
            return QStringLiteral("line one\\nline two\\tend");
        return QString();
    }
    // No file is loaded, so the base class would report this translator as empty.
    bool isEmpty() const override { return false; }
};

TEST_F(WizardStringTable, EscapedLineFeedAndTabInATranslationBecomeControls) {
    EscapeTranslator t;
    QCoreApplication::installTranslator(&t);
    EXPECT_EQ(StrTable::LoadStr(StrTable::app_name), QStringLiteral("line one\nline two\tend"));
    // This translator lives on the stack and not in the fixture's pointer, so TearDown does not
    // know of it and it is taken out by hand before it goes out of scope.
    QCoreApplication::removeTranslator(&t);
}

// Asks each translator directly without installing it, so the application's language stays
// untouched. Besides being different from the English, the text must keep %1, where the value
// goes, and the name SHA-256.
TEST_F(WizardStringTable, FingerprintLineIsTranslatedInEveryLanguage) {
    const QString english = QString::fromUtf8(StrTable::EnglishText(StrTable::desc_ssl_fingerprint));
    for (const char* code : StrTable::kLanguageCodes) {
        // The English file is skipped, since its text may well equal the source and would fail the
        // comparison.
        if (std::string(code) == "enu") continue;
        SCOPED_TRACE(code);
        QTranslator t;
        ASSERT_TRUE(t.load(QStringLiteral(":/") + QString::fromLatin1(code) + QStringLiteral(".qm")));
        const QString translated =
            t.translate(StrTable::kContext, StrTable::EnglishText(StrTable::desc_ssl_fingerprint));
        EXPECT_NE(translated, english);
        EXPECT_TRUE(translated.contains(QStringLiteral("%1")));
        EXPECT_TRUE(translated.contains(QStringLiteral("SHA-256")));
    }
}

// What each language's file holds, read from the file itself: every entry names
// a key of the table, is not empty and keeps the English placeholders, and the
// compiled translation carries it; a key the file does not translate falls back
// to English (the compiled file fills those in, so the file is what is tested).
std::map<std::string, QString> translationFile(const char* code) {
    std::map<std::string, QString> entries;
    const char* src = std::getenv("TARV_SOURCE_DIR");
    QFile file(QString::fromUtf8(src ? src : ".") + QStringLiteral("/recovery-mac/strings/translations/") +
               QString::fromLatin1(code) + QStringLiteral(".tsv"));
    // A file that cannot be opened gives an empty map, not an error. The caller notices this by
    // demanding at least 200 entries; enu is exempt from that and may have none.
    if (!file.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        // Without a tab, indexOf() gives -1 and left(-1) returns the whole line. A line "btn_ok"
        // thus becomes the key btn_ok with an empty text, which the caller reports as an
        // untranslated entry instead of losing it. If a key occurs twice, the later line wins.
        entries[line.left(tab).toStdString()] = tab < 0 ? QString() : line.mid(tab + 1);
    }
    return entries;
}

// Compares three things per language: the source file, the compiled translation and the English
// reference. First each entry of the file is checked, then the keys whose text the file does not
// cover, which must show what English shows.
TEST_F(WizardStringTable, TwentyOneTranslationsWithEveryKeyAndItsPlaceholders) {
    QTranslator english;
    ASSERT_TRUE(english.load(QStringLiteral(":/enu.qm")));
    for (const char* code : StrTable::kLanguageCodes) {
        SCOPED_TRACE(code);
        const QString name = QStringLiteral(":/") + QString::fromLatin1(code) + QStringLiteral(".qm");
        ASSERT_TRUE(QFile::exists(name));
        QTranslator t;
        ASSERT_TRUE(t.load(name));
        EXPECT_FALSE(t.isEmpty());
        const std::map<std::string, QString> entries = translationFile(code);
        if (std::string(code) != "enu") {
            EXPECT_GE(entries.size(), 200u);
        }
        // Collects English texts, not keys, because the compiled file holds one message per
        // distinct text. When two keys share a text, a translation given for one serves both, and
        // the second loop must not expect English for the other.
        std::set<std::string> translatedTexts;
        for (const auto& [key, text] : entries) {
            const int id = StrTable::LookupStrID(QString::fromStdString(key));
            // Asserted, because an unknown key gives -1, which must not go on into EnglishText().
            ASSERT_GE(id, 0) << key << " is not a key of the table";
            EXPECT_FALSE(text.isEmpty()) << key;
            const char* source = StrTable::EnglishText(id);
            // The English file may word a text differently from the table, so its version is the
            // reference for placeholders where there is one, and the table's text otherwise.
            const QString reference = english.translate(StrTable::kContext, source);
            EXPECT_EQ(placeholders(text.trimmed()),
                      placeholders(reference.isEmpty() ? QString::fromUtf8(source) : reference))
                << key << ": " << text.toStdString();
            // The first key of an English text decides its translation.
            if (translatedTexts.insert(source).second) {
                EXPECT_FALSE(t.translate(StrTable::kContext, source).isEmpty()) << key;
            }
        }
        // A key the file does not translate shows the English text.
        for (int id = 0; id < StrTable::STRING_COUNT; ++id) {
            const char* source = StrTable::EnglishText(id);
            if (translatedTexts.count(source)) continue;
            const QString translated = t.translate(StrTable::kContext, source);
            const QString reference = english.translate(StrTable::kContext, source);
            // Both sides fall back to the source when their translator has nothing, so what is
            // compared is the text a user would see, whether the compiled file carries the English
            // or leaves the message out.
            EXPECT_EQ(translated.isEmpty() ? QString::fromUtf8(source) : translated,
                      reference.isEmpty() ? QString::fromUtf8(source) : reference)
                << StrTable::Key(id);
        }
        // Entries with one English text translate alike.
        EXPECT_EQ(t.translate(StrTable::kContext, StrTable::EnglishText(StrTable::btn_ok)),
                  t.translate(StrTable::kContext, StrTable::EnglishText(StrTable::btn_migrate_start_yes)));
    }
}

// The test above accepts a missing translation as long as English shows instead. This one demands
// a real translation of six frequent texts, and compares with the table's English to find one that
// was left as it was.
TEST_F(WizardStringTable, EveryLanguageTranslatesTheCommonTexts) {
    const StrTable::StringID common[] = {StrTable::btn_cancel,   StrTable::btn_next,
                                         StrTable::monday,       StrTable::status_complete,
                                         StrTable::err_internal, StrTable::msg_ssl_hostname_error};
    for (const char* code : StrTable::kLanguageCodes) {
        if (QByteArray(code) == "enu") continue;
        QTranslator t;
        ASSERT_TRUE(t.load(QStringLiteral(":/") + QString::fromLatin1(code) + QStringLiteral(".qm")));
        for (StrTable::StringID id : common) {
            EXPECT_NE(t.translate(StrTable::kContext, StrTable::EnglishText(id)),
                      QString::fromUtf8(StrTable::EnglishText(id)))
                << code << " " << StrTable::Key(id);
        }
    }
}

TEST_F(WizardStringTable, GermanIsGerman) {
    install(QStringLiteral("ger"));
    EXPECT_NE(StrTable::LoadStr(StrTable::btn_cancel), QStringLiteral("Cancel"));
    EXPECT_NE(StrTable::LoadStr(StrTable::monday), QStringLiteral("Monday"));
    // Error texts come back translated; the detail values stay as given.
    PObject detail;
    // The text for 0xB003 names a container, and its value comes from the detail object, not from
    // the translation.
    detail["container"] = "disk5";
    const QString text = ClientError::toErrorMsg(0xB003, detail);
    EXPECT_TRUE(text.contains(QStringLiteral("disk5")));
}

TEST_F(WizardStringTable, EveryErrorTextComesBackInGermanWithLinksAndDetailsKept) {
    const int codes[] = {3,      0x1000, 0x1001, 0x1003, 0x1004, 0x1005, 0x1006, 0x1008, 0x1009, 0x100A, 0x100B,
                         0x100C, 0x2000, 0x2001, 0x2003, 0x3000, 0x3001, 0x3002, 0x3003, 0x3004, 0x3005, 0x4000,
                         0x4001, 0x4002, 0x5001, 0x5002, 0x6001, 0x6002, 0x6003, 0x7001, 0x7002, 0x7003, 0x7004,
                         0x8001, 0x8002, 0x8003, 0x8004, 0x8005, 0x8006, 0x9001, 0x9002, 0x9004, 0x9005, 0x9006,
                         0xA008, 0xB001, 0xB002, 0xB003, 0xB004, 0xB005, 0xB006, 0x6000};
    // One detail object serves the whole list of codes, with the values that 0xA008 and 0xB003 are
    // checked for at the end.
    PObject detail;
    detail["device_path"] = "/dev/disk7";
    detail["raid_path"] = "/dev/md3";
    detail["container"] = "disk9";
    std::map<int, QString> english;
    // The English texts have to be gathered before install(), since toErrorMsg() answers in
    // whatever language is installed at the time of the call.
    for (int code : codes)
        english[code] = ClientError::toErrorMsg(code, detail);
    install(QStringLiteral("ger"));
    // Matches a whole href attribute or a bare web address up to a space, a closing bracket or a
    // tag. An address inside an href is taken along with it and so is not counted twice.
    static const QRegularExpression link(QStringLiteral("href=\"[^\"]*\"|https://[^ )<]*"));
    for (int code : codes) {
        const QString german = ClientError::toErrorMsg(code, detail);
        EXPECT_NE(german, english[code]) << std::hex << code;
        QStringList englishLinks, germanLinks;
        for (auto it = link.globalMatch(english[code]); it.hasNext();)
            englishLinks << it.next().captured(0);
        for (auto it = link.globalMatch(german); it.hasNext();)
            germanLinks << it.next().captured(0);
        // The lists are compared in order, so a translation must keep its links in the same
        // sequence as the English as well as unchanged.
        EXPECT_EQ(germanLinks, englishLinks) << std::hex << code;
    }
    EXPECT_TRUE(ClientError::toErrorMsg(0xA008, detail).contains(QStringLiteral("/dev/disk7")));
    EXPECT_TRUE(ClientError::toErrorMsg(0xA008, detail).contains(QStringLiteral("/dev/md3")));
    EXPECT_TRUE(ClientError::toErrorMsg(0xB003, detail).contains(QStringLiteral("disk9")));
    // Code 1 has no text of its own and gives an empty one.
    EXPECT_TRUE(ClientError::toErrorMsg(1).isEmpty());
}

TEST_F(WizardStringTable, HourlyScheduleTextInEnglish) {
    install(QStringLiteral("enu"));
    // With repeat_hour 1 the line speaks of the minute alone: run_min 5 becomes "05", and run_hour
    // 3 leaves no trace in the text.
    QJsonObject hourly{{"schedule_setting_type", 1}, {"repeat_hour", 1}, {"run_min", 5}, {"run_hour", 3}};
    EXPECT_EQ(schedule_to_msg(hourly), QStringLiteral("Start at 05 mins past each hour (Hourly)"));
    // Weekdays count from Sunday as 0, so 1 and 5 read Monday and Friday. Hour and minute are
    // padded to two digits, 9 and 30 giving "09:30".
    QJsonObject weekly{
        {"schedule_setting_type", 1}, {"run_weekday", QJsonArray{1, 5}}, {"run_hour", 9}, {"run_min", 30}};
    EXPECT_EQ(schedule_to_msg(weekly), QStringLiteral("Start at 09:30 (every Monday, Friday)"));
}

// The schedule line is one translated sentence per language: no pieces glued
// in English order, day names as they read inside a sentence.
struct ScheduleCase {
    // Serves as the name of the translation to install and as the suffix of the test's name.
    const char* code;
    const char* hourly;
    const char* daily;
    const char* weekly;
};

// Adds a parameter to the string table fixture, so each language gets install() and the clean-up
// in TearDown without code of its own.
class ScheduleTexts : public WizardStringTable, public ::testing::WithParamInterface<ScheduleCase> {};

// Puts the same three schedules through each language and compares whole sentences, so word order,
// separators and day names are all fixed by the expected text. The separators differ too: Chinese
// joins the days with its own mark, not with a comma and a space.
TEST_P(ScheduleTexts, ReadAsOneSentence) {
    const ScheduleCase& c = GetParam();
    install(QString::fromLatin1(c.code));
    const QJsonObject hourly{{"schedule_setting_type", 1}, {"repeat_hour", 1}, {"run_min", 5}, {"run_hour", 3}};
    // All seven days, 0 to 6, must read as daily and not as a list of seven names.
    const QJsonObject daily{{"schedule_setting_type", 1},
                            {"run_weekday", QJsonArray{0, 1, 2, 3, 4, 5, 6}},
                            {"run_hour", 22},
                            {"run_min", 0}};
    const QJsonObject weekly{
        {"schedule_setting_type", 1}, {"run_weekday", QJsonArray{1, 5}}, {"run_hour", 9}, {"run_min", 30}};
    EXPECT_EQ(schedule_to_msg(hourly), QString::fromUtf8(c.hourly));
    EXPECT_EQ(schedule_to_msg(daily), QString::fromUtf8(c.daily));
    EXPECT_EQ(schedule_to_msg(weekly), QString::fromUtf8(c.weekly));
}

// The last argument names each test after its language code in place of a running number. Test
// names must be unique within the suite, so a second case for the same code would need another
// name.
INSTANTIATE_TEST_SUITE_P(
    Languages, ScheduleTexts,
    ::testing::Values(ScheduleCase{"enu", "Start at 05 mins past each hour (Hourly)", "Start at 22:00 (Daily)",
                                   "Start at 09:30 (every Monday, Friday)"},
                      ScheduleCase{"rus", "Запуск через 05 мин после начала каждого часа (ежечасно)",
                                   "Запуск в 22:00 (ежедневно)", "Запуск в 09:30 (дни: понедельник, пятница)"},
                      ScheduleCase{"fre", "Démarrer 05 min après chaque heure (toutes les heures)",
                                   "Démarrer à 22:00 (quotidien)", "Démarrer à 09:30 (chaque lundi, vendredi)"},
                      ScheduleCase{"spn", "Iniciar 05 min después de cada hora (cada hora)",
                                   "Iniciar a las 22:00 (diario)", "Iniciar a las 09:30 (cada lunes, viernes)"},
                      ScheduleCase{"chs", "每小时第 05 分钟开始（每小时）", "22:00 开始（每天）",
                                   "09:30 开始（每星期一、星期五）"},
                      ScheduleCase{"ger", "Start 05 Minuten nach jeder vollen Stunde (stündlich)",
                                   "Start um 22:00 (täglich)", "Start um 09:30 (jeden Montag, Freitag)"}),
    [](const auto& info) { return std::string(info.param.code); });

}  // namespace
