// Key presses into the real window under the virtual X server, held until the
// window shows what the press did.
//
// A press that is let go before the program has drawn a frame with the key
// down is never seen (Dear ImGui 1.86 reads the key's state once per frame),
// and one held for longer than the key repeat's delay of frame time counts
// twice. A busy machine can put either within a fixed hold, so the key goes
// down and up through XTest on a connection of the test's own and is let go
// as soon as the window shows the effect, read from the X server itself
// without starting any tool in between.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// What the X server knows of a top-level window.
struct XWindowState {
    int x = 0, y = 0, width = 0, height = 0; // on the screen
    bool decorated = true;                   // the title bar asked of the window manager
};

// A connection to the display of its own; Xlib stays inside x_keys.cpp, its
// macros clash with ordinary names.
class XKeys {
  public:
    explicit XKeys(const std::string& display);
    ~XKeys();
    XKeys(const XKeys&) = delete;
    XKeys& operator=(const XKeys&) = delete;

    bool open() const { return dpy_ != nullptr; }
    // The first top-level window whose name contains fragment; 0 when none.
    unsigned long findWindow(const std::string& fragment);
    XWindowState state(unsigned long window);
    // Holds the keys (X keysym names such as "Control_L", "o") down, in order,
    // until shown(state of window) holds or timeoutMs passes, then lets them
    // go in the reverse order. Whether the window showed it.
    bool pressUntil(unsigned long window, const std::vector<std::string>& keys,
                    const std::function<bool(const XWindowState&)>& shown, int timeoutMs);

  private:
    void* dpy_;
};

} // namespace e2e
