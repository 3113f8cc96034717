// The entry point: error log, banner, command line and the saved window set;
// then, under the fatal handler's guard, the window, the GUI, the shared objects
// and the window object; the frame loop; and shutdown in a fixed order.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/screenshot.h"
#include "app/window_icon.h"
#include "app/window_surface.h"
#include "base/error_log.h"
#include "base/number_text.h"
#include "base/test_hooks.h"
#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "platform/fd_wait.h"
#include "telemetry/telemetry.h"
#include "window/ui_renderer.h"

namespace {

constexpr const char* kWindowTitle = "Mervane - By Quennor v2.2.5";
constexpr int kWindowWidth = 1274;
constexpr int kWindowHeight = 775;
constexpr int64_t kWindowStateIntervalNs = 2'000'000'000;
constexpr int kWindowStateWarmupFrames = 60;
constexpr int64_t kFrameBudgetNs = 16'666'667; // about 60 frames per second
constexpr int kMinPersistedSide = 100;

// SIGTERM (logout, kill), SIGINT and SIGHUP are the window's close request, so
// shutdown runs in order: settings saved, links stopped.
volatile std::sig_atomic_t closeSignalled = 0;
void onCloseSignal(int) { closeSignalled = 1; }

void installCloseSignals() {
    struct sigaction action {};
    action.sa_handler = onCloseSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Output to a reader that went away ("mervane | head -3") must not end the
// run: with SIGPIPE ignored such a write fails with EPIPE instead, and the
// program goes on and saves its settings at the end. Child processes get the
// default back (platform/child_process). A window that another one started
// runs in a process group of its own, in the terminal's background: with
// "stty tostop" its output would stop it, unless SIGTTOU is ignored too.
void ignoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGTTOU, &action, nullptr);
}

void glfw_error_callback(int code, const char* description) {
    logErrorLine(cFormat("GLFW Error %d: ", code) + printableLine(description ? description : ""));
}

// End-to-end tests present pseudo-terminals as USB serial adapters. The
// window's desktop is the one it is placed on (the window outlives the loads
// that ask for it).
DiscoverySources discoveryFromEnvironment(GLFWwindow* window) {
    DiscoverySources sources;
    sources.windowOnDesktop = [window](const WindowRect& asked) { return windowSizeOnDesktop(window, asked); };
    const std::string dir = testhooks::value(testhooks::kDeviceDir);
    if (!dir.empty()) {
        sources.deviceDir = dir;
        sources.byIdDir = dir + "/serial/by-id";
    }
    return sources;
}

// Everything the run owns, destroyed in the reverse order of construction.
struct RunObjects {
    std::unique_ptr<MeterState> state;
    std::unique_ptr<MeasurementQueue> queue;
    std::unique_ptr<SerialThread> serial;
    std::atomic<bool> transportConnected{false};
    std::unique_ptr<BLEThread> ble;
    std::unique_ptr<FnirsiHIDThread> fnirsi;
    std::unique_ptr<UnitHidThread> unitHid;
    std::unique_ptr<UsbtmcThread> usbtmc;
    std::unique_ptr<UIRenderer> ui;
    // From the end of the frame loop, the exit's writes wait for a lock that
    // another window holds this long in all, the window object's last save included.
    std::optional<FileEditWaitScope> exitWrites;

    void destroy() {
        ui.reset();
        usbtmc.reset();
        unitHid.reset();
        fnirsi.reset();
        ble.reset();
        serial.reset();
        queue.reset();
        state.reset();
        exitWrites.reset();
    }
};

void applyForcedLink(UIRenderer& ui, const LaunchOptions& options) {
    switch (chooseForcedLink(options)) {
    case ForcedLink::Ble: ui.setForcedBLE(); break;
    case ForcedLink::Fnirsi: ui.setForcedFnirsi(); break;
    case ForcedLink::Unit: ui.setForcedUnit(); break;
    case ForcedLink::Siglent: ui.setForcedSiglent(); break;
    case ForcedLink::BindDevice:
        ui.setForcedBindDeviceId(options.bindDeviceId);
        if (!options.port.empty()) ui.setForcedPort(options.port);
        break;
    case ForcedLink::Port: ui.setForcedPort(options.port); break;
    case ForcedLink::None: break;
    }
}

// The window's rectangle as placed is the one the settings hold from then on:
// a stored size that the desktop cannot show is not written back.
void keepPlacedRect(UIRenderer& ui, const WindowRect& placed) {
    ui.windowPosX = placed.x;
    ui.windowPosY = placed.y;
    ui.windowWidth = placed.width;
    ui.windowHeight = placed.height;
}

void frameLoop(GLFWwindow* window, UIRenderer& ui) {
    const std::string screenshotPath = screenshotPathFromEnvironment();
    int64_t windowStateClockNs = steadyNowNs();
    if (!ui.controlsColumnVisible) glfwSetWindowAttrib(window, GLFW_DECORATED, GLFW_FALSE);
    macSetWindowSurfaceTransparent(window, ui.transparentBackground);
    bool appliedColumn = ui.controlsColumnVisible;
    bool appliedTransparency = ui.transparentBackground;
    long frames = 0;

    while (!glfwWindowShouldClose(window)) {
        const int64_t frameStartNs = steadyNowNs();
        // However many writes wait for a lock that another window holds, the frame waits once.
        const FileEditWaitScope frameWrites(kFileEditLockWaitMs);
        glfwPollEvents();
        reapDetachedChildren(); // windows this one started that have ended since
        if (closeSignalled) glfwSetWindowShouldClose(window, GLFW_TRUE);

        if (frames >= kWindowStateWarmupFrames && frameStartNs - windowStateClockNs >= kWindowStateIntervalNs) {
            int x = 0, y = 0, w = 0, h = 0;
            glfwGetWindowPos(window, &x, &y);
            glfwGetWindowSize(window, &w, &h);
            if (w >= kMinPersistedSide && h >= kMinPersistedSide) ui.saveWindowState(x, y, w, h);
            windowStateClockNs = steadyNowNs();
        }
        // The window's own place is asked for only when a request waits: each
        // query is a round trip to the X server, too dear for every frame.
        WindowRect requested;
        const bool resize = ui.getPendingResize(requested.width, requested.height);
        const bool move = ui.getPendingPos(requested.x, requested.y);
        if (resize || move) {
            WindowRect wanted = currentWindowRect(window);
            if (resize) {
                wanted.width = requested.width;
                wanted.height = requested.height;
            }
            if (move) {
                wanted.x = requested.x;
                wanted.y = requested.y;
            }
            keepPlacedRect(ui, placeWindowOnScreen(window, wanted));
            ui.clearPendingResize();
            ui.clearPendingPos();
        }
        ui.applyPendingFontReload();

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ui.render();

        const bool columnVisible = ui.controlsColumnVisible;
        const bool wantTransparent = ui.transparentBackground || !columnVisible;
        if (columnVisible != appliedColumn) {
            glfwSetWindowAttrib(window, GLFW_DECORATED, columnVisible ? GLFW_TRUE : GLFW_FALSE);
            macSetWindowSurfaceTransparent(window, wantTransparent);
            appliedColumn = columnVisible;
            appliedTransparency = wantTransparent;
        } else if (wantTransparent != appliedTransparency) {
            macSetWindowSurfaceTransparent(window, wantTransparent);
            appliedTransparency = wantTransparent;
        }

        ImGui::Render();
        int fbWidth = 0, fbHeight = 0;
        glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
        glViewport(0, 0, fbWidth, fbHeight);
        const ImVec4& bg = ui.backgroundColor;
        if (columnVisible && !ui.transparentBackground)
            glClearColor(bg.x, bg.y, bg.z, 1.0f);
        else
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // The last frame before the window closes is what an end-to-end test looks at.
        if (!screenshotPath.empty() && glfwWindowShouldClose(window))
            writeFramebufferPng(screenshotPath, fbWidth, fbHeight);

        macRefreshOpenGLContextBeforeSwap(window);
        glfwSwapBuffers(window);
        ++frames;

        // Where the driver does not wait for the display (Xvfb, some drivers), pace the loop here.
        const int64_t elapsedNs = steadyNowNs() - frameStartNs;
        if (elapsedNs < kFrameBudgetNs) sleepMs(static_cast<int>((kFrameBudgetNs - elapsedNs) / 1'000'000));
    }
}

// Start-up steps 6 to 25. Returns 1 when GLFW or the window cannot be made.
int runGuarded(const LaunchOptions& options, RunObjects& run) {
    glfwSetErrorCallback(glfw_error_callback);
    if (!glfwInit()) {
        logErrorLine("Failed to initialize GLFW");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    // Without them GLFW takes the title for the class, and the desktop cannot tie the window to its menu
    // entry.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kWindowClassName);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kWindowInstanceName);
    GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
    if (!window) {
        logErrorLine("Failed to create GLFW window");
        glfwTerminate();
        return 1;
    }
    setWindowIcon(window, loadWindowIconImages(appResourcesDir()));
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui::GetStyle().Colors[ImGuiCol_Text] = ImVec4(1, 1, 1, 1);
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(0.1f, 0.1f, 0.1f, 1);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");
    io.Fonts->AddFontDefault();

    run.state = std::make_unique<MeterState>();
    run.queue = std::make_unique<MeasurementQueue>();
    run.serial = std::make_unique<SerialThread>(*run.state, *run.queue);
    run.transportConnected.store(false);
    run.ble = std::make_unique<BLEThread>(*run.state, *run.queue);
    run.fnirsi = std::make_unique<FnirsiHIDThread>(*run.state, *run.queue);
    run.unitHid = std::make_unique<UnitHidThread>(*run.state, *run.queue);
    run.usbtmc = std::make_unique<UsbtmcThread>(*run.state, *run.queue);
    run.ui = std::make_unique<UIRenderer>(*run.state, *run.queue, *run.serial, *run.ble, *run.fnirsi, *run.unitHid,
                                          *run.usbtmc, run.transportConnected, io,
                                          options.suppressUsbtmcAutoEnable, discoveryFromEnvironment(window));
    UIRenderer& ui = *run.ui;
    ui.window = window;

    if (options.instance > 0) ui.setInstanceId(options.instance);
    if (!options.bindDeviceId.empty()) ui.loadDeviceProfileForBindIfPresent(options.bindDeviceId);
    ui.applyPendingFontReload();
    const SnapshotWindowRect rect = loadSnapshotWindowRectForInstance(options.instance);
    if (rect.valid) ui.applySnapshotWindowRect(rect.x, rect.y, rect.width, rect.height);
    applyForcedLink(ui, options);
    quennor_start_background_telemetry(options.instance);
    if (options.instance == 0) restoreSiblingInstancesFromSnapshot();
    WindowRect stored = currentWindowRect(window);
    if (ui.windowPosX >= 0 && ui.windowPosY >= 0) {
        stored.x = ui.windowPosX;
        stored.y = ui.windowPosY;
    }
    if (ui.windowWidth > 0 && ui.windowHeight > 0) {
        stored.width = ui.windowWidth;
        stored.height = ui.windowHeight;
    }
    keepPlacedRect(ui, placeWindowOnScreen(window, stored));
    printOut("UI initialized, ready to connect");

    frameLoop(window, ui);

    printOut("Shutting down...");
    run.exitWrites.emplace(UIRenderer::kExitLockWaitMs);
    ui.exiting = true; // a write held up from now on is given up at exit, not tried again
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    if (w < kMinPersistedSide || h < kMinPersistedSide) {
        w = ui.windowWidth;
        h = ui.windowHeight;
        logErrorLine(cFormat("Window minimized/invalid at exit, using last known size: %dx%d", w, h));
    }
    ui.saveWindowState(x, y, w, h);
    ui.saveConfigNow();
    run.state->quitting.store(true);
    run.ble->stop();
    run.fnirsi->stop();
    run.unitHid->stop();
    run.serial->stop();
    ui.releaseTextures();

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ignoreBrokenPipes();
    // Before any thread: the HTTPS library's global set-up is not thread-safe.
    quennor_telemetry_global_init();
    // One log for all windows: a window that another one started (or that starts
    // beside running ones) adds its lines to theirs instead of wiping them.
    if (const char* home = std::getenv("HOME"))
        openErrorLog(std::string(home) + "/.ravlet-error.log", !anotherWindowRuns());
    // Saves that a kill interrupted left their temporary files in the home folder.
    removeAbandonedSettingsTempFiles();

    printOut("Mervane - By Quennor v2.2.5");
    printOut("High-performance multimeter interface (USB serial, BLE, Siglent USBTMC)");
    printOut("");

    LaunchOptions options = parseCommandLine(argc, argv);
    PrimaryLaunchFromSnapshot firstRow;
    if (options.instance == 0) {
        // A damaged window-set file must not keep the program from starting.
        try {
            firstRow = loadPrimaryLaunchFromSnapshot();
        } catch (const std::exception& e) {
            logErrorLine("Saved window set could not be read, starting without it: " + printableLine(e.what()));
        } catch (...) {
            logErrorLine("Saved window set could not be read, starting without it");
        }
    }
    mergeWindowSet(options, firstRow);
    if (!options.unusedPortNote.empty()) logErrorLine(printableLine(options.unusedPortNote));
    installCloseSignals();

    RunObjects run;
    try {
        if (runGuarded(options, run) != 0) {
            closeErrorLog();
            return 1;
        }
    } catch (const std::exception& e) {
        run.destroy();
        logErrorLine("FATAL EXCEPTION: " + printableLine(e.what()));
    } catch (...) {
        run.destroy();
        logErrorLine("FATAL: Unknown exception");
    }

    run.destroy();
    closeErrorLog();
    printOut("Done");
    return 0;
}
