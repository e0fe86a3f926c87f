/*
 * Disables the close button of a macOS window while at least one sheet holds it. Holds are counted
 * per window in one shared hash; the first hold disables the native button and the last release
 * enables it again.
 */
#include "windowclosebutton.h"

#include <objc/message.h>
#include <objc/runtime.h>

#include <QHash>
#include <QWindow>

#include "private/closebuttonhold.h"

namespace {
constexpr unsigned long kNSWindowCloseButton = 0;
}

void WNAPISetCloseButtonOfWindowEnable(QWidget* widget, bool enable, void** reserved) {
    Q_UNUSED(reserved);
    if (widget == nullptr) return;
    QWindow* handle = widget->window()->windowHandle();
    if (handle == nullptr) return;
    // The native identifier of a Qt window is its NSView.
    id view = reinterpret_cast<id>(handle->winId());
    // objc_msgSend must be cast to the exact signature of the method it calls, or the arguments
    // may be passed wrongly.
    id window = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(view, sel_registerName("window"));
    id button = reinterpret_cast<id (*)(id, SEL, unsigned long)>(objc_msgSend)(
        window, sel_registerName("standardWindowButton:"), kNSWindowCloseButton);
    reinterpret_cast<void (*)(id, SEL, BOOL)>(objc_msgSend)(button, sel_registerName("setEnabled:"), enable ? 1 : 0);
}

namespace tarvkel {

namespace {
QHash<QWidget*, int>& holds() {
    static QHash<QWidget*, int> h;
    return h;
}
}  // namespace

void holdCloseButton(QWidget* sheet, QWidget* window, void** platformSlot) {
    if (window == nullptr) return;
    auto it = holds().find(window);
    if (it == holds().end()) {
        holds().insert(window, 1);
        // Without this, a later window at the same address would inherit the old count.
        QObject::connect(window, &QObject::destroyed, window, [window] { holds().remove(window); });
        WNAPISetCloseButtonOfWindowEnable(sheet, false, platformSlot);
        return;
    }
    ++it.value();
}

void releaseCloseButton(QWidget* sheet, QWidget* window, void** platformSlot) {
    if (window == nullptr) return;
    auto it = holds().find(window);
    if (it == holds().end()) return;
    // With two holds, the first release leaves 1 and stops here; the second reaches 0 and goes on.
    if (--it.value() > 0) return;
    holds().erase(it);
    // Drops the connection made by the first hold, so repeated holds do not pile them up.
    QObject::disconnect(window, &QObject::destroyed, window, nullptr);
    WNAPISetCloseButtonOfWindowEnable(sheet, true, platformSlot);
}

}  // namespace tarvkel
