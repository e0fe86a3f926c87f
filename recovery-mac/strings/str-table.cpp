/*
 * Holds the text tables and looks them up by id or key. InitStrTable must run first, since until
 * then the entries are null and LoadStr returns an empty string; translations also need their
 * resource registered and a translator installed.
 */
#include "recovery-mac/strings/str-table.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QtGlobal>

namespace {
#include "str-table-data.inc"
// Compares the counts only; two entries in swapped order would still compile.
static_assert(sizeof(kKeyData) / sizeof(kKeyData[0]) == StrTable::STRING_COUNT, "one key per id");
static_assert(sizeof(kTextData) / sizeof(kTextData[0]) == StrTable::STRING_COUNT, "one text per id");
}  // namespace

// Outside any namespace, as the resource initialiser requires.
static void initTranslationsResource() { Q_INIT_RESOURCE(translations); }

const char* StrTable::ktab[STRING_COUNT] = {};
const char* StrTable::stab[STRING_COUNT] = {};

const char* const StrTable::kLanguageCodes[21] = {"chs", "cht", "csy", "dan", "enu", "fre", "ger",
                                                  "hun", "ita", "jpn", "krn", "nld", "nor", "plk",
                                                  "ptb", "ptg", "rus", "spn", "sve", "tha", "trk"};

void StrTable::InitStrTable() {
    for (int id = 0; id < STRING_COUNT; ++id) {
        ktab[id] = kKeyData[id];
        stab[id] = kTextData[id];
    }
}

void StrTable::RegisterTranslations() { initTranslationsResource(); }

const char* StrTable::EnglishText(int id) { return id >= 0 && id < STRING_COUNT ? stab[id] : nullptr; }

const char* StrTable::Key(int id) { return id >= 0 && id < STRING_COUNT ? ktab[id] : nullptr; }

QString StrTable::LoadStr(int id) {
    if (id < 0 || id >= STRING_COUNT || stab[id] == nullptr) return QString();
    QString text = QCoreApplication::translate(kContext, stab[id]);
    // Escapes stored as a backslash and a letter become real characters only after translation,
    // because the lookup needs the source text exactly as stored.
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\\t"), QStringLiteral("\t"));
    return text;
}

int StrTable::LookupStrID(const QString& key) {
    const QByteArray local = key.toLocal8Bit();
    // The first match wins if a key occurs twice.
    for (int id = 0; id < STRING_COUNT; ++id) {
        if (ktab[id] != nullptr && qstricmp(local.constData(), ktab[id]) == 0) return id;
    }
    return -1;
}
