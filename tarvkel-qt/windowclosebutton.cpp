#include "windowclosebutton.h"

#include <objc/message.h>
#include <objc/runtime.h>

#include <QWindow>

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
  id window = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(view, sel_registerName("window"));
  id button = reinterpret_cast<id (*)(id, SEL, unsigned long)>(objc_msgSend)(
      window, sel_registerName("standardWindowButton:"), kNSWindowCloseButton);
  reinterpret_cast<void (*)(id, SEL, BOOL)>(objc_msgSend)(button, sel_registerName("setEnabled:"),
                                                          enable ? 1 : 0);
}
