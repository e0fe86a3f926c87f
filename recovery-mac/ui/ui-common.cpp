/*
 * Turns raw values into what the recovery windows show: sizes, schedules, tooltips, scaled
 * pixmaps, and translated templates with their filled-in values coloured and cut to a width. For
 * the templates, markers are located in the unfilled text, the text is filled separately, and
 * insertSpan() carries the old positions over to the new text before getElideRichText() shortens
 * it. Both steps must therefore start from the same template and values. The functions keep no
 * state between calls.
 */
#include "recovery-mac/ui/ui-common.h"

#include <QFontMetrics>
#include <QJsonArray>
#include <QLocale>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <string>

#include "lib/utility/utility.h"
#include "tarvkel-qt/accessible.h"
#include "tarvkel-qt/dpiinfo.h"

namespace {
const QString kSpanOpen = QStringLiteral("<span style=\"color: #0086E6\">");
const QString kSpanClose = QStringLiteral("</span>");
const QString kEllipsis = QStringLiteral("...");

// insertSpan() adds up the growth of the entries before each one, so it needs them in text order.
// A translation may well put %2 ahead of %1.
void sortByStart(QList<PlaceholderInfo>& infos) {
    std::sort(infos.begin(), infos.end(),
              [](const PlaceholderInfo& a, const PlaceholderInfo& b) { return a.start < b.start; });
}

// 7 becomes "07"; a number of two or more digits is left as it is.
QString twoDigits(int n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }
}  // namespace

// Units are decimal, so 1000 bytes are "1 KB" and 999 are "999 Bytes". From MB up, the integer
// division first drops what is below a thousandth of the unit: 1234567 becomes 1234, then 1.234,
// shown as "1.23 MB".
QString bytesToHumanReadable(uint64_t bytes) {
    auto fmt = [](double v, const char* unit) { return QString::fromLatin1(unit).arg(QString::number(v, 'g', 3)); };
    if (bytes >= 1000000000000ULL) return fmt(static_cast<double>(bytes / 1000000000ULL) / 1000.0, "%1 TB");
    if (bytes >= 1000000000ULL) return fmt(static_cast<double>(bytes / 1000000ULL) / 1000.0, "%1 GB");
    if (bytes >= 1000000ULL) return fmt(static_cast<double>(bytes / 1000ULL) / 1000.0, "%1 MB");
    if (bytes >= 1000ULL) return fmt(static_cast<double>(bytes) / 1000.0, "%1 KB");
    return QStringLiteral("%1 Bytes").arg(QString::number(bytes));
}

void addSpanTag(QString& text) {
    text.insert(0, kSpanOpen);
    // The size is read after the opening tag went in, so the closing tag lands at the very end.
    text.insert(text.size(), kSpanClose);
}

QPixmap scaledPixmap(const QPixmap& pixmap, int size) { return scaledPixmap(pixmap, size, size); }

// Width and height are a box in unscaled units, enlarged by both screen factors. The aspect ratio
// is kept, so one side may come out smaller: with both factors at 1, a 100x50 pixmap asked for at
// 32x32 gives 32x16.
QPixmap scaledPixmap(const QPixmap& pixmap, int width, int height) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    const int w = static_cast<int>((width * dpi.getDPI()) * dpi.getDPR());
    const int h = static_cast<int>((height * dpi.getDPI()) * dpi.getDPR());
    return pixmap.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Booleans become "1" or "0". Null, arrays, objects and a key that is absent become an empty
// string.
QString toSafeString(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return QString::number(value.toBool() ? 1 : 0);
        case QJsonValue::Double:
            return QString::number(value.toDouble(), 'g', 6);
        default:
            return QString();
    }
}

// Converts values with toSafeString(), as getPlaceholderInfo() does, so the lengths recorded there
// agree with the text inserted here.
QString formatJsPlaceHolder(StrTable::StringID id, const QJsonObject& values) {
    const std::string templ = StrTable::LoadStr(id).toStdString();
    const std::string filled = formatPlaceholder(templ, [&values](const std::string& name) {
        return toSafeString(values[QString::fromStdString(name)]).toStdString();
    });
    return QString::fromStdString(filled);
}

// Value i - 1 belongs to marker %i, and numbers the template lacks are left out. "%2 of %1" with
// "a" and "b" gives "b" at 0 and then "a" at 6, each with marker length 2.
QList<PlaceholderInfo> getPlaceholderInfo(const QString& templ, const QList<QString>& values) {
    QList<PlaceholderInfo> infos;
    for (int i = 1; i <= values.size(); ++i) {
        const QString key = QStringLiteral("%") + QString::number(i);
        const int pos = static_cast<int>(templ.indexOf(key, 0, Qt::CaseSensitive));
        if (pos >= 0) infos.append({pos, static_cast<int>(key.size()), values[i - 1]});
    }
    sortByStart(infos);
    return infos;
}

// Records each {name} with its braces: in "Disk {name}" the entry starts at 5 and has length 6.
// The search ends when no further pair is found, keeping the entries so far.
QList<PlaceholderInfo> getPlaceholderInfo(const QString& templ, const QJsonObject& values) {
    QList<PlaceholderInfo> infos;
    qsizetype start = 0;
    for (;;) {
        const qsizetype open = templ.indexOf(QLatin1Char('{'), start);
        if (open < 0) break;
        const qsizetype close = templ.indexOf(QLatin1Char('}'), start);
        if (close < 0 || close < open) break;
        const QString marker = templ.mid(open, close - open + 1);
        const QString name = marker.mid(1, marker.size() - 2);
        infos.append({static_cast<int>(open), static_cast<int>(marker.size()), toSafeString(values[name])});
        start = close + 1;
    }
    sortByStart(infos);
    return infos;
}

// Expects infos sorted, with positions from the unfilled template. It goes from last to first, so
// tags already inserted lie behind the places still to come. For "%1 on %2" with "Disk" and "Mac",
// the second marker starts at 6; the first value is 2 longer than its marker, so "Mac" starts at
// 8.
QString insertSpan(const QString& filled, const QList<PlaceholderInfo>& infos) {
    QString result = filled;
    for (qsizetype k = infos.size() - 1; k >= 0; --k) {
        qsizetype shift = 0;
        for (qsizetype j = 0; j < k; ++j)
            shift += infos[j].value.size() - infos[j].length;
        const qsizetype start = infos[k].start + shift;
        const qsizetype end = start + infos[k].value.size();
        if (start < 0 || result.size() < start) continue;
        if (end <= result.size()) {
            // The closing tag goes in first, since the opening one would push the end position
            // along.
            result.insert(end, kSpanClose);
        } else {
            result.append(kSpanClose);
        }
        result.insert(start, kSpanOpen);
    }
    return result;
}

// Text that fits comes back unchanged; otherwise the result is a complete HTML document written by
// Qt.
QString getElideRichText(const QFont& font, const QString& richText, int width) {
    QTextDocument doc;
    // The default margin would count towards idealWidth() and shorten text that fits.
    doc.setDocumentMargin(0);
    doc.setHtml(richText);
    doc.setDefaultFont(font);
    if (!(doc.idealWidth() > width)) return richText;
    QTextCursor cursor(&doc);
    cursor.movePosition(QTextCursor::End);
    // Reserves room for the dots before any text is removed. If the width is smaller than the
    // dots, the loop stops at position 0 and just the dots remain.
    const double limit = width - QFontMetrics(font).horizontalAdvance(kEllipsis);
    while (doc.idealWidth() > limit && cursor.position() > 0)
        cursor.deletePreviousChar();
    cursor.insertText(kEllipsis);
    return doc.toHtml();
}

QString elidedRichText(const QFont& font, const QString& templ, int width, const QList<QString>& values) {
    const QList<PlaceholderInfo> infos = getPlaceholderInfo(templ, values);
    QString filled = templ;
    for (int i = 1; i <= values.size(); ++i) {
        filled.replace(QStringLiteral("%") + QString::number(i), values[i - 1], Qt::CaseSensitive);
    }
    return getElideRichText(font, insertSpan(filled, infos), width);
}

QString elidedRichText(const QFont& font, StrTable::StringID id, int width, const QJsonObject& values) {
    const QString templ = StrTable::LoadStr(id);
    const QString filled = formatJsPlaceHolder(id, values);
    const QList<PlaceholderInfo> infos = getPlaceholderInfo(templ, values);
    return getElideRichText(font, insertSpan(filled, infos), width);
}

QString schedule_to_msg(const QJsonObject& schedule) {
    const int type = schedule[QStringLiteral("schedule_setting_type")].toInt(0);
    // Bit 0 switches the schedule on. Absent keys read as 0, so an empty object is shown as
    // disabled.
    if ((type & 1) == 0) return StrTable::LoadStr(StrTable::disable);
    // Whole sentences per language, filled at once: word order, case and
    // punctuation are the translation's.
    const QString mm = twoDigits(schedule[QStringLiteral("run_min")].toInt(0));
    if (schedule[QStringLiteral("repeat_hour")].toInt(0) != 0)
        return StrTable::LoadStr(StrTable::schedule_line_hourly).arg(mm);
    const QString time = twoDigits(schedule[QStringLiteral("run_hour")].toInt(0)) + QStringLiteral(":") + mm;
    const QJsonArray weekdays = schedule[QStringLiteral("run_weekday")].toArray();
    // Seven entries count as daily without looking at which days they name.
    if (weekdays.size() == 7) return StrTable::LoadStr(StrTable::schedule_line_daily).arg(time);
    // Day names as they read inside a sentence, from the language's own locale.
    const QLocale locale(StrTable::LoadStr(StrTable::schedule_locale));
    const QString separator = StrTable::LoadStr(StrTable::schedule_day_separator);
    QString list;
    for (const QJsonValue& day : weekdays) {
        const int d = day.toInt(0);
        if (d < 0 || d > 6) continue;
        // The schedule counts Sunday as 0, while QLocale counts Monday as 1 up to Sunday as 7.
        const QString name = locale.dayName(d == 0 ? 7 : d, QLocale::LongFormat);
        // The separator is itself a template for two parts. A third day is joined to the already
        // joined first two.
        list = list.isEmpty() ? name : separator.arg(list, name);
    }
    return StrTable::LoadStr(StrTable::schedule_line_weekly).arg(time, list);
}

// The span makes Qt treat the tooltip as rich text whatever it contains, and the escaping makes
// markup in it show as typed. Empty text stays empty, which Qt takes as no tooltip.
QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return text;
    return QStringLiteral("<span>") + escapeForRichText(text) + QStringLiteral("</span>");
}

// The whole trimmed text must be a decimal integer: " 12 " gives 12, while "12px", an empty text
// or a number too large for 64 bits gives the fallback.
int64_t parseNumberOr(const QString& text, int64_t fallback) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    return ok ? static_cast<int64_t>(value) : fallback;
}
