#include "manager/widgets/NativeWindowStack.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>

namespace {

// A connection of our own: the toolkit's connection needs its own locking, and window ids are the
// same on every connection to the server. Opened on first use and kept to the end.
Display* OwnDisplay()
{
    static std::once_flag once;
    static Display* display = nullptr;
    std::call_once(once, [] { display = XOpenDisplay(nullptr); });
    return display;
}

// The child of the root window that holds `window` (the window itself without a reparenting
// window manager, else the manager's frame).
Window TopLevelOf(Display* display, Window window)
{
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            return window;
        window = parent;
    }
}

} // namespace

namespace NativeWindowStack {

void Raise(void* nativeHandle)
{
    Display* display = OwnDisplay();
    if (!display || !nativeHandle)
        return;
    const Window top = TopLevelOf(display, Window(reinterpret_cast<uintptr_t>(nativeHandle)));
    if (top == 0)
        return;
    XRaiseWindow(display, top);
    XSync(display, False);
}

bool IsAbove(void* upper, void* lower)
{
    Display* display = OwnDisplay();
    if (!display || !upper || !lower)
        return false;
    const Window a = TopLevelOf(display, Window(reinterpret_cast<uintptr_t>(upper)));
    const Window b = TopLevelOf(display, Window(reinterpret_cast<uintptr_t>(lower)));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (a == 0 || b == 0 || !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return false;
    // The root's children come bottom first.
    int ia = -1, ib = -1;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == a)
            ia = int(i);
        if (children[i] == b)
            ib = int(i);
    }
    if (children)
        XFree(children);
    return ia >= 0 && ib >= 0 && ia > ib;
}

} // namespace NativeWindowStack
