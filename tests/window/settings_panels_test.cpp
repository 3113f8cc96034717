// The settings panels: which rows each kind of instrument gets, the plain
// decisions (interval line, entries, section visibility), and whole headless
// frames clicked like a user: the folder dialog through a stand-in zenity,
// recording from the panel, the ohms field, Bluetooth, the factory reset's one
// save, and a dragged slider saved a few times a second.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/serial/output_capture.h"
#include "tests/support/stand_in_programs.h"
#include "tests/support/text_files.h"
#include "tests/window/gui_driver.h"
#include "window/settings_keys.h"
#include "window/settings_panels.h"

namespace {

namespace fs = std::filesystem;
using wt::GuiDriver;
using wt::WindowHarness;
using U = UIRenderer;

constexpr int kTimeoutMs = testenv::kEventuallyMs;
// Start of the line printed on each save; the save tests count it in the captured output to learn
// how often the settings file was written.
constexpr const char* kSaved = "Configuration saved to ";

// The shown rows with this identifier (or heading text) for a device type.
std::vector<const PanelRow*> shownRows(const UIRenderer& ui, DeviceType type, const std::string& name) {
    // Pointers into the table that settingsPanelRows() yields are returned, so a test can look at
    // the row's widget, range and member. An empty result means the row does not exist or is
    // hidden for this type.
    std::vector<const PanelRow*> rows;
    const PanelChoice choice = panelChoiceFor(type);
    for (const PanelRow& row : settingsPanelRows()) {
        // Headings and checkboxes are looked up by their label, every other widget by its id.
        // Either may be null, so rowName is tested before the comparison, which must not be given
        // a null pointer.
        const char* rowName = row.widget == PanelWidget::Heading || row.widget == PanelWidget::Checkbox ? row.label : row.id;
        if (rowName && rowName == name && panelRowShown(row, choice, ui)) rows.push_back(&row);
    }
    return rows;
}

// Counts occurrences by restarting the search one character after each hit, so overlapping matches
// would count separately.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A window whose control column is tall enough to show every panel at once.
class PanelWindow {
  public:
    // The driver works on the harness, so h has to be built first. Members are built in the order
    // they are declared, so h must stay above gui.
    PanelWindow() : gui(h) {
        ImGui::GetIO().DisplaySize = ImVec2(1274, 3400);
        h.ui->showCustom = true;
        h.holdProbe();
    }
    WindowHarness h;
    GuiDriver gui;
};

// Asks the row table directly and draws no frame, so a failure here is about which rows are chosen
// and not about layout or clicking.
TEST(SettingsPanels, RowsByKindOfInstrument) {
    WindowHarness h;
    const DeviceType dmm = DeviceType::Multimeter, psu = DeviceType::Psu, psuMeter = DeviceType::PsuPlusMeter,
                     usbMeter = DeviceType::UulPowerMac;
    // Each entry ties a slider to the exact float it edits and to its range. The same id can edit
    // another member for another type: ##MeasSize edits psuFontScale from 1 to 20 for a supply,
    // but measurementFontScale from 5 to 30 for a multimeter.
    const struct {
        DeviceType type;
        const char* name;
        float U::*member; // nullptr: the row is not shown
        float lo, hi;
    } rows[] = {
        // A supply alone: the size slider edits the supply readout; no measurement or mode text rows.
        {psu, "##MeasSize", &U::psuFontScale, 1, 20},
        {psu, "##ReadoutX", &U::psuReadoutOffsetX, -20, 20},
        {psu, "##ReadoutY", &U::psuReadoutOffsetY, -20, 20},
        {psu, "##ModeSize", nullptr, 0, 0},
        {psu, "##ModeX", nullptr, 0, 0},
        {psu, "##StatusOffX", &U::psuStatusOffsetX, -20, 20},
        {psu, "##PSUFontScale", nullptr, 0, 0},
        {usbMeter, "##MeasSize", &U::psuFontScale, 1, 20},
        {usbMeter, "##StatusOffX", nullptr, 0, 0},
        // A supply with meter: the readout's own size, and the supply's scale and offsets apart.
        {psuMeter, "##MeasSize", &U::measurementFontScale, 5, 30},
        {psuMeter, "##ReadoutX", &U::readoutOffsetX, -10, 10},
        {psuMeter, "##ReadoutY", &U::readoutOffsetY, -5, 5},
        {psuMeter, "##ModeX", &U::modeTextOffsetX, -200, 400},
        {psuMeter, "##PSUFontScale", &U::psuFontScale, 1, 20},
        {psuMeter, "##PSUOffX", &U::psuReadoutOffsetX, -20, 20},
        {psuMeter, "##PSUOffY", &U::psuReadoutOffsetY, -20, 20},
        {psuMeter, "##StatusOffX", &U::psuStatusOffsetX, -20, 20},
        // A multimeter: no supply rows.
        {dmm, "##MeasSize", &U::measurementFontScale, 5, 30},
        {dmm, "##ModeY", &U::modeTextOffsetY, -200, 200},
        {dmm, "##GraphTraceThick", &U::graphLineThickness, 0.5f, 12},
        {dmm, "##MeasBorder", &U::measurementBorderThickness, 0, 50},
        {dmm, "##PSUOffX", nullptr, 0, 0},
        {dmm, "##HeadingOffX", nullptr, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " for type " + std::to_string(static_cast<int>(row.type)));
        const auto found = shownRows(*h.ui, row.type, row.name);
        // A null member means the row must be absent, so the loop moves on before the checks that
        // need a found row.
        if (!row.member) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        // This has to be an ASSERT: the lines below read found[0], which does not exist when the
        // list is empty. It also rejects a second row with the same id for one type.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->widget, PanelWidget::Slider);
        // Compares which member the slider is bound to, not its current value, so two members that
        // happen to hold equal numbers cannot be mistaken for each other.
        EXPECT_TRUE(found[0]->value == row.member);
        EXPECT_EQ(found[0]->lo, row.lo);
        EXPECT_EQ(found[0]->hi, row.hi);
    }
    // Whole panels and single widgets that come and go with the instrument.
    const struct {
        const char* name;
        bool dmm, psu, psuMeter;
    } presence[] = {
        {"##MeasColor", true, false, true},     {"##ModeTextColor", true, false, true},
        {"##ContColor", true, true, true},      {"Mode Text Position", true, false, true},
        {"Ohms Threshold Alert", true, false, true}, {"Graph Source", false, true, true},
        {"PSU Readout Controls", false, true, true}, {"Section Visibility", false, false, true},
        {"Show Voltage", false, true, true},    {"CSV Recording", true, true, true},
        {"Start in OBS mode", true, true, true}, {"Reset to Defaults", true, true, true},
        {"##MultiInstance", true, true, true},
    };
    for (const auto& row : presence) {
        SCOPED_TRACE(row.name);
        // The size is compared with exactly 1 or 0, so a row listed twice for one type fails just
        // as a missing one does.
        EXPECT_EQ(shownRows(*h.ui, dmm, row.name).size(), row.dmm ? 1u : 0u);
        EXPECT_EQ(shownRows(*h.ui, psu, row.name).size(), row.psu ? 1u : 0u);
        EXPECT_EQ(shownRows(*h.ui, psuMeter, row.name).size(), row.psuMeter ? 1u : 0u);
    }
    // Rows that show only while their setting is on.
    h.ui->transparentBackground = false;
    EXPECT_TRUE(shownRows(*h.ui, dmm, "##Opacity").empty());
    h.ui->transparentBackground = true;
    EXPECT_EQ(shownRows(*h.ui, dmm, "##Opacity").size(), 1u);
    h.ui->psuShowMax = false;
    EXPECT_TRUE(shownRows(*h.ui, psu, "Reset Max").empty());
    h.ui->psuShowMax = true;
    EXPECT_EQ(shownRows(*h.ui, psu, "Reset Max").size(), 1u);
}

TEST(SettingsPanels, GraphSourceOffersTheMultimeterOnlyWithASupplyWithMeter) {
    PanelWindow w;
    // Sets the device type, then looks for the button in the control column; the result is false
    // when no such button is found there.
    const auto offered = [&](DeviceType type, const char* label) {
        w.h.state.deviceType = type;
        return w.gui.point("/ModeButtons_", [&](ImGuiWindow& win) { return GuiDriver::button(win, label); });
    };
    EXPECT_FALSE(offered(DeviceType::Psu, "DMM"));
    // Finding Voltage for the same supply shows that the button row is there, so the missing DMM
    // above is a real absence and not a failed search.
    EXPECT_TRUE(offered(DeviceType::Psu, "Voltage"));
    EXPECT_TRUE(offered(DeviceType::PsuPlusMeter, "DMM"));
}

TEST(SettingsPanels, IntervalLineSaysWhatTheRecorderDoes) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Units 0, 1, 2 and 4 are microseconds, milliseconds, seconds and hours; an unknown unit such
    // as 9 is read as seconds. Half a microsecond is raised to 1 us, while zero, negative and
    // non-finite values mean every reading. 2^63 us divided by 3.6e9 us per hour gives the
    // 2.56e+09 hr at the top.
    const struct {
        double value;
        int32_t unit;
        const char* line;
    } rows[] = {
        {0.5, 0, "(1 us)"},          {90, 2, "(1.5 min)"},           {0, 2, "0 = every reading"},
        {-3, 2, "0 = every reading"}, {2, 1, "(2 ms)"},              {999, 0, "(999 us)"},
        {1, 4, "(1 hr)"},            {12.5, 2, "(12.5 s)"},          {1.5, 9, "(1.5 s)"},
        {nan, 2, "0 = every reading"}, {inf, 2, "0 = every reading"},
        // 2^63 us and beyond: the largest interval the recorder has, never an undefined conversion.
        {9223372036854775808.0, 0, "(2.56e+09 hr)"}, {1e30, 4, "(2.56e+09 hr)"},
    };
    for (const auto& row : rows) EXPECT_EQ(csvIntervalRestatement(row.value, row.unit), row.line) << row.value;

    // What an edit stores.
    EXPECT_EQ(editedCsvInterval(-3.0), 0.0);
    // Values that are not finite are stored as 0, which is the setting for every reading, so the
    // stored interval is always a usable number.
    EXPECT_EQ(editedCsvInterval(nan), 0.0);
    EXPECT_EQ(editedCsvInterval(inf), 0.0);
    EXPECT_EQ(editedCsvInterval(0.25), 0.25);
    // The threshold has a floor of 0.1, which is also what NaN becomes. Infinity becomes the
    // largest finite float, so the value can still be saved as a number.
    EXPECT_FLOAT_EQ(editedOhmsThreshold(0.01f), 0.1f);
    EXPECT_FLOAT_EQ(editedOhmsThreshold(std::nanf("")), 0.1f);
    EXPECT_FLOAT_EQ(editedOhmsThreshold(250.0f), 250.0f);
    EXPECT_FLOAT_EQ(editedOhmsThreshold(std::numeric_limits<float>::infinity()),
                    std::numeric_limits<float>::max());
    const float finf = std::numeric_limits<float>::infinity(), fnan = std::nanf("");
    // With a range of -10 to 10, an infinity goes to the end on its side. NaN falls back to the
    // previous value, itself held to the range: 3 stays 3 and 30 becomes 10. When the previous
    // value is NaN too, the low end -10 is used.
    const struct {
        float value, previous, stored;
    } slid[] = {{finf, 1, 10},  {-finf, 1, -10},   {fnan, 3, 3},
                {fnan, 30, 10}, {fnan, fnan, -10}, {2.5f, 1, 2.5f}};
    for (const auto& row : slid)
        EXPECT_FLOAT_EQ(slidValue(row.value, row.previous, -10, 10), row.stored) << row.value;
}

TEST(SettingsPanels, DisplaySizeEntriesWithinTheMonitor) {
    // With the control column shown, its 328 pixels are taken off the monitor width: 1920 - 328 =
    // 1592. The result never drops below 100, so a 400 pixel monitor gives 100 and not 72.
    EXPECT_EQ(displayWidthLimit(1920, true), 1592);
    EXPECT_EQ(displayWidthLimit(1920, false), 1920);
    EXPECT_EQ(displayWidthLimit(400, true), 100);
    const int limit = displayWidthLimit(1920, true);
    // An entry outside 100 to the limit is refused, not clamped, so 1600 gives no value at all.
    // The limit itself is still accepted.
    EXPECT_EQ(acceptedDisplayEntry("1600", limit), std::nullopt);
    EXPECT_EQ(acceptedDisplayEntry("1500", limit), 1500);
    EXPECT_EQ(acceptedDisplayEntry("1592", limit), 1592);
    EXPECT_EQ(acceptedDisplayEntry("99", limit), std::nullopt);
    EXPECT_EQ(acceptedDisplayEntry("", limit), std::nullopt);
    EXPECT_EQ(acceptedDisplayEntry("abc", limit), std::nullopt);

    // Without a window yet, an accepted width is the window's, with the column and the gap.
    PanelWindow w;
    ASSERT_TRUE(w.gui.enterPlain("##DisplayReadoutW", "1500"));
    // The readout width typed by the user grows by the 328 pixel column and the 42 pixel gap, so
    // 1500 makes a window 1870 wide.
    EXPECT_EQ(w.h.ui->windowWidth, 1500 + 328 + 42);
    ASSERT_TRUE(w.gui.enterPlain("##DisplayWinH", "50")); // below 100: ignored
    EXPECT_NE(w.h.ui->windowHeight, 50);
    ASSERT_TRUE(w.gui.enterPlain("##DisplayWinH", "640"));
    EXPECT_EQ(w.h.ui->windowHeight, 640);
}

TEST(SettingsPanels, AtLeastOneReadoutSectionStaysVisible) {
    // The first argument is the section just changed and the second is the other one. Only when
    // both are off is the other turned on; when the first is on, the other may stay hidden.
    bool turned = false, other = false;
    keepOneSectionVisible(turned, other);
    EXPECT_TRUE(other);
    other = false;
    keepOneSectionVisible(true, other);
    EXPECT_FALSE(other);

    PanelWindow w;
    w.h.state.deviceType = DeviceType::PsuPlusMeter;
    UIRenderer& ui = *w.h.ui;
    // Starts with the DMM section as the only visible one, so that unticking it would leave
    // nothing to see.
    ui.psuSectionVisible = false;
    ui.dmmSectionVisible = true;
    ASSERT_TRUE(w.gui.clickButton("Show DMM Section"));
    EXPECT_FALSE(ui.dmmSectionVisible);
    EXPECT_TRUE(ui.psuSectionVisible); // turned back on
    EXPECT_FALSE(w.gui.clickButton("PSU On Top")); // shown only while both are ticked
    // Ticks the DMM section again. Both sections are now visible, which brings back the PSU On Top
    // box that the next line clicks.
    ASSERT_TRUE(w.gui.clickButton("Show DMM Section"));
    EXPECT_TRUE(w.gui.clickButton("PSU On Top"));
    EXPECT_FALSE(ui.psuOnTop);
}

TEST(SettingsPanels, OhmsThresholdBelowATenthBecomesATenth) {
    PanelWindow w;
    w.h.ui->ohmsThresholdEnabled = true;
    ASSERT_TRUE(w.gui.enterPlain("##OhmsThresh", "0.01"));
    EXPECT_FLOAT_EQ(w.h.ui->ohmsThreshold, 0.1f);
    ASSERT_TRUE(w.gui.enterPlain("##OhmsThresh", "47.5"));
    EXPECT_FLOAT_EQ(w.h.ui->ohmsThreshold, 47.5f);
}

TEST(SettingsPanels, TypedValuesStayWithinTheirRangeAndFinite) {
    PanelWindow w;
    UIRenderer& ui = *w.h.ui;
    // The ##Opacity row exists only while the background is transparent, so this must be set
    // before the table reaches it.
    ui.transparentBackground = ui.ohmsThresholdEnabled = true;
    const float fltMax = std::numeric_limits<float>::max();
    // 1e39 is beyond the largest float, about 3.4e38, so it turns into infinity on the way in and
    // must end at the edge of the range. An entry starting with * multiplies the current value,
    // which is why the ##ReadoutY row starts from 0.
    const struct {
        const char* field;
        bool slider;
        float U::*member;
        float before;
        const char* typed;
        float stored;
    } rows[] = {
        {"##ReadoutX", true, &U::readoutOffsetX, 1.0f, "1e39", 10.0f},
        {"##ReadoutX", true, &U::readoutOffsetX, 1.0f, "-1e39", -10.0f},
        {"##ReadoutY", true, &U::readoutOffsetY, 0.0f, "*1e39", 0.0f}, // 0 x infinity is not a number
        {"##MeasBorder", true, &U::measurementBorderThickness, 8.0f, "1000", 50.0f},
        {"##GraphTraceThick", true, &U::graphLineThickness, 3.0f, "0", 0.5f},
        {"##ModeSize", true, &U::modeFontScale, 5.0f, "7.5", 7.5f},
        {"##Opacity", true, nullptr, 0.5f, "1e39", 1.0f}, // shown as percent, stored as a fraction
        {"##OhmsThresh", false, &U::ohmsThreshold, 100.0f, "1e39", fltMax},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.field) + " <- " + row.typed);
        // The opacity row has no member in the table because its typed and stored numbers differ
        // in scale; its result is read from backgroundOpacity, where 100 percent is 1.0.
        float& value = row.member ? ui.*row.member : ui.backgroundOpacity;
        // Only the member under test is put back to its starting value. Results of earlier rows
        // stay in the window, and the checks after the loop rely on the border still being 50.
        value = row.before;
        ASSERT_TRUE(row.slider ? w.gui.enterSlider(row.field, row.typed)
                               : w.gui.enterPlain(row.field, row.typed));
        EXPECT_FLOAT_EQ(value, row.stored);
        EXPECT_TRUE(std::isfinite(value));
    }
    // A border at its largest still leaves the control column on screen.
    ImGuiWindow* column = wt::findWindow("/ModeButtons_");
    // Stops the test here if the column is not found, since the next lines read its position
    // through this pointer.
    ASSERT_NE(column, nullptr);
    EXPECT_LT(column->Pos.x, 100.0f);
    EXPECT_LT(column->Pos.y, 100.0f);
    // What is saved is what the window holds: numbers only.
    ui.saveConfig();
    const std::string file = testenv::readText(ui.configPath);
    EXPECT_NE(file.find("measurement_border_thickness=50\n"), std::string::npos) << file;
    // The whole file is searched, keys and paths included, so a setting name or folder containing
    // these letters would fail this check as well.
    for (const char* word : {"inf", "nan"})
        EXPECT_EQ(file.find(word), std::string::npos) << file;
}

TEST(SettingsPanels, FolderDialogChosenCancelledAndMissing) {
    PanelWindow w;
    UIRenderer& ui = *w.h.ui;
    const std::string folder = testenv::home() + "/recordings with blanks";
    {
        testenv::StandInPath path;
        path.add("zenity", "printf '%s\\n' '" + folder + "'");
        ASSERT_TRUE(w.gui.clickButton("Choose Folder..."));
        // The answer comes from another program, so frames are run until it has been taken over.
        // The test never calls saveConfig itself; the file must have been written by those frames.
        ASSERT_TRUE(w.gui.framesUntil([&] { return ui.csvSavePath == folder; }, kTimeoutMs));
        // Saved as a settings change, before the window closes.
        EXPECT_NE(testenv::readText(ui.configPath).find("csv_save_path=" + folder + "\n"), std::string::npos);
    }
    {
        testenv::StandInPath path;
        path.add("zenity", "exit 1");
        ASSERT_TRUE(w.gui.clickButton("Choose Folder..."));
        // A cancelled dialog leaves no new value to wait for, so the wait is for the dialog to
        // close. Two more frames then give a late change the chance to show up.
        ASSERT_TRUE(w.gui.framesUntil([&] { return !ui.folderDialog.isOpen(); }, kTimeoutMs));
        w.gui.frames(2);
        EXPECT_EQ(ui.csvSavePath, folder); // a cancelled dialog changes nothing
    }
    {
        testenv::StandInPath path; // neither zenity nor kdialog
        ASSERT_TRUE(w.gui.clickButton("Choose Folder..."));
        // Checked straight after the click with no wait, since with no dialog program there is no
        // answer to wait for.
        EXPECT_TRUE(ui.folderDialog.unavailable());
        EXPECT_EQ(ui.csvSavePath, folder);
    }
}

TEST(SettingsPanels, RecordAndStopFromThePanel) {
    PanelWindow w;
    UIRenderer& ui = *w.h.ui;
    w.h.state.connected = true;
    w.h.state.deviceType = DeviceType::Multimeter;
    // An empty path stands for no folder chosen; the click itself still succeeds, but it must not
    // start a recording.
    ui.csvSavePath.clear();
    ASSERT_TRUE(w.gui.clickButton("Record CSV"));
    EXPECT_FALSE(ui.recording); // no folder: nothing starts

    const fs::path folder = fs::path(testenv::home()) / "panel-recordings";
    fs::create_directories(folder);
    ui.csvSavePath = folder.string();
    ASSERT_TRUE(w.gui.clickButton("Record CSV"));
    ASSERT_TRUE(ui.recording);
    // The readings are 1.5, 2.5 and 3.5 volts, so the last row written holds 3.50000000.
    for (int i = 0; i < 3; ++i) w.h.queue.enqueue({1.5 + i, steadyNowNs(), MeterMode::VoltsDc, true});
    // The queued readings are turned into rows while frames run. Stopping before the index reaches
    // 3 could leave the last row out of the file.
    ASSERT_TRUE(w.gui.framesUntil([&] { return ui.csvRowIndex == 3; }, kTimeoutMs));
    ASSERT_TRUE(w.gui.clickButton("Stop Recording"));
    EXPECT_FALSE(ui.recording);
    const std::string csv = testenv::readText(ui.csvFilePath);
    // rfind with position 0 can match only at the very start, so this checks that the file begins
    // with the header.
    EXPECT_EQ(csv.rfind("Index,Timestamp,Mode,Value,Unit\n", 0), 0u) << csv;
    EXPECT_NE(csv.find(",Volts DC,3.50000000,V\n"), std::string::npos) << csv;
}

TEST(SettingsPanels, UntickingBluetoothEndsTheHelperAtOnce) {
    PanelWindow w;
    UIRenderer& ui = *w.h.ui;
    // Sets the state as it is after Bluetooth was ticked earlier: both flags on and, with the next
    // line, the helper running. The click below then unticks the box.
    ui.bleEnabled = ui.bleStarted = true;
    w.h.ble.start(w.h.transportConnected);
    ASSERT_TRUE(w.h.ble.isRunning());
    ASSERT_TRUE(w.gui.clickButton("Enable BLE"));
    EXPECT_FALSE(ui.bleEnabled);
    EXPECT_FALSE(ui.bleStarted);
    // The flags are clear as soon as the click is done, but the worker may need a moment to end,
    // so its end is waited for.
    EXPECT_TRUE(wt::waitFor([&] { return !w.h.ble.worker.alive(); }, kTimeoutMs));
}

TEST(SettingsPanels, ResetToDefaultsSavesOnce) {
    PanelWindow w;
    // Runs the first frames before the capture begins, so that anything they print is not counted
    // as part of the reset.
    w.gui.frames(2);
    serialtest::OutputCapture capture;
    ASSERT_TRUE(w.gui.clickButton("Reset to Defaults"));
    w.gui.frames(3);
    // Waits 50 ms longer than the save interval, converted from nanoseconds to milliseconds. A
    // second save still pending after the reset would then be written by the next frames and raise
    // the count above one.
    sleepMs(static_cast<int>(kSettingsSaveIntervalNs / 1'000'000) + 50);
    w.gui.frames(2);
    EXPECT_EQ(count(capture.out(), kSaved), 1u) << capture.out();
    EXPECT_EQ(count(capture.out(), "Reset to factory defaults\n"), 1u);
}

TEST(SettingsPanels, ChangesKeepingOnAreSavedAFewTimesASecondAndTheLastAlways) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    serialtest::OutputCapture capture;
    // A slider dragged for two seconds at 60 frames a second.
    const int64_t start = 1'000'000'000'000;
    int64_t now = start;
    for (int frame = 0; frame < 120; ++frame, now += 16'666'667) {
        // The value changes on every frame and so asks for a save each time. The last frame,
        // number 119, sets 1 + 119 x 0.05 = 6.95, the number looked for in the file at the end.
        ui.modeFontScale = 1.0f + static_cast<float>(frame) * 0.05f;
        ui.requestSettingsSave(now);
        ui.settingsSaveStep(now);
    }
    const size_t whileDragging = count(capture.out(), kSaved);
    // Two seconds divided into quarters gives about 8 saves; one either way is allowed for where
    // the first and last fall.
    EXPECT_GE(whileDragging, 7u);
    EXPECT_LE(whileDragging, 9u); // at most one a quarter second
    // Released: the last value is written once, and then nothing more.
    for (int frame = 0; frame < 60; ++frame, now += 16'666'667) ui.settingsSaveStep(now);
    EXPECT_EQ(count(capture.out(), kSaved), whileDragging + 1);
    EXPECT_NE(testenv::readText(ui.configPath).find("mode_font_scale=6.95\n"), std::string::npos);
}

TEST(SettingsPanels, DraggedSliderEndsUpInTheFile) {
    PanelWindow w;
    UIRenderer& ui = *w.h.ui;
    // Finds the slider and leaves the mouse over it, so that pressing the button in the next frame
    // takes hold of it.
    ASSERT_TRUE(w.gui.point("/ModeButtons_", [](ImGuiWindow& win) { return GuiDriver::button(win, "##ModeSize"); }));
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[0] = true;
    for (int i = 0; i < 30; ++i) {
        // Moves 4 pixels before each frame with the button held, 120 pixels in all, so the value
        // changes over many frames as in a real drag.
        io.MousePos.x += 4.0f;
        w.h.frame();
    }
    io.MouseDown[0] = false;
    w.h.frame();
    // Read only after the frame that saw the button released, so this is the final value and the
    // one the file must hold.
    const float dragged = ui.modeFontScale;
    // Here the frames save by the real clock, unlike the test above, so the interval has to pass
    // in real time.
    sleepMs(static_cast<int>(kSettingsSaveIntervalNs / 1'000'000) + 50);
    w.h.frame(); // the last change is written once the interval has passed
    const std::string file = testenv::readText(ui.configPath);
    // Where the drag ends depends on the slider's width, so the expected text is made from the
    // value itself, in the format the settings use.
    EXPECT_NE(file.find("mode_font_scale=" + formatSettingNumber(dragged) + "\n"), std::string::npos) << file;
    EXPECT_FALSE(ui.settingsSavePending);
}

} // namespace
