/*
 * Sends key events through XTest and reads the window's state back over one Xlib connection,
 * opened by the constructor and closed by the destructor. A window number from findWindow goes
 * into pressUntil, which polls state between the key-down and the key-up events. If the display
 * could not be opened, the pointer stays null and the calls answer 0, a default state or false.
 */
#include "tests/support/x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/test_env.h"

namespace e2e {

namespace {
Display* display(void* p) { return static_cast<Display*>(p); }
} // namespace

XKeys::XKeys(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}

XKeys::~XKeys() {
    if (dpy_) XCloseDisplay(display(dpy_));
}

unsigned long XKeys::findWindow(const std::string& fragment) {
    if (!dpy_) return 0;
    Display* dpy = display(dpy_);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // Only direct children of the root are searched, in the bottom-to-top stacking order
    // XQueryTree gives, so of several matches the lowest one is returned.
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            if (std::string(name).find(fragment) != std::string::npos) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

XWindowState XKeys::state(unsigned long window) {
    XWindowState s;
    if (!dpy_) return s;
    Display* dpy = display(dpy_);
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth)) return s;
    XTranslateCoordinates(dpy, window, root, 0, 0, &s.x, &s.y, &child);
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    // Motif hints: flags, functions, decorations, input mode, status. No
    // hints, or no decorations flag, leaves the title bar on.
    const Atom hints = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
        // Xlib returns format 32 items as an array of long, eight bytes each on 64-bit Linux, so a
        // 32-bit element type would misread them. Flags 2 with decorations 0 gives decorated =
        // false.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        if (format == 32 && items >= 3 && (longs[0] & 2)) s.decorated = longs[2] != 0;
        XFree(data);
    }
    return s;
}

bool XKeys::pressUntil(unsigned long window, const std::vector<std::string>& keys,
                       const std::function<bool(const XWindowState&)>& shown, int timeoutMs) {
    if (!dpy_ || !window) return false;
    Display* dpy = display(dpy_);
    std::vector<KeyCode> codes;
    for (const std::string& k : keys)
        codes.push_back(XKeysymToKeycode(dpy, XStringToKeysym(k.c_str())));
    // These events name no window: they go to whichever one has the keyboard focus, and the window
    // argument is only watched.
    for (KeyCode c : codes)
        XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    XSync(dpy, False);
    const bool seen = testenv::waitUntil([&] { return shown(state(window)); }, timeoutMs, 2);
    for (auto c = codes.rbegin(); c != codes.rend(); ++c)
        XTestFakeKeyEvent(dpy, *c, False, CurrentTime);
    // No request that waits for a reply follows, so without this the releases could stay in Xlib's
    // buffer and leave the keys down.
    XSync(dpy, False);
    return seen;
}

} // namespace e2e
