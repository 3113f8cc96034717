// Settings files as hand edits and other systems leave them, read by every
// reader of these files alike: the window, its device profiles, the window-set
// writer's readers of other windows' files, the instances panel, and the
// telemetry opt-out and update-notice readers. Blanks around a key or a value,
// any line end and a byte order mark make no difference to any of them, and a
// save keeps every line it does not own where the file had it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/settings_line.h"
#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "telemetry/telemetry.h"
#include "telemetry/update_prefs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/settings_keys.h"

namespace {

using wt::WindowHarness;
using Readings = std::map<std::string, std::string>;

constexpr const char* kBoundIdentity = "OWON,XDM1041,1,1";

struct KeyValue {
    const char* key;
    const char* value;
};

// A window's settings with the keys of every other reader, each key once.
constexpr KeyValue kSettings[] = {
    {"background_color", "0.2,0.4,0.8"},
    {"show_graph", "1"},
    {"controls_column_visible", "1"},
    {"window_saved_with_menu_visible", "1"},
    {"decimal_places", "3"},
    {"split_ratio", "0.3"},
    {"csv_save_path", "/data/run 1"},
    {"window_pos_x", "40"},
    {"window_pos_y", "50"},
    {"window_width", "900"},
    {"window_height", "700"},
    {"telemetry_disabled", "1"},
    {"update_notifications_disabled", "1"},
    {"last_pld_reconnect_port", "/dev/ttyACM1"},
    {"last_device_model", "XDM1041"},
    {"bind_device_id", kBoundIdentity},
    {"window_place", "4242 1 2 800 600"},
    {"future_feature", "on"},
};

// What the window holds of every key it reads, the reconnect members included.
Readings windowReadings(const UIRenderer& ui) {
    Readings values;
    for (const SettingKey& e : windowSettingKeys()) values[e.key] = ui.settingValueText(e);
    for (const ReconnectKey& r : reconnectKeys()) values[r.key] = ui.*r.member;
    return values;
}

std::string rectText(int32_t x, int32_t y, int32_t w, int32_t h) {
    return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h);
}

// What each of the other readers takes from the file.
Readings otherReadings(const std::string& path) {
    Readings values;
    const std::string text = testenv::readText(path);
    values["opt-out in the text"] = telemetry_disabled_in(text) ? "on" : "off";
    values["notices off in the text"] = update_notifications_disabled_in(text) ? "on" : "off";
    int32_t x = -1, y = -1, w = -1, h = -1;
    values["window set: rectangle"] = parseWindowFromRavletConfig(path, x, y, w, h) ? rectText(x, y, w, h) : "none";
    values["window set: bound device"] = readBindDeviceIdFromConfig(path);
    values["instances panel: model"] = readConfigKeyValue(path, "last_device_model");
    const auto place = windowPlaceInSettings(text, 4242);
    values["window set: place"] = place ? rectText(place->x, place->y, place->width, place->height) : "none";
    return values;
}

// A settings file read by the window (from the file at its configPath) and by every other reader.
Readings readAll(WindowHarness& h, const std::string& text) {
    testenv::writeText(h.ui->configPath, text);
    EXPECT_TRUE(h.ui->loadConfig());
    Readings all = windowReadings(*h.ui);
    for (auto& [key, value] : otherReadings(h.ui->configPath)) all[key] = value;
    all["opt-out"] = telemetry_opt_out() ? "on" : "off";
    return all;
}

std::string joined(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

TEST(SettingsLines, EverySpellingOfALineIsReadAlikeByEveryReader) {
    testenv::ScopedEnv telemetryFromTheFile("MERVANE_NO_TELEMETRY", nullptr);
    const struct {
        const char* what;
        const char* before; // the key
        const char* around; // the "="
        const char* after;  // the value
    } spellings[] = {
        {"blanks around the '='", "", " = ", ""},
        {"a blank before the key and the '='", " ", " =", ""},
        {"a blank after the '='", "", "= ", ""},
        {"tabs all round", "\t", "\t=\t", "\t"},
        {"blanks after the value", "", "=", "  "},
        {"blanks everywhere", "  ", "  =  ", "  "},
    };
    const auto fileOf = [](const char* before, const char* around, const char* after) {
        std::string text;
        for (const KeyValue& kv : kSettings) text += before + std::string(kv.key) + around + kv.value + after + "\n";
        return text;
    };

    Readings plain;
    {
        testenv::ScopedHome home;
        WindowHarness h;
        plain = readAll(h, fileOf("", "=", ""));
    }
    // What the plain file gives, as the window shows it.
    EXPECT_EQ(plain["show_graph"], "1");
    EXPECT_EQ(plain["controls_column_visible"], "1");
    EXPECT_EQ(plain["decimal_places"], "3");
    EXPECT_EQ(plain["csv_save_path"], "/data/run 1");
    EXPECT_EQ(plain["window_width"], "900");
    EXPECT_EQ(plain["last_pld_reconnect_port"], "/dev/ttyACM1");
    EXPECT_EQ(plain["opt-out"], "on");
    EXPECT_EQ(plain["opt-out in the text"], "on");
    EXPECT_EQ(plain["notices off in the text"], "on");
    EXPECT_EQ(plain["window set: rectangle"], "40 50 900 700");
    EXPECT_EQ(plain["window set: bound device"], kBoundIdentity);
    EXPECT_EQ(plain["instances panel: model"], "XDM1041");
    EXPECT_EQ(plain["window set: place"], "1 2 800 600");

    for (const auto& s : spellings) {
        SCOPED_TRACE(s.what);
        testenv::ScopedHome home; // one home for the window and its restart
        WindowHarness h;
        EXPECT_EQ(readAll(h, fileOf(s.before, s.around, s.after)), plain);
        // The window's save keeps the lines of the other readers, which read them so still.
        h.ui->saveConfig();
        for (const auto& [key, value] : otherReadings(h.ui->configPath)) EXPECT_EQ(value, plain[key]) << key;
        EXPECT_TRUE(telemetry_opt_out());
        WindowHarness restarted;
        ASSERT_EQ(restarted.ui->configPath, h.ui->configPath);
        EXPECT_EQ(windowReadings(*restarted.ui)["show_graph"], "1");
        EXPECT_EQ(windowReadings(*restarted.ui)["csv_save_path"], "/data/run 1");
    }
}

// One file in each line end, with and without a byte order mark: every reader
// gives the same as with LF line ends, for the settings file and a device
// profile alike, and a save keeps every line of it, written with LF and no mark.
TEST(SettingsLines, AnyLineEndAndAByteOrderMarkReadAlikeAndASaveKeepsEveryLine) {
    testenv::ScopedEnv telemetryFromTheFile("MERVANE_NO_TELEMETRY", nullptr);
    std::vector<std::string> lines;
    for (const KeyValue& kv : kSettings) lines.push_back(std::string(kv.key) + "=" + kv.value);
    lines.insert(lines.begin() + 3, "# my settings");
    const struct {
        const char* what;
        std::string end;
        bool mark;
    } variants[] = {
        {"CR LF", "\r\n", false}, {"a lone CR", "\r", false}, {"LF with a mark", "\n", true},
        {"CR LF with a mark", "\r\n", true}, {"a lone CR with a mark", "\r", true},
    };
    const std::string markBytes = "\xEF\xBB\xBF";
    for (const bool profile : {false, true}) {
        SCOPED_TRACE(profile ? "device profile" : "settings file");
        const auto read = [&](WindowHarness& h, const std::string& text) {
            if (!profile) return readAll(h, text);
            const std::string path = h.ui->deviceConfigPath(kBoundIdentity);
            testenv::writeText(path, text);
            h.ui->loadDeviceProfileForBindIfPresent(kBoundIdentity);
            EXPECT_EQ(h.ui->configPath, path);
            Readings all = windowReadings(*h.ui);
            for (auto& [key, value] : otherReadings(path)) all[key] = value;
            return all;
        };
        Readings plain;
        {
            WindowHarness h;
            plain = read(h, joined(lines, "\n"));
        }
        EXPECT_EQ(plain["background_color"], "0.2,0.4,0.8");
        EXPECT_EQ(plain["show_graph"], "1");
        EXPECT_EQ(plain["opt-out in the text"], "on");
        for (const auto& v : variants) {
            SCOPED_TRACE(v.what);
            WindowHarness h;
            EXPECT_EQ(read(h, (v.mark ? markBytes : "") + joined(lines, v.end)), plain);
            h.ui->saveConfig();
            const std::string written = testenv::readText(h.ui->configPath);
            EXPECT_EQ(written.find('\r'), std::string::npos) << written;
            EXPECT_NE(written.rfind(markBytes, 0), 0u) << written;
            // Every line of the file is still there (the window's own keys with their values).
            const std::vector<std::string> after = splitLines(written);
            for (const std::string& line : lines)
                EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
        }
    }

    // The window-set file, with the last-saved hint read from it.
    testenv::ScopedHome home;
    const std::vector<std::string> set = {"# Mervane saved window set", "# saved_at=1700000000", "v3", "0\t-\t--ble",
                                          "2\tOWON,XDM1041,1,1\t--port \"/dev/ttyUSB0\"\twin\t10\t20\t900\t700"};
    const auto rowsText = [](const std::vector<SnapshotDataRow>& rows) {
        std::string text;
        for (const SnapshotDataRow& r : rows) text += std::to_string(r.instanceId) + "|" + r.bindDeviceId + "|" + r.args + "\n";
        return text;
    };
    const std::string expected = rowsText(parseSnapshotText(joined(set, "\n")));
    EXPECT_EQ(parseSnapshotText(joined(set, "\n")).size(), 2u);
    testenv::writeText(startupInstancesPath(), joined(set, "\n"));
    const std::string hint = windowSetLastSavedHint();
    EXPECT_FALSE(hint.empty());
    for (const auto& v : variants) {
        SCOPED_TRACE(v.what);
        const std::string text = (v.mark ? markBytes : "") + joined(set, v.end);
        EXPECT_EQ(rowsText(parseSnapshotText(text)), expected);
        testenv::writeText(startupInstancesPath(), text);
        EXPECT_EQ(windowSetLastSavedHint(), hint);
    }
}

// Comments, section headings, empty lines and any other line without "=" are
// the user's: a save keeps them, and a line whose value cannot be read, where
// the file had them. The window's keys take the places of their lines, and the
// keys the file lacked follow its last one.
TEST(SettingsLines, ASaveKeepsTheLinesItDoesNotOwnWhereTheFileHadThem) {
    const std::vector<std::string> file = {
        "# my note", "show_graph=1", "[section]", "window_width=1300px", "decimal_places=3",
        "", "just words", "telemetry_disabled=1",
    };
    testenv::ScopedHome home; // one home for the window and its restart
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    testenv::writeText(ui.configPath, joined(file, "\n"));
    ASSERT_TRUE(ui.loadConfig());
    EXPECT_TRUE(ui.showGraph);
    EXPECT_EQ(ui.decimalPlaces, 3);
    ui.measurementFontScale = 10; // a change of this window's
    ui.saveConfig();

    const std::vector<std::string> after = splitLines(testenv::readText(ui.configPath));
    const size_t keys = windowSettingKeys().size();
    ASSERT_EQ(after.size(), keys + 6) << testenv::readText(ui.configPath);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 5),
              (std::vector<std::string>{"# my note", "show_graph=1", "[section]", "window_width=1300px",
                                        "decimal_places=3"}));
    EXPECT_EQ(std::vector<std::string>(after.end() - 3, after.end()),
              (std::vector<std::string>{"", "just words", "telemetry_disabled=1"}));
    // Each key of the window once, besides the line kept as the file has it.
    std::map<std::string, int> count;
    for (const std::string& line : after) ++count[settingsLineKey(line)];
    for (const SettingKey& e : windowSettingKeys())
        EXPECT_EQ(count[e.key], std::string(e.key) == "window_width" ? 2 : 1) << e.key;
    EXPECT_EQ(testenv::valueIn(ui.configPath, "measurement_font_scale"), "10");

    // Read again, the same window; a second save changes nothing.
    const std::string saved = testenv::readText(ui.configPath);
    WindowHarness restarted;
    EXPECT_TRUE(restarted.ui->showGraph);
    EXPECT_FLOAT_EQ(restarted.ui->measurementFontScale, 10.0f);
    restarted.ui->saveConfig();
    EXPECT_EQ(testenv::readText(ui.configPath), saved);
}

} // namespace
