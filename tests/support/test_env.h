// What every test process gets before its first test: telemetry off and a
// temporary HOME of its own, removed at exit.
#pragma once

#include <optional>
#include <functional>
#include <string>

namespace testenv {
const std::string& home();
std::string sourceDir(); // the source tree, for fixtures under tests/data
void setUp();

// How long a test waits for something that must happen eventually, scaled by
// MERVANE_TEST_TIME_SCALE (the sanitizer runs set it: they run several times
// slower). Never used for a bound on how quickly something must happen.
int scaledMs(int ms);

// The patience for what must happen eventually (before scaling): generous, so
// that a machine busy with other work never runs out of it; a test that passes
// waits only as long as the event takes.
constexpr int kEventuallyMs = 20000;

// Polls cond every pollMs until it holds or the scaled time-out passed; returns
// its last value.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs, int pollMs = 2);

// HOME pointed at a new empty folder (or unset) for this object's lifetime, so
// the settings files of one test never reach another; the previous value comes
// back at the end. Main thread, one test at a time.
class ScopedHome {
  public:
    enum class Mode { Fresh, Unset };
    explicit ScopedHome(Mode mode = Mode::Fresh);
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    const std::string& path() const { return path_; } // empty when unset
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    static bool active(); // some ScopedHome is alive

  private:
    std::string path_;
    std::optional<std::string> previous_;
};
} // namespace testenv
