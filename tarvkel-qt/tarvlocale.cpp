/*
 * Turns a locale name into a language code: the part before the underscore picks a table entry,
 * while Portuguese and Chinese go to methods of their own. The table belongs to one shared
 * instance, so setLanguageMap() changes later answers for the whole process. Chinese alone is
 * decided by the CoreFoundation preferences instead of the locale name.
 */
#include "tarvlocale.h"

#include <CoreFoundation/CFPreferences.h>

#include <QLocale>
#include <QStringList>

namespace {

// The user's preferred languages: the application's own value, else the
// user's global preferences.
QStringList appleLanguages() {
    QStringList out;
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "AppleLanguages", kCFStringEncodingUTF8);
    CFPropertyListRef value = CFPreferencesCopyAppValue(key, kCFPreferencesCurrentApplication);
    CFRelease(key);
    if (value == nullptr) return out;
    // A preference can hold other property list types, so the type is checked before the cast. The
    // value came from a Copy function and is released at the end.
    if (CFGetTypeID(value) == CFArrayGetTypeID()) {
        CFArrayRef array = static_cast<CFArrayRef>(value);
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
            const void* item = CFArrayGetValueAtIndex(array, i);
            QString text;
            if (item != nullptr && CFGetTypeID(item) == CFStringGetTypeID()) {
                CFStringRef s = static_cast<CFStringRef>(item);
                // The extra byte is for the terminating NUL that CFStringGetCString writes.
                const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
                QByteArray buffer(size, '\0');
                if (CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8))
                    text = QString::fromUtf8(buffer.constData());
            }
            // An entry that is no string stays in the list as an empty one, so first() still means
            // the first preference.
            out << text;
        }
    } else if (CFGetTypeID(value) == CFStringGetTypeID()) {
        // A single string reads as a one-entry list, as a settings value would.
        CFStringRef s = static_cast<CFStringRef>(value);
        const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
        QByteArray buffer(size, '\0');
        if (CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8))
            out << QString::fromUtf8(buffer.constData());
    }
    CFRelease(value);
    return out;
}

}  // namespace

TarvLocale& TarvLocale::getInstance() {
    static TarvLocale instance;
    return instance;
}

TarvLocale::TarvLocale() {
    static const char* const table[][2] = {
        {"en", "enu"}, {"ja", "jpn"}, {"de", "deu"}, {"ko", "krn"}, {"fr", "fra"}, {"it", "ita"},
        {"es", "esn"}, {"ru", "rus"}, {"da", "dan"}, {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"},
        {"sv", "sve"}, {"nl", "nld"}, {"pl", "plk"}, {"hu", "hun"}, {"tr", "trk"}, {"cs", "csy"},
    };
    for (const auto& row : table)
        m_languages.insert(QLatin1String(row[0]), QLatin1String(row[1]));
}

// Replaces an existing entry. Keys must be lower case to match getDefaultLanguage(), and entries
// for "pt" or "zh" are not consulted.
void TarvLocale::setLanguageMap(QString language, QString code) { m_languages.insert(language, code); }

QString TarvLocale::getDefaultLanguage() { return getLanguageByLocale(QLocale::system().name().toLower()); }

QString TarvLocale::getLanguageByLocale(const QString& locale) {
    // "fr_ca" is cut at 2 to "fr" and gives "fra"; a name without an underscore is looked up
    // whole, and an unlisted language gives m_defaultCode.
    const qsizetype cut = locale.indexOf(QLatin1Char('_'));
    const QString language = cut < 0 ? locale : locale.left(cut);
    if (language == QLatin1String("pt")) return getPortugueseLanguage(locale);
    if (language == QLatin1String("zh")) return getChineseLanguage(locale);
    return m_languages.value(language, m_defaultCode);
}

QString TarvLocale::getPortugueseLanguage(const QString& locale) {
    // Compares the whole lower-case name: "pt_br" gives "ptb".
    return (locale == QLatin1String("pt") || locale == QLatin1String("pt_pt")) ? QStringLiteral("ptg")
                                                                               : QStringLiteral("ptb");
}

QString TarvLocale::getChineseLanguage(const QString&) {
    const QStringList preferred = appleLanguages();
    if (!preferred.isEmpty() && preferred.first().contains(QLatin1String("zh-Hans"))) return QStringLiteral("chs");
    return QStringLiteral("cht");
}
