// Waits on a condition while this thread's Qt event loop turns, for what only
// that loop brings about (a reply, a timer, a queued call, a repaint).
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <chrono>

#include "testbed/support/wait.h"

namespace testbed {

// waitUntil with the event loop turned between the checks; objects deleted
// later are deleted on the way, as the loop of a running program would.
template <class Condition>
bool waitUntilWithEvents(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(
        [&] {
            if (condition()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return static_cast<bool>(condition());
        },
        limit, std::chrono::milliseconds(0));
}

}  // namespace testbed
