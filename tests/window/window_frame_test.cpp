// The window frame: which sections the readout stack shows for each device
// type and how high they are, and the graph shortcut Ctrl+G.
#include <GLFW/glfw3.h>

#include "platform/atomic_file.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

struct SectionRow {
    const char* name;
    DeviceType type;
    bool psuVisible, dmmVisible, graph;
    bool psuShown, dmmShown;
};

TEST(WindowFrame, SectionsShownForEachDeviceType) {
    const DeviceType psuMeter = DeviceType::PsuPlusMeter, psu = DeviceType::Psu;
    const SectionRow rows[] = {
        {"supply with meter, both", psuMeter, true, true, false, true, true},
        {"supply with meter, meter hidden", psuMeter, true, false, false, true, false},
        {"supply with meter, supply hidden", psuMeter, false, false, false, false, true},
        {"supply", psu, true, true, true, true, false},
        {"supply, its section hidden", psu, false, false, false, false, true},
        {"power meter", DeviceType::UulPowerMac, true, true, false, true, false},
        {"power meter, section hidden", DeviceType::FnirsiUsbMeter, false, true, false, false, false},
        {"AVHzY", DeviceType::UsbPowerMeter, true, true, false, true, false},
        {"no device", DeviceType::Unknown, true, true, false, false, true},
        {"multimeter", DeviceType::Multimeter, false, false, true, false, true},
        {"UNI-T", DeviceType::UnitDmm, true, true, false, false, true},
        {"Siglent", DeviceType::SiglentDmm, true, true, false, false, true},
        {"Bluetooth LE", DeviceType::BleMeter, true, true, false, false, true},
    };
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    for (const SectionRow& row : rows) {
        SCOPED_TRACE(row.name);
        ui.psuSectionVisible = row.psuVisible;
        ui.dmmSectionVisible = row.dmmVisible;
        ui.showGraph = row.graph;
        const ReadoutStackLayout layout = ui.readoutStackLayout(row.type, 600.0f);
        EXPECT_EQ(layout.psuShown, row.psuShown);
        EXPECT_EQ(layout.dmmShown, row.dmmShown);
        EXPECT_EQ(layout.graphShown, row.graph);
    }
}

TEST(WindowFrame, SectionHeights) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    ui.psuSectionVisible = ui.dmmSectionVisible = true;

    // Two readout sections and the graph in 400 pixels: two splitters of 14.
    ui.showGraph = true;
    ui.splitRatio = 0.5f;
    ui.psuDmmSplit = 0.5f;
    ReadoutStackLayout l = ui.readoutStackLayout(DeviceType::PsuPlusMeter, 400.0f);
    EXPECT_FLOAT_EQ(l.psuHeight, (400.0f - 28.0f) * 0.5f * 0.5f);
    EXPECT_FLOAT_EQ(l.dmmHeight, (400.0f - 28.0f) * 0.5f * 0.5f); // 93

    // Without the graph the two share the whole height less one splitter.
    ui.showGraph = false;
    ui.psuDmmSplit = 0.25f;
    l = ui.readoutStackLayout(DeviceType::PsuPlusMeter, 614.0f);
    EXPECT_FLOAT_EQ(l.psuHeight, 150.0f);
    EXPECT_FLOAT_EQ(l.dmmHeight, 450.0f);

    // One readout section: the split ratio's share with the graph, all of it without.
    ui.showGraph = true;
    ui.splitRatio = 0.75f;
    l = ui.readoutStackLayout(DeviceType::Multimeter, 414.0f);
    EXPECT_FLOAT_EQ(l.dmmHeight, 300.0f);
    EXPECT_FLOAT_EQ(l.psuHeight, 0.0f);
    ui.showGraph = false;
    l = ui.readoutStackLayout(DeviceType::Psu, 414.0f);
    EXPECT_FLOAT_EQ(l.psuHeight, 414.0f);
    EXPECT_FLOAT_EQ(l.dmmHeight, 0.0f);

    // A section below 80 pixels gets 80.
    ui.showGraph = true;
    ui.splitRatio = 0.15f;
    ui.psuDmmSplit = 0.15f;
    l = ui.readoutStackLayout(DeviceType::PsuPlusMeter, 400.0f);
    EXPECT_FLOAT_EQ(l.psuHeight, 80.0f);
    EXPECT_FLOAT_EQ(l.dmmHeight, 80.0f);

    // A power meter with its section hidden and no graph: nothing at all.
    ui.psuSectionVisible = false;
    ui.showGraph = false;
    l = ui.readoutStackLayout(DeviceType::PldUsbCMeter, 400.0f);
    EXPECT_FALSE(l.psuShown || l.dmmShown || l.graphShown);
    EXPECT_FLOAT_EQ(l.psuHeight, 0.0f);
    EXPECT_FLOAT_EQ(l.dmmHeight, 0.0f);
}

// Ctrl+G switches the graph on and off and saves the settings at once; G alone does nothing.
TEST(WindowFrame, CtrlGTogglesTheGraphAndSaves) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    ImGuiIO& io = ImGui::GetIO();
    ui.showGraph = false;
    h.frame();
    const auto press = [&](bool ctrl) {
        io.KeyCtrl = ctrl;
        io.KeysDown[GLFW_KEY_G] = true;
        h.frame();
        io.KeysDown[GLFW_KEY_G] = false;
        io.KeyCtrl = false;
        h.frame();
    };
    press(false);
    EXPECT_FALSE(ui.showGraph);
    press(true);
    EXPECT_TRUE(ui.showGraph);
    EXPECT_NE(testenv::readText(ui.configPath).find("\nshow_graph=1\n"), std::string::npos);
    press(true);
    EXPECT_FALSE(ui.showGraph);
    EXPECT_NE(testenv::readText(ui.configPath).find("\nshow_graph=0\n"), std::string::npos);
}

} // namespace
