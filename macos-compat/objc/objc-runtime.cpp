// Objective-C runtime stand-in: a handful of objects for the window-button
// messages, and a message dispatcher keyed on the selector's name.
#include "objc/objc-standin.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

typedef struct objc_object* id;
typedef struct objc_selector* SEL;

namespace {

struct StandInObject {
    enum Kind { Window, Button } kind;
    uintptr_t view;
    long buttonKind;
};

struct Registry {
    std::mutex mutex;
    std::set<std::string> selectors;
    std::map<uintptr_t, std::unique_ptr<StandInObject>> windows;
    std::map<std::pair<uintptr_t, long>, std::unique_ptr<StandInObject>> buttons;
    std::map<std::pair<uintptr_t, long>, bool> enabled;
    int setEnabledCount = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

void forgetView(uintptr_t view) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.windows.erase(view);
    for (auto it = r.buttons.begin(); it != r.buttons.end();) {
        it = it->first.first == view ? r.buttons.erase(it) : std::next(it);
    }
    for (auto it = r.enabled.begin(); it != r.enabled.end();) {
        it = it->first.first == view ? r.enabled.erase(it) : std::next(it);
    }
}

// Refuses the window system's close requests while the window's close button
// is disabled; as the window's child it goes with the window and takes the
// view's state along, since a later window may get the same native id.
class CloseRefuser : public QObject {
public:
    CloseRefuser(QWindow* window, uintptr_t view) : QObject(window), m_view(view) {}
    ~CloseRefuser() override { forgetView(m_view); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close && !objc_standin::windowButtonEnabled(m_view, 0)) {
            event->ignore();
            return true;
        }
        return false;
    }

private:
    uintptr_t m_view;
};

void guardQtWindow(uintptr_t view) {
    if (QCoreApplication::instance() == nullptr) return;
    for (QWindow* window : QGuiApplication::allWindows()) {
        if (window->handle() == nullptr || window->winId() != view) continue;
        if (window->findChild<CloseRefuser*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) return;
        window->installEventFilter(new CloseRefuser(window, view));
        return;
    }
}

}  // namespace

extern "C" {

SEL sel_registerName(const char* str) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.selectors.insert(str ? str : "").first;
    return reinterpret_cast<SEL>(const_cast<char*>(it->c_str()));
}

const char* sel_getName(SEL sel) { return reinterpret_cast<const char*>(sel); }

// Every supported message takes at most one integer argument, which arrives
// in the third integer register whatever function type the caller cast to.
// Like the platform's untyped trampoline, it carries no type for clang's
// -fsanitize=function to compare the callers' casts with.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
uintptr_t
objc_msgSend(id self, SEL op, uintptr_t arg) {
    if (self == nullptr || op == nullptr) return 0;
    const std::string name = sel_getName(op);
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto* object = reinterpret_cast<StandInObject*>(self);
    if (name == "window") {
        const uintptr_t view = reinterpret_cast<uintptr_t>(self);
        auto& window = r.windows[view];
        const bool first = !window;
        if (first) window.reset(new StandInObject{StandInObject::Window, view, -1});
        const uintptr_t answer = reinterpret_cast<uintptr_t>(window.get());
        lock.unlock();
        if (first) guardQtWindow(view);
        return answer;
    }
    if (name == "standardWindowButton:" && object->kind == StandInObject::Window) {
        const long kind = static_cast<long>(arg);
        auto& button = r.buttons[{object->view, kind}];
        if (!button) button.reset(new StandInObject{StandInObject::Button, object->view, kind});
        return reinterpret_cast<uintptr_t>(button.get());
    }
    if (name == "setEnabled:" && object->kind == StandInObject::Button) {
        // BOOL fills only the low byte of its register.
        const bool flag = (arg & 0xff) != 0;
        r.enabled[{object->view, object->buttonKind}] = flag;
        ++r.setEnabledCount;
        const uintptr_t view = object->view;
        const bool isClose = object->buttonKind == 0;
        lock.unlock();
        if (isClose) guardQtWindow(view);
        return 0;
    }
    return 0;
}

}  // extern "C"

namespace objc_standin {

bool windowButtonEnabled(uintptr_t view, long kind) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.enabled.find({view, kind});
    return it == r.enabled.end() ? true : it->second;
}

int setEnabledCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.setEnabledCount;
}

int trackedViews() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::set<uintptr_t> views;
    for (const auto& [view, object] : r.windows)
        views.insert(view);
    for (const auto& [key, flag] : r.enabled)
        views.insert(key.first);
    return static_cast<int>(views.size());
}

void reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.enabled.clear();
    r.setEnabledCount = 0;
}

}  // namespace objc_standin
