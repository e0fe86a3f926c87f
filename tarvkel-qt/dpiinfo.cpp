/*
 * Measures the primary screen once, on the first getInstance call, and rewrites pixel lengths in
 * style sheets by the resulting factor.
 */
#include "dpiinfo.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>

DPIinfo& DPIinfo::getInstance() {
    static DPIinfo instance;
    return instance;
}

DPIinfo::DPIinfo() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        m_dpi = screen->logicalDotsPerInchX() / 72.0;
        m_dpr = screen->devicePixelRatio();
    }
}

QString DPIinfo::getScaledStyleSheet(QString sheet) const {
    static const QRegularExpression pattern(QStringLiteral("(\\d+\\.?\\d*)(px)"));
    QString out;
    out.reserve(sheet.size());
    qsizetype from = 0;
    auto it = pattern.globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(sheet).mid(from, m.capturedStart() - from);
        const double value = m.captured(1).toDouble();
        // At 96 logical dpi the factor is 96 / 72 = 1.333, so "10px" becomes "13px"; a minus sign
        // lies outside the match and is copied with the surrounding text.
        out += QStringLiteral("%1px").arg(static_cast<long long>(value * m_dpi));
        from = m.capturedEnd();
    }
    out += QStringView(sheet).mid(from);
    return out;
}
