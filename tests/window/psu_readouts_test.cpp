// The power-supply readouts: texts, colours and places for supplies and power
// meters, the peaks, the output limits from the model name, and the seeding of
// the set-point fields.
#include <cfloat>

#include "tests/window/draw_probe.h"
#include "tests/window/gui_driver.h"
#include "tests/window/window_harness.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"

namespace {

using wt::WindowHarness;

const ImVec2 kSection(900.0f, 400.0f);

bool sameColor(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

std::vector<std::string> texts(const PsuReadoutFrame& f) {
    std::vector<std::string> out;
    for (const PsuTextItem& item : f.items) out.push_back(item.text);
    return out;
}

void connectSupply(WindowHarness& h, DeviceType type, double v, double i, double p) {
    h.state.connected = true;
    h.state.deviceType = type;
    h.state.voltage = v;
    h.state.current = i;
    h.state.power = p;
    h.state.sampleCount += 1;
    h.state.valuesStoredNs = steadyNowNs(); // stored by its link just now
}

// One frame of a connected instrument reading 12 V, 1.5 A and 18 W with the
// output on, every line of the section shown at the readout scale, each kind of
// line in a colour nothing else in the section uses; the section drawn, or
// nullptr.
const ImGuiWindow* frameWithEveryLine(WindowHarness& h, DeviceType type, float scale, ImVec2 display,
                                      bool graph = false) {
    UIRenderer& ui = *h.ui;
    connectSupply(h, type, 12.0, 1.5, 18.0);
    h.state.outputOn = true;
    ui.decimalPlaces = 2;
    ui.psuShowMax = ui.psuShowLabels = ui.psuShowHeading = true;
    ui.psuFontScale = scale;
    ui.psuVoltageColor = ImVec4(0.9f, 0.1f, 0.8f, 1.0f);
    ui.psuCurrentColor = ImVec4(0.1f, 0.8f, 0.9f, 1.0f);
    ui.psuPowerColor = ImVec4(0.8f, 0.9f, 0.1f, 1.0f);
    ui.psuMaxColor = ImVec4(0.5f, 0.2f, 0.7f, 1.0f);
    ui.psuLabelColor = ImVec4(0.2f, 0.7f, 0.5f, 1.0f);
    ui.showGraph = graph;
    ImGui::GetIO().DisplaySize = display;
    h.frame();
    return wt::findWindow("/PSUSection_");
}

TEST(PsuReadouts, ConnectedSupplyRowsLabelsAndStatus) {
    WindowHarness h;
    connectSupply(h, DeviceType::Psu, 12.0, 1.5, 18.0);
    h.state.outputOn = true;
    h.state.regulation = 1;
    h.ui->decimalPlaces = 3;
    PsuReadoutFrame f = h.ui->composePsuReadouts(DeviceType::Psu, kSection);
    EXPECT_EQ(texts(f), (std::vector<std::string>{"DC POWER SUPPLY", "Vbus", "  12.000 V", "Ibus", "   1.500 A",
                                                  "Pbus", "  18.000 W", "OUTPUT: ON   MODE: CV"}));
    const PsuTextItem* volts = f.find("  12.000 V");
    ASSERT_NE(volts, nullptr);
    EXPECT_TRUE(volts->fixedPitch);
    EXPECT_TRUE(sameColor(volts->color, h.ui->psuVoltageColor));
    EXPECT_TRUE(sameColor(f.find("Ibus")->color, h.ui->psuCurrentColor));
    EXPECT_TRUE(sameColor(f.find("OUTPUT:")->color, ImVec4(0.3f, 0.9f, 0.3f, 0.9f)));

    // Layout: rows one pitch apart from the top, right-aligned to the section.
    const float px = h.ui->psuFontScale * 18.0f;
    const float blank = f.font->CalcTextSizeA(px, FLT_MAX, 0.0f, " ").x;
    const float top = 0.4f * (kSection.y - 3 * 1.15f * px) + h.ui->psuReadoutOffsetY * px;
    const float valueX = kSection.x - 0.75f * blank + h.ui->psuReadoutOffsetX * blank - 10 * getFixedAdvance(f.font, px);
    EXPECT_FLOAT_EQ(volts->pos.x, valueX);
    EXPECT_FLOAT_EQ(volts->pos.y, top);
    EXPECT_FLOAT_EQ(f.find("  18.000 W")->pos.y, top + 2 * 1.15f * px);
    EXPECT_FLOAT_EQ(f.find("OUTPUT:")->pos.y, top + 3 * 1.15f * px + 0.3f * px);
    EXPECT_TRUE(f.underline);

    // Protection trips turn the status red; an unknown regulation shows "---".
    h.state.ovpTripped = true;
    h.state.otpTripped = true;
    h.state.regulation = -1;
    f = h.ui->composePsuReadouts(DeviceType::Psu, kSection);
    EXPECT_EQ(f.find("OUTPUT:")->text, "OUTPUT: ON   MODE: ---   OVP!   OTP!");
    EXPECT_TRUE(sameColor(f.find("OUTPUT:")->color, ImVec4(1.0f, 0.3f, 0.3f, 1.0f)));
}

TEST(PsuReadouts, DisconnectedSupplyShowsDashesAndNoStatus) {
    WindowHarness h;
    h.state.deviceType = DeviceType::Psu;
    h.ui->psuShowMax = true;
    const PsuReadoutFrame f = h.ui->composePsuReadouts(DeviceType::Psu, kSection);
    EXPECT_EQ(texts(f), (std::vector<std::string>{"DC POWER SUPPLY", "Vbus", "    ---- V", "Ibus", "    ---- A", "Pbus",
                                                  "    ---- W", "MAX:  ---- V   ---- A   ---- W"}));
    for (const PsuTextItem& item : f.items) {
        if (item.text != "DC POWER SUPPLY") {
            EXPECT_TRUE(sameColor(item.color, h.ui->openColor)) << item.text;
        }
    }
}

TEST(PsuReadouts, NothingWithEveryRowSwitchedOff) {
    WindowHarness h;
    connectSupply(h, DeviceType::Psu, 1, 1, 1);
    h.ui->psuShowVoltage = h.ui->psuShowCurrent = h.ui->psuShowPower = h.ui->psuShowMax = false;
    const PsuReadoutFrame f = h.ui->composePsuReadouts(DeviceType::Psu, kSection);
    EXPECT_TRUE(f.items.empty());
    EXPECT_FALSE(f.underline);
    h.frame(); // and a whole frame draws the empty section
}

TEST(PsuReadouts, HeadingsAndStatusLinesByType) {
    const struct {
        DeviceType type;
        const char* heading;
        const char* status; // nullptr: none
    } rows[] = {
        {DeviceType::PsuPlusMeter, "DC POWER SUPPLY", "OUTPUT: OFF   MODE: Standby"},
        {DeviceType::UsbPowerMeter, "USB POWER METER", nullptr},
        {DeviceType::UulPowerMac, "POWER METER", nullptr},
        {DeviceType::MbmMeter, "POWER METER", nullptr},
        {DeviceType::PldUsbCMeter, "PLD USB-C METER", nullptr},
        {DeviceType::QianliIBridgeA3, "iBRIDGE A3", nullptr},
        {DeviceType::FnirsiUsbMeter, "USB POWER METER", "D+ 0.61 V   D- 2.70 V   TEMP 31.5 \xC2\xB0"
                                                        "C"},
    };
    for (const auto& row : rows) {
        WindowHarness h;
        connectSupply(h, row.type, 5.0, 0.5, 2.5);
        h.state.regulation = 0;
        h.state.dataPlusVoltage = 0.61;
        h.state.dataMinusVoltage = 2.7;
        h.state.temperature = 31.5;
        const PsuReadoutFrame f = h.ui->composePsuReadouts(row.type, kSection);
        ASSERT_FALSE(f.items.empty());
        EXPECT_EQ(f.items.front().text, row.heading);
        const std::string last = f.items.back().text;
        EXPECT_EQ(last, row.status ? row.status : "    2.50 W") << row.heading;
        // Supplies with meter and power meters stand at the top of their section.
        EXPECT_FLOAT_EQ(f.find("    5.00 V")->pos.y, 0.05f * kSection.y + h.ui->psuReadoutOffsetY * 3.8f * 18.0f);
    }
}

TEST(PsuReadouts, PeaksRiseUntilTheInstrumentDisconnects) {
    WindowHarness h;
    connectSupply(h, DeviceType::Psu, 5.0, 1.0, 5.0);
    h.ui->psuShowMax = true;
    h.ui->decimalPlaces = 3;
    const auto peakLine = [&] {
        const PsuReadoutFrame f = h.ui->composePsuReadouts(DeviceType::Psu, kSection);
        const PsuTextItem* item = f.find("MAX:");
        return item ? item->text : std::string();
    };
    for (const double amps : {1.0, 2.5, 1.0}) {
        h.state.current = amps;
        h.frame();
    }
    EXPECT_EQ(peakLine(), "MAX:  5.000 V   2.500 A   5.000 W");
    h.state.connected = false;
    h.frame();
    EXPECT_FALSE(h.ui->psuMaxValid);
    EXPECT_EQ(peakLine(), "MAX:  ---- V   ---- A   ---- W");
    h.state.connected = true;
    h.frame();
    EXPECT_EQ(peakLine(), "MAX:  5.000 V   1.000 A   5.000 W");
}

// Until its link has stored a reading since it connected, an instrument's
// section shows no number: not the zeros the meter state holds, nor peaks of
// them. The first reading starts the peaks.
TEST(PsuReadouts, NoNumberBeforeTheFirstReadingSinceTheLinkConnected) {
    for (const DeviceType type : {DeviceType::Psu, DeviceType::FnirsiUsbMeter}) {
        SCOPED_TRACE(static_cast<int>(type));
        WindowHarness h;
        h.ui->psuShowMax = true;
        h.ui->psuShowHeading = h.ui->psuShowLabels = false;
        h.state.connected = true;
        h.state.deviceType = type;
        h.state.sampleCount += 4; // an earlier instrument's count, or samples counted before their values
        h.frame();
        h.frame();
        EXPECT_FALSE(h.ui->psuMaxValid);
        std::vector<std::string> dashes{"    ---- V", "    ---- A", "    ---- W", "MAX:  ---- V   ---- A   ---- W"};
        dashes.push_back(type == DeviceType::Psu ? "OUTPUT: ---   MODE: ---"
                                                 : "D+ ---- V   D- ---- V   TEMP ---- \xC2\xB0"
                                                   "C");
        EXPECT_EQ(texts(h.ui->composePsuReadouts(type, kSection)), dashes);

        connectSupply(h, type, 5.0, 1.0, 5.0);
        h.frame();
        EXPECT_TRUE(h.ui->psuMaxValid);
        h.state.valuesStoredNs = steadyNowNs();
        const PsuReadoutFrame f = h.ui->composePsuReadouts(type, kSection);
        EXPECT_NE(f.find("    5.00 V"), nullptr);
        EXPECT_NE(f.find("MAX:  5.00 V   1.00 A   5.00 W"), nullptr);
    }
}

// In a small window every line of the section is drawn smaller, whole, inside
// the section: the rows with their labels, the heading, the peak line and the
// status line.
TEST(PsuReadouts, ASmallWindowDrawsEveryLineWholeInsideTheSection) {
    const ImVec4 outputOn(0.3f, 0.9f, 0.3f, 0.9f), dataLines(0.6f, 0.6f, 0.6f, 0.9f);
    const struct {
        DeviceType type;
        ImVec2 display;
        float scale;
        ImVec4 statusColour;
    } cases[] = {
        {DeviceType::Psu, {600, 400}, 3.8f, outputOn},
        {DeviceType::Psu, {600, 400}, 20.0f, outputOn},
        {DeviceType::FnirsiUsbMeter, {600, 400}, 20.0f, dataLines},
    };
    const char* const rows[] = {"12.00V", "1.50A", "18.00W"};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        SCOPED_TRACE(c.display.x);
        SCOPED_TRACE(c.scale);
        WindowHarness h;
        UIRenderer& ui = *h.ui;
        const ImGuiWindow* section = frameWithEveryLine(h, c.type, c.scale, c.display);
        ASSERT_NE(section, nullptr);
        const ImRect region = section->ContentRegionRect;
        const auto inside = [&](const ImVec4& colour, int glyphs, const char* what) {
            const wt::DrawnInColour drawn = wt::drawnInColour(*section, colour);
            if (glyphs >= 0) {
                EXPECT_EQ(drawn.quads, glyphs) << what;
            }
            EXPECT_GE(drawn.left, region.Min.x) << what;
            EXPECT_LE(drawn.right, region.Max.x) << what;
        };
        const ImVec4 rowColours[] = {ui.psuVoltageColor, ui.psuCurrentColor, ui.psuPowerColor};
        for (int r = 0; r < 3; ++r)
            inside(rowColours[r], wt::visibleGlyphs(rows[r]) + 4, rows[r]); // and "Vbus"
        inside(ui.psuMaxColor, wt::visibleGlyphs("MAX:12.00V1.50A18.00W"), "peak line");
        inside(ui.psuLabelColor, -1, "heading and its underline");
        inside(c.statusColour, -1, "status line");

        // Each label stays left of its row's digits.
        h.state.valuesStoredNs = steadyNowNs();
        const PsuReadoutFrame f = ui.composePsuReadouts(c.type, region.GetSize());
        for (const auto& [label, row] :
             {std::pair{"Vbus", "   12.00 V"}, {"Ibus", "    1.50 A"}, {"Pbus", "   18.00 W"}}) {
            const PsuTextItem* l = f.find(label);
            const PsuTextItem* r = f.find(row);
            ASSERT_TRUE(l && r) << label;
            const float labelRight = l->pos.x + f.font->CalcTextSizeA(l->px, FLT_MAX, 0.0f, label).x;
            const float firstDigit = r->pos.x + readoutTextReach(f.font, r->px, row, true).from;
            EXPECT_LE(labelRight, firstDigit) << label;
        }
    }
}

// At every size of its section, with the graph below it or not, the heading
// starts inside the section and the last line ends inside it, whole, for
// supplies and power meters alike. (How far lines reach sideways is the small
// window test's.)
TEST(PsuReadouts, HeadingAndLinesStayInsideTheSectionAtEverySize) {
    const ImVec4 outputOn(0.3f, 0.9f, 0.3f, 0.9f), dataLines(0.6f, 0.6f, 0.6f, 0.9f);
    const struct {
        DeviceType type;
        const char* heading;
        ImVec4 statusColour; // alpha 0: no status line
    } types[] = {
        {DeviceType::Psu, "DC POWER SUPPLY", outputOn},
        {DeviceType::PsuPlusMeter, "DC POWER SUPPLY", outputOn},
        {DeviceType::UsbPowerMeter, "USB POWER METER", {}},
        {DeviceType::PldUsbCMeter, "PLD USB-C METER", {}},
        {DeviceType::FnirsiUsbMeter, "USB POWER METER", dataLines},
    };
    const struct {
        ImVec2 display;
        float scale;
    } sizes[] = {{{1274, 775}, 3.8f}, {{900, 520}, 3.8f},  {{700, 420}, 3.8f},
                 {{600, 330}, 3.8f},  {{1274, 775}, 8.0f}, {{900, 520}, 12.0f}};
    for (const auto& type : types) {
        for (const auto& size : sizes) {
            for (const bool graph : {false, true}) {
                SCOPED_TRACE(type.heading + std::string(graph ? ", graph" : ", no graph"));
                SCOPED_TRACE(size.display.x);
                SCOPED_TRACE(size.display.y);
                SCOPED_TRACE(size.scale);
                WindowHarness h;
                UIRenderer& ui = *h.ui;
                const ImGuiWindow* section = frameWithEveryLine(h, type.type, size.scale, size.display, graph);
                ASSERT_NE(section, nullptr);
                const ImRect region = section->ContentRegionRect;
                const auto inside = [&](const ImVec4& colour, int glyphs, const char* what) {
                    const wt::DrawnInColour drawn = wt::drawnInColour(*section, colour);
                    EXPECT_GE(drawn.quads, glyphs) << what; // none left out
                    EXPECT_GE(drawn.top, region.Min.y) << what;
                    EXPECT_LE(drawn.bottom, region.Max.y) << what;
                };
                inside(ui.psuLabelColor, wt::visibleGlyphs(type.heading), "heading and its underline");
                inside(ui.psuVoltageColor, wt::visibleGlyphs("Vbus12.00V"), "first row");
                inside(ui.psuPowerColor, wt::visibleGlyphs("Pbus18.00W"), "last row");
                inside(ui.psuMaxColor, wt::visibleGlyphs("MAX:12.00V1.50A18.00W"), "peak line");
                if (type.statusColour.w > 0.0f) inside(type.statusColour, 1, "status line");
            }
        }
    }
}

TEST(PsuReadouts, OutputLimitsFromTheModelName) {
    const struct {
        const char* identity;
        float volts;
    } rows[] = {
        {"OWON,SPE6103,2235012,V2.1.0", 61.0f},
        {"OWON,SPE3102,1,V1", 31.0f},
        {"Riden,RD6006,00012345,1.36", 30.0f},
        {"OWON,SPM3,1,V1", 30.0f},           // one digit: no rating
        {"OWON,SPM3-SPE6103,1,V1", 30.0f},   // ... and no looking further
        {"OWON,SPMX SPE6103,1,V1", 61.0f},   // SPM without digits does not count
        {"OWON,SPM6103,1,V1", 61.0f},
        {"OWON,SPS3205,1,V1", 32.0f},
        {"OWON,P4603,1,V1", 60.0f},      // the digits after "P4"
        {"", 30.0f},
    };
    for (const auto& row : rows) EXPECT_FLOAT_EQ(psuVoltageLimitFromIdentity(row.identity), row.volts) << row.identity;

    WindowHarness h;
    h.state.setDeviceId("OWON,SPE6103,2235012,V2.1.0");
    float volts = 0, amps = 0;
    h.ui->getPsuOutputLimits(volts, amps);
    EXPECT_FLOAT_EQ(volts, 61.0f);
    EXPECT_FLOAT_EQ(amps, 10.0f);
}

TEST(PsuReadouts, SetPointsSeededOncePerConnection) {
    WindowHarness h;
    h.state.setDeviceId("OWON,SPE3102,1,V1");
    connectSupply(h, DeviceType::Psu, 7.0, -0.2, 0.0);
    // Set points reported: 45 V is more than this model's 31 V.
    h.state.voltageSetpoint = 45.0;
    h.state.currentSetpoint = 2.0;
    h.state.setpointsValid = true;
    h.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_TRUE(h.ui->psuSetpointsSeeded);
    EXPECT_FLOAT_EQ(h.ui->psuSetVoltage, 31.0f);
    EXPECT_FLOAT_EQ(h.ui->psuSetCurrent, 2.0f);
    // The fields now belong to the user.
    h.ui->psuSetVoltage = 3.0f;
    h.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_FLOAT_EQ(h.ui->psuSetVoltage, 3.0f);

    // After a disconnection, set points that never arrive: the measured output
    // is taken once 2 s passed; a negative current seeds 0.
    h.state.connected = false;
    h.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_FALSE(h.ui->psuSetpointsSeeded);
    h.state.connected = true;
    h.state.setpointsValid = false;
    h.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_TRUE(h.ui->psuSeedTimerArmed);
    EXPECT_FALSE(h.ui->psuSetpointsSeeded);
    h.ui->psuSeedDeadlineNs = steadyNowNs() - 1;
    h.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_TRUE(h.ui->psuSetpointsSeeded);
    EXPECT_FALSE(h.ui->psuSeedTimerArmed);
    EXPECT_FLOAT_EQ(h.ui->psuSetVoltage, 7.0f);
    EXPECT_FLOAT_EQ(h.ui->psuSetCurrent, 0.0f);

    // Power meters are never seeded.
    WindowHarness meter;
    connectSupply(meter, DeviceType::UulPowerMac, 5, 1, 5);
    meter.ui->maybeSeedPsuSetpointsFromDevice();
    EXPECT_FALSE(meter.ui->psuSeedTimerArmed);
    EXPECT_FALSE(meter.ui->psuSetpointsSeeded);
}

} // namespace
