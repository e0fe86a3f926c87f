// Test view of the Objective-C runtime stand-in. The stand-in answers the
// window-button messages the widget library sends:
//   [view window]                        -> the view's NSWindow (a view is a
//                                           native window id, QWindow::winId)
//   [window standardWindowButton:kind]   -> that title-bar button
//   [button setEnabled:flag]             -> records the flag; for the close
//                                           button (kind 0) of a Qt window it
//                                           also refuses the window system's
//                                           close requests while disabled
// Messages to null or unknown selectors answer null and change nothing.
#pragma once

#include <cstdint>

namespace objc_standin {

// Recorded state of a title-bar button (kind 0 close, 1 minimise, 2 zoom) of
// the window of a view; true when never set.
bool windowButtonEnabled(uintptr_t view, long kind);
// Number of setEnabled: messages received since start or the last reset.
int setEnabledCount();
// Number of views the stand-in keeps state for; a Qt window's state goes
// when the window is destroyed.
int trackedViews();
void reset();

}  // namespace objc_standin
