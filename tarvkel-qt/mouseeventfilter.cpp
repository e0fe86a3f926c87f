/*
 * Returns true to stop a mouse event before the watched object sees it, and hands the rest to
 * QObject::eventFilter, which returns false so they are delivered.
 */
#include "mouseeventfilter.h"

#include <QEvent>

bool MouseButtonFilter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            return true;
        default:
            return QObject::eventFilter(watched, event);
    }
}

bool MouseReleaseFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) return true;
    return QObject::eventFilter(watched, event);
}
