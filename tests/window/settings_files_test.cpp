// The settings files: every key written and read back, the load rules, the
// lines other writers own, the one-key writers, defaults and factory reset, a
// failed save, and identity text that tries to add a line.
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "instances/window_set.h"
#include "base/settings_line.h"
#include "platform/atomic_file.h"
#include "telemetry/telemetry.h"
#include "tests/serial/output_capture.h"
#include "tests/support/error_log_file.h"
#include "tests/support/refused_file.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/settings_keys.h"
#include "window/settings_panels.h"

namespace {

using wt::WindowHarness;
using U = UIRenderer;

std::map<std::string, std::string> keyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    for (const std::string& line : splitLines(testenv::readText(path))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

int countLinesStarting(const std::string& path, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : splitLines(testenv::readText(path)))
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// [SECTION] Every key, written and read back

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Two different values each key keeps as they are (no load rule changes them).
void setSample(U& ui, const SettingKey& e, int k) {
    const auto real = [&]() -> double {
        if (e.rule == LoadRule::Clamp) return e.lo + (e.hi - e.lo) * (k ? 0.75 : 0.25);
        if (e.rule == LoadRule::BelowGives) return 1.5 + k;
        return k ? -57.5 : 42.5;
    };
    const auto integer = [&]() -> int32_t {
        switch (e.rule) {
        case LoadRule::BelowGives:
            return e.role == SettingRole::ReadoutWidth ? 500 + k : static_cast<int32_t>(e.lo) + 50 + k;
        case LoadRule::OutsideGives:
        case LoadRule::OutsideKeeps:
            return static_cast<int32_t>(e.hi) - k;
        case LoadRule::FontIndex:
            return 1 + k;
        default:
            return 200 + 10 * k;
        }
    };
    std::visit(
        Overloaded{[](std::monostate) {}, [&](bool U::*m) { ui.*m = k == 0; },
                   [&](int32_t U::*m) { ui.*m = integer(); },
                   [&](float U::*m) { ui.*m = static_cast<float>(real()); },
                   [&](double U::*m) { ui.*m = real(); },
                   [&](ImVec4 U::*m) {
                       ui.*m = k ? ImVec4(0.125f, 0.375f, 0.875f, 1.0f) : ImVec4(0.25f, 0.5f, 0.75f, 1.0f);
                   },
                   // Blanks and tabs inside a text belong to it ("/data/run 1" is a folder).
                   [&](std::string U::*m) { ui.*m = std::string("a=b \t") + e.key + (k ? " two\t2" : " one 1"); }},
        e.member);
    // The layout keys are checked on their own below.
    ui.controlsColumnVisible = true;
    ui.startInObsMode = false;
}

TEST(SettingsFiles, EveryKeySurvivesAWriteAndARead) {
    WindowHarness h;
    U& ui = *h.ui;
    ui.systemFonts.emplace_back("Font A", "/fonts/a.ttf");
    ui.systemFonts.emplace_back("Font B", "/fonts/b.ttf");
    for (int k : {0, 1}) {
        SCOPED_TRACE(k);
        for (const SettingKey& e : windowSettingKeys())
            setSample(ui, e, k);
        std::map<std::string, std::string> expected;
        for (const SettingKey& e : windowSettingKeys())
            expected[e.key] = ui.settingValueText(e);
        ui.saveConfig();

        const auto inFile = keyValues(ui.configPath);
        for (const SettingKey& e : windowSettingKeys())
            setSample(ui, e, 1 - k);
        ASSERT_TRUE(ui.loadConfig());
        for (const SettingKey& e : windowSettingKeys()) {
            EXPECT_EQ(inFile.at(e.key), expected[e.key]) << e.key;
            EXPECT_EQ(ui.settingValueText(e), expected[e.key]) << e.key;
        }
    }
}

// The whole-file writer's keys, in writing order.
constexpr const char* kWrittenKeys[] = {"measurement_color",
                                        "graph_line_color",
                                        "continuity_color",
                                        "open_color",
                                        "mode_text_color",
                                        "background_color",
                                        "transparent_background",
                                        "background_opacity",
                                        "measurement_border_color",
                                        "graph_border_color",
                                        "measurement_font_scale",
                                        "mode_font_scale",
                                        "split_ratio",
                                        "psu_dmm_split",
                                        "window_pos_x",
                                        "window_pos_y",
                                        "window_width",
                                        "window_height",
                                        "window_saved_with_menu_visible",
                                        "readout_column_width_px",
                                        "readout_offset_x",
                                        "readout_offset_y",
                                        "mode_text_offset_x",
                                        "mode_text_offset_y",
                                        "decimal_places",
                                        "ohms_threshold",
                                        "ohms_threshold_enabled",
                                        "ohms_threshold_color",
                                        "measurement_border_thickness",
                                        "graph_border_thickness",
                                        "graph_scale_right",
                                        "graph_line_thickness",
                                        "csv_auto_record",
                                        "csv_save_path",
                                        "csv_sample_interval_value",
                                        "csv_sample_interval_unit",
                                        "show_graph",
                                        "graph_resizes",
                                        "show_stats",
                                        "show_custom",
                                        "window_width_before_hide",
                                        "graph_source",
                                        "psu_show_voltage",
                                        "psu_show_current",
                                        "psu_show_power",
                                        "psu_show_max",
                                        "psu_max_color",
                                        "psu_max_offset_x",
                                        "psu_section_visible",
                                        "dmm_section_visible",
                                        "psu_on_top",
                                        "psu_voltage_color",
                                        "psu_current_color",
                                        "psu_power_color",
                                        "psu_font_scale",
                                        "psu_readout_offset_x",
                                        "psu_readout_offset_y",
                                        "psu_show_heading",
                                        "psu_heading_offset_x",
                                        "psu_show_labels",
                                        "psu_labels_offset_x",
                                        "psu_status_offset_x",
                                        "psu_label_color",
                                        "psu_border_color",
                                        "controls_column_visible",
                                        "start_in_obs_mode",
                                        "controls_column_width",
                                        "selected_font_idx",
                                        "selected_font_path",
                                        "tabular_spacing"};

TEST(SettingsFiles, FreshWindowWritesItsKeysInOrderWithTheirFormats) {
    WindowHarness h; // no settings file yet: the fresh defaults
    EXPECT_EQ(h.ui->readoutColumnWidthPx, 1041);
    EXPECT_STREQ(h.ui->displayWidthText, "1041");
    EXPECT_STREQ(h.ui->displayHeightText, "900");
    h.ui->saveConfig();
    const std::vector<std::string> lines = splitLines(testenv::readText(h.ui->configPath));
    ASSERT_EQ(lines.size(), std::size(kWrittenKeys));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find('=')), kWrittenKeys[i]);
    const auto values = keyValues(h.ui->configPath);
    const std::pair<const char*, const char*> rows[] = {{"measurement_color", "1,0.6,0"},
                                                        {"graph_line_color", "0.46332,0.423249,0.363143"},
                                                        {"background_color", "0.114,0.114,0.125"},
                                                        {"transparent_background", "0"},
                                                        {"measurement_font_scale", "20"},
                                                        {"psu_dmm_split", "0.515574"},
                                                        {"window_pos_x", "135"},
                                                        {"window_width", "1411"},
                                                        {"readout_column_width_px", "1041"},
                                                        {"window_saved_with_menu_visible", "1"},
                                                        {"readout_offset_x", "0"},
                                                        {"csv_save_path", ""},
                                                        {"controls_column_width", "328"},
                                                        {"psu_max_color", "0.3,0.6,1"}};
    for (const auto& [key, value] : rows)
        EXPECT_EQ(values.at(key), value) << key;
}

TEST(SettingsFiles, NumbersAreWrittenWithSixSignificantDigits) {
    const std::pair<double, const char*> rows[] = {
        {0.614673, "0.614673"}, {12.3, "12.3"},     {-0.7, "-0.7"},     {328, "328"},
        {1e-05, "1e-05"},       {1.5e7, "1.5e+07"}, {0.0001, "0.0001"}, {999999, "999999"}};
    for (const auto& [value, text] : rows)
        EXPECT_EQ(formatSettingNumber(value), text);
    EXPECT_EQ(formatSettingColour(ImVec4(0.5f, 0.25f, 1.0f, 0.3f)), "0.5,0.25,1");
}

// [SECTION] Load rules

struct LoadRow {
    const char* name;
    const char* file;
    std::function<void(U&)> before; // may be empty
    std::function<void(const U&)> check;
};

TEST(SettingsFiles, LoadRules) {
    const ImVec4 untouched(0.1f, 0.2f, 0.3f, 1.0f);
    const auto colourIs = [](const ImVec4& c, float r, float g, float b) {
        return c.x == r && c.y == g && c.z == b && c.w == 1.0f;
    };
    const LoadRow rows[] = {
        // A CR before the line feed (a file edited on another system) is no part of the value.
        {"bool with a CR LF line end", "show_graph=1\r\n", [](U& u) { u.showGraph = false; },
         [](const U& u) { EXPECT_TRUE(u.showGraph); }},
        {"int with a CR", "window_width=900\r\n", {}, [](const U& u) { EXPECT_EQ(u.windowWidth, 900); }},
        {"text without the CR of its line end; a lone CR ends a line too",
         "csv_save_path=/data/x\r\nselected_font_path=/f\rshow_graph=1\r",
         [](U& u) { u.showGraph = false; },
         [](const U& u) {
             EXPECT_EQ(u.csvSavePath, "/data/x");
             EXPECT_EQ(u.selectedFontPath, "/f");
             EXPECT_TRUE(u.showGraph);
         }},
        {"text keeps an equals sign",
         "csv_save_path=a=b",
         {},
         [](const U& u) { EXPECT_EQ(u.csvSavePath, "a=b"); }},
        {"narrow width",
         "window_width=50\nwindow_height=99\n",
         {},
         [](const U& u) {
             EXPECT_EQ(u.windowWidth, 1274);
             EXPECT_EQ(u.windowHeight, 775);
         }},
        {"height 100 stays", "window_height=100\n", {}, [](const U& u) { EXPECT_EQ(u.windowHeight, 100); }},
        // Beyond any desktop: brought within reach before the layout conversion adds to them.
        {"a window rectangle near the ends of int, saved in the overlay layout",
         "window_pos_x=2147483647\nwindow_pos_y=-2147483648\nwindow_width=2147483647\n"
         "window_height=2147483647\nwindow_saved_with_menu_visible=0\n",
         {},
         [](const U& u) {
             EXPECT_EQ(u.windowPosX, kMaxWindowCoordinate - kControlsColumnWidth);
             EXPECT_EQ(u.windowPosY, kMinWindowCoordinate);
             EXPECT_EQ(u.windowWidth, kMaxWindowSide);
             EXPECT_EQ(u.windowHeight, kMaxWindowSide);
         }},
        {"a window position near the ends of int, shown in the overlay layout",
         "window_pos_x=2147483647\nwindow_pos_y=2147483647\ncontrols_column_visible=0\n",
         {},
         [](const U& u) {
             EXPECT_EQ(u.windowPosX, kMaxWindowCoordinate);
             EXPECT_EQ(u.windowPosY, kMaxWindowCoordinate);
         }},
        // X11 refuses larger sides and places, which would end the program.
        {"sides of 32767", "window_width=32767\nwindow_height=32767\n", {},
         [](const U& u) { EXPECT_EQ(std::make_pair(u.windowWidth, u.windowHeight), std::make_pair(32767, 32767)); }},
        {"sides of 32768", "window_width=32768\nwindow_height=32768\n", {},
         [](const U& u) { EXPECT_EQ(std::make_pair(u.windowWidth, u.windowHeight), std::make_pair(32767, 32767)); }},
        {"sides of 65536", "window_width=65536\nwindow_height=65536\n", {},
         [](const U& u) { EXPECT_EQ(std::make_pair(u.windowWidth, u.windowHeight), std::make_pair(32767, 32767)); }},
        {"places beyond 16 bits", "window_pos_x=-32769\nwindow_pos_y=32768\n", {},
         [](const U& u) { EXPECT_EQ(std::make_pair(u.windowPosX, u.windowPosY), std::make_pair(-32768, 32767)); }},
        {"sides of 32768 saved in the overlay layout", "window_width=32768\nwindow_height=32768\n"
         "window_saved_with_menu_visible=0\n", {},
         [](const U& u) { EXPECT_EQ(std::make_pair(u.windowWidth, u.windowHeight), std::make_pair(32767, 32767)); }},
        {"sides of 65536 shown in the overlay layout", "window_width=65536\nwindow_height=65536\n"
         "controls_column_visible=0\n", {},
         [](const U& u) {
             EXPECT_LE(std::max(u.windowWidth, u.windowHeight), kMaxWindowSide);
             EXPECT_EQ(std::make_pair(u.pendingWindowWidth, u.pendingWindowHeight),
                       std::make_pair(u.windowWidth, u.windowHeight));
         }},
        {"decimal places 5", "decimal_places=5\n", [](U& u) { u.decimalPlaces = 3; },
         [](const U& u) { EXPECT_EQ(u.decimalPlaces, 2); }},
        {"decimal places 1", "decimal_places=1\n", {}, [](const U& u) { EXPECT_EQ(u.decimalPlaces, 2); }},
        {"decimal places 4", "decimal_places=4\n", {}, [](const U& u) { EXPECT_EQ(u.decimalPlaces, 4); }},
        {"csv unit and interval", "csv_sample_interval_unit=7\ncsv_sample_interval_value=-3\n",
         [](U& u) { u.csvSampleIntervalUnit = 1, u.csvSampleIntervalValue = 5; },
         [](const U& u) {
             EXPECT_EQ(u.csvSampleIntervalUnit, 2);
             EXPECT_EQ(u.csvSampleIntervalValue, 0.0);
         }},
        {"graph source out of range", "graph_source=7\n", [](U& u) { u.graphSource = 2; },
         [](const U& u) { EXPECT_EQ(u.graphSource, 2); }},
        {"clamps",
         "split_ratio=0.9\npsu_font_scale=0\ngraph_line_thickness=40\nbackground_opacity=-1\n",
         {},
         [](const U& u) {
             EXPECT_FLOAT_EQ(u.splitRatio, 0.85f);
             EXPECT_FLOAT_EQ(u.psuFontScale, 1.0f);
             EXPECT_FLOAT_EQ(u.graphLineThickness, 12.0f);
             EXPECT_FLOAT_EQ(u.backgroundOpacity, 0.0f);
         }},
        {"true", "tabular_spacing=true\nshow_graph=true\n", [](U& u) { u.showGraph = true; },
         [](const U& u) {
             EXPECT_TRUE(u.tabularSpacing);
             EXPECT_FALSE(u.showGraph);
         }},
        {"colour of two numbers", "psu_voltage_color=0.5,0.5\n", [&](U& u) { u.psuVoltageColor = untouched; },
         [&](const U& u) { EXPECT_TRUE(colourIs(u.psuVoltageColor, 0.1f, 0.2f, 0.3f)); }},
        {"colour with blanks",
         "psu_voltage_color=0.5, 0.5, 0.5\n",
         {},
         [&](const U& u) { EXPECT_TRUE(colourIs(u.psuVoltageColor, 0.5f, 0.5f, 0.5f)); }},
        {"numbers that do not parse", "window_width=abc\nwindow_height=\nmode_font_scale=x\n",
         [](U& u) { u.windowWidth = 1111, u.windowHeight = 888, u.modeFontScale = 4; },
         [](const U& u) {
             EXPECT_EQ(u.windowWidth, 1111);
             EXPECT_EQ(u.windowHeight, 888);
             EXPECT_FLOAT_EQ(u.modeFontScale, 4);
         }},
        // A value is read whole: text after a number makes it one that cannot be read.
        {"text after a number",
         "window_width=1300px\nmode_font_scale= 6.5em\nbackground_color=0.5,0.5,0.5 grey\n",
         [&](U& u) { u.windowWidth = 1111, u.modeFontScale = 4, u.backgroundColor = untouched; },
         [&](const U& u) {
             EXPECT_EQ(u.windowWidth, 1111);
             EXPECT_FLOAT_EQ(u.modeFontScale, 4);
             EXPECT_TRUE(colourIs(u.backgroundColor, 0.1f, 0.2f, 0.3f));
         }},
        {"blanks around a value",
         "window_width = 1300 \nmode_font_scale=\t6.5\t\nbackground_color= 0.5,0.5,0.5 \nshow_graph = 1\n"
         "csv_save_path = /data/run 1 \n",
         [](U& u) { u.showGraph = false; },
         [&](const U& u) {
             EXPECT_EQ(u.windowWidth, 1300);
             EXPECT_FLOAT_EQ(u.modeFontScale, 6.5f);
             EXPECT_TRUE(colourIs(u.backgroundColor, 0.5f, 0.5f, 0.5f));
             EXPECT_TRUE(u.showGraph);
             EXPECT_EQ(u.csvSavePath, "/data/run 1");
         }},
        {"numbers that are not finite",
         "measurement_font_scale=nan\nmode_font_scale=inf\npsu_font_scale=-Infinity\nohms_threshold=1e999\n"
         "readout_offset_x=1e39\ncsv_sample_interval_value=NAN\nbackground_color=nan,0,0\n"
         "measurement_color=0,inf,0\nwindow_width=99999999999\nwindow_height=-99999999999\n",
         [&](U& u) {
             u.measurementFontScale = u.modeFontScale = u.psuFontScale = u.ohmsThreshold = u.readoutOffsetX =
                 3;
             u.csvSampleIntervalValue = 2, u.backgroundColor = u.measurementColor = untouched;
             u.windowWidth = 1111, u.windowHeight = 888;
         },
         [&](const U& u) {
             for (float v : {u.measurementFontScale, u.modeFontScale, u.psuFontScale, u.ohmsThreshold,
                             u.readoutOffsetX})
                 EXPECT_FLOAT_EQ(v, 3.0f);
             EXPECT_EQ(u.csvSampleIntervalValue, 2.0);
             EXPECT_TRUE(colourIs(u.backgroundColor, 0.1f, 0.2f, 0.3f));
             EXPECT_TRUE(colourIs(u.measurementColor, 0.1f, 0.2f, 0.3f));
             EXPECT_EQ(u.windowWidth, 1111);
             EXPECT_EQ(u.windowHeight, 888);
         }},
        {"font index beyond the list", "selected_font_idx=3\n", [](U& u) { u.systemFonts.resize(2); },
         [](const U& u) { EXPECT_EQ(u.selectedFontIdx, 0); }},
        {"menu hidden legacy",
         "menu_column_hidden=1\n",
         {},
         [](const U& u) { EXPECT_FALSE(u.controlsColumnVisible); }},
        {"menu shown legacy", "menu_column_hidden=0\n", [](U& u) { u.controlsColumnVisible = false; },
         [](const U& u) { EXPECT_TRUE(u.controlsColumnVisible); }},
        {"later line wins",
         "split_ratio=0.3\nsplit_ratio=0.4\n",
         {},
         [](const U& u) { EXPECT_FLOAT_EQ(u.splitRatio, 0.4f); }},
        {"legacy names",
         "psu_max_current_color=0.25,0.5,0.75\npsu_show_max_current=1\npsu_show_dmm=0\npsu_offset_x=1.5\n"
         "psu_offset_y=2.5\npsu_show_label=0\nble_enabled=1\n",
         {},
         [&](const U& u) {
             EXPECT_TRUE(colourIs(u.psuMaxColor, 0.25f, 0.5f, 0.75f));
             EXPECT_TRUE(u.psuShowMax);
             EXPECT_FALSE(u.dmmSectionVisible);
             EXPECT_FALSE(u.psuShowLabels);
             EXPECT_FLOAT_EQ(u.psuReadoutOffsetX, 1.5f);
             EXPECT_FLOAT_EQ(u.psuReadoutOffsetY, 2.5f);
             EXPECT_FALSE(u.bleEnabled); // Bluetooth LE always starts switched off
         }},
        {"keys that are not ours", "foo_color=1,1,1\nshow_graph\ncontrols_column_width=999\nshow_graph_=1\n",
         [](U& u) { u.showGraph = false; }, [](const U& u) { EXPECT_FALSE(u.showGraph); }},
        {"blanks and tabs around a key", " show_graph =1\n\tsplit_ratio\t=0.3\n last_pld_reconnect_port =/dev/p\n",
         [](U& u) { u.showGraph = false; },
         [](const U& u) {
             EXPECT_TRUE(u.showGraph);
             EXPECT_FLOAT_EQ(u.splitRatio, 0.3f);
             EXPECT_EQ(u.lastPldReconnectPort, "/dev/p");
         }},
        {"last line without a line feed",
         "mode_font_scale=7",
         {},
         [](const U& u) { EXPECT_FLOAT_EQ(u.modeFontScale, 7.0f); }},
        {"reconnect identities",
         "last_riden_rd60xx_reconnect_id=Riden,RD6006,00012345,1.41\nlast_riden_rd60xx_reconnect_id=Riden,"
         "RD60,1,1\n"
         "last_uul_powermac_reconnect_device_id=2UUL,2UUL - "
         "POWERMAX,abc,0\nlast_pld_reconnect_device_id=junk\n"
         "last_mbm_reconnect_device_id=\nlast_qianli_reconnect_port=/dev/ttyUSB3\n"
         "last_uul_powermax_reconnect_port=/dev/old\n",
         [](U& u) {
             u.lastPldReconnectDeviceId = "PLD,USB-C Meter,x,0",
             u.lastMbmReconnectDeviceId = "MBM,Main Board Medic,y,0";
             u.lastUulPowermacReconnectPort = "/dev/kept";
         },
         [](const U& u) {
             EXPECT_EQ(u.lastRidenRd60xxReconnectId, "Riden,RD6006,00012345,1.41");
             EXPECT_EQ(u.lastUulPowermacReconnectDeviceId, "2UUL,2UUL - POWERMAC,abc,0");
             EXPECT_EQ(u.lastPldReconnectDeviceId, "PLD,USB-C Meter,x,0");
             EXPECT_EQ(u.lastMbmReconnectDeviceId, "");
             EXPECT_EQ(u.lastQianliReconnectPort, "/dev/ttyUSB3");
             EXPECT_EQ(u.lastUulPowermacReconnectPort,
                       "/dev/kept"); // the old name only fills an empty member
         }},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h;
        if (row.before) row.before(*h.ui);
        testenv::writeText(h.ui->configPath, row.file);
        ASSERT_TRUE(h.ui->loadConfig());
        row.check(*h.ui);
    }
}

TEST(SettingsFiles, NoFileLeavesEverythingAndSaysSo) {
    WindowHarness h;
    serialtest::OutputCapture capture;
    h.ui->showGraph = true;
    std::remove(h.ui->configPath.c_str());
    EXPECT_FALSE(h.ui->loadConfig());
    EXPECT_TRUE(h.ui->showGraph);
    EXPECT_NE(capture.out().find("No config file found at " + h.ui->configPath + ", using defaults"),
              std::string::npos);
}

// The load line names the size the window opens with: the stored size as the
// desktop (frame included) lets it be, not a size no screen shows.
TEST(SettingsFiles, TheLoadLineNamesTheSizeTheWindowOpensWith) {
    const auto screen = [](const WindowRect& asked) {
        return sizeWithinDesktop(saneWindowRect(asked), FrameExtents{0, 24, 0, 0}, {{0, 0, 1600, 1000}});
    };
    const struct {
        const char* what;
        std::function<WindowRect(const WindowRect&)> desktop; // empty: the window's own default
        const char* file;
        const char* size;
    } rows[] = {
        {"a size the screen shows", screen, "window_width=1000\nwindow_height=700\n", "1000x700"},
        {"larger than the screen", screen, "window_width=65536\nwindow_height=40000\n", "1600x976"},
        {"one side larger", screen, "window_width=65536\nwindow_height=300\n", "1600x300"},
        {"no monitor named", {}, "window_width=65536\nwindow_height=40000\n", "7680x4320"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WindowHarness h(false, false, [&](DiscoverySources& sources) {
            if (row.desktop) sources.windowOnDesktop = row.desktop;
        });
        testenv::writeText(h.ui->configPath, row.file);
        serialtest::OutputCapture capture;
        ASSERT_TRUE(h.ui->loadConfig());
        EXPECT_EQ(serialtest::countLines(capture.out(), "Configuration loaded from " + h.ui->configPath +
                                                            " (window: " + row.size + ")"),
                  1)
            << capture.out();
    }
}

TEST(SettingsFiles, WindowSavedInTheOtherLayoutIsConverted) {
    {
        // Saved with the column, now hidden: the readout keeps its place on the screen. Borders of 8
        // give a gutter of 18, and the readout column stands 24 from the column (the gutter and the
        // gap after the column), 18 from the other edges.
        WindowHarness h;
        testenv::writeText(h.ui->configPath, "controls_column_visible=0\nwindow_pos_x=135\nwindow_pos_y=101\n"
                                             "window_width=1411\nwindow_height=900\n");
        ASSERT_TRUE(h.ui->loadConfig());
        EXPECT_EQ(h.ui->windowWidth, 1083 - 6);
        EXPECT_EQ(h.ui->windowHeight, 900);
        EXPECT_EQ(h.ui->windowPosX, 463 + 6);
        EXPECT_EQ(h.ui->windowPosY, 101);
        int w = 0, hh = 0, x = 0, y = 0;
        ASSERT_TRUE(h.ui->getPendingResize(w, hh));
        ASSERT_TRUE(h.ui->getPendingPos(x, y));
        EXPECT_EQ(std::make_pair(w, hh), std::make_pair(1077, 900));
        EXPECT_EQ(std::make_pair(x, y), std::make_pair(469, 101));
        EXPECT_EQ(h.ui->readoutColumnWidthPx, 1077);

        // Written back in the layout with the column, and read again the same.
        h.ui->saveConfig();
        const auto values = keyValues(h.ui->configPath);
        EXPECT_EQ(values.at("window_pos_x"), "463");
        EXPECT_EQ(values.at("window_width"), "1083");
        EXPECT_EQ(values.at("window_saved_with_menu_visible"), "0");
        ASSERT_TRUE(h.ui->loadConfig());
        EXPECT_EQ(h.ui->windowWidth, 1077);
        EXPECT_EQ(h.ui->windowPosX, 469);
    }
    {
        WindowHarness h;
        testenv::writeText(h.ui->configPath,
                           "window_saved_with_menu_visible=0\nwindow_pos_x=200\nwindow_width=700\n");
        ASSERT_TRUE(h.ui->loadConfig());
        EXPECT_EQ(h.ui->windowWidth, 1028);
        EXPECT_EQ(h.ui->windowPosX, 200);
        EXPECT_EQ(h.ui->readoutColumnWidthPx, 1028 - 328 - 42);
    }
}

TEST(SettingsFiles, OverlayWindowKeepsItsPlaceAcrossRestarts) {
    // A window in the overlay layout, saved and loaded by each of three runs of one user: the
    // insets measured by the frame convert the rectangle on saving, and loading converts it back
    // by the same rule.
    testenv::ScopedHome home;
    const WindowRect overlay{500, 300, 946, 775};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        WindowHarness h;
        if (run == 0) {
            h.frame(); // the column is shown: the frame measures where the readout column stands
            EXPECT_FLOAT_EQ(h.ui->readoutColumnInsets.left, 24.0f);
            EXPECT_FLOAT_EQ(h.ui->readoutColumnInsets.top, 18.0f);
            h.ui->controlsColumnVisible = false;
            h.ui->windowPosX = overlay.x, h.ui->windowPosY = overlay.y;
            h.ui->windowWidth = overlay.width, h.ui->windowHeight = overlay.height;
        }
        EXPECT_EQ((WindowRect{h.ui->windowPosX, h.ui->windowPosY, h.ui->windowWidth, h.ui->windowHeight}), overlay);
        h.ui->saveConfig();
    }
}

// [SECTION] Writing

TEST(SettingsFiles, RewriteKeepsOtherSubsystemsAndUnknownKeys) {
    WindowHarness h;
    testenv::writeText(h.ui->configPath,
                       "show_graph=1\nupdate_notifications_disabled =1\npsu_offset_x=3\nnot a setting\n"
                       "telemetry_disabled=yes\nlast_pld_reconnect_port=/dev/ttyUSB0\nfuture_feature=on\n"
                       "last_uul_powermax_reconnect_port=/dev/old\nshow_graph=1\n");
    ASSERT_TRUE(h.ui->loadConfig());
    h.ui->saveConfig();
    // Each key of the window in place of its first line (an older name under
    // its own), the others in their places, the keys the file lacked after the
    // window's last line; the older reconnect name and the repeated key go.
    const std::vector<std::string> lines = splitLines(testenv::readText(h.ui->configPath));
    ASSERT_EQ(lines.size(), std::size(kWrittenKeys) + 5);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"show_graph=1", "update_notifications_disabled =1", "psu_readout_offset_x=3"}));
    const std::vector<std::string> after(lines.end() - 4, lines.end());
    EXPECT_EQ(after, (std::vector<std::string>{"not a setting", "telemetry_disabled=yes",
                                               "last_pld_reconnect_port=/dev/ttyUSB0", "future_feature=on"}));
    EXPECT_EQ(countLinesStarting(h.ui->configPath, "show_graph="), 1);
}

// A hand edit may leave the bound device and the model twice. Every reader
// takes the first line of each (the next start binds that instrument, the
// instances panel names that model); a save by a window that holds no
// instrument keeps those values, in one line each.
TEST(SettingsFiles, BoundDeviceAndModelLines) {
    WindowHarness h;
    const std::string& path = h.ui->configPath;
    testenv::writeText(path, "bind_device_id=A,B,1,1\nlast_device_model=Old\nbind_device_id = C,D,2,2\n"
                             "last_device_model=Newer\n");
    const auto readersTakeTheFirst = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(readConfigKeyValue(path, "bind_device_id"), "A,B,1,1") << testenv::readText(path);
        EXPECT_EQ(readBindDeviceIdFromConfig(path), "A,B,1,1");
        EXPECT_EQ(readConfigKeyValue(path, "last_device_model"), "Old");
    };
    readersTakeTheFirst("as edited");
    h.ui->saveConfig();
    readersTakeTheFirst("saved");
    EXPECT_EQ(countLinesStarting(path, "bind_device_id="), 1);
    EXPECT_EQ(countLinesStarting(path, "last_device_model="), 1);

    // An identity without a model keeps the old model line.
    h.state.setDeviceId("   ");
    h.ui->saveConfig();
    EXPECT_EQ(keyValues(h.ui->configPath).at("last_device_model"), "Old");
    EXPECT_EQ(keyValues(h.ui->configPath).at("bind_device_id"), "A,B,1,1");

    h.state.setDeviceId("OWON,XDM1041,5,V1\r\n");
    h.ui->saveConfig();
    EXPECT_EQ(keyValues(h.ui->configPath).at("last_device_model"), "XDM1041");
    EXPECT_EQ(keyValues(h.ui->configPath).at("bind_device_id"), "OWON,XDM1041,5,V1");
}

TEST(SettingsFiles, BoundDeviceIsRecordedInTheInstanceFile) {
    const struct {
        const char* name;
        bool exists;
        const char* before;
        const char* after;
    } rows[] = {
        {"first line replaced", true, "a=1\nbind_device_id=old\nb=2\nbind_device_id=old2\n",
         "a=1\nbind_device_id=OWON,XDM1041,5,V1\nb=2\nbind_device_id=old2\n"},
        {"appended", true, "a=1\n", "a=1\nbind_device_id=OWON,XDM1041,5,V1\n"},
        {"created", false, "", "bind_device_id=OWON,XDM1041,5,V1\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h;
        const std::string base = h.ui->baseConfigPath;
        if (row.exists)
            testenv::writeText(base, row.before);
        else
            std::remove(base.c_str());
        h.ui->configPath = base + ".profile";
        h.state.setDeviceId("OWON,XDM1041,5,V1");
        h.ui->saveConfig();
        EXPECT_EQ(testenv::readText(base), row.after);
    }
}

TEST(SettingsFiles, OverlayLayoutIsWrittenInTheColumnLayout) {
    WindowHarness h;
    U& ui = *h.ui;
    ui.controlsColumnVisible = true;
    ui.startInObsMode = true;
    ui.saveConfig();
    EXPECT_EQ(keyValues(ui.configPath).at("controls_column_visible"), "0");
    EXPECT_EQ(keyValues(ui.configPath).at("window_saved_with_menu_visible"), "1");

    ui.controlsColumnVisible = false;
    ui.startInObsMode = false;
    ui.windowPosX = 463, ui.windowPosY = 101, ui.windowWidth = 1083, ui.windowHeight = 900;
    const struct {
        float inset;
        const char* x;
        const char* y;
        const char* w;
        const char* hgt;
    } rows[] = {{18, "463", "101", "1083", "900"}, {20, "461", "99", "1087", "904"}};
    for (const auto& row : rows) {
        ui.readoutColumnInsets = {row.inset, row.inset, row.inset, row.inset};
        ui.saveConfig();
        const auto values = keyValues(ui.configPath);
        EXPECT_EQ(values.at("window_pos_x"), row.x);
        EXPECT_EQ(values.at("window_pos_y"), row.y);
        EXPECT_EQ(values.at("window_width"), row.w);
        EXPECT_EQ(values.at("window_height"), row.hgt);
    }
}

TEST(SettingsFiles, OneKeyWritersChangeOnlyTheirLines) {
    const struct {
        const char* name;
        const char* before;
        std::function<void(U&)> set;
        void (U::*writer)();
        const char* after;
    } rows[] = {
        {"both PLD members empty",
         "a=1\nlast_pld_reconnect_port=/dev/x\nlast_pld_reconnect_device_id=PLD,M,x,0\nb=2\n",
         [](U& u) { u.lastPldReconnectPort.clear(), u.lastPldReconnectDeviceId.clear(); },
         &U::persistPldReconnectToBase, "a=1\nb=2\n"},
        {"only the PLD identity", "a=1\n", [](U& u) { u.lastPldReconnectDeviceId = "PLD,M,y,0"; },
         &U::persistPldReconnectToBase, "a=1\nlast_pld_reconnect_device_id=PLD,M,y,0\n"},
        {"Riden replaced in place",
         "last_riden_rd60xx_reconnect_id=Riden,RD6006,1,1\nz=9\nlast_riden_rd60xx_reconnect_id=second\n",
         [](U& u) { u.lastRidenRd60xxReconnectId = "Riden,RD6012,2,1"; }, &U::persistRidenReconnectToBase,
         "last_riden_rd60xx_reconnect_id=Riden,RD6012,2,1\nz=9\nlast_riden_rd60xx_reconnect_id=second\n"},
        {"Riden forgotten", "last_riden_rd60xx_reconnect_id=a\nz=9\nlast_riden_rd60xx_reconnect_id=b\n",
         [](U& u) { u.lastRidenRd60xxReconnectId.clear(); }, &U::persistRidenReconnectToBase, "z=9\n"},
        {"2UUL under its old name too",
         "last_uul_powermax_reconnect_port=/dev/old\nlast_uul_powermax_reconnect_device_id=2UUL,x,y,0\nq=1\n",
         [](U& u) {
             u.lastUulPowermacReconnectPort = "/dev/new", u.lastUulPowermacReconnectDeviceId = "2UUL,P,p,0";
         },
         &U::persistUulReconnectToBase,
         "q=1\nlast_uul_powermac_reconnect_port=/dev/"
         "new\nlast_uul_powermac_reconnect_device_id=2UUL,P,p,0\n"},
        {"MBM into a missing file", nullptr, [](U& u) { u.lastMbmReconnectPort = "/dev/m"; },
         &U::persistMbmReconnectToBase, "last_mbm_reconnect_port=/dev/m\n"},
        {"Qianli", "last_qianli_reconnect_device_id=QIANLI,A3,1,0\n",
         [](U& u) { u.lastQianliReconnectDeviceId = "QIANLI,A3,2,0"; }, &U::persistQianliReconnectToBase,
         "last_qianli_reconnect_device_id=QIANLI,A3,2,0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h;
        const std::string base = h.ui->baseConfigPath;
        if (row.before)
            testenv::writeText(base, row.before);
        else
            std::remove(base.c_str());
        row.set(*h.ui);
        (h.ui.get()->*row.writer)();
        EXPECT_EQ(testenv::readText(base), row.after);
    }
}

TEST(SettingsFiles, ReadConfigKeyValueTakesTheFirstLine) {
    testenv::ScopedHome home;
    testenv::writeText(home.file("f.conf"), "last_device_model= RD6006 \r\nlast_device_model=second\nq=1\n");
    EXPECT_EQ(readConfigKeyValue(home.file("f.conf"), "last_device_model"), "RD6006");
    EXPECT_EQ(readConfigKeyValue(home.file("f.conf"), "missing"), "");
    EXPECT_EQ(readConfigKeyValue(home.file("none.conf"), "q"), "");
}

// [SECTION] Faults mended

TEST(SettingsFiles, IdentityTextCannotAddASettingsLine) {
    WindowHarness h;
    U& ui = *h.ui;
    const std::string evil = "Evil,Mo\ndel\nshow_graph=1,12\r\nbind_device_id=x,V1";
    h.state.setDeviceId(evil);
    h.state.setPortName("/dev/tty\nshow_stats=1");
    ui.showGraph = ui.showStats = false;
    ui.csvSavePath = "/data\ncontrols_column_visible=0";
    ui.saveConfig();
    ui.lastPldReconnectPort = h.state.getPortName();
    ui.lastPldReconnectDeviceId = "PLD," + evil;
    ui.persistPldReconnectToBase();
    ui.lastRidenRd60xxReconnectId = "Riden,RD6006\nshow_graph=1,1,1";
    ui.persistRidenReconnectToBase();

    for (const std::string& line : splitLines(testenv::readText(ui.configPath))) {
        const std::string key = line.substr(0, line.find('='));
        EXPECT_TRUE(isKnownSettingsKey(key)) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(countLinesStarting(ui.configPath, "show_graph="), 1);
    EXPECT_EQ(countLinesStarting(ui.configPath, "bind_device_id="), 1);
    EXPECT_EQ(countLinesStarting(ui.configPath, "controls_column_visible="), 1);
    ASSERT_TRUE(ui.loadConfig());
    EXPECT_FALSE(ui.showGraph);
    EXPECT_FALSE(ui.showStats);
    EXPECT_TRUE(ui.controlsColumnVisible);
}

TEST(SettingsFiles, FailedSaveIsReportedAndNeverSaidToBeSaved) {
    WindowHarness h;
    U& ui = *h.ui;
    ui.saveConfig();
    const std::string before = testenv::readText(ui.configPath);
    ui.showGraph = !ui.showGraph;
    {
        serialtest::OutputCapture capture;
        setAtomicWriteHookForTesting(
            [](AtomicWriteStep step) { return step == AtomicWriteStep::Sync ? ENOSPC : 0; });
        ui.saveConfig();
        setAtomicWriteHookForTesting({});
        EXPECT_EQ(capture.out().find("Configuration saved"), std::string::npos);
        EXPECT_NE(capture.err().find("Failed to save config to " + ui.configPath + ": flush " +
                                     ui.configPath + ": " + std::strerror(ENOSPC)),
                  std::string::npos)
            << capture.err();
    }
    EXPECT_EQ(testenv::readText(ui.configPath), before);
    {
        serialtest::OutputCapture capture;
        ui.saveConfig();
        EXPECT_NE(capture.out().find("Configuration saved to " + ui.configPath), std::string::npos);
    }
    EXPECT_NE(testenv::readText(ui.configPath), before);
}

// Another window is in the middle of an edit of the file and holds its lock
// for longer than a frame may wait (here a process that holds it until it is
// killed). The save and the line of the link in use are failed writes: the
// save is said once, on standard error and in the error log, as not written
// yet (never as failed) however often the coalesced save tries it again, the
// file is left as it was, and once the lock is free the next try writes it.
TEST(SettingsFiles, AWriteThatFindsTheFileLockedIsSaidOnceAndDoneLater) {
    WindowHarness h;
    U& ui = *h.ui;
    const testenv::ScopedErrorLog log;
    testenv::writeText(ui.configPath, "keep=1\n");
    testenv::writeText(ui.configPath + ".lock", "");
    ui.showGraph = !ui.showGraph;
    const std::string held = "lock " + ui.configPath + ".lock: still held by another process after " +
                             std::to_string(kFileEditLockWaitMs) + " ms";
    int64_t nowNs = steadyNowNs();
    {
        const wt::ForeignLock otherWindow(ui.configPath + ".lock");
        ASSERT_TRUE(otherWindow.locked());
        serialtest::OutputCapture capture;
        ui.saveConfig();
        EXPECT_TRUE(ui.settingsSavePending);
        ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
        const std::string said = "Could not save config to " + ui.configPath + " yet: " + held + " (trying again)";
        EXPECT_EQ(serialtest::countLines(capture.err(), said), 1) << capture.err();
        EXPECT_EQ(serialtest::countLines(log.text(), said), 1) << log.text();
        EXPECT_EQ(capture.err().find("Failed to save config"), std::string::npos) << capture.err();
        EXPECT_EQ(capture.out().find("Configuration saved"), std::string::npos);
        std::string error;
        EXPECT_FALSE(ui.persistLinkInUseToBase(std::to_string(::getpid()) + " --ble", error));
        EXPECT_EQ(error, held);
        EXPECT_EQ(testenv::readText(ui.configPath), "keep=1\n");
    }
    serialtest::OutputCapture capture;
    ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
    EXPECT_NE(capture.out().find("Configuration saved to " + ui.configPath), std::string::npos);
    EXPECT_FALSE(ui.settingsSavePending);
    EXPECT_EQ(keyValues(ui.configPath)["show_graph"], ui.showGraph ? "1" : "0");
    EXPECT_EQ(keyValues(ui.configPath)["keep"], "1");
}

// [SECTION] Files as other systems and hand edits leave them

std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// What the window holds of every key it reads, the reconnect members included.
std::map<std::string, std::string> settingsInUse(const U& ui) {
    std::map<std::string, std::string> values;
    for (const SettingKey& e : windowSettingKeys()) values[e.key] = ui.settingValueText(e);
    for (const ReconnectKey& r : reconnectKeys()) values[r.key] = ui.*r.member;
    return values;
}

// A file edited on another system ends each line in CR LF (its last line too,
// or with a CR alone). The settings file, a device profile and the window-set
// file read exactly as with LF line ends, and a save writes LF line ends only.
TEST(SettingsFiles, CrLfLineEndsReadAsLineFeedsAndASaveWritesLineFeeds) {
    const std::string settings =
        "show_graph=1\ncontrols_column_visible=1\nwindow_saved_with_menu_visible=1\nwindow_width=900\n"
        "measurement_font_scale=9.5\nbackground_color=0.2,0.4,0.8\ncsv_save_path=/data/run 1\n"
        "selected_font_path=/fonts/b.ttf\ntabular_spacing=true\ngraph_source=1\n"
        "last_pld_reconnect_port=/dev/ttyACM1\nlast_pld_reconnect_device_id=PLD,USB-C Meter,ACM1,0\n"
        "telemetry_disabled=1\nbind_device_id=OWON,XDM1041,1,1\ndecimal_places=3";
    const std::string identity = "OWON,XDM1041,7,1";
    const struct {
        const char* what;
        std::string ends; // what ends the last line
        bool profile;
    } cases[] = {
        {"settings file, last line with its line end", "\r\n", false},
        {"settings file, last line with a CR alone", "\r", false},
        {"device profile", "\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> read[2];
        for (const bool crlf : {false, true}) {
            WindowHarness h;
            U& ui = *h.ui;
            const std::string path = c.profile ? ui.deviceConfigPath(identity) : ui.configPath;
            testenv::writeText(path, crlf ? withCrLf(settings) + c.ends : settings + "\n");
            if (c.profile)
                ui.loadDeviceProfileForBindIfPresent(identity);
            else
                ASSERT_TRUE(ui.loadConfig());
            ASSERT_EQ(ui.configPath, path);
            read[crlf] = settingsInUse(ui);
            EXPECT_EQ(read[crlf]["show_graph"], "1");
            EXPECT_EQ(read[crlf]["controls_column_visible"], "1");
            EXPECT_EQ(read[crlf]["decimal_places"], "3");
            EXPECT_EQ(read[crlf]["csv_save_path"], "/data/run 1");
            EXPECT_EQ(readConfigKeyValue(path, "bind_device_id"), "OWON,XDM1041,1,1");
            ui.measurementFontScale = 10; // a change of this window's
            ui.saveConfig();
            const std::string written = testenv::readText(path);
            EXPECT_EQ(written.find('\r'), std::string::npos) << written;
            EXPECT_EQ(keyValues(path)["measurement_font_scale"], "10");
            EXPECT_EQ(keyValues(path)["telemetry_disabled"], "1");
            EXPECT_EQ(keyValues(path)["decimal_places"], "3");
        }
        EXPECT_EQ(read[true], read[false]);
    }

    // The window-set file and the readers of the other windows' files.
    testenv::ScopedHome home;
    const std::string set = "# Mervane saved window set\n# saved_at=1700000000\nv3\n0\t-\t--ble\n"
                            "2\tOWON,XDM1041,1,1\t--port \"/dev/ttyUSB0\"\twin\t10\t20\t900\t700\n";
    EXPECT_EQ(parseSnapshotText(withCrLf(set)).size(), 2u);
    const auto rows = parseSnapshotText(set), crlfRows = parseSnapshotText(withCrLf(set));
    ASSERT_EQ(rows.size(), crlfRows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].instanceId, crlfRows[i].instanceId);
        EXPECT_EQ(rows[i].bindDeviceId, crlfRows[i].bindDeviceId);
        EXPECT_EQ(rows[i].args, crlfRows[i].args);
    }
    const std::string instanceFile = home.file("instance.conf");
    testenv::writeText(instanceFile, withCrLf("window_pos_x=5\nwindow_width=900\nwindow_height=700\n"
                                              "bind_device_id=OWON,XDM1041,1,1\nwindow_place=4242 1 2 800 600\n"));
    int32_t x = -1, y = -1, width = 0, height = 0;
    EXPECT_TRUE(parseWindowFromRavletConfig(instanceFile, x, y, width, height));
    EXPECT_EQ(std::make_tuple(x, y, width, height), std::make_tuple(5, 0, 900, 700));
    EXPECT_EQ(readBindDeviceIdFromConfig(instanceFile), "OWON,XDM1041,1,1");
    const auto place = windowPlaceInSettings(testenv::readText(instanceFile), 4242);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(std::make_tuple(place->x, place->y, place->width, place->height), std::make_tuple(1, 2, 800, 600));
}

// A hand edit may leave a key twice, with blanks around it, or with a value
// that does not parse. Loading takes the last line of a key whose value it can
// use, blanks around the key or not; a save that keeps the file's value of a
// key (this window did not change it: here the window is only resized) keeps
// that value, so the window shows it again after a restart.
TEST(SettingsFiles, TheValueInUseSurvivesASaveWhateverLinesAHandEditLeft) {
    const struct {
        const char* what;
        std::string lines;
        const char* key;
        const char* inUse; // as the window holds it
    } cases[] = {
        {"a later line with blanks around the key", "background_color=0.2,0.4,0.8\n background_color\t= 0.6,0.6,0.6\n",
         "background_color", "0.6,0.6,0.6"},
        {"a later colour that does not parse", "background_color=0.2,0.4,0.8\nbackground_color=blue\n",
         "background_color", "0.2,0.4,0.8"},
        {"a later colour with blanks around the key that does not parse",
         "background_color=0.2,0.4,0.8\nbackground_color =0.5,0.5\n", "background_color", "0.2,0.4,0.8"},
        {"two good lines", "split_ratio=0.3\nsplit_ratio=0.7\n", "split_ratio", "0.7"},
        {"a later number that does not parse", "decimal_places=3\ndecimal_places=three\n", "decimal_places", "3"},
        {"a later value out of the range that keeps the member", "graph_source=1\ngraph_source=7\n",
         "graph_source", "1"},
        {"the older name of the key, later", "psu_max_color=0.1,0.2,0.3\npsu_max_current_color=0.5,0.5,0.5\n",
         "psu_max_color", "0.5,0.5,0.5"},
        {"a text key with blanks before the '='", "csv_save_path=/first\ncsv_save_path =/second\n", "csv_save_path",
         "/second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        const std::string path = home.file(".ravlet.conf");
        testenv::writeText(path, "show_graph=1\n" + c.lines);
        const SettingKey* entry = findWindowSettingKey(c.key);
        ASSERT_NE(entry, nullptr);
        {
            WindowHarness h;
            ASSERT_EQ(h.ui->configPath, path);
            ASSERT_EQ(h.ui->settingValueText(*entry), c.inUse);
            h.ui->saveWindowState(60, 70, 900, 640);
        }
        WindowHarness restarted;
        EXPECT_EQ(restarted.ui->settingValueText(*entry), c.inUse) << testenv::readText(path);
        EXPECT_EQ(restarted.ui->windowWidth, 900);
    }
}

// A bound device, the model and the one-key writers' lines written with
// blanks around the key are the same keys to every writer: a save keeps one
// bound device (the one in the file), and forgetting a reconnect target
// removes its line.
TEST(SettingsFiles, WritersTakeAKeyWithBlanksAroundItAsTheKey) {
    WindowHarness h;
    U& ui = *h.ui;
    testenv::writeText(ui.configPath, "bind_device_id = OWON,XDM1041,1,1\n last_pld_reconnect_port =/dev/p\n"
                                      "last_pld_reconnect_device_id\t=PLD,USB-C Meter,p,0\n");
    ASSERT_TRUE(ui.loadConfig());
    EXPECT_EQ(ui.lastPldReconnectPort, "/dev/p");
    EXPECT_EQ(readConfigKeyValue(ui.configPath, "bind_device_id"), "OWON,XDM1041,1,1");
    ui.saveConfig();
    EXPECT_EQ(keyValues(ui.configPath)["bind_device_id"], "OWON,XDM1041,1,1");
    ui.lastPldReconnectPort.clear();
    ui.lastPldReconnectDeviceId.clear();
    ui.persistPldReconnectToBase();
    ASSERT_TRUE(ui.loadConfig());
    EXPECT_EQ(ui.lastPldReconnectPort, "");
    EXPECT_EQ(testenv::readText(ui.configPath).find("last_pld"), std::string::npos);
}

// [SECTION] Windows sharing a file

// The program started twice gives two windows on one file, and windows of one
// kind of meter share its profile. Each window saves (in turn, and at exit)
// what it changed, and keeps what the other changed; a setting both changed
// holds the later change.
TEST(SettingsFiles, WindowsSharingAFileKeepEachOthersChanges) {
    const struct {
        const char* what;
        const char* profile; // the identity both windows bind, or null for the base file
        std::function<void(U&)> first, then;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"Ctrl+G in one, a resize in the other", nullptr,
         [](U& ui) {
             ui.showGraph = true;
             ui.saveConfig();
         },
         [](U& ui) { ui.saveWindowState(60, 70, 900, 640); },
         {{"show_graph", "1"}, {"window_width", "900"}, {"window_height", "640"}, {"window_pos_x", "60"}}},
        {"decimal places in one, the scale side in the other, on a shared profile", "PLD,USB-C Meter,AB12,0",
         [](U& ui) {
             ui.decimalPlaces = 4;
             ui.saveConfig();
         },
         [](U& ui) {
             ui.graphScaleRight = false;
             ui.saveConfig();
         },
         {{"decimal_places", "4"}, {"graph_scale_right", "0"}}},
        {"both resized: the later size holds", nullptr, [](U& ui) { ui.saveWindowState(10, 20, 700, 500); },
         [](U& ui) { ui.saveWindowState(30, 40, 1411, 900); },
         {{"window_width", "1411"}, {"window_height", "900"}, {"window_pos_x", "30"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        std::string path = home.file(".ravlet.conf");
        {
            WindowHarness before; // the file as an earlier run left it
            if (c.profile) {
                path = before.ui->deviceConfigPath(c.profile);
                before.ui->configPath = path;
            }
            before.ui->saveConfig();
        }
        {
            WindowHarness one, other;
            for (WindowHarness* w : {&one, &other})
                if (c.profile) w->ui->loadDeviceProfileForBindIfPresent(c.profile);
            ASSERT_EQ(one.ui->configPath, path);
            ASSERT_EQ(other.ui->configPath, path);
            c.first(*one.ui);
            c.then(*other.ui);
        } // both exit, the one that changed first the last
        auto values = keyValues(path);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(values[key], value) << key;
    }
}

// Another window holds the lock of the instance's own file for longer than a
// frame waits. No write is dropped: each is said once, kept, tried again with
// the coalesced saves while the lock is held, and done once it is free.
TEST(SettingsFiles, WritesThatFindTheFileLockedAreKeptUntilDone) {
    const struct {
        const char* what;
        const char* before; // the instance's own file
        std::function<void(U&)> write;
        std::vector<std::string> after;
        const char* said; // what the line about it says, before the file's name
    } cases[] = {
        {"the Riden supply remembered", "keep=1\n",
         [](U& ui) {
             ui.lastRidenRd60xxReconnectId = "Riden,RD6006,00012345,1.25";
             ui.persistRidenReconnectToBase();
         },
         {"keep=1", "last_riden_rd60xx_reconnect_id=Riden,RD6006,00012345,1.25"},
         "Could not record the RD60xx supply to reconnect to in "},
        {"a 2UUL meter remembered", "keep=1\n",
         [](U& ui) {
             ui.lastUulPowermacReconnectPort = "/dev/ttyACM0";
             ui.lastUulPowermacReconnectDeviceId = "2UUL,2UUL - POWERMAC,ACM0,0";
             ui.persistUulReconnectToBase();
         },
         {"keep=1", "last_uul_powermac_reconnect_port=/dev/ttyACM0",
          "last_uul_powermac_reconnect_device_id=2UUL,2UUL - POWERMAC,ACM0,0"},
         "Could not record the 2UUL meter to reconnect to in "},
        {"a PLD meter forgotten", "keep=1\nlast_pld_reconnect_port=/dev/ttyACM1\nlast_pld_reconnect_device_id=PLD,USB-C Meter,ACM1,0\n",
         [](U& ui) {
             ui.lastPldReconnectPort.clear();
             ui.lastPldReconnectDeviceId.clear();
             ui.persistPldReconnectToBase();
         },
         {"keep=1"}, "Could not record the PLD meter to reconnect to in "},
        {"the bound device of a profile", "keep=1\n",
         [](U& ui) {
             ui.configDeviceId = "MBM,Main Board Medic,ACM2,0";
             ui.configPath = ui.deviceConfigPath(ui.configDeviceId);
             ui.saveConfig();
         },
         {"keep=1", "bind_device_id=MBM,Main Board Medic,ACM2,0"}, "Could not record the bound device in "},
        {"the update-notice choice", "keep=1\n", [](U&) { quennor_set_update_notifications_enabled(false); },
         {"keep=1", "update_notifications_disabled=1"}, "Could not store the update-notice choice in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h;
        U& ui = *h.ui;
        const std::string base = ui.baseConfigPath;
        testenv::writeText(base, c.before);
        testenv::writeText(base + ".lock", "");
        const std::string held = "lock " + base + ".lock: still held by another process after " +
                                 std::to_string(kFileEditLockWaitMs) + " ms";
        int64_t nowNs = steadyNowNs();
        {
            const wt::ForeignLock otherWindow(base + ".lock");
            ASSERT_TRUE(otherWindow.locked());
            serialtest::OutputCapture capture;
            c.write(ui);
            for (int retry = 0; retry < 3; ++retry)
                ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
            EXPECT_EQ(testenv::readText(base), c.before);
            EXPECT_EQ(serialtest::countLines(capture.err(), " yet: " + held + " (trying again)"), 1) << capture.err();
            EXPECT_EQ(serialtest::countLines(capture.err(), c.said + base + " yet: " + held + " (trying again)"), 1)
                << capture.err();
        }
        ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
        EXPECT_EQ(splitLines(testenv::readText(base)), c.after);
    }
}

// A save of the file in use that another window's lock holds up, and then an
// instrument identified: the window moves to the instrument's profile, and the
// kept save still goes to the file it left, once the lock is free (also when
// that is only at exit), or is said as given up at exit.
TEST(SettingsFiles, ASaveKeptForLaterGoesToItsFileAcrossAProfileSwitch) {
    const struct {
        const char* what;
        bool freeBeforeExit;
    } cases[] = {{"the lock is let go while the window runs", true}, {"the lock is held past the exit", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        const std::string base = home.file(".ravlet.conf");
        const std::string identity = "OWON,XDM1041,7,1";
        std::string profile;
        serialtest::OutputCapture capture;
        {
            std::optional<wt::ForeignLock> otherWindow; // goes after the window, at the end of this block
            WindowHarness h;
            U& ui = *h.ui;
            profile = ui.deviceConfigPath(identity);
            ui.saveConfig();
            testenv::writeText(base + ".lock", "");
            otherWindow.emplace(base + ".lock");
            ASSERT_TRUE(otherWindow->locked());
            int64_t nowNs = steadyNowNs();
            ui.decimalPlaces = 4;
            ui.requestSettingsSave(nowNs);
            ASSERT_TRUE(ui.settingsSavePending);
            h.state.setDeviceIdAndType(identity, DeviceType::Multimeter);
            ui.update();
            ASSERT_EQ(ui.configPath, profile);
            for (int retry = 0; retry < 3; ++retry) ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
            EXPECT_EQ(keyValues(base)["decimal_places"], "2");
            EXPECT_EQ(serialtest::countLines(capture.err(), "Could not save config to " + base + " yet: "), 1)
                << capture.err();
            if (c.freeBeforeExit) {
                otherWindow.reset();
                ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
                EXPECT_EQ(keyValues(base)["decimal_places"], "4");
            }
        } // the exit
        EXPECT_EQ(keyValues(base)["decimal_places"], c.freeBeforeExit ? "4" : "2");
        EXPECT_EQ(keyValues(base)["bind_device_id"], c.freeBeforeExit ? identity : "");
        EXPECT_EQ(keyValues(profile)["bind_device_id"], identity);
        EXPECT_EQ(serialtest::countLines(capture.err(), "Gave up saving config to " + base + " at exit: "),
                  c.freeBeforeExit ? 0 : 1)
            << capture.err();
    }
}

// The graph switched off on a meter whose profile another window's lock holds,
// another meter connected (the save is kept for that profile), and the first
// meter back. When the lock is free by then, the kept save is written before
// the profile is read (also when the other meter's profile is locked in turn,
// so that leaving it writes nothing), and the window comes back without the
// graph. When it is
// still held, the profile is read as it was (graph on) and the window saves it
// anew once the lock is free: the older kept save is dropped, not written over
// it. Either way the file holds what the window shows, after the exit too. A
// lock held past the exit leaves the file as it was, said given up once.
TEST(SettingsFiles, AKeptSaveNeverUndoesANewerSaveOfItsFile) {
    enum class Free { BeforeReturn, AfterReturn, Never };
    const struct {
        const char* what;
        Free free;
        bool graphAfter;
    } cases[] = {{"the lock is free when the meter comes back", Free::BeforeReturn, false},
                 {"the lock is let go after the meter came back", Free::AfterReturn, true},
                 {"the lock is held past the exit", Free::Never, true}};
    const std::string first = "OWON,XDM1041,7,1", second = "OWON,XDM1041,8,1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        serialtest::OutputCapture capture;
        // They go after the window, at the end of this iteration.
        std::optional<wt::ForeignLock> otherWindow, secondProfileLock;
        std::string profile;
        {
            WindowHarness h;
            U& ui = *h.ui;
            ui.showGraph = true;
            h.state.setDeviceIdAndType(first, DeviceType::Multimeter);
            ui.update();
            profile = ui.configPath;
            ASSERT_EQ(profile, ui.deviceConfigPath(first));
            ASSERT_EQ(keyValues(profile)["show_graph"], "1");
            testenv::writeText(profile + ".lock", "");
            otherWindow.emplace(profile + ".lock");
            ASSERT_TRUE(otherWindow->locked());
            int64_t nowNs = steadyNowNs();
            ui.showGraph = false; // Ctrl+G
            ui.requestSettingsSave(nowNs);
            ASSERT_TRUE(ui.settingsSavePending);
            h.state.setDeviceIdAndType(second, DeviceType::Multimeter);
            ui.update();
            ASSERT_EQ(ui.configPath, ui.deviceConfigPath(second));
            if (c.free == Free::BeforeReturn) {
                otherWindow.reset();
                testenv::writeText(ui.configPath + ".lock", "");
                secondProfileLock.emplace(ui.configPath + ".lock");
                ASSERT_TRUE(secondProfileLock->locked());
            }
            h.state.setDeviceIdAndType(first, DeviceType::Multimeter);
            ui.update();
            ASSERT_EQ(ui.configPath, profile);
            EXPECT_EQ(ui.showGraph, c.graphAfter);
            if (c.free != Free::Never) otherWindow.reset();
            ui.windowWidth += 40; // a resize
            ui.requestSettingsSave(nowNs += kSettingsSaveIntervalNs);
            for (int retry = 0; retry < 3; ++retry) ui.settingsSaveStep(nowNs += kSettingsSaveIntervalNs);
            EXPECT_EQ(ui.showGraph, c.graphAfter);
            EXPECT_EQ(keyValues(profile)["show_graph"], c.graphAfter ? "1" : "0");
        } // the exit
        EXPECT_EQ(keyValues(profile)["show_graph"], c.graphAfter ? "1" : "0");
        EXPECT_EQ(serialtest::countLines(capture.err(), "Gave up saving config to " + profile + " at exit: "),
                  c.free == Free::Never ? 1 : 0)
            << capture.err();
    }
}

// A file system without locks, or a lock file that cannot be made: the lock is
// no reason to stop saving. The writes go ahead without it, said once.
TEST(SettingsFiles, WithoutALockToBeHadTheWritesGoAheadSaidOnce) {
    const struct {
        const char* what;
        std::function<void(const std::string& lockPath)> spoil;
        int error;
    } cases[] = {
        {"a folder in the lock file's place", [](const std::string& lock) { std::filesystem::create_directory(lock); },
         EISDIR},
        {"a link in the lock file's place",
         [](const std::string& lock) { std::filesystem::create_symlink(lock + "-elsewhere", lock); }, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h;
        U& ui = *h.ui;
        c.spoil(ui.configPath + ".lock");
        serialtest::OutputCapture capture;
        for (const bool graph : {true, false}) {
            ui.showGraph = graph;
            ui.saveConfig();
            EXPECT_EQ(keyValues(ui.configPath)["show_graph"], graph ? "1" : "0");
        }
        ui.lastRidenRd60xxReconnectId = "Riden,RD6006,00012345,1.25";
        ui.persistRidenReconnectToBase();
        EXPECT_EQ(keyValues(ui.configPath)["last_riden_rd60xx_reconnect_id"], ui.lastRidenRd60xxReconnectId);
        const std::string said = "Writing " + ui.configPath + " without its lock: open " + ui.configPath +
                                 ".lock: " + std::strerror(c.error);
        EXPECT_EQ(serialtest::countLines(capture.err(), said), 1) << capture.err();
        EXPECT_FALSE(ui.settingsSavePending);
    }
}

// At exit nothing is drawn any more: a save that another window's lock holds
// up waits for it up to a few seconds, and says so when it gives up.
TEST(SettingsFiles, TheExitWaitsLongerForALockAndSaysWhenItGivesUp) {
    const struct {
        const char* what;
        int releaseAfterMs; // 0: held until the end
        bool saved;
    } cases[] = {
        {"the other window is done in a moment", 300, true},
        {"the other window holds on", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h;
        const std::string path = h.ui->configPath;
        h.ui->saveConfig();
        testenv::writeText(path + ".lock", "");
        serialtest::OutputCapture capture;
        const wt::ForeignLock otherWindow(path + ".lock", c.releaseAfterMs);
        ASSERT_TRUE(otherWindow.locked());
        h.ui->showGraph = !h.ui->showGraph;
        const std::string expected = h.ui->showGraph ? "1" : "0";
        h.ui->saveConfig(); // a frame's save, held up
        ASSERT_TRUE(h.ui->settingsSavePending);
        otherWindow.release(); // from now on, when the other window lets go
        h.ui.reset();          // the exit
        EXPECT_EQ(keyValues(path)["show_graph"] == expected, c.saved);
        // The exit's wait began a moment before this lock was tried: the line
        // says what was left of it, at most the whole wait.
        const std::string said = "Gave up saving config to " + path + " at exit: lock " + path +
                                 ".lock: still held by another process after ";
        EXPECT_EQ(serialtest::countLines(capture.err(), said), c.saved ? 0 : 1) << capture.err();
        if (const size_t at = capture.err().find(said); at != std::string::npos) {
            const int waitedMs = std::atoi(capture.err().c_str() + at + said.size());
            EXPECT_GT(waitedMs, 0) << capture.err();
            EXPECT_LE(waitedMs, U::kExitLockWaitMs) << capture.err();
        }
    }
}

// A write that first finds the lock held at exit is not tried again after it:
// the exit says it gave up, in one line, and says nothing of trying again. So
// also for the entry point's last saves, made once it has said the program is
// ending.
TEST(SettingsFiles, AWriteFirstHeldUpAtExitIsSaidOnlyAsGivenUp) {
    const struct {
        const char* what;
        bool onProfile; // the window uses a device profile; the lock is its own file's
        std::function<void(U&)> entryPointExit;
        std::vector<std::string> said; // the lines at exit, before the file's name
    } cases[] = {
        {"the settings of the file in use", false, {}, {"Gave up saving config to "}},
        {"the bound device in the window's own file", true, {}, {"Gave up recording the bound device in "}},
        {"the window's place and settings, saved by the entry point", false,
         [](U& ui) {
             ui.exiting = true;
             ui.saveWindowState(60, 70, 900, 640);
             ui.saveConfigNow();
         },
         {"Gave up saving config to ", "Gave up recording the window's place in "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serialtest::OutputCapture capture;
        std::optional<wt::ForeignLock> otherWindow; // goes after the window, at the end of this iteration
        std::string base;
        {
            WindowHarness h;
            U& ui = *h.ui;
            base = ui.baseConfigPath;
            if (c.onProfile) {
                ui.configDeviceId = "OWON,XDM1041,7,1";
                ui.configPath = ui.deviceConfigPath(ui.configDeviceId);
            }
            ui.saveConfig();
            testenv::writeText(base + ".lock", "");
            otherWindow.emplace(base + ".lock");
            ASSERT_TRUE(otherWindow->locked());
            ui.showGraph = !ui.showGraph;
            if (c.entryPointExit) c.entryPointExit(ui);
        } // the exit
        for (const std::string& said : c.said)
            EXPECT_EQ(serialtest::countLines(capture.err(), said + base + " at exit: lock " + base + ".lock: "), 1)
                << capture.err();
        EXPECT_EQ(serialtest::countLines(capture.err(), " at exit: "), static_cast<int>(c.said.size()))
            << capture.err();
        EXPECT_EQ(serialtest::countLines(capture.err(), "(trying again)"), 0) << capture.err();
    }
}

// The window's place that another window's lock keeps out of the instance's
// own file is said as not written yet, tried again, and at exit, when no frame
// tries again, written once more: said as given up when that fails too.
TEST(SettingsFiles, TheWindowsPlaceNotWrittenIsTriedAgainAtExitOrSaidGivenUp) {
    const struct {
        const char* what;
        int releaseAfterMs; // 0: held past the exit
    } cases[] = {{"the other window is done during the exit", 300}, {"the other window holds on", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::ScopedHome home;
        const std::string base = home.file(".ravlet.conf");
        testenv::writeText(base + ".lock", "");
        serialtest::OutputCapture capture;
        {
            const wt::ForeignLock otherWindow(base + ".lock", c.releaseAfterMs);
            ASSERT_TRUE(otherWindow.locked());
            WindowHarness h;
            h.ui->saveWindowState(60, 70, 900, 640);
            h.ui->saveWindowState(80, 90, 900, 640); // moved: the latest place is the one to write
            otherWindow.release();
        } // the exit
        const std::string notYet = "Could not record the window's place in " + base + " yet: ";
        EXPECT_EQ(serialtest::countLines(capture.err(), notYet), 1) << capture.err();
        EXPECT_EQ(capture.err().find("every"), std::string::npos) << capture.err();
        const auto place = windowPlaceInSettings(testenv::readText(base), ::getpid());
        const std::string gaveUp = "Gave up recording the window's place in " + base + " at exit: ";
        if (c.releaseAfterMs) {
            ASSERT_TRUE(place.has_value()) << testenv::readText(base);
            EXPECT_EQ(std::make_tuple(place->x, place->y, place->width, place->height),
                      std::make_tuple(80, 90, 900, 640));
            EXPECT_EQ(serialtest::countLines(capture.err(), gaveUp), 0) << capture.err();
        } else {
            EXPECT_FALSE(place.has_value());
            EXPECT_EQ(serialtest::countLines(capture.err(), gaveUp), 1) << capture.err();
        }
    }
}

// A settings file that is there but cannot be read whole is never rewritten:
// every writer would otherwise start from nothing and wipe the lines it keeps.
TEST(SettingsFiles, AFileThatCannotBeReadIsNeverRewritten) {
    struct HookGuard {
        ~HookGuard() { setFileReadHookForTesting({}); }
    } guard;
    const std::string settings = "telemetry_disabled=1\nshow_graph=0\nlast_riden_rd60xx_reconnect_id=R,1,1,1\n";
    const struct {
        const char* name;
        void (U::*writer)();
    } writers[] = {{"whole-file save", &U::saveConfig},
                   {"Riden reconnect", &U::persistRidenReconnectToBase},
                   {"PLD reconnect", &U::persistPldReconnectToBase}};
    for (const auto& writer : writers) {
        for (const FileReadStep failing : {FileReadStep::Open, FileReadStep::Read}) {
            SCOPED_TRACE(std::string(writer.name) + (failing == FileReadStep::Open ? ", open" : ", read"));
            WindowHarness h;
            U& ui = *h.ui;
            testenv::writeText(ui.configPath, settings);
            ui.lastRidenRd60xxReconnectId.clear();
            ui.lastPldReconnectPort = "/dev/p";
            serialtest::OutputCapture capture;
            setFileReadHookForTesting([&](FileReadStep step) { return step == failing ? EIO : 0; });
            (ui.*writer.writer)();
            setFileReadHookForTesting({});
            EXPECT_EQ(testenv::readText(ui.configPath), settings);
            EXPECT_NE(capture.err().find(ui.configPath), std::string::npos) << capture.err();
            EXPECT_EQ(capture.out().find("Configuration saved"), std::string::npos);
        }
    }
}

// A base settings file that is not a small regular file is refused at once: the
// window starts on its defaults instead of waiting for ever on a FIFO or reading
// a huge file, says so once, and never replaces the file.
TEST(SettingsFiles, AFifoOrAHugeFileIsReadAsNoFile) {
    for (const bool isFifo : {true, false}) {
        SCOPED_TRACE(isFifo ? "FIFO" : "larger than 1 MiB");
        testenv::ScopedHome home;
        const std::string path = home.file(".ravlet.conf");
        const auto fifo = testenv::refusedFileAt(path, isFifo, "show_graph=1\n");
        serialtest::OutputCapture capture;
        {
            WindowHarness h;
            EXPECT_FALSE(h.ui->showGraph);
            h.ui->showGraph = true;
            h.ui->saveConfig();
        }
        if (fifo) {
            EXPECT_FALSE(fifo->someoneWasStuck());
        }
        EXPECT_EQ(std::filesystem::is_fifo(path), isFifo);
        if (!isFifo) {
            EXPECT_EQ(std::filesystem::file_size(path), kMaxReadFileBytes + 1);
        }
        EXPECT_EQ(serialtest::countLines(capture.err(), testenv::refusalMessage(path, isFifo)), 1)
            << capture.err();
    }
}

// A base settings file that holds NUL bytes is binary garbage, not settings:
// the window starts on its defaults, says so once, and leaves the file as it
// is rather than replacing it at the next save. Text with bytes of any other
// value is read.
TEST(SettingsFiles, ABinaryFileIsIgnoredAndKept) {
    const struct {
        const char* name;
        std::string content;
        bool ignored;
    } rows[] = {
        {"NUL bytes", "show_graph=1\n" + std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0", 17), true},
        {"bytes above 127", "show_graph=1\ncsv_save_path=/data/\xe9t\xe9\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testenv::ScopedHome home;
        const std::string path = home.file(".ravlet.conf");
        testenv::writeText(path, row.content);
        serialtest::OutputCapture capture;
        {
            WindowHarness h;
            EXPECT_EQ(h.ui->showGraph, !row.ignored);
            h.ui->decimalPlaces = 4;
            h.ui->saveConfig();
        }
        const std::string said = "Ignoring " + path + ": not a text file";
        EXPECT_EQ(serialtest::countLines(capture.err(), said), row.ignored ? 1 : 0) << capture.err();
        if (row.ignored) {
            EXPECT_EQ(testenv::readText(path), row.content);
            // The file is there: it is not said to be missing.
            EXPECT_EQ(capture.out().find("No config file found"), std::string::npos) << capture.out();
            EXPECT_NE(capture.out().find("Using defaults: " + path + " could not be read"), std::string::npos)
                << capture.out();
            EXPECT_NE(capture.err().find("Failed to save config to " + path), std::string::npos) << capture.err();
        } else {
            EXPECT_EQ(testenv::valueIn(path, "decimal_places"), "4");
        }
    }
}

TEST(SettingsFiles, WithoutHomeNothingIsReadOrWritten) {
    testenv::ScopedHome unset(testenv::ScopedHome::Mode::Unset);
    const auto listing = [] {
        std::vector<std::string> names;
        for (const auto& dir : {std::filesystem::current_path(), std::filesystem::path(testenv::home())})
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                names.push_back(entry.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    serialtest::OutputCapture capture;
    {
        WindowHarness h;
        U& ui = *h.ui;
        EXPECT_EQ(ui.configPath, "");
        EXPECT_EQ(ui.windowWidth, 1411); // fresh defaults
        ui.showGraph = true;
        ui.saveConfig();
        ui.setInstanceId(3);
        EXPECT_EQ(ui.configPath, "");
        h.state.deviceType = DeviceType::Psu;
        h.state.setDeviceId("Riden,RD6006,00012345,1.41");
        ui.update();
        EXPECT_EQ(ui.configPath, "");
        ui.loadDeviceProfileForBindIfPresent("OWON,XDM1041,1,1");
        EXPECT_EQ(ui.configPath, "");
        ui.lastPldReconnectDeviceId = "PLD,x,y,0";
        ui.persistPldReconnectToBase();
        ui.resetDefaults();
        for (int i = 0; i < 3; ++i) ui.saveConfig();
    }
    EXPECT_EQ(listing(), before);
    // That there is no file to save to is said once, not at every save.
    EXPECT_EQ(serialtest::countLines(capture.err(), "Failed to save config: HOME is not set"), 1) << capture.err();
    EXPECT_EQ(capture.err().find("Failed to save config to"), std::string::npos) << capture.err();
}

// [SECTION] Defaults, presets and factory reset

TEST(SettingsFiles, DeviceTypePresets) {
    WindowHarness h;
    U& ui = *h.ui;
    ui.measurementFontScale = 9, ui.readoutOffsetX = 0.25f, ui.readoutOffsetY = 0.5f;
    ui.applyDeviceTypeDefaults(DeviceType::UulPowerMac);
    EXPECT_FLOAT_EQ(ui.measurementFontScale, 9);
    EXPECT_FLOAT_EQ(ui.readoutOffsetX, 0.25f);
    EXPECT_FLOAT_EQ(ui.readoutOffsetY, 0.5f);
    EXPECT_EQ(ui.graphSource, 1);
    EXPECT_EQ(ui.windowWidth, 1200);
    EXPECT_EQ(ui.windowHeight, 500);
    for (DeviceType type : {DeviceType::Unknown, DeviceType::BleMeter}) {
        ui.showGraph = false;
        ui.applyDeviceTypeDefaults(type);
        EXPECT_EQ(std::make_tuple(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight),
                  std::make_tuple(136, 240, 1200, 800));
        EXPECT_TRUE(ui.showGraph);
    }
    ui.applyDeviceTypeDefaults(DeviceType::PsuPlusMeter);
    EXPECT_EQ(std::make_tuple(ui.windowPosX, ui.windowPosY), std::make_tuple(95, 270));
    EXPECT_FLOAT_EQ(ui.measurementFontScale, 10.8f);
    EXPECT_TRUE(ui.fontReloadPending);
    EXPECT_EQ(ui.selectedFontPath, "");
}

// One file per column of the device-type presets, written by hand: the fresh
// defaults with the column's preset over them, and a reconnect target of each
// family. A member written under another key, or a preset cell in the wrong
// column, makes the file differ; reading it back gives every reconnect member
// its own value.
std::string goldenFile(const char* name) {
    return testenv::readText(testenv::sourceDir() + "/tests/data/presets/" + name);
}

// Line by line, so a failure names only the lines that differ.
void expectSameLines(const std::string& actual, const std::string& golden) {
    const std::vector<std::string> a = splitLines(actual), g = splitLines(golden);
    EXPECT_EQ(a.size(), g.size());
    for (size_t i = 0; i < std::min(a.size(), g.size()); ++i) EXPECT_EQ(a[i], g[i]) << "line " << i + 1;
    EXPECT_EQ(actual.empty() ? '\n' : actual.back(), '\n');
}

void rememberOneOfEachFamily(U& ui) {
    ui.lastRidenRd60xxReconnectId = "Riden,RD6006,00012345,1.41";
    ui.lastUulPowermacReconnectPort = "/dev/serial/by-id/usb-2UUL_Meter-if00";
    ui.lastUulPowermacReconnectDeviceId = "2UUL,2UUL - POWERMAC,usb-2UUL_Meter-if00,0";
    ui.lastPldReconnectPort = "/dev/serial/by-id/usb-PLD_Meter-if00";
    ui.lastPldReconnectDeviceId = "PLD,USB-C Meter,usb-PLD_Meter-if00,0";
    ui.lastMbmReconnectPort = "/dev/serial/by-id/usb-MBM_Meter-if00";
    ui.lastMbmReconnectDeviceId = "MBM,Main Board Medic,usb-MBM_Meter-if00,0";
    ui.lastQianliReconnectPort = "/dev/serial/by-id/usb-Qianli_Meter-if00";
    ui.lastQianliReconnectDeviceId = "QIANLI,iBridge A3,Q0042,0";
}

TEST(SettingsFiles, EachPresetWritesItsGoldenFile) {
    const std::pair<const char*, std::vector<int>> columns[] = {
        {"power-meters.conf", {4, 5, 6, 7, 8, 9}},
        {"power-supply.conf", {3}},
        {"power-supply-with-meter.conf", {2}},
        {"other-devices.conf", {0, 1, 10, 11, 12, 13, 14, -1}},
    };
    WindowHarness h;
    U& ui = *h.ui;
    ASSERT_EQ(ui.systemFonts.size(), 1u); // the built-in font only: the fresh defaults keep it
    for (const auto& [file, types] : columns) {
        const std::string golden = goldenFile(file);
        ASSERT_FALSE(golden.empty()) << file;
        for (int type : types) {
            SCOPED_TRACE(std::string(file) + ", type " + std::to_string(type));
            std::filesystem::remove(ui.configPath);
            ui.applyFreshDisconnectedDefaults();
            rememberOneOfEachFamily(ui);
            ui.persistRidenReconnectToBase();
            ui.persistUulReconnectToBase();
            ui.persistPldReconnectToBase();
            ui.persistMbmReconnectToBase();
            ui.persistQianliReconnectToBase();
            ui.applyDeviceTypeDefaults(static_cast<DeviceType>(type));
            ui.saveConfig();
            expectSameLines(testenv::readText(ui.configPath), golden);
        }
    }

    // Read back, each reconnect key reaches its own member.
    WindowHarness other;
    U& reader = *other.ui;
    testenv::writeText(reader.configPath, goldenFile("power-meters.conf"));
    ASSERT_TRUE(reader.loadConfig());
    WindowHarness expected;
    rememberOneOfEachFamily(*expected.ui);
    for (const ReconnectKey& key : reconnectKeys())
        EXPECT_EQ(reader.*key.member, (*expected.ui).*key.member) << key.key;
    EXPECT_EQ(reader.graphSource, 1);
    EXPECT_EQ(reader.windowHeight, 500);
    reader.saveConfig(); // and written again unchanged
    expectSameLines(testenv::readText(reader.configPath), goldenFile("power-meters.conf"));
}

// A member and the value a test expects it to hold.
template <class T> struct MemberValue {
    const char* name;
    T U::*member;
    T value;
};

// The presets give many keys the same value, so a key read into or written
// from another key's member goes unseen there. This hand-written file gives
// every key a value of its own (the booleans alternate): read, each member
// holds its own key's value; written again, the file is the same byte for byte.
TEST(SettingsFiles, EveryKeyReachesItsOwnMemberAndBack) {
    WindowHarness h;
    U& ui = *h.ui;
    const std::string file = goldenFile("distinct-values.conf");
    ASSERT_FALSE(file.empty());
    testenv::writeText(ui.configPath, file);
    ASSERT_TRUE(ui.loadConfig());

    const MemberValue<ImVec4> colours[] = {
        {"measurement", &U::measurementColor, {0.01f, 0.02f, 0.03f, 1}},
        {"graph line", &U::graphLineColor, {0.04f, 0.05f, 0.06f, 1}},
        {"continuity", &U::continuityColor, {0.07f, 0.08f, 0.09f, 1}},
        {"open", &U::openColor, {0.11f, 0.12f, 0.13f, 1}},
        {"mode text", &U::modeTextColor, {0.14f, 0.15f, 0.16f, 1}},
        {"background", &U::backgroundColor, {0.17f, 0.18f, 0.19f, 1}},
        {"measurement border", &U::measurementBorderColor, {0.21f, 0.22f, 0.23f, 1}},
        {"graph border", &U::graphBorderColor, {0.24f, 0.25f, 0.26f, 1}},
        {"ohms threshold", &U::ohmsThresholdColor, {0.27f, 0.28f, 0.29f, 1}},
        {"psu max", &U::psuMaxColor, {0.31f, 0.32f, 0.33f, 1}},
        {"psu voltage", &U::psuVoltageColor, {0.34f, 0.35f, 0.36f, 1}},
        {"psu current", &U::psuCurrentColor, {0.37f, 0.38f, 0.39f, 1}},
        {"psu power", &U::psuPowerColor, {0.41f, 0.43f, 0.44f, 1}},
        {"psu label", &U::psuLabelColor, {0.51f, 0.53f, 0.54f, 1}},
        {"psu border", &U::psuBorderColor, {0.55f, 0.56f, 0.57f, 1}},
    };
    for (const auto& c : colours) {
        const ImVec4 got = ui.*c.member;
        EXPECT_FLOAT_EQ(got.x, c.value.x) << c.name;
        EXPECT_FLOAT_EQ(got.y, c.value.y) << c.name;
        EXPECT_FLOAT_EQ(got.z, c.value.z) << c.name;
    }
    const MemberValue<float> floats[] = {
        {"background opacity", &U::backgroundOpacity, 0.42f},
        {"measurement font scale", &U::measurementFontScale, 13.5f},
        {"mode font scale", &U::modeFontScale, 4.25f},
        {"split ratio", &U::splitRatio, 0.61f},
        {"psu dmm split", &U::psuDmmSplit, 0.52f},
        {"readout offset x", &U::readoutOffsetX, -0.31f},
        {"readout offset y", &U::readoutOffsetY, -0.32f},
        {"mode text offset x", &U::modeTextOffsetX, 0.33f},
        {"mode text offset y", &U::modeTextOffsetY, 0.34f},
        {"ohms threshold", &U::ohmsThreshold, 47.5f},
        {"measurement border", &U::measurementBorderThickness, 6.0f},
        {"graph border", &U::graphBorderThickness, 9.0f},
        {"graph line", &U::graphLineThickness, 2.5f},
        {"psu max offset x", &U::psuMaxOffsetX, 0.35f},
        {"psu font scale", &U::psuFontScale, 4.75f},
        {"psu readout offset x", &U::psuReadoutOffsetX, 0.45f},
        {"psu readout offset y", &U::psuReadoutOffsetY, 0.46f},
        {"psu heading offset x", &U::psuHeadingOffsetX, 0.47f},
        {"psu labels offset x", &U::psuLabelsOffsetX, 0.48f},
        {"psu status offset x", &U::psuStatusOffsetX, 0.49f},
    };
    for (const auto& f : floats)
        EXPECT_FLOAT_EQ(ui.*f.member, f.value) << f.name;
    const MemberValue<int32_t> ints[] = {
        {"window x", &U::windowPosX, 111},
        {"window y", &U::windowPosY, 122},
        {"window width", &U::windowWidth, 1333},
        {"window height", &U::windowHeight, 844},
        {"readout width", &U::readoutColumnWidthPx, 955},
        {"decimal places", &U::decimalPlaces, 3},
        {"csv interval unit", &U::csvSampleIntervalUnit, 4},
        {"width before hide", &U::windowWidthBeforeHide, 777},
        {"graph source", &U::graphSource, 2},
        {"font index", &U::selectedFontIdx, 0},
    };
    for (const auto& i : ints)
        EXPECT_EQ(ui.*i.member, i.value) << i.name;
    const MemberValue<bool> bools[] = {
        {"transparent background", &U::transparentBackground, true},
        {"ohms threshold enabled", &U::ohmsThresholdEnabled, false},
        {"graph scale right", &U::graphScaleRight, true},
        {"csv auto record", &U::csvAutoRecord, false},
        {"show graph", &U::showGraph, true},
        {"graph resizes", &U::graphResizes, false},
        {"show stats", &U::showStats, true},
        {"show custom", &U::showCustom, false},
        {"psu show voltage", &U::psuShowVoltage, true},
        {"psu show current", &U::psuShowCurrent, false},
        {"psu show power", &U::psuShowPower, true},
        {"psu show max", &U::psuShowMax, false},
        {"psu section visible", &U::psuSectionVisible, true},
        {"dmm section visible", &U::dmmSectionVisible, false},
        {"psu on top", &U::psuOnTop, true},
        {"psu show heading", &U::psuShowHeading, false},
        {"psu show labels", &U::psuShowLabels, true},
        {"controls column visible", &U::controlsColumnVisible, true},
        {"start in overlay", &U::startInObsMode, false},
        {"tabular spacing", &U::tabularSpacing, true},
    };
    for (const auto& b : bools)
        EXPECT_EQ(ui.*b.member, b.value) << b.name;
    EXPECT_DOUBLE_EQ(ui.csvSampleIntervalValue, 1.75);
    EXPECT_EQ(ui.csvSavePath, "/home/someone/recordings");
    EXPECT_EQ(ui.selectedFontPath, "/usr/share/fonts/truetype/someone/Readout.ttf");
    EXPECT_EQ(ui.lastRidenRd60xxReconnectId, "Riden,RD6012,00054321,1.41");
    EXPECT_EQ(ui.lastUulPowermacReconnectPort, "/dev/serial/by-id/usb-2UUL_Meter-if00");
    EXPECT_EQ(ui.lastUulPowermacReconnectDeviceId, "2UUL,2UUL - POWERMAC,usb-2UUL_Meter-if00,0");
    EXPECT_EQ(ui.lastPldReconnectPort, "/dev/serial/by-id/usb-PLD_Meter-if00");
    EXPECT_EQ(ui.lastPldReconnectDeviceId, "PLD,USB-C Meter,usb-PLD_Meter-if00,0");
    EXPECT_EQ(ui.lastMbmReconnectPort, "/dev/serial/by-id/usb-MBM_Meter-if00");
    EXPECT_EQ(ui.lastMbmReconnectDeviceId, "MBM,Main Board Medic,usb-MBM_Meter-if00,0");
    EXPECT_EQ(ui.lastQianliReconnectPort, "/dev/serial/by-id/usb-Qianli_Meter-if00");
    EXPECT_EQ(ui.lastQianliReconnectDeviceId, "QIANLI,iBridge A3,Q0042,0");

    testenv::writeText(ui.configPath, "");
    ui.saveConfig();
    // Only the reconnect lines are carried over from the old file, which held none now.
    const std::string written = testenv::readText(ui.configPath);
    expectSameLines(written, file.substr(0, file.find("last_riden_rd60xx_reconnect_id=")));
    ui.persistRidenReconnectToBase();
    ui.persistUulReconnectToBase();
    ui.persistPldReconnectToBase();
    ui.persistMbmReconnectToBase();
    ui.persistQianliReconnectToBase();
    EXPECT_EQ(testenv::readText(ui.configPath), file);
}

TEST(SettingsFiles, FactoryResetForgetsReconnectTargetsAndSavesOnce) {
    WindowHarness h;
    U& ui = *h.ui;
    testenv::writeText(ui.baseConfigPath,
                       "last_riden_rd60xx_reconnect_id=Riden,RD6006,1,1\nlast_mbm_reconnect_port=/dev/m\n"
                       "telemetry_disabled=1\n");
    ASSERT_TRUE(ui.loadConfig());
    ui.graphScaleRight = false;
    ui.graphLineThickness = 7;
    ui.startInObsMode = true;
    serialtest::OutputCapture capture;
    ui.resetDefaults();
    EXPECT_EQ(std::make_tuple(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight),
              std::make_tuple(135, 101, 1411, 900));
    EXPECT_TRUE(ui.graphScaleRight);
    EXPECT_FLOAT_EQ(ui.graphLineThickness, 3);
    EXPECT_TRUE(ui.controlsColumnVisible);
    EXPECT_EQ(ui.lastRidenRd60xxReconnectId, "");
    const std::string text = testenv::readText(ui.baseConfigPath);
    EXPECT_EQ(text.find("reconnect"), std::string::npos);
    EXPECT_NE(text.find("telemetry_disabled=1\n"), std::string::npos);
    EXPECT_EQ(serialtest::countLines(capture.out(), "Configuration saved to"), 1);
    EXPECT_EQ(serialtest::countLines(capture.out(), "Reset to factory defaults"), 1);

    // With a supply connected, its preset; the column keeps its visibility.
    ui.controlsColumnVisible = false;
    h.state.deviceType = DeviceType::Psu;
    ui.resetDefaults();
    EXPECT_FALSE(ui.controlsColumnVisible);
    EXPECT_EQ(std::make_tuple(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight),
              std::make_tuple(100, 90, 1200, 500));
}

} // namespace
