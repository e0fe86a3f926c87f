#include "recovery-mac/app/startup.h"

#include "recovery-mac/strings/str-table.h"

namespace startup {

QMap<QString, QString> componentCaptions() {
    QMap<QString, QString> captions;
    captions["ok"] = StrTable::LoadStr(StrTable::btn_ok);
    captions["cancel"] = StrTable::LoadStr(StrTable::btn_cancel);
    captions["first_page"] = StrTable::LoadStr(StrTable::first_page);
    captions["last_page"] = StrTable::LoadStr(StrTable::last_page);
    captions["prev_5_pages"] = StrTable::LoadStr(StrTable::prev_x_pages).arg(5);
    captions["next_5_pages"] = StrTable::LoadStr(StrTable::next_x_pages).arg(5);
    return captions;
}

QFont applicationFont(const QString& languageCode) {
    const bool cjk = languageCode == "chs" || languageCode == "cht" || languageCode == "krn" || languageCode == "jpn";
    return QFont(cjk ? QStringLiteral("Noto Sans CJK KR") : QStringLiteral("Noto Sans"), 9);
}

}  // namespace startup
