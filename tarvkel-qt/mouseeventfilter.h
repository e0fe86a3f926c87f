// Event filters that keep mouse buttons away from a widget.
#pragma once

#include <QObject>

#include "tarvkel_global.h"

// Swallows presses, releases and double clicks; every other event passes.
class TARVKEL_EXPORT MouseButtonFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Swallows button releases only.
class TARVKEL_EXPORT MouseReleaseFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};
