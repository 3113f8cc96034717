// The link a window has in use, kept in its own settings file for the other
// windows' saves: every link the window switches on by itself, without a
// command-line option, reaches the row that another window's save collects for
// it, and leaves it again when the window no longer uses it.
#include "instances/window_set.h"
#include "sim/sim_registry.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/settings_keys.h"

namespace {

using wt::WindowHarness;

// A window's row as another window's save collects it: from its process (this
// one), whose command line names its number and no link.
LaunchSpec rowForOtherWindows(int32_t instance = 0) {
    const int32_t self = static_cast<int32_t>(::getpid());
    const std::vector<RunningInstanceRow> rows = collectRunningInstanceRows([self, instance] {
        return std::vector<ProgramProcess>{{self, {"mervane", "--instance", std::to_string(instance)}}};
    });
    return rows.empty() ? LaunchSpec{} : rows.front().spec;
}

// Frames until the row that other windows collect has this link (as a row writes it).
bool rowReaches(WindowHarness& h, const std::string& link, int32_t instance = 0) {
    return wt::waitFor(
        [&] {
            h.holdProbe();
            h.updateWithCheckDue();
            return linkOptionText(rowForOtherWindows(instance)) == link;
        },
        10000);
}

TEST(LinkInUse, LinksTheWindowSwitchesOnByItselfReachItsRowForOtherWindows) {
    sim::SimPort meter;
    ASSERT_TRUE(meter.start(sim::findSimInstrument("owon-xdm1041")->make())) << meter.error();
    // A meter of this kind is plugged in after the window started.
    const auto plugIn = [](std::atomic<bool> WindowHarness::*plugged, const char* link) {
        return [plugged, link](WindowHarness& h) {
            (h.*plugged) = true;
            return std::string(link);
        };
    };
    const struct {
        const char* what;
        bool usbtmcAtStart;
        std::function<std::string(WindowHarness&)> switchOn; // returns the link as the row writes it
    } cases[] = {
        {"USBTMC meter found at start", true, [](WindowHarness&) { return std::string("--siglent"); }},
        {"USBTMC meter plugged in", false, plugIn(&WindowHarness::siglentAttached, "--siglent")},
        {"FNIRSI meter plugged in", false, plugIn(&WindowHarness::fnirsiAttached, "--fnirsi")},
        {"UNI-T meter plugged in", false, plugIn(&WindowHarness::unitAttached, "--unit")},
        {"Bluetooth LE switched on in the column", false,
         [](WindowHarness& h) {
             h.ui->bleEnabled = true;
             return std::string("--ble");
         }},
        {"a port that serial auto-connect found", false,
         [&meter](WindowHarness& h) {
             const std::string path = h.devices.addPort("ttyACM0", meter.path());
             std::lock_guard<std::mutex> lock(h.ui->presenceMutex);
             h.ui->presenceSerialPorts = {path};
             return "--port " + quoteOptionValue(path);
         }},
    };
    const std::string pid = std::to_string(::getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHarness h(false, c.usbtmcAtStart);
        h.usbtmc.worker.behaviour.connects = true;
        h.fnirsi.worker.behaviour.connects = true;
        h.unitHid.worker.behaviour.connects = true;
        h.ble.worker.behaviour.connects = true;
        testenv::writeText(h.ui->baseConfigPath, "keep=1\n");
        EXPECT_EQ(linkOptionText(rowForOtherWindows()), "");
        const std::string link = c.switchOn(h);
        EXPECT_TRUE(rowReaches(h, link)) << testenv::readText(h.ui->baseConfigPath);
        // The link the window's own save writes for it; the file's other lines are kept.
        EXPECT_EQ(linkOptionText(h.ui->windowSetSelf()), link);
        EXPECT_EQ(readConfigKeyValue(h.ui->baseConfigPath, kLinkInUseKey), pid + " " + link);
        EXPECT_NE(testenv::readText(h.ui->baseConfigPath).find("keep=1\n"), std::string::npos);
        h.serial.stop();
    }
}

TEST(LinkInUse, GoesWithTheLinkAndOutlivesAWholeFileSave) {
    WindowHarness h;
    h.ble.worker.behaviour.connects = true;
    h.ui->bleEnabled = true;
    ASSERT_TRUE(rowReaches(h, "--ble"));
    h.ui->saveConfig(); // the window's own file is the current one: rewritten whole
    EXPECT_EQ(linkOptionText(rowForOtherWindows()), "--ble");

    h.ui->bleEnabled = false;
    EXPECT_TRUE(rowReaches(h, ""));
    EXPECT_EQ(testenv::readText(h.ui->baseConfigPath).find("link_in_use="), std::string::npos)
        << testenv::readText(h.ui->baseConfigPath);

    // Under another instance number, the file of that number is told.
    h.ui->setInstanceId(3);
    h.ui->bleEnabled = true;
    EXPECT_TRUE(rowReaches(h, "--ble", 3));
}

} // namespace
