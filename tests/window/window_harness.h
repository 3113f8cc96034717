// A window object for tests: headless Dear ImGui, the real serial link, fake
// Bluetooth LE and USB links that honour the link shape (and produce readings
// while they run), scripted USB presence, and a device folder in which
// pseudo-terminals stand in for USB serial adapters.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <imgui.h>

#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "sim/sim_port.h"
#include "tests/support/test_env.h"
#include "window/ui_renderer.h"

namespace wt {

// Which link threads are alive: a link that starts while another one's thread
// still runs breaks the reading queue's one-producer rule.
class LinkCensus {
  public:
    void add(std::string name, std::function<bool()> alive) { links_.push_back({std::move(name), std::move(alive)}); }
    // Called by a fake link as it starts.
    void starting(const std::string& name) {
        for (const auto& link : links_)
            if (link.name != name && link.alive()) ++violations;
    }
    int aliveCount() const {
        int n = 0;
        for (const auto& link : links_) n += link.alive() ? 1 : 0;
        return n;
    }
    std::atomic<int> violations{0};

  private:
    struct Entry {
        std::string name;
        std::function<bool()> alive;
    };
    std::vector<Entry> links_;
};

// How a fake link behaves once started.
struct FakeBehaviour {
    std::atomic<bool> connects{false};  // reaches Connected and raises the shared flag
    std::atomic<bool> endsAtOnce{false}; // the thread ends by itself right after starting
};

// One fake worker: scans or connects, produces a reading every millisecond
// while it runs, and ends when asked (or at once when told to).
class FakeWorker {
  public:
    FakeWorker(MeasurementQueue& queue, LinkCensus& census, std::string name)
        : queue_(queue), census_(census), name_(std::move(name)) {}
    ~FakeWorker() { join(); }

    void start(std::atomic<bool>& running, std::atomic<LinkStatus>& status, std::atomic<bool>& connected) {
        if (running.load()) return;
        join();
        census_.starting(name_);
        ++starts;
        running.store(true);
        alive_.store(true);
        thread_ = std::thread([this, &running, &status, &connected] { run(running, status, connected); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool alive() const { return alive_.load(); }

    FakeBehaviour behaviour;
    std::atomic<int> starts{0};

  private:
    void run(std::atomic<bool>& running, std::atomic<LinkStatus>& status, std::atomic<bool>& connected) {
        const bool connects = behaviour.connects.load();
        status.store(connects ? LinkStatus::Connected : LinkStatus::Scanning);
        if (connects) connected.exchange(true);
        while (running.load() && !behaviour.endsAtOnce.load()) {
            queue_.enqueue({1.0, steadyNowNs(), MeterMode::VoltsDc, true});
            sleepMs(1);
        }
        status.store(LinkStatus::Idle);
        if (connects) connected.exchange(false);
        running.store(false);
        alive_.store(false);
    }
    MeasurementQueue& queue_;
    LinkCensus& census_;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> alive_{false};
};

template <class Base>
class FakeUsbLink : public Base {
  public:
    FakeUsbLink(MeterState& meter, MeasurementQueue& readings, LinkCensus& census, const char* name)
        : Base(meter, readings), worker(readings, census, name) {}
    ~FakeUsbLink() override { stop(); }
    void start(std::atomic<bool>& transportConnected) override {
        if (real.load())
            Base::start(transportConnected);
        else
            worker.start(this->running, this->status, transportConnected);
    }
    void stop() override {
        if (real.load()) Base::stop();
        this->running.store(false);
        worker.join();
    }
    void requestStop() override {
        if (real.load()) Base::requestStop();
        this->running.store(false);
    }
    FakeWorker worker;
    // The link itself runs instead of the fake worker, on the bus it was built
    // with: the USBTMC link on the socket that MERVANE_USBTMC_SOCKET named then.
    // Set before the window first starts the link.
    std::atomic<bool> real{false};
};

class FakeBle : public BLEThread {
  public:
    FakeBle(MeterState& meter, MeasurementQueue& readings, LinkCensus& census)
        : BLEThread(meter, readings), worker(readings, census, "ble") {}
    ~FakeBle() override { stop(); }
    void start(std::atomic<bool>& transportConnected) override {
        worker.start(running, status, transportConnected);
    }
    void stop() override {
        running.store(false);
        worker.join();
    }
    void requestStop() override { running.store(false); }
    void setScanning() { status.store(LinkStatus::Scanning); }
    FakeWorker worker;
};

// A temporary device folder; ports are links to pseudo-terminals.
class DeviceFolder {
  public:
    DeviceFolder() {
        static int counter = 0;
        root_ = std::filesystem::path(testenv::home()) /
                ("devices-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "dev");
        std::filesystem::create_directories(root_ / "by-id");
    }
    ~DeviceFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Presents target (a /dev/pts/N path) as dev/name; returns the listed path.
    std::string addPort(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, root_ / "dev" / name);
        return (root_ / "dev" / name).string();
    }
    void removePort(const std::string& name) { std::filesystem::remove(root_ / "dev" / name); }
    std::string dev() const { return (root_ / "dev").string(); }
    std::string byId() const { return (root_ / "by-id").string(); }

  private:
    std::filesystem::path root_;
};

// An instrument that reads everything and answers nothing.
class SilentInstrument : public sim::Instrument {
  public:
    void onReceive(const uint8_t*, size_t, sim::SimPort&) override {}
};

// Answers "*IDN?" with an identity, as the SCPI meters do.
class IdnInstrument : public sim::Instrument {
  public:
    explicit IdnInstrument(std::string identity) : identity_(std::move(identity)) {}
    void onReceive(const uint8_t* data, size_t length, sim::SimPort& port) override {
        line_.append(reinterpret_cast<const char*>(data), length);
        for (size_t nl; (nl = line_.find('\n')) != std::string::npos; line_.erase(0, nl + 1)) {
            if (line_.compare(0, 5, "*IDN?") == 0) port.reply(identity_ + "\n");
        }
    }

  private:
    std::string identity_;
    std::string line_;
};

// A process that holds the exclusive lock of a port (or of a settings file's
// lock file) until it is killed, or, given releaseAfterMs, until it ends then.
class ForeignLock {
  public:
    // With releaseAfterMs, the lock goes that long after release() is called.
    explicit ForeignLock(const std::string& path, int releaseAfterMs = 0) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char start = 0;
            if (releaseAfterMs > 0 && ::read(go[0], &start, 1) == 1) {
                ::usleep(static_cast<useconds_t>(releaseAfterMs) * 1000);
                ::_exit(0);
            }
            for (;;) ::pause();
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char ok = 'n';
        if (pid_ > 0) (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        locked_ = ok == 'y';
    }
    ~ForeignLock() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (go_ >= 0) ::close(go_);
    }
    bool locked() const { return locked_; }
    // Starts the time after which a lock taken with releaseAfterMs goes.
    void release() const { (void)!::write(go_, "g", 1); }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool locked_ = false;
};

class WindowHarness {
  public:
    // adjust may change where the window looks for things (fonts, for example) before it is built.
    explicit WindowHarness(bool suppressUsbtmcAutoEnable = false, bool usbtmcAttachedAtStart = false,
                           const std::function<void(DiscoverySources&)>& adjust = {}) {
        // Each window keeps its settings files in a home of its own, unless the test chose one.
        if (!testenv::ScopedHome::active()) ownHome_ = std::make_unique<testenv::ScopedHome>();
        siglentAttached = usbtmcAttachedAtStart;
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1274, 775);
        io.DeltaTime = 1.0f / 60.0f;
        census.add("serial", [this] { return serial.running.load(); });
        census.add("ble", [this] { return ble.worker.alive(); });
        census.add("fnirsi", [this] { return fnirsi.worker.alive(); });
        census.add("unit", [this] { return unitHid.worker.alive(); });
        census.add("usbtmc", [this] { return usbtmc.worker.alive() || (usbtmc.real && usbtmc.running); });

        DiscoverySources sources;
        sources.deviceDir = devices.dev();
        sources.byIdDir = devices.byId();
        sources.fnirsiPresent = [this] {
            ++presencePasses; // the presence thread asks first in every pass
            return fnirsiAttached.load();
        };
        sources.unitHidPresent = [this] { return unitAttached.load(); };
        sources.siglentPresent = [this](std::string* model) {
            if (model) *model = siglentAttached.load() ? "SDM3045X" : "";
            return siglentAttached.load();
        };
        sources.fontFileForFamily = [](const char*) { return std::string(); }; // the built-in font is enough
        sources.systemFontFiles = [] { return std::vector<std::string>{}; };
        sources.resourceFontDir.clear();
        // Other windows are listed and started here, never found in or added to the real process list.
        sources.runningWindows = [this] {
            std::lock_guard<std::mutex> lock(windowsMutex);
            ++windowScans;
            return runningWindows;
        };
        sources.startWindow = [this](const std::vector<std::string>& arguments, std::string&) {
            std::lock_guard<std::mutex> lock(windowsMutex);
            startedWindows.push_back(arguments);
            return true;
        };
        if (adjust) adjust(sources);
        ui = std::make_unique<UIRenderer>(state, queue, serial, ble, fnirsi, unitHid, usbtmc, transportConnected, io,
                                          suppressUsbtmcAutoEnable, sources);
    }
    ~WindowHarness() {
        ui.reset();
        ImGui::DestroyContext(context_);
        ownHome_.reset();
    }

    // One connection-manager pass with the auto-connect check due now.
    void updateWithCheckDue() {
        ui->lastAutoConnectCheckNs = steadyNowNs() - 10'000'000'000;
        ui->update();
    }
    // One whole headless frame.
    void frame() {
        ImGui::NewFrame();
        ui->render();
        ImGui::Render();
    }
    // Keeps the probe rule from starting a sweep for the next two seconds.
    void holdProbe() { ui->lastProbeStartNs = steadyNowNs(); }

    std::atomic<bool> fnirsiAttached{false}, unitAttached{false}, siglentAttached{false};
    // Passes of the presence thread begun so far.
    std::atomic<int> presencePasses{0};
    // Waits until a pass of the presence thread has begun after this call, so
    // that a pass that began before (and may have listed the ports before a
    // change) has published what it found.
    bool nextPresencePass() {
        const int seen = presencePasses.load();
        return testenv::waitUntil([&] { return presencePasses.load() > seen; }, testenv::kEventuallyMs, 10);
    }
    // The program's windows as the process list would give them (this one alone
    // at first), how often they were asked for, and the windows started.
    std::mutex windowsMutex;
    std::vector<ProgramProcess> runningWindows{{static_cast<int32_t>(::getpid()), {"mervane"}}};
    int windowScans = 0;
    std::vector<std::vector<std::string>> startedWindows;
    DeviceFolder devices;
    MeterState state;
    MeasurementQueue queue;
    LinkCensus census;
    SerialThread serial{state, queue};
    FakeBle ble{state, queue, census};
    FakeUsbLink<FnirsiHIDThread> fnirsi{state, queue, census, "fnirsi"};
    FakeUsbLink<UnitHidThread> unitHid{state, queue, census, "unit"};
    FakeUsbLink<UsbtmcThread> usbtmc{state, queue, census, "usbtmc"};
    std::atomic<bool> transportConnected{false};
    std::unique_ptr<UIRenderer> ui;

  private:
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<testenv::ScopedHome> ownHome_;
};

// Waits up to timeoutMs (scaled for slow runs) for cond, checking every 10 ms.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = testenv::kEventuallyMs) {
    return testenv::waitUntil(cond, timeoutMs, 10);
}

} // namespace wt
