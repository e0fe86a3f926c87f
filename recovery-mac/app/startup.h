// Pieces of recovery-wizard's start-up that depend on the language.
#pragma once

#include <QFont>
#include <QMap>
#include <QString>

namespace startup {

// The widget library's own captions, from the string table (translated once
// the translator is installed).
QMap<QString, QString> componentCaptions();
// The application font for a UI language code: CJK languages get the CJK family.
QFont applicationFont(const QString& languageCode);

}  // namespace startup
