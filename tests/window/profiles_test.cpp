// Device profiles: the file each identity names (and never a file outside the
// home folder or another window's), the old profile names taken over, the
// switch to a newly identified device's profile, instance files, the profile
// chosen at start and the window title.
#include <fstream>
#include <random>
#include <regex>

#include "platform/atomic_file.h"
#include "tests/serial/output_capture.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/device_identity.h"

namespace {

using wt::WindowHarness;
namespace fs = std::filesystem;

using testenv::valueIn;

constexpr const char* kTitle = "Mervane - By Quennor v2.2.5";

TEST(Profiles, FileNameOfEachIdentity) {
    const std::pair<const char*, const char*> rows[] = {
        {"PLD,USB-C Meter,ttyUSB0,0", ".ravlet-PLD-USB-C-Meter.conf"},
        {"2UUL,2UUL - POWERMAC,abc,0", ".ravlet-2UUL-POWERMAC.conf"},
        {"MBM,Main Board Medic,abc,0", ".ravlet-MBM-Meter.conf"},
        {"QIANLI,iBridge A3,123,0", ".ravlet-Qianli-iBridge-A3.conf"},
        {"Siglent Technologies,SDM3055,SDM35,1.0", ".ravlet-Siglent-SDM-USBTMC.conf"},
        {"Maker,Xsdm9,1,1", ".ravlet-Siglent-SDM-USBTMC.conf"},
        {"atten,ADM20,1,1", ".ravlet-Siglent-SDM-USBTMC.conf"},
        {"pld,lower case is not the PLD meter,1,0", ".ravlet-lowercaseisnotthePLDmeter-1.conf"},
        {"Riden,RD6006,00012345,1.41", ".ravlet-RD6006-00012345.conf"},
        {"OWON,XDM1041,12345678,V3.7.2\r\n", ".ravlet-XDM1041-12345678.conf"},
        {"UNI-T UT61E+,1234,5678", ".ravlet-UT61E_-5678.conf"},
        {"UNI-T Technologies,UT8805E,C210412345,V1.03", ".ravlet-UT8805E-C210412345.conf"},
        {"FNIRSI,FNB58,,0", ".ravlet-FNB58.conf"},
        {"A,B, ser \r\n", ".ravlet-B-ser.conf"},
        {"UT61E+ BT (BLE)", ".ravlet-UT61E_BT.conf"},
        {" (BLE)", ".ravlet-unknown.conf"},
        {"", ".ravlet-unknown.conf"},
        {"Meter,Mod\xC3\xA9l,1", ".ravlet-Mod__l-1.conf"},
    };
    for (const auto& [identity, name] : rows)
        EXPECT_EQ(deviceProfileFileName(identity), name) << identity;
}

TEST(Profiles, NoIdentityNamesAFileOutsideHomeOrAnotherWindowsFile) {
    const std::pair<const char*, const char*> rows[] = {
        {"x,../../etc,../passwd", ".ravlet-______etc-___passwd.conf"},
        {"Maker,12,,1", ".ravlet-device-12.conf"},
        {"Maker,-2", ".ravlet-device--2.conf"},
        {"7", ".ravlet-device-7.conf"},
        {"Maker,.conf", ".ravlet-_conf.conf"},
        {"/,/,/", ".ravlet-_-_.conf"},
    };
    for (const auto& [identity, name] : rows)
        EXPECT_EQ(deviceProfileFileName(identity), name) << identity;

    // Random identities of the bytes that matter most.
    const std::regex instanceFile(R"(\.ravlet(-(-?[0-9]+))?\.conf)");
    const char alphabet[] = "0123456789-,./ \t\r\n(BLE)aZ\x01\xFF";
    std::mt19937 random(7);
    for (int i = 0; i < 5000; ++i) {
        std::string identity(random() % 24, ' ');
        for (char& c : identity)
            c = alphabet[random() % (sizeof alphabet - 1)];
        const std::string name = deviceProfileFileName(identity);
        ASSERT_EQ(name.find('/'), std::string::npos) << identity;
        ASSERT_EQ(name.find(".."), std::string::npos) << identity;
        ASSERT_EQ(name.rfind(".ravlet-", 0), 0u) << identity;
        ASSERT_FALSE(std::regex_match(name, instanceFile)) << identity;
    }
    const std::string longName = deviceProfileFileName("Maker," + std::string(1000, 'M') + ",S,1");
    EXPECT_LE(longName.size(), 213u);
}

TEST(Profiles, ProfilePathLivesInHome) {
    WindowHarness h;
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(h.ui->deviceConfigPath("Riden,RD6006,00012345,1.41"), home + "/.ravlet-RD6006-00012345.conf");
    testenv::ScopedHome unset(testenv::ScopedHome::Mode::Unset);
    EXPECT_EQ(h.ui->deviceConfigPath("Riden,RD6006,00012345,1.41"), "");
}

TEST(Profiles, OldProfileNamesAreTakenOver) {
    WindowHarness h;
    const std::string home = std::getenv("HOME");
    testenv::writeText(home + "/.ravlet-USB-C-Meter-port1.conf", "show_graph=1\n");
    testenv::writeText(home + "/.ravlet-USB-C-Meter-.conf", "too short a name\n");
    fs::create_directories(home + "/.ravlet-USB-C-Meter-dir.conf");
    const std::string pld = h.ui->deviceConfigPath("PLD,USB-C Meter,x,0");
    EXPECT_EQ(testenv::readText(pld), "show_graph=1\n");
    EXPECT_TRUE(fs::exists(home + "/.ravlet-USB-C-Meter-port1.conf"));

    // Two old files: which one is unclear, so neither.
    fs::remove(pld);
    testenv::writeText(home + "/.ravlet-USB-C-Meter-port2.conf", "show_graph=0\n");
    h.ui->deviceConfigPath("PLD,USB-C Meter,x,0");
    EXPECT_FALSE(fs::exists(pld));

    testenv::writeText(home + "/.ravlet-2UUL-POWERMAX.conf", "mode_font_scale=4\n");
    const std::string uul = h.ui->deviceConfigPath("2UUL,2UUL - POWERMAC,x,0");
    EXPECT_EQ(testenv::readText(uul), "mode_font_scale=4\n");
    EXPECT_FALSE(fs::exists(home + "/.ravlet-2UUL-POWERMAX.conf"));

    // A UNI-T meter's profile was named after "Technologies": copied, the old file kept.
    const std::string formerUnit = home + "/.ravlet-Technologies-C210412345.conf";
    testenv::writeText(formerUnit, "decimal_places=4\n");
    const std::string unit = h.ui->deviceConfigPath("UNI-T Technologies,UT8805E,C210412345,V1.03");
    EXPECT_EQ(unit, home + "/.ravlet-UT8805E-C210412345.conf");
    EXPECT_EQ(testenv::readText(unit), "decimal_places=4\n");
    EXPECT_TRUE(fs::exists(formerUnit));
    // Once it exists, the profile under the model's name is its own.
    testenv::writeText(unit, "decimal_places=3\n");
    h.ui->deviceConfigPath("UNI-T Technologies,UT8805E,C210412345,V1.03");
    EXPECT_EQ(testenv::readText(unit), "decimal_places=3\n");
}

TEST(Profiles, NewlyIdentifiedDeviceSwitchesToItsOwnProfile) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    const std::string base = ui.configPath;
    ui.modeFontScale = 7.25f;
    const auto rect = std::make_tuple(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight);

    h.state.deviceType = DeviceType::Multimeter;
    h.state.setDeviceId("OWON,XDM1041,ABC,V4");
    ui.update();
    const std::string first = ui.deviceConfigPath("OWON,XDM1041,ABC,V4");
    EXPECT_EQ(ui.configPath, first);
    EXPECT_EQ(ui.baseConfigPath, base);
    // The file left keeps the settings that were in use; the new one the multimeter preset.
    EXPECT_EQ(valueIn(base, "mode_font_scale"), "7.25");
    EXPECT_EQ(valueIn(base, "bind_device_id"), "OWON,XDM1041,ABC,V4");
    EXPECT_EQ(valueIn(first, "mode_font_scale"), "3.4");
    EXPECT_TRUE(ui.showGraph);
    // The window stays where it is.
    EXPECT_EQ(std::make_tuple(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight), rect);
    EXPECT_EQ(valueIn(first, "window_width"), std::to_string(std::get<2>(rect)));
    EXPECT_EQ(ui.readoutColumnWidthPx, std::get<2>(rect) - 328 - 42);

    // A second instrument gets its own file; the first keeps its own.
    ui.modeFontScale = 6.5f;
    h.state.deviceType = DeviceType::Psu;
    h.state.setDeviceId("Riden,RD6006,00012345,1.41");
    ui.update();
    const std::string second = ui.deviceConfigPath("Riden,RD6006,00012345,1.41");
    EXPECT_EQ(ui.configPath, second);
    EXPECT_EQ(valueIn(first, "mode_font_scale"), "6.5");
    EXPECT_EQ(valueIn(second, "mode_font_scale"), "5");
    EXPECT_EQ(valueIn(base, "bind_device_id"), "Riden,RD6006,00012345,1.41");

    // Back to the first: its profile is read again.
    h.state.setDeviceId("OWON,XDM1041,ABC,V4");
    ui.update();
    EXPECT_EQ(ui.configPath, first);
    EXPECT_FLOAT_EQ(ui.modeFontScale, 6.5f);
}

// The window starts on the first meter's profile (its bound device) without
// that meter, then meets two other instruments one after the other: each
// profile keeps naming its own instrument, also when it is saved after the link
// announced the next one and before the window has switched, and the
// instance's file names the instrument in use.
TEST(Profiles, EveryProfileLeftNamesItsOwnInstrument) {
    testenv::ScopedHome home;
    const struct {
        const char* identity;
        DeviceType type;
        const char* model;
    } instruments[] = {{"OWON,XDM1041,2452011,V4.3.0,3", DeviceType::Multimeter, "XDM1041"},
                       {"Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10", DeviceType::SiglentDmm,
                        "SDM3065X"},
                       {"Riden,RD6006,00012345,1.41", DeviceType::Psu, "RD6006"}};
    const std::string base = home.file(".ravlet.conf");
    testenv::writeText(base, std::string("bind_device_id=") + instruments[0].identity + "\n");
    testenv::writeText(home.file(deviceProfileFileName(instruments[0].identity)), "show_graph=1\n");
    WindowHarness h;
    ASSERT_EQ(h.ui->configPath, home.file(deviceProfileFileName(instruments[0].identity)));

    const auto namesItsOwn = [&](size_t i) {
        const std::string profile = home.file(deviceProfileFileName(instruments[i].identity));
        EXPECT_EQ(valueIn(profile, "bind_device_id"), instruments[i].identity) << testenv::readText(profile);
        EXPECT_EQ(valueIn(profile, "last_device_model"), instruments[i].model);
    };
    for (size_t now = 1; now < std::size(instruments); ++now) {
        SCOPED_TRACE(instruments[now].identity);
        h.state.setDeviceIdAndType(instruments[now].identity, instruments[now].type);
        // Saved before the next frame takes the new instrument over, as the frame
        // loop saves the window's place and the shutdown saves everything.
        h.ui->saveConfigNow();
        namesItsOwn(now - 1);
        h.ui->update();
        ASSERT_EQ(h.ui->configPath, home.file(deviceProfileFileName(instruments[now].identity)));
        for (size_t i = 0; i <= now; ++i)
            namesItsOwn(i);
        EXPECT_EQ(valueIn(base, "bind_device_id"), instruments[now].identity);
    }
}

// A profile that an earlier version stamped with the instrument the window
// switched to next: the window that opens it for its own instrument (bound in
// the instance's file, or on the command line) puts the lines right at its
// next save and never takes the other instrument as its bound device.
TEST(Profiles, ProfileNamingAnotherInstrumentIsPutRightAndNotSpread) {
    const std::string own = "OWON,XDM1041,2452011,V4.3.0,3";
    const std::string other = "Siglent Technologies,SDM3065X,SDM36GBQ6R0456,3.01.01.10";
    const struct {
        const char* name;
        std::string boundInBase;
        bool commandLine;
    } rows[] = {{"bound in the instance's file", own, false},
                {"bound on the command line", other, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testenv::ScopedHome home;
        const std::string base = home.file(".ravlet.conf");
        const std::string profile = home.file(deviceProfileFileName(own));
        testenv::writeText(base, "bind_device_id=" + row.boundInBase + "\n");
        testenv::writeText(profile,
                           "mode_font_scale=4.5\nlast_device_model=SDM3065X\nbind_device_id=" + other + "\n");
        testenv::writeText(home.file(deviceProfileFileName(other)), "show_graph=0\n");
        WindowHarness h;
        if (row.commandLine) {
            h.ui->loadDeviceProfileForBindIfPresent(own);
            h.ui->setForcedBindDeviceId(own);
        }
        ASSERT_EQ(h.ui->configPath, profile);
        EXPECT_FLOAT_EQ(h.ui->modeFontScale, 4.5f);
        h.ui->saveConfig();
        EXPECT_EQ(valueIn(base, "bind_device_id"), own);
        EXPECT_EQ(valueIn(profile, "bind_device_id"), own);
        EXPECT_EQ(valueIn(profile, "last_device_model"), "XDM1041");
    }
}

TEST(Profiles, SameDeviceAgainCausesNoSwitchAndNoWrite) {
    WindowHarness h;
    h.state.deviceType = DeviceType::Multimeter;
    h.state.setDeviceId("OWON,XDM1041,ABC,V4");
    h.ui->update();
    int writes = 0;
    setAtomicWriteHookForTesting(
        [&](AtomicWriteStep step) { return writes += step == AtomicWriteStep::CreateTemp, 0; });
    h.state.setDeviceId(""); // lost
    h.ui->update();
    h.state.setDeviceId("OWON,XDM1041,ABC,V4");
    for (int i = 0; i < 3; ++i)
        h.ui->update();
    setAtomicWriteHookForTesting({});
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(h.ui->lastDeviceId, "OWON,XDM1041,ABC,V4");
}

TEST(Profiles, ExistingProfileIsLoadedAndTheWindowKept) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    const std::string profile = ui.deviceConfigPath("OWON,XDM1041,ABC,V4");
    testenv::writeText(profile, "show_graph=0\nmode_font_scale=9.5\nwindow_width=600\nwindow_pos_x=3\n");
    ui.showGraph = true;
    h.state.setDeviceId("OWON,XDM1041,ABC,V4");
    ui.update();
    EXPECT_FALSE(ui.showGraph);
    EXPECT_FLOAT_EQ(ui.modeFontScale, 9.5f);
    EXPECT_EQ(ui.windowWidth, 1411);
    EXPECT_EQ(ui.windowPosX, 135);
    EXPECT_EQ(valueIn(profile, "window_width"), "1411");
}

// A profile saved in the overlay layout asks, while it loads, for the overlay
// window; at run time the window keeps its place, its size and its column.
TEST(Profiles, ProfileSavedInTheOverlayLayoutNeitherMovesTheWindowNorHidesTheColumn) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    const std::string profile = ui.deviceConfigPath("OWON,XDM1041,ABC,V4");
    testenv::writeText(profile, "controls_column_visible=0\nwindow_saved_with_menu_visible=0\nwindow_pos_x=40\n"
                                "window_pos_y=50\nwindow_width=700\nwindow_height=400\nmode_font_scale=9.5\n");
    ASSERT_TRUE(ui.controlsColumnVisible);
    int w = 0, hgt = 0, x = 0, y = 0;
    ASSERT_FALSE(ui.getPendingResize(w, hgt));
    ASSERT_FALSE(ui.getPendingPos(x, y));
    h.state.setDeviceIdAndType("OWON,XDM1041,ABC,V4", DeviceType::Multimeter);
    ui.update();
    EXPECT_FLOAT_EQ(ui.modeFontScale, 9.5f); // the profile is in use
    EXPECT_TRUE(ui.controlsColumnVisible);
    EXPECT_FALSE(ui.getPendingResize(w, hgt)) << w << "x" << hgt;
    EXPECT_FALSE(ui.getPendingPos(x, y)) << x << "," << y;
    EXPECT_EQ(ui.windowPosX, 135);
    EXPECT_EQ(ui.windowPosY, 101);
    EXPECT_EQ(ui.windowWidth, 1411);
    EXPECT_EQ(ui.windowHeight, 900);
    EXPECT_EQ(ui.readoutColumnWidthPx, 1411 - kControlsColumnWidth - columnGapPx());
    EXPECT_EQ(valueIn(profile, "controls_column_visible"), "1");
    EXPECT_EQ(valueIn(profile, "window_width"), "1411");
}

TEST(Profiles, BoundDeviceProfileIsChosenAtStart) {
    testenv::ScopedHome home;
    const std::string profile = home.file(".ravlet-XDM1041-ABC.conf");
    testenv::writeText(home.file(".ravlet.conf"), "mode_font_scale=4\nbind_device_id= OWON,XDM1041,ABC,V4\r\n"
                                                  "bind_device_id=Riden,RD6006,1,1\n");
    testenv::writeText(profile, "show_graph=1\n");
    serialtest::OutputCapture capture;
    WindowHarness h;
    EXPECT_EQ(h.ui->configPath, profile);
    EXPECT_EQ(h.ui->baseConfigPath, home.file(".ravlet.conf"));
    EXPECT_TRUE(h.ui->showGraph);
    EXPECT_FLOAT_EQ(h.ui->modeFontScale, 4.0f); // not in the profile: kept from the base file
    EXPECT_EQ(serialtest::countLines(capture.out(), "Loaded dedicated device profile from " + profile), 1);

    // Already current: nothing is loaded a second time.
    h.ui->tryLoadDedicatedPerDeviceProfileAfterBaseLoad();
    EXPECT_EQ(serialtest::countLines(capture.out(), "Loaded dedicated device profile"), 1);
}

TEST(Profiles, RememberedPowerMeterNamesTheProfileWhenNothingIsBound) {
    testenv::ScopedHome home;
    testenv::writeText(home.file(".ravlet.conf"), "last_uul_powermac_reconnect_device_id=not a 2UUL meter\n"
                                                  "last_pld_reconnect_device_id=PLD,USB-C Meter,ttyUSB0,0\n");
    testenv::writeText(home.file(".ravlet-PLD-USB-C-Meter.conf"), "graph_source=1\n");
    WindowHarness h;
    EXPECT_EQ(h.ui->configPath, home.file(".ravlet-PLD-USB-C-Meter.conf"));
    EXPECT_EQ(h.ui->graphSource, 1);
}

TEST(Profiles, InstanceSwitch) {
    testenv::ScopedHome home;
    testenv::writeText(home.file(".ravlet.conf"), "mode_font_scale=4\n");
    WindowHarness h(false, true);
    ASSERT_TRUE(h.ui->usbtmcEnabled);
    h.ui->setInstanceId(0);
    EXPECT_EQ(h.ui->instanceId, 0);
    EXPECT_EQ(h.ui->configPath, home.file(".ravlet.conf"));
    EXPECT_TRUE(h.ui->usbtmcEnabled);

    // No file for instance 3 yet: the fresh defaults, and the first save makes it.
    h.ui->setInstanceId(3);
    EXPECT_EQ(h.ui->configPath, home.file(".ravlet-3.conf"));
    EXPECT_EQ(h.ui->baseConfigPath, home.file(".ravlet-3.conf"));
    EXPECT_FALSE(h.ui->usbtmcEnabled);
    EXPECT_FLOAT_EQ(h.ui->measurementFontScale, 20.0f);
    h.ui->saveConfig();
    EXPECT_TRUE(fs::exists(home.file(".ravlet-3.conf")));

    // A further instance starts from its own file only: keys missing there keep
    // their construction defaults, not instance 0's values; its bound device's profile follows.
    testenv::writeText(home.file(".ravlet-2.conf"), "show_graph=1\nbind_device_id=Riden,RD6006,7,1\n");
    testenv::writeText(home.file(".ravlet-RD6006-7.conf"), "graph_source=2\n");
    WindowHarness second;
    second.ui->setInstanceId(2);
    EXPECT_FLOAT_EQ(second.ui->modeFontScale, 5.0f);
    EXPECT_TRUE(second.ui->showGraph);
    EXPECT_EQ(second.ui->configPath, home.file(".ravlet-RD6006-7.conf"));
    EXPECT_EQ(second.ui->baseConfigPath, home.file(".ravlet-2.conf"));
    EXPECT_EQ(second.ui->graphSource, 2);
}

// Instance 0 remembers a PLD meter and has switched to its profile. A second
// window must neither inherit that memory nor take the profile over.
TEST(Profiles, FurtherInstanceNeverTakesInstanceZerosProfile) {
    testenv::ScopedHome home;
    testenv::writeText(home.file(".ravlet.conf"),
                       "mode_font_scale=4\nshow_graph=1\nlast_pld_reconnect_port=/dev/ttyUSB3\n"
                       "last_pld_reconnect_device_id=PLD,USB-C Meter,ttyUSB3,0\n");
    const std::string pldProfile = home.file(".ravlet-PLD-USB-C-Meter.conf");
    testenv::writeText(pldProfile, "window_pos_x=10\ngraph_source=1\n");
    testenv::writeText(home.file(".ravlet-2.conf"), "window_pos_x=777\n");
    WindowHarness h;
    ASSERT_EQ(h.ui->configPath, pldProfile); // instance 0 would use the meter's profile

    h.ui->setInstanceId(2);
    EXPECT_EQ(h.ui->configPath, home.file(".ravlet-2.conf"));
    EXPECT_TRUE(h.ui->lastPldReconnectPort.empty());
    EXPECT_TRUE(h.ui->lastPldReconnectDeviceId.empty());
    EXPECT_EQ(h.ui->windowPosX, 777);
    EXPECT_FLOAT_EQ(h.ui->modeFontScale, 5.0f); // construction defaults where the file is silent
    EXPECT_FALSE(h.ui->showGraph);
    EXPECT_EQ(h.ui->graphSource, 0);
    h.ui->saveConfig();
    EXPECT_EQ(valueIn(pldProfile, "window_pos_x"), "10");
    EXPECT_EQ(valueIn(home.file(".ravlet-2.conf"), "last_pld_reconnect_port"), "<none>");
    EXPECT_EQ(valueIn(home.file(".ravlet-2.conf"), "bind_device_id"), "<none>");
}

TEST(Profiles, BoundDeviceProfileFromTheCommandLine) {
    WindowHarness h;
    const std::string profile = h.ui->deviceConfigPath("OWON,XDM1041,ABC,V4");
    h.ui->loadDeviceProfileForBindIfPresent("OWON,XDM1041,ABC,V4"); // no profile yet: nothing changes
    EXPECT_NE(h.ui->configPath, profile);
    testenv::writeText(profile, "graph_source=3\n");
    h.ui->loadDeviceProfileForBindIfPresent(" OWON,XDM1041,ABC,V4\r\n");
    EXPECT_EQ(h.ui->configPath, profile);
    EXPECT_EQ(h.ui->graphSource, 3);
}

TEST(Profiles, WindowTitleNamesTheDeviceOrTheLinkState) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    ui.stopPresenceThread(); // the model text below is the test's alone
    const std::string base = kTitle;
    const std::pair<const char*, std::string> rows[] = {
        {"Riden,RD6006,00012345,1.41", base + " - RD6006 00012345"},
        {"UT61E+ BT (BLE)", base + " - UT61E+ BT (BLE)"},
        {"A,B, ser \r\n", base + " - B ser"},
        {"FNIRSI,FNB58,,0", base + " - FNB58"},
        {"UNI-T UT61E+,1234,5678", base + " - UT61E+ 5678"},
    };
    for (const auto& [identity, title] : rows)
        EXPECT_EQ(ui.windowTitleText(identity), title) << identity;

    ui.fnirsiEnabled = true;
    h.fnirsi.status = LinkStatus::Idle;
    EXPECT_EQ(ui.windowTitleText(""), base + " | FNIRSI (disconnected)");
    h.fnirsi.status = LinkStatus::Scanning;
    EXPECT_EQ(ui.windowTitleText(""), base + " | FNIRSI (scanning...)");
    h.fnirsi.status = LinkStatus::Connected;
    EXPECT_EQ(ui.windowTitleText(""), base);

    ui.fnirsiEnabled = false;
    ui.usbtmcEnabled = true;
    {
        std::lock_guard<std::mutex> lock(ui.presenceMutex);
        ui.presentSiglentModel = "UNI-T UT8805E";
    }
    EXPECT_EQ(ui.windowTitleText(""), base + " | UNI-T (disconnected)");
    h.usbtmc.status = LinkStatus::Scanning;
    {
        std::lock_guard<std::mutex> lock(ui.presenceMutex);
        ui.presentSiglentModel = "SDM3055";
    }
    EXPECT_EQ(ui.windowTitleText(""), base + " | Siglent (scanning...)");
}

} // namespace
