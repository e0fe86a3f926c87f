// Every text the wizard shows: a fixed table of keys and English texts,
// addressed by StringID and translated through Qt with the context "global"
// (the English text is the translation source).
#pragma once

#include <QString>

class StrTable {
public:
    enum StringID : int {
#include "str-table-ids.inc"
        STRING_COUNT
    };

    static constexpr const char* kContext = "global";
    // The 21 UI language codes, each with its ":/<code>.qm" resource.
    static const char* const kLanguageCodes[21];

    // Fills the key and text tables; called once before any text is loaded.
    static void InitStrTable();
    // The translated text of an id; an id outside the table gives an empty text.
    static QString LoadStr(int id);
    // The id whose key equals `key` ignoring ASCII case, or -1.
    static int LookupStrID(const QString& key);
    // Registers the compiled-in translations resource (safe to repeat).
    static void RegisterTranslations();

    // The English text and the key of an id (null outside the table or before InitStrTable).
    static const char* EnglishText(int id);
    static const char* Key(int id);

    static const char* ktab[STRING_COUNT];
    static const char* stab[STRING_COUNT];
};
