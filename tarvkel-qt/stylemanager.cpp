/*
 * Loads style-sheet files into a table of named sections and serves those sections to the widgets.
 * The files are joined into one text, image-folder placeholders are filled in, comments are
 * stripped, and the result is cut at its "==name==" lines. The table holds unscaled text; DPI
 * scaling is done at each lookup unless raw text is asked for. A lookup made before initialize
 * finds nothing and returns an empty string with a warning.
 */
#include "stylemanager.h"

#include <QFile>
#include <QRegularExpression>

#include "dpiinfo.h"
#include "imagemanager.h"

StyleManager& StyleManager::getInstance() {
    static StyleManager instance;
    return instance;
}

QString StyleManager::stripComments(const QString& text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    QChar quote;         // open quote character, null when outside quotes
    bool inUrl = false;  // inside url( ... ): a resource path may hold "//"
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        // Both states end at a line break, so an unclosed quote or url( affects its own line and
        // not the rest of the text.
        if (c == QLatin1Char('\n')) {
            quote = QChar();
            inUrl = false;
            out += c;
            continue;
        }
        if (!quote.isNull()) {
            if (c == quote) quote = QChar();
            out += c;
            continue;
        }
        if (inUrl) {
            if (c == QLatin1Char(')')) inUrl = false;
            out += c;
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
            out += c;
            continue;
        }
        if ((c == QLatin1Char('u') || c == QLatin1Char('U')) &&
            text.mid(i, 4).compare(QLatin1String("url("), Qt::CaseInsensitive) == 0) {
            inUrl = true;
            out += text.mid(i, 4);
            // The loop adds one more, which passes the four characters of "url(".
            i += 3;
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < n) {
            const QChar next = text[i + 1];
            if (next == QLatin1Char('*')) {
                const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), i + 2);
                const qsizetype close = text.indexOf(QLatin1String("*/"), i + 2);
                // Only a comment that closes on its own line is removed.
                if (close >= 0 && (lineEnd < 0 || close < lineEnd)) {
                    i = close + 1;
                    continue;
                }
            } else if (next == QLatin1Char('/')) {
                const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), i + 2);
                if (lineEnd >= 0) {
                    // The line break goes too, so the rest joins the next line.
                    i = lineEnd;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

void StyleManager::initialize(const std::vector<QString>& files) {
    QString text;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.exists()) {
            TARV_WARN() << "file" << path << "not exist";
            continue;
        }
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            text += QString::fromUtf8(file.readAll());
            file.close();
        }
        // Separates a file's last line from the next file's first one, and gives a "//" on the
        // last line the line break that stripComments needs to remove it.
        text += QLatin1Char('\n');
    }
    const ImageManager& images = ImageManager::getInstance();
    // The longer placeholder goes first: it contains IMG_LOC, so the other order would turn
    // TMPIMG_LOC into "TMP" plus the image folder.
    text.replace(QStringLiteral("TMPIMG_LOC"), images.getTempImageFolder());
    text.replace(QStringLiteral("IMG_LOC"), images.getImageFolder());
    text = stripComments(text);

    static const QRegularExpression headingChars(QStringLiteral("[= ]"));
    QString name;
    QString body;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // split gives one more element after a final line break; it is not a line.
    const qsizetype count = text.endsWith(QLatin1Char('\n')) ? lines.size() - 1 : lines.size();
    for (qsizetype i = 0; i < count; ++i) {
        const QString& line = lines[i];
        if (line.startsWith(QLatin1String("==")) && line.endsWith(QLatin1String("=="))) {
            if (!name.isEmpty()) {
                // A name that occurs again, in the same file or a later one, replaces the earlier
                // section.
                m_sheets.insert(name, body);
                name.clear();
                body.clear();
            }
            name = line;
            // "== component.menu ==" is stored as "component.menu"; spaces inside a name go too.
            name.remove(headingChars);
        } else {
            body += QLatin1Char('\n');
            body += line;
        }
    }
    // No heading follows the last section, so it is stored here.
    if (!name.isEmpty()) m_sheets.insert(name, body);
}

QString StyleManager::getStyleSheet(const QString& name, bool raw) {
    auto it = m_sheets.constFind(name);
    if (it == m_sheets.constEnd()) {
        TARV_WARN() << "Cannot find stylesheet" << name;
        return QString();
    }
    return raw ? it.value() : DPIinfo::getInstance().getScaledStyleSheet(it.value());
}

QString getStyleSheet(const char* name, bool raw) {
    // A null name becomes an empty QString and takes the normal lookup path.
    return StyleManager::getInstance().getStyleSheet(name ? QString::fromUtf8(name) : QString(), raw);
}

QString getStyleSheet(const QString& name, bool raw) { return StyleManager::getInstance().getStyleSheet(name, raw); }
