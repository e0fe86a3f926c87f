// Turns the title-bar close button of a widget's window on or off.
#pragma once

#include <QWidget>

#include "tarvkel_global.h"

// No effect for a window without a native handle yet; reserved is never touched.
TARVKEL_EXPORT void WNAPISetCloseButtonOfWindowEnable(QWidget* widget, bool enable, void** reserved);
