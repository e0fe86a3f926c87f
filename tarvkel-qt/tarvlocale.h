// Chooses the three-letter UI language code for the system locale.
#pragma once

#include <QMap>
#include <QString>

#include "tarvkel_global.h"

class TARVKEL_EXPORT TarvLocale {
public:
    static TarvLocale& getInstance();

    void setLanguageMap(QString language, QString code);
    QString getDefaultLanguage();
    QString getLanguageByLocale(const QString& locale);
    QString getPortugueseLanguage(const QString& locale);
    // "chs" when the first of the user's "AppleLanguages" contains "zh-Hans", else "cht".
    QString getChineseLanguage(const QString& locale);

    TarvLocale(const TarvLocale&) = delete;
    TarvLocale& operator=(const TarvLocale&) = delete;

private:
    TarvLocale();
    QMap<QString, QString> m_languages;
    QString m_defaultCode = QStringLiteral("enu");
};
