// Text and format helpers of the wizard's pages: sizes, schedules, rich text
// with filled and highlighted placeholders, elided to a width.
#pragma once

#include <QFont>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPixmap>
#include <QString>

#include <cstdint>

#include "recovery-mac/strings/str-table.h"

// One placeholder found in a template: where it starts (UTF-16 units), how
// long it is as written, and the value that replaces it.
struct PlaceholderInfo {
    int start = 0;
    int length = 0;
    QString value;
};

// The green of a "Note:" in front of a hint: the lightest that still reads on white (4.5:1).
inline constexpr const char* kNoteGreen = "#007A58";
// The one date form of the wizard: year first and in full, as the version and task lists show it.
inline constexpr const char* kMinuteForm = "yyyy-MM-dd hh:mm";

// A byte count in decimal units: "1.54 KB", "2 TB", "999 Bytes".
QString bytesToHumanReadable(uint64_t bytes);
// Wraps the text in the link-blue highlight, in place.
void addSpanTag(QString& text);

// The pixmap scaled to size x DPI x DPR (each dimension truncated), keeping its aspect ratio.
QPixmap scaledPixmap(const QPixmap& pixmap, int size);
QPixmap scaledPixmap(const QPixmap& pixmap, int width, int height);

// Any JSON value as display text (String, Bool as 1/0, Double as 'g' 6; others empty).
QString toSafeString(const QJsonValue& value);
// The string-table text with every "{name}" filled from `values`.
QString formatJsPlaceHolder(StrTable::StringID id, const QJsonObject& values);
// Positions of "%1".."%N" (first occurrence of each), sorted by start.
QList<PlaceholderInfo> getPlaceholderInfo(const QString& templ, const QList<QString>& values);
// Positions of the "{name}" markers, sorted by start.
QList<PlaceholderInfo> getPlaceholderInfo(const QString& templ, const QJsonObject& values);
// The filled text with each placeholder's value wrapped in the highlight.
QString insertSpan(const QString& filled, const QList<PlaceholderInfo>& infos);
// The rich text cut to `width` pixels, ending in "..."; a text that fits comes back unchanged.
QString getElideRichText(const QFont& font, const QString& richText, int width);
QString elidedRichText(const QFont& font, const QString& templ, int width, const QList<QString>& values);
QString elidedRichText(const QFont& font, StrTable::StringID id, int width, const QJsonObject& values);

// A task's backup schedule ("sched_content") as one line of text.
QString schedule_to_msg(const QJsonObject& schedule);

// A tooltip that shows outside text as it is: tooltips render markup when
// they look like rich text, so the text is escaped inside an explicit span.
QString plainToolTip(const QString& text);

// A decimal number given as text, or `fallback` when the text is not one
// (numbers from the daemon or the NAS never throw).
int64_t parseNumberOr(const QString& text, int64_t fallback = 0);
