// DPI factor (logical dpi / 72) and device pixel ratio of the primary screen,
// measured once per process.
#pragma once

#include <QString>

#include "tarvkel_global.h"

class TARVKEL_EXPORT DPIinfo {
public:
    // Precondition: the application object exists and has a primary screen.
    static DPIinfo& getInstance();
    DPIinfo();
    // Fixed values, for a host that measures its own screen.
    DPIinfo(double dpi, double dpr) : m_dpi(dpi), m_dpr(dpr) {}

    double getDPI() const { return m_dpi; }
    double getDPR() const { return m_dpr; }
    // Every "<number>px" scaled by the DPI factor and truncated toward zero.
    QString getScaledStyleSheet(QString sheet) const;
    // The same rule for one length: truncated toward zero.
    int scaled(double length) const { return static_cast<int>(length * m_dpi); }

private:
    double m_dpi = 1.0;
    double m_dpr = 1.0;
};
