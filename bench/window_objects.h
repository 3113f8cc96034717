// What a window object needs around it in a benchmark: the meter state, the
// reading queue and the five links, all idle; a home of its own for the
// settings files (never the user's) and an empty device folder, so no serial
// port of this machine is touched.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "window/ui_renderer.h"

struct BenchWindowObjects {
    BenchWindowObjects()
        : root(std::filesystem::temp_directory_path() / ("mervane-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root / "devices");
        std::filesystem::create_directories(root / "home");
        sources.deviceDir = (root / "devices").string();
        sources.byIdDir = (root / "devices" / "by-id").string();
        if (const char* home = std::getenv("HOME")) previousHome = home;
        ::setenv("HOME", (root / "home").c_str(), 1);
    }
    ~BenchWindowObjects() {
        ui.reset();
        if (previousHome)
            ::setenv("HOME", previousHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    BenchWindowObjects(const BenchWindowObjects&) = delete;
    BenchWindowObjects& operator=(const BenchWindowObjects&) = delete;

    // Builds the window object from sources (change them before).
    UIRenderer& make(ImGuiIO& io, bool suppressUsbtmcAutoEnable) {
        ui = std::make_unique<UIRenderer>(meter, queue, serial, ble, fnirsi, unitHid, usbtmc, connected, io,
                                          suppressUsbtmcAutoEnable, sources);
        return *ui;
    }

    std::filesystem::path root;
    std::optional<std::string> previousHome;
    DiscoverySources sources;
    MeterState meter;
    MeasurementQueue queue;
    SerialThread serial{meter, queue};
    BLEThread ble{meter, queue};
    FnirsiHIDThread fnirsi{meter, queue};
    UnitHidThread unitHid{meter, queue};
    UsbtmcThread usbtmc{meter, queue};
    std::atomic<bool> connected{false};
    std::unique_ptr<UIRenderer> ui;
};
