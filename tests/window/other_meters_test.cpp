// The control column's other-meters list and multi-instance panel in headless
// frames: what the list offers and starts, identical meters as two buttons, the
// probe requests it makes, the window-set preview, its cache, and saving.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "tests/serial/output_capture.h"
#include "tests/support/text_files.h"
#include "tests/window/gui_driver.h"

namespace {

using wt::GuiDriver;
using wt::WindowHarness;

using Args = std::vector<std::string>;

// The entries of the list as id, label, connected, launch.
struct Entry {
    std::string id, label;
    bool connected;
    Args launch;
    bool operator==(const Entry&) const = default;
};
std::vector<Entry> entries(UIRenderer& ui) {
    std::vector<Entry> out;
    for (const OpenMeterItem& item : ui.openMeterItems())
        if (item.kind == OpenMeterItem::Kind::Entry) out.push_back({item.id, item.label, item.connected, item.launch});
    return out;
}
bool scanning(UIRenderer& ui) {
    for (const OpenMeterItem& item : ui.openMeterItems())
        if (item.kind == OpenMeterItem::Kind::Scanning) return true;
    return false;
}

void setProbed(UIRenderer& ui, const std::string& port, const std::string& name) {
    std::lock_guard<std::mutex> lock(ui.probeMutex);
    ui.probeDisplayNames[port] = name;
}

// The id an entry's button gets in the column: its label under its own id.
ImGuiID entryId(ImGuiWindow& w, const std::string& id, const std::string& label) {
    return ImHashStr(label.c_str(), 0, w.GetID(id.c_str()));
}

TEST(OtherMeters, WhatTheListOffers) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    // Nothing found yet.
    EXPECT_TRUE(scanning(ui));
    EXPECT_EQ(entries(ui), (std::vector<Entry>{{"ble", "BLE Meter", false, {"--ble"}}}));

    // This window's meter on one port, another meter found on a second.
    const std::string own = h.devices.dev() + "/ttyACM0", other = h.devices.dev() + "/ttyUSB0";
    setProbed(ui, own, "XDM1041");
    setProbed(ui, other, "RD6006");
    h.serial.running.store(true); // as while the link holds its port and identified the meter there
    h.state.setPortName(own);
    h.state.setDeviceId("OWON,XDM1041,2452011,V4.3.0,3");
    h.serial.identified.store(true);
    EXPECT_FALSE(scanning(ui));
    EXPECT_EQ(entries(ui), (std::vector<Entry>{{"own-serial", "XDM1041  (connected)", true, {}},
                                               {"port:" + other, "RD6006", false, {"--port", other}},
                                               {"ble", "BLE Meter", false, {"--ble"}}}));
    h.serial.running.store(false);
    h.serial.identified.store(false);

    // USB instruments: offered while present; this window's own is green and starts nothing.
    h.fnirsiAttached = h.unitAttached = h.siglentAttached = true;
    ui.fnirsiPresent = ui.unitHidPresent = ui.siglentPresent = true;
    {
        std::lock_guard<std::mutex> lock(ui.presenceMutex);
        ui.presentSiglentModel = "SDM3045X";
    }
    ui.fnirsiForced = true;
    h.state.setDeviceId("FNIRSI,FNB58,,0");
    h.fnirsi.running.store(true);
    h.fnirsi.status.store(LinkStatus::Connected);
    std::vector<Entry> usb = entries(ui);
    usb.erase(usb.begin(), usb.begin() + 3); // the two ports and Bluetooth
    EXPECT_EQ(usb, (std::vector<Entry>{{"fnirsi", "FNB58  (connected)", true, {}},
                                       {"unit", "UNI-T UT61+ / UT161 / UT171 / UT181 / UT8802 / UT8804", false, {"--unit"}},
                                       {"usbtmc", "SDM3045X", false, {"--siglent"}}}));
    h.fnirsi.running.store(false);
    h.fnirsi.status.store(LinkStatus::Idle);
    h.state.setDeviceId("Siglent Technologies, SDM3045X ,SDM34,1.0");
    h.usbtmc.running.store(true);
    h.usbtmc.status.store(LinkStatus::Connected);
    ui.usbtmcEnabled = true;
    EXPECT_EQ(entries(ui).back(), (Entry{"usbtmc", "SDM3045X   (connected)", true, {}}));
    h.usbtmc.running.store(false);
}

TEST(OtherMeters, IdenticalMetersOnTwoPortsAreTwoButtonsEachStartingItsWindow) {
    WindowHarness h;
    GuiDriver gui(h);
    ImGui::GetIO().DisplaySize = ImVec2(1274, 3400); // every settings panel shows, the multi-instance panel last // the whole column in view
    h.holdProbe();
    // Two meters of one model; the placeholder ports stay listed, so no sweep forgets them.
    const std::string a = h.devices.dev() + "/ttyACM0", b = h.devices.dev() + "/ttyUSB0";
    setProbed(*h.ui, a, "XDM1041");
    setProbed(*h.ui, b, "XDM1041");
    {
        std::lock_guard<std::mutex> lock(h.windowsMutex);
        h.runningWindows.push_back({::getpid() + 1, {"mervane", "--instance", "4"}});
    }
    for (const std::string& port : {b, a}) {
        ASSERT_TRUE(gui.point("/ModeButtons_", [&](ImGuiWindow& w) { return entryId(w, "port:" + port, "XDM1041"); }))
            << port;
        gui.click();
    }
    std::lock_guard<std::mutex> lock(h.windowsMutex);
    EXPECT_EQ(h.startedWindows, (std::vector<Args>{{"--instance", "5", "--port", b}, {"--instance", "5", "--port", a}}));
}

TEST(OtherMeters, ProbesEveryTwoSecondsButNotWhileScrolling) {
    WindowHarness h;
    GuiDriver gui(h);
    ImGui::GetIO().DisplaySize = ImVec2(1274, 3400); // every settings panel shows, the multi-instance panel last
    h.holdProbe();
    gui.frames(1);
    ASSERT_TRUE(h.ui->openMeterProbeClockNs.has_value());
    const int64_t first = *h.ui->openMeterProbeClockNs;
    gui.frames(2);
    EXPECT_EQ(*h.ui->openMeterProbeClockNs, first); // not yet

    // Two seconds on, the pointer over the column and the wheel turning: no probe.
    ASSERT_TRUE(gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Graph"); }));
    const int64_t past = steadyNowNs() - 2'500'000'000;
    h.ui->openMeterProbeClockNs = past;
    h.holdProbe();
    ImGui::GetIO().MouseWheel = -1.0f;
    gui.frames(1);
    EXPECT_EQ(*h.ui->openMeterProbeClockNs, past);

    h.holdProbe();
    gui.frames(1); // the wheel rests
    EXPECT_GT(*h.ui->openMeterProbeClockNs, past);
    EXPECT_TRUE(h.ui->probeRunning.load() || h.ui->probeThread.joinable());
}

// This window without a device, another bound to a meter, a third on Bluetooth
// LE that left no settings file.
class Preview : public ::testing::Test {
  protected:
    void SetUp() override {
        testenv::writeText(h.ui->configPath, "last_device_model=XDM1041\n");
        std::lock_guard<std::mutex> lock(h.windowsMutex);
        h.runningWindows.push_back(
            {::getpid() + 1, {"mervane", "--instance", "1", "--bind-device", "Keysight Technologies,34465A,MY1,1.0"}});
        h.runningWindows.push_back({::getpid() + 2, {"mervane", "--instance", "2", "--ble"}});
    }
    testenv::ScopedHome home;
    WindowHarness h;
};

TEST_F(Preview, LinesOfTheWindowSetAsASaveWouldWriteIt) {
    EXPECT_EQ(h.ui->multiInstancePreviewLines(),
              (std::vector<std::string>{"XDM1041 \xC2\xB7 serial  (#0)",
                                        "34465A \xC2\xB7 s/n MY1 \xC2\xB7 serial  (#1)",
                                        "\xE2\x80\x94 \xC2\xB7 BLE  (#2)"}));
    h.ui->setForcedPort("/dev/ttyUSB3");
    EXPECT_EQ(h.ui->multiInstancePreviewLines().front(), "XDM1041 \xC2\xB7 serial (saved path hint)  (#0)");
}

// A window that found its link by itself keeps it in its settings file; the
// preview names that link, not the one of its command line.
TEST_F(Preview, NamesTheLinkAnotherWindowHasInUse) {
    testenv::writeText(ravletInstanceConfigPath(1),
                       "link_in_use=" + std::to_string(::getpid() + 1) + " --siglent\n");
    testenv::writeText(ravletInstanceConfigPath(2),
                       "link_in_use=" + std::to_string(::getpid() + 7) + " --unit\n");
    EXPECT_EQ(h.ui->multiInstancePreviewLines(),
              (std::vector<std::string>{"XDM1041 \xC2\xB7 serial  (#0)",
                                        "34465A \xC2\xB7 s/n MY1 \xC2\xB7 Siglent (USBTMC)  (#1)",
                                        "\xE2\x80\x94 \xC2\xB7 BLE  (#2)"}));
}

TEST_F(Preview, ScansAtMostAboutOnceASecondAndSaves) {
    GuiDriver gui(h);
    ImGui::GetIO().DisplaySize = ImVec2(1274, 3400); // every settings panel shows, the multi-instance panel last
    h.ui->showCustom = true;
    h.holdProbe();
    gui.frames(30);
    {
        std::lock_guard<std::mutex> lock(h.windowsMutex);
        EXPECT_LE(h.windowScans, 2);
    }
    EXPECT_EQ(h.ui->multiInstancePreview.lines.size(), 3u);
    EXPECT_TRUE(h.ui->multiInstancePreview.lastSavedHint.empty());

    serialtest::OutputCapture capture;
    ASSERT_TRUE(gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Save window set"); }));
    gui.click();
    EXPECT_NE(capture.out().find("Window set saved for next launch.\n"), std::string::npos);
    std::vector<SnapshotDataRow> rows;
    ASSERT_TRUE(parseSnapshotFileDataRows(startupInstancesPath(), rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].bindDeviceId, "Keysight Technologies,34465A,MY1,1.0");
    gui.frames(1);
    EXPECT_EQ(h.ui->multiInstancePreview.lastSavedHint.rfind("Last saved: ", 0), 0u);

    // A window set that cannot be written is told on standard error.
    std::filesystem::remove(startupInstancesPath());
    std::filesystem::create_directories(startupInstancesPath() + "/blocked");
    ASSERT_TRUE(gui.point("/ModeButtons_", [](ImGuiWindow& w) { return GuiDriver::button(w, "Save window set"); }));
    gui.click();
    EXPECT_NE(capture.err().find("Could not write " + startupInstancesPath() + ": "), std::string::npos)
        << capture.err();
}

} // namespace
