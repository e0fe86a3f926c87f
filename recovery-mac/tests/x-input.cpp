// Drives a program's window on an X server as a user would, through the
// server's input-test extension: the events are indistinguishable from a
// keyboard and a mouse. Used by scripts/demo-wizard under Xvfb.
//
//   wizard-x-input "<window name>" click X Y     (X, Y inside the window)
//   wizard-x-input "<window name>" type TEXT
//   wizard-x-input "<window name>" key NAME      (an X key name: Return, Tab, space, Down, ...)
//   wizard-x-input "<window name>" find          (exit 0 when the window is mapped)
//   wizard-x-input "<window name>" geometry      (prints "X Y W H" of the window)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// The input-test extension's calls (libXtst), declared here: its header is not installed.
extern "C" {
int XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool is_press, unsigned long delay);
int XTestFakeButtonEvent(Display* display, unsigned int button, Bool is_press, unsigned long delay);
int XTestFakeMotionEvent(Display* display, int screen, int x, int y, unsigned long delay);
}

namespace {

Window findWindow(Display* display, Window parent, const std::string& name) {
    char* title = nullptr;
    if (XFetchName(display, parent, &title) != 0 && title != nullptr) {
        const bool match = name == title;
        XFree(title);
        XWindowAttributes attributes;
        if (match && XGetWindowAttributes(display, parent, &attributes) != 0 && attributes.map_state == IsViewable)
            return parent;
    }
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i)
        found = findWindow(display, children[i], name);
    if (children != nullptr) XFree(children);
    return found;
}

void settle(Display* display) {
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the program reads its input queue
}

void pressKeysym(Display* display, KeySym sym, bool shift) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    if (code == 0) {
        std::fprintf(stderr, "x-input: no key for keysym %lu\n", static_cast<unsigned long>(sym));
        std::exit(2);
    }
    if (shift) XTestFakeKeyEvent(display, shiftCode, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift) XTestFakeKeyEvent(display, shiftCode, False, 0);
    // The server's acknowledgement: the key is in the program's queue, behind
    // the ones before it and ahead of the next.
    XSync(display, False);
}

// Whether a character needs the shift key on the server's keyboard map.
bool needsShift(Display* display, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    return code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) != sym &&
           XkbKeycodeToKeysym(display, code, 0, 1) == sym;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <window name> click X Y | type TEXT | key NAME | find | geometry\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-input: no X display\n");
        return 2;
    }
    const std::string command = argv[2];
    const Window window = findWindow(display, DefaultRootWindow(display), argv[1]);
    if (window == 0) {
        if (command != "find") std::fprintf(stderr, "x-input: no window named \"%s\"\n", argv[1]);
        XCloseDisplay(display);
        return 1;
    }
    int x0 = 0;
    int y0 = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x0, &y0, &child);
    int status = 0;
    if (command == "find") {
        status = 0;
    } else if (command == "geometry") {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        std::printf("%d %d %d %d\n", x0, y0, attributes.width, attributes.height);
    } else if (command == "click" && argc == 5) {
        XTestFakeMotionEvent(display, -1, x0 + std::atoi(argv[3]), y0 + std::atoi(argv[4]), 0);
        settle(display);
        XTestFakeButtonEvent(display, 1, True, 0);
        XTestFakeButtonEvent(display, 1, False, 0);
        settle(display);
    } else if (command == "type" && argc == 4) {
        for (const char* c = argv[3]; *c != '\0'; ++c) {
            const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(*c));
            pressKeysym(display, sym, needsShift(display, sym));
        }
        settle(display);
    } else if (command == "key" && argc == 4) {
        const KeySym sym = XStringToKeysym(argv[3]);
        if (sym == NoSymbol) {
            std::fprintf(stderr, "x-input: unknown key name %s\n", argv[3]);
            status = 2;
        } else {
            pressKeysym(display, sym, false);
            settle(display);
        }
    } else {
        std::fprintf(stderr, "x-input: bad command\n");
        status = 2;
    }
    XCloseDisplay(display);
    return status;
}
