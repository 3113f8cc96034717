// The measurement readout: what it shows for a table of readings, modes and
// device types, and that whole headless frames draw it.
#include <GLFW/glfw3.h>
#include <cmath>

#include "tests/window/draw_probe.h"
#include "tests/window/gui_driver.h"
#include "tests/window/window_harness.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"

namespace {

using Icon = ReadoutFrame::Icon;
using wt::WindowHarness;

constexpr int64_t kMs = 1'000'000;

struct ReadoutRow {
    const char* name;
    bool connected;
    DeviceType type;
    MeterMode mode;
    bool received; // a reading was ever taken
    double value;
    int64_t ageMs;
    bool tabular;
    std::string text;
    std::string modeText;
    bool centred;
    Icon icon;
};

TEST(Readout, TextsForReadingsAndModes) {
    const DeviceType dmm = DeviceType::Multimeter, unit = DeviceType::UnitDmm;
    const ReadoutRow rows[] = {
        {"disconnected", false, dmm, MeterMode::VoltsDc, true, 1.0, 0, false, " ---- ", "CONNECT DEVICE", false,
         Icon::None},
        {"disconnected, tabular", false, dmm, MeterMode::VoltsDc, true, 1.0, 0, true, "  ----   ", "CONNECT DEVICE",
         false, Icon::None},
        {"nothing received yet", true, dmm, MeterMode::VoltsDc, false, 0.0, 0, false, " ---- ", "Volts DC", false,
         Icon::None},
        {"volts", true, dmm, MeterMode::VoltsDc, true, 12.3456, 10, false, "   12.35V", "Volts DC", false, Icon::None},
        {"volts, tabular", true, dmm, MeterMode::VoltsDc, true, 0.5, 10, true, "  500.00 mV", "Volts DC", false,
         Icon::None},
        {"stale multimeter", true, dmm, MeterMode::VoltsDc, true, 1.0, 2001, false, " ---- ", "Volts DC", false,
         Icon::None},
        {"UNI-T at the same age", true, unit, MeterMode::VoltsDc, true, 1.0, 2001, false, "    1.00V", "Volts DC",
         false, Icon::None},
        {"UNI-T stale", true, unit, MeterMode::VoltsDc, true, 1.0, 3001, false, " ---- ", "Volts DC", false,
         Icon::None},
        {"volts overload", true, dmm, MeterMode::VoltsDc, true, 1500.0, 10, false, "   O.L   ", "Volts DC", false,
         Icon::None},
        {"not a number", true, dmm, MeterMode::AmpsDc, true, std::nan(""), 10, false, "   O.L   ", "Amps DC", false,
         Icon::None},
        {"open ohms", true, dmm, MeterMode::Ohms, true, 2e8, 10, false, "   open   ", "Ohms", false, Icon::None},
        {"capacitance zero", true, dmm, MeterMode::Capacitance, true, 0.0, 10, false, "   open   ", "Cap", false,
         Icon::None},
        {"no probe, UNI-T", true, unit, MeterMode::Temperature, true, 2000.0, 10, false, "no probe", "Temp", true,
         Icon::None},
        {"NCV level", true, dmm, MeterMode::Ncv, true, 3.4, 10, false, "---", "NCV", true, Icon::None},
        {"NCV level capped", true, dmm, MeterMode::Live, true, 9.0, 10, false, "-----", "Live", true, Icon::None},
        {"NCV nothing", true, dmm, MeterMode::Ncv, true, 0.4, 10, false, "EF", "NCV", true, Icon::None},
        {"diode conducting", true, dmm, MeterMode::Diode, true, 0.65, 10, false, "    0.65V", "Diode", false,
         Icon::Closed},
        {"diode at 0.7", true, dmm, MeterMode::Diode, true, 0.7, 10, false, "    0.70V", "Diode", false, Icon::Open},
        {"continuity open", true, dmm, MeterMode::Continuity, true, 5000.0, 10, false, "   open   ", "Cont", false,
         Icon::Open},
        {"continuity stale", true, dmm, MeterMode::Continuity, true, 1.0, 5000, false, " ---- ", "Cont", false,
         Icon::Closed},
        // With tabular spacing every reading text is drawn at the fixed pitch, labels too.
        {"overload, tabular", true, dmm, MeterMode::VoltsDc, true, 1500.0, 10, true, "   O.L   ", "Volts DC", false,
         Icon::None},
        {"open, tabular", true, dmm, MeterMode::Ohms, true, 2e8, 10, true, "   open   ", "Ohms", false, Icon::None},
        {"no probe, UNI-T, tabular", true, unit, MeterMode::Temperature, true, 2000.0, 10, true, "no probe", "Temp",
         true, Icon::None},
        {"NCV level, tabular", true, dmm, MeterMode::Ncv, true, 3.4, 10, true, "---", "NCV", true, Icon::None},
    };
    for (const ReadoutRow& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h;
        UIRenderer& ui = *h.ui;
        ui.contOnTexture = 1; // stand-ins: the readout only asks whether an icon exists
        ui.contOffTexture = 2;
        ui.tabularSpacing = row.tabular;
        ui.decimalPlaces = 2;
        h.state.connected = row.connected;
        h.state.deviceType = row.type;
        h.state.mode = row.mode;
        const int64_t now = steadyNowNs();
        if (row.received) {
            ui.lastMeasurement = {row.value, now - row.ageMs * kMs, row.mode, true};
            ui.lastSampleTimeNs = now - row.ageMs * kMs;
        }
        const ReadoutFrame f = ui.composeReadout(now);
        EXPECT_EQ(f.readingText, row.text);
        EXPECT_EQ(f.fixedPitch, row.tabular);
        EXPECT_EQ(f.modeText, row.modeText);
        EXPECT_EQ(f.centred, row.centred);
        EXPECT_EQ(f.icon, row.icon);
    }
}

TEST(Readout, SizesColoursAndThePowerMeterLayout) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    ui.modeFontScale = 5.0f;
    ui.measurementFontScale = 12.3f;
    const int64_t now = steadyNowNs();

    ReadoutFrame f = ui.composeReadout(now); // disconnected
    EXPECT_FLOAT_EQ(f.modePx, UIRenderer::sharpReadoutPx(5.0f * 0.38f));
    EXPECT_FLOAT_EQ(f.readingPx, 12.3f * 18.0f);

    h.state.connected = true;
    h.state.deviceType = DeviceType::Multimeter;
    h.state.mode = MeterMode::Temperature;
    ui.lastMeasurement = {5000.0, now, MeterMode::Temperature, true};
    ui.lastSampleTimeNs = now;
    f = ui.composeReadout(now);
    EXPECT_EQ(f.readingText, "  no probe  ");
    EXPECT_FLOAT_EQ(f.readingPx, UIRenderer::sharpReadoutPx(12.3f * 0.55f));

    // Colours, each told apart from the others in all three channels.
    ui.measurementColor = ImVec4(0.1f, 0.2f, 0.3f, 1.0f);
    ui.openColor = ImVec4(0.4f, 0.5f, 0.6f, 1.0f);
    ui.continuityColor = ImVec4(0.7f, 0.8f, 0.9f, 1.0f);
    ui.ohmsThresholdColor = ImVec4(0.95f, 0.05f, 0.45f, 1.0f);
    const auto colourOf = [&](MeterMode mode, double value) {
        h.state.mode = mode;
        ui.lastMeasurement.value = value;
        const ImVec4 c = ui.composeReadout(now).readingColor;
        return std::make_tuple(c.x, c.y, c.z, c.w);
    };
    const auto tuple = [](const ImVec4& c) { return std::make_tuple(c.x, c.y, c.z, c.w); };
    EXPECT_EQ(colourOf(MeterMode::VoltsDc, 1.0), tuple(ui.measurementColor));
    EXPECT_EQ(colourOf(MeterMode::VoltsDc, 1500.0), tuple(ui.openColor)); // "O.L"
    EXPECT_EQ(colourOf(MeterMode::Ncv, 3.0), tuple(ui.measurementColor));
    EXPECT_EQ(colourOf(MeterMode::Continuity, 10.0), tuple(ui.continuityColor));
    // The ohms alert takes readings strictly below the threshold.
    ui.ohmsThresholdEnabled = true;
    ui.ohmsThreshold = 100.0f;
    EXPECT_EQ(colourOf(MeterMode::Ohms, 99.9), tuple(ui.ohmsThresholdColor));
    EXPECT_EQ(colourOf(MeterMode::Ohms, 100.0), tuple(ui.measurementColor));
    ui.ohmsThresholdEnabled = false;
    EXPECT_EQ(colourOf(MeterMode::Ohms, 99.9), tuple(ui.measurementColor));
    ui.lastSampleTimeNs = now - 5000 * kMs; // stale: the dashes
    EXPECT_EQ(colourOf(MeterMode::VoltsDc, 1.0), tuple(ui.openColor));
    ui.lastSampleTimeNs = now;

    // A power meter shows the bus voltage its link stored, without a function line.
    h.state.deviceType = DeviceType::UulPowerMac;
    h.state.mode = MeterMode::VoltsDc; // what the power meters report
    h.state.voltage = 5.12;
    h.state.valuesStoredNs = now; // a reading came
    ui.lastSampleTimeNs = 0;
    f = ui.composeReadout(now);
    EXPECT_TRUE(f.powerMeterLayout);
    EXPECT_EQ(f.readingText, "    5.12V");
    EXPECT_TRUE(f.modeText.empty());

    EXPECT_FLOAT_EQ(UIRenderer::sharpReadoutPx(40.0f), 540.0f);
    EXPECT_FLOAT_EQ(UIRenderer::sharpReadoutPx(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(UIRenderer::snapFontPx(ImVec2(1.5f, 2.49f)).x, 2.0f);
    EXPECT_FLOAT_EQ(UIRenderer::snapFontPx(ImVec2(1.5f, 2.49f)).y, 2.0f);
}

// What a supply or a power meter measured comes through the meter state, with
// when its link stored it. Nothing shows as a reading before the link's first
// one since it connected; then the values stand until the staleness limit of
// the type has passed since the link stored them, and give way to dashes in the
// readout, the rows and the status line (a supply's output and regulation, a
// FNIRSI meter's data lines), until the next reading brings them back. So a
// supply that falls silent, or whose replies cannot be read, shows dashes long
// before its link gives up on it.
TEST(Readout, WhatASupplyOrPowerMeterMeasuredShowsDashesOnceTheLimitHasPassed) {
    const std::string degrees = "\xC2\xB0"
                                "C";
    const struct {
        DeviceType type;
        int64_t limitMs;
        bool readout;     // the big readout shows what it measured
        const char* status; // nullptr: no status line
        const char* staleStatus;
    } rows[] = {
        {DeviceType::Psu, 2000, false, "OUTPUT: ON   MODE: CV", "OUTPUT: ---   MODE: ---"},
        {DeviceType::PsuPlusMeter, 3000, true, "OUTPUT: ON   MODE: CV", "OUTPUT: ---   MODE: ---"},
        {DeviceType::UsbPowerMeter, 3000, true, nullptr, nullptr},
        {DeviceType::UulPowerMac, 3000, true, nullptr, nullptr},
        {DeviceType::MbmMeter, 3000, true, nullptr, nullptr},
        {DeviceType::PldUsbCMeter, 3000, true, nullptr, nullptr},
        {DeviceType::QianliIBridgeA3, 3000, true, nullptr, nullptr},
        {DeviceType::FnirsiUsbMeter, 3000, true, "D+ 0.60 V   D- 0.59 V   TEMP 25.3 ",
         "D+ ---- V   D- ---- V   TEMP ---- "},
    };
    for (const auto& row : rows) {
        const DeviceType type = row.type;
        SCOPED_TRACE(static_cast<int>(type));
        const bool fnirsi = type == DeviceType::FnirsiUsbMeter;
        const bool supplyMeter = type == DeviceType::PsuPlusMeter;
        WindowHarness h;
        UIRenderer& ui = *h.ui;
        ui.decimalPlaces = 2;
        ui.openColor = ImVec4(0.11f, 0.22f, 0.33f, 1.0f); // the dashes' colour, told apart from the values'
        h.state.connected = true;
        h.state.deviceType = type;
        h.state.mode = MeterMode::VoltsDc;
        // What the link stores with a reading at a time: for a supply with
        // meter the meter reads 1.23 V along with its output.
        const auto report = [&](double volts, double amps, int64_t at) {
            h.state.voltage = volts;
            h.state.current = amps;
            h.state.power = volts * amps;
            h.state.outputOn = true;
            h.state.regulation = 1;
            h.state.dataPlusVoltage = 0.6;
            h.state.dataMinusVoltage = 0.59;
            h.state.temperature = 25.3;
            h.state.meterValue = 1.23;
            h.state.meterValueValid = true;
            h.state.sampleCount += 4;
            h.state.valuesStoredNs = at;
            h.state.meterValueStoredNs = at;
        };
        // The rows and the status line only.
        ui.psuShowHeading = ui.psuShowLabels = ui.psuShowMax = false;
        ui.psuShowVoltage = ui.psuShowCurrent = ui.psuShowPower = true;
        const auto shown = [&](int64_t at) {
            std::vector<std::string> texts;
            for (const PsuTextItem& item : ui.composePsuReadouts(type, ImVec2(900.0f, 400.0f), at).items)
                texts.push_back(item.text);
            if (row.readout) texts.push_back(ui.composeReadout(at).readingText);
            return texts;
        };
        const auto live = [&](const char* v, const char* a, const char* w, const char* reading) {
            std::vector<std::string> texts{v, a, w};
            if (row.status) texts.push_back(row.status + std::string(fnirsi ? degrees : ""));
            if (row.readout) texts.push_back(supplyMeter ? "    1.23V" : reading);
            return texts;
        };
        std::vector<std::string> dashes{"    ---- V", "    ---- A", "    ---- W"};
        if (row.staleStatus) dashes.push_back(row.staleStatus + std::string(fnirsi ? degrees : ""));
        if (row.readout) dashes.push_back(" ---- ");

        // Connected, nothing stored yet: the zeros in the meter state are no reading.
        const int64_t t0 = steadyNowNs();
        EXPECT_EQ(shown(t0), dashes);

        report(5.12, 1.23, t0);
        EXPECT_EQ(shown(t0), live("    5.12 V", "    1.23 A", "    6.30 W", "    5.12V"));
        // Nothing more: the values stand until the limit, then give way to dashes.
        const int64_t limit = row.limitMs * kMs;
        EXPECT_EQ(shown(t0 + limit), live("    5.12 V", "    1.23 A", "    6.30 W", "    5.12V"));
        EXPECT_EQ(shown(t0 + limit + kMs), dashes);
        const PsuReadoutFrame staleRows = ui.composePsuReadouts(type, ImVec2(900.0f, 400.0f), t0 + limit + kMs);
        ASSERT_NE(staleRows.find("    ---- A"), nullptr);
        EXPECT_EQ(staleRows.find("    ---- A")->color.x, ui.openColor.x);
        if (row.readout) {
            EXPECT_EQ(ui.composeReadout(t0 + limit + kMs).readingColor.x, ui.openColor.x);
        }
        EXPECT_EQ(shown(t0 + 60000 * kMs), dashes);

        // The next reading brings the values back.
        report(5.2, 2.0, t0 + 60001 * kMs);
        EXPECT_EQ(shown(t0 + 60001 * kMs), live("    5.20 V", "    2.00 A", "   10.40 W", "    5.20V"));
        EXPECT_EQ(shown(t0 + 60001 * kMs + limit), live("    5.20 V", "    2.00 A", "   10.40 W", "    5.20V"));
        EXPECT_EQ(shown(t0 + 60001 * kMs + limit + kMs), dashes);

        // A supply's meter reading has a stamp of its own: status replies
        // that still come do not keep an old meter reading live.
        if (supplyMeter) {
            report(5.12, 1.23, t0 + 70000 * kMs);
            h.state.valuesStoredNs = t0 + 73000 * kMs;
            EXPECT_EQ(ui.composeReadout(t0 + 73001 * kMs).readingText, " ---- ");
            EXPECT_NE(ui.composePsuReadouts(type, ImVec2(900.0f, 400.0f), t0 + 73001 * kMs).find("    5.12 V"),
                      nullptr);

            // A function button: the meter's value is the old function's
            // until it reports in the new one, and is no reading in ohms.
            report(5.12, 1.23, t0 + 74000 * kMs);
            h.state.mode = MeterMode::Ohms;
            EXPECT_EQ(ui.composeReadout(t0 + 74000 * kMs).readingText, " ---- ");
            h.state.meterValue = 15.0;
            h.state.meterValueMode = MeterMode::Ohms;
            h.state.meterValueStoredNs = t0 + 74100 * kMs;
            EXPECT_NE(ui.composeReadout(t0 + 74100 * kMs).readingText.find("15.00"), std::string::npos);
            h.state.mode = MeterMode::VoltsDc;
            h.state.meterValueMode = MeterMode::VoltsDc;
        }

        // The link loses the instrument and connects again: what it stored
        // before is gone, dashes until its next reading.
        h.state.forgetStoredValues();
        EXPECT_EQ(shown(t0 + 73001 * kMs), dashes);
    }
}

TEST(Readout, HeadlessFramesDrawEveryLayout) {
    WindowHarness h;
    h.state.connected = true;
    h.state.mode = MeterMode::VoltsDc;
    h.ui->showGraph = true;
    for (DeviceType type : {DeviceType::Unknown, DeviceType::Multimeter, DeviceType::PsuPlusMeter, DeviceType::Psu,
                            DeviceType::UulPowerMac, DeviceType::UnitDmm}) {
        SCOPED_TRACE(static_cast<int>(type));
        h.state.deviceType = type;
        h.queue.enqueue({1.234, steadyNowNs(), MeterMode::VoltsDc, true});
        h.frame();
        const ImDrawData* data = ImGui::GetDrawData();
        ASSERT_NE(data, nullptr);
        EXPECT_GT(data->TotalVtxCount, 0);
    }
    // Toggling the column with Ctrl+O without a window changes only the column.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[GLFW_KEY_O] = true;
    h.frame();
    EXPECT_FALSE(h.ui->controlsColumnVisible);
    io.KeysDown[GLFW_KEY_O] = false;
    io.KeyCtrl = false;
    h.frame();
    EXPECT_FALSE(h.ui->controlsColumnVisible);
}

// The size and place rules on their own, with a width that grows linearly.
TEST(Readout, FittingAndKeepingInsideRules) {
    const auto linear = [](float size) { return size * 2.0f; };
    EXPECT_FLOAT_EQ(fitReadoutPx(221.4f, 500.0f, linear), 221.4f); // fits: the size set, not rounded
    EXPECT_FLOAT_EQ(fitReadoutPx(360.0f, 500.0f, linear), 250.0f); // the largest that fits
    EXPECT_FLOAT_EQ(fitReadoutPx(360.0f, 499.0f, linear), 249.0f); // whole pixels, never over
    EXPECT_FLOAT_EQ(fitReadoutPx(360.0f, 0.0f, linear), 1.0f);     // no room at all
    EXPECT_FLOAT_EQ(fitReadoutPx(360.0f, -5.0f, linear), 1.0f);

    const TextReach reach{10.0f, 110.0f}; // 100 px of glyphs after 10 px of blanks
    EXPECT_FLOAT_EQ(keepReachInside(50.0f, reach, 0.0f, 500.0f, false), 50.0f);
    EXPECT_FLOAT_EQ(keepReachInside(-40.0f, reach, 0.0f, 500.0f, false), -10.0f); // never starts left
    EXPECT_FLOAT_EQ(keepReachInside(450.0f, reach, 0.0f, 500.0f, false),
                    450.0f); // its set place at its set size
    EXPECT_FLOAT_EQ(keepReachInside(450.0f, reach, 0.0f, 500.0f, true),
                    390.0f); // drawn smaller: whole inside
    EXPECT_FLOAT_EQ(keepReachInside(450.0f, reach, 0.0f, 50.0f, true),
                    -10.0f); // too wide: starts at the left
}

constexpr int64_t kHourNs = 3'600'000'000'000;

// Draws one frame at this display size and returns the readout section. The
// reading is taken an hour ahead: however long the frame (the first builds the
// fonts) and the checks after it take, it is never older than the staleness
// limit. The test's own composeReadout asks at ui.lastSampleTimeNs.
ImGuiWindow* readoutFrameAt(WindowHarness& h, ImVec2 display) {
    ImGui::GetIO().DisplaySize = display;
    UIRenderer& ui = *h.ui;
    ui.lastSampleTimeNs = steadyNowNs() + kHourNs;
    ui.lastMeasurement = {ui.lastMeasurement.value, ui.lastSampleTimeNs, h.state.mode.load(), true};
    h.frame();
    return wt::findWindow("/Measurement_");
}

// A reading wider than its section is drawn smaller, whole, inside the
// section: with its sign, its leading digits and its unit; the function line too.
TEST(Readout, ReadingsWiderThanTheSectionAreDrawnWholeInsideIt) {
    using M = MeterMode;
    const DeviceType unit = DeviceType::UnitDmm;
    const struct {
        const char* name;
        ImVec2 display;
        int column; // the readout column's width at that display size
        M mode;
        double value;
        int decimals;
        float scale;
        const char* shown; // the glyphs drawn, in order
        bool tabular = false;
        DeviceType type = DeviceType::Multimeter;
    } rows[] = {
        {"123.4567 kHz, default window", {1411, 900}, 1041, M::Frequency, 123456.7, 4, 20, "123.4567kHz"},
        {"123.4567 kHz, 500 px column", {870, 900}, 500, M::Frequency, 123456.7, 4, 20, "123.4567kHz"},
        {"1.23456 V, 900x600", {900, 600}, 530, M::VoltsDc, 1.23456, 2, 20, "1.23V"},
        {"1.23456 V, 600x400", {600, 400}, 230, M::VoltsDc, 1.23456, 2, 20, "1.23V"},
        {"-888.8888 V keeps its sign", {1411, 900}, 1041, M::VoltsDc, -888.8888, 4, 20, "-888.8888V"},
        {"the largest measurement size", {1411, 900}, 1041, M::VoltsDc, 1.234, 3, 30, "1.234V"},
        {"tabular spacing, 600x400", {600, 400}, 230, M::VoltsDc, -1.23456, 4, 20, "-1.2346V", true},
        {"centred NCV level, 600x400", {600, 400}, 230, M::Ncv, 3.0, 2, 30, "---"},
        {"UNI-T no probe, centred", {600, 400}, 230, M::Temperature, 5000.0, 2, 30, "noprobe", false, unit},
        {"overload label, 600x400", {600, 400}, 230, M::VoltsDc, 5000.0, 2, 20, "O.L"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h;
        UIRenderer& ui = *h.ui;
        h.state.connected = true;
        h.state.deviceType = row.type;
        h.state.mode = row.mode;
        ui.lastMeasurement.value = row.value;
        ui.decimalPlaces = row.decimals;
        ui.measurementFontScale = row.scale;
        ui.tabularSpacing = row.tabular;
        ui.measurementColor = ImVec4(0.9f, 0.1f, 0.8f, 1.0f); // colours nothing else uses
        ui.openColor = ImVec4(0.8f, 0.2f, 0.1f, 1.0f);
        ui.modeTextColor = ImVec4(0.1f, 0.9f, 0.7f, 1.0f);
        const ImGuiWindow* section = readoutFrameAt(h, row.display);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(ui.readoutColumnWidthPx, row.column);
        const ImRect region = section->ContentRegionRect;
        const ReadoutFrame frame = ui.composeReadout(ui.lastSampleTimeNs);

        const wt::DrawnInColour reading = wt::drawnInColour(*section, frame.readingColor);
        EXPECT_EQ(reading.quads, wt::visibleGlyphs(row.shown));
        EXPECT_GE(reading.left, region.Min.x);
        EXPECT_LE(reading.right, region.Max.x);
        const wt::DrawnInColour line = wt::drawnInColour(*section, ui.modeTextColor);
        EXPECT_EQ(line.quads, wt::visibleGlyphs(frame.modeText.c_str()));
        EXPECT_GE(line.left, region.Min.x);
        EXPECT_LE(line.right, region.Max.x);
    }
}

// A reading that fits keeps the size it was set to and stands right-aligned,
// three quarters of a blank in from the section's right edge.
TEST(Readout, AReadingThatFitsKeepsItsSizeAndPlace) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    h.state.connected = true;
    h.state.deviceType = DeviceType::Multimeter;
    h.state.mode = MeterMode::VoltsDc;
    ui.lastMeasurement.value = 1.23456;
    ui.decimalPlaces = 2;
    ui.measurementFontScale = 5.0f;
    ui.readoutOffsetX = -1.5f;
    ui.measurementColor = ImVec4(0.9f, 0.1f, 0.8f, 1.0f);
    const ImGuiWindow* section = readoutFrameAt(h, ImVec2(1411, 900));
    ASSERT_NE(section, nullptr);
    const ImRect region = section->ContentRegionRect;

    const float px = UIRenderer::sharpReadoutPx(5.0f);
    ImFont* font = ui.sharpReadoutFontForPx(px);
    const std::string text = ui.composeReadout(ui.lastSampleTimeNs).readingText;
    ASSERT_EQ(text, "    1.23V");
    const float w = font->CalcTextSizeA(px, FLT_MAX, 0.0f, text.c_str()).x;
    const float blank = font->CalcTextSizeA(px, FLT_MAX, 0.0f, " ").x;
    const float x = UIRenderer::snapFontPx(ImVec2(region.Max.x - w - 0.75f * blank - 1.5f * blank, 0)).x;
    const float scale = px / font->FontSize;
    const ImFontGlyph* one = font->FindGlyph('1');
    const float lead = font->CalcTextSizeA(px, FLT_MAX, 0.0f, "    ").x;

    const wt::DrawnInColour reading = wt::drawnInColour(*section, ui.measurementColor);
    EXPECT_EQ(reading.quads, 5);
    EXPECT_NEAR(reading.left, x + lead + one->X0 * scale, 0.5f);
    float top = FLT_MAX, bottom = -FLT_MAX;
    for (const char c : std::string("1.23V")) {
        top = std::min(top, font->FindGlyph(c)->Y0);
        bottom = std::max(bottom, font->FindGlyph(c)->Y1);
    }
    EXPECT_NEAR(reading.bottom - reading.top, (bottom - top) * scale, 1.0f); // drawn at the size set
}

} // namespace
