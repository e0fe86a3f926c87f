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
    dpi_ = screen->logicalDotsPerInchX() / 72.0;
    dpr_ = screen->devicePixelRatio();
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
    out += QStringLiteral("%1px").arg(static_cast<long long>(value * dpi_));
    from = m.capturedEnd();
  }
  out += QStringView(sheet).mid(from);
  return out;
}
