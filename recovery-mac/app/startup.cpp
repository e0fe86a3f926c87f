/*
 * Supplies the captions and the font that depend on the UI language, in two functions that share
 * no state.
 */
#include "recovery-mac/app/startup.h"

#include "recovery-mac/strings/str-table.h"

namespace startup {

// Built afresh on each call, so a call made before the translator is installed does not fix the
// texts for later ones.
QMap<QString, QString> componentCaptions() {
    QMap<QString, QString> captions;
    captions["ok"] = StrTable::LoadStr(StrTable::btn_ok);
    captions["cancel"] = StrTable::LoadStr(StrTable::btn_cancel);
    captions["first_page"] = StrTable::LoadStr(StrTable::first_page);
    captions["last_page"] = StrTable::LoadStr(StrTable::last_page);
    // The 5 fills the text's place marker and must agree with the 5 in the key.
    captions["prev_5_pages"] = StrTable::LoadStr(StrTable::prev_x_pages).arg(5);
    captions["next_5_pages"] = StrTable::LoadStr(StrTable::next_x_pages).arg(5);
    return captions;
}

QFont applicationFont(const QString& languageCode) {
    // Each CJK language in its own variant: the Korean one draws Japanese and
    // Chinese characters in Korean forms.
    static const QMap<QString, QString> cjk = {{QStringLiteral("jpn"), QStringLiteral("Noto Sans CJK JP")},
                                               {QStringLiteral("krn"), QStringLiteral("Noto Sans CJK KR")},
                                               {QStringLiteral("chs"), QStringLiteral("Noto Sans CJK SC")},
                                               {QStringLiteral("cht"), QStringLiteral("Noto Sans CJK TC")}};
    // A code outside the map, an empty one included, gets plain Noto Sans.
    return QFont(cjk.value(languageCode, QStringLiteral("Noto Sans")), 9);
}

}  // namespace startup
