// An instrument on a link other than the serial one forgets every remembered
// serial reconnect target.
#include <fstream>

#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"

namespace {

TEST(ReconnectMemory, InstrumentOnAnotherLinkForgetsEveryFamily) {
    wt::WindowHarness h;
    const std::string base = h.ui->baseConfigPath;
    {
        std::ofstream out(base);
        out << "last_riden_rd60xx_reconnect_id=Riden,RD6006,00012345,1.41\nkeep=1\nlast_pld_reconnect_port=/"
               "dev/p\n"
               "last_pld_reconnect_device_id=PLD,USB-C Meter,p,0\n";
    }
    ASSERT_TRUE(h.ui->loadConfig());
    ASSERT_FALSE(h.ui->lastPldReconnectDeviceId.empty());

    // Not connected yet: nothing is forgotten.
    h.ui->fnirsiEnabled = true;
    h.ui->update();
    EXPECT_FALSE(h.ui->lastRidenRd60xxReconnectId.empty());

    h.ui->fnirsiEnabled = false;
    h.ui->update();
    ASSERT_TRUE(wt::waitFor([&] { return !h.fnirsi.worker.alive(); }));
    h.fnirsi.worker.behaviour.connects = true;
    h.ui->fnirsiEnabled = true;
    h.ui->update();
    ASSERT_TRUE(wt::waitFor([&] { return h.fnirsi.status.load() == LinkStatus::Connected; }));
    h.ui->update();
    EXPECT_EQ(h.ui->lastRidenRd60xxReconnectId, "");
    EXPECT_EQ(h.ui->lastPldReconnectPort, "");
    EXPECT_EQ(h.ui->lastPldReconnectDeviceId, "");
    // Only the window's own lines, for the other windows' saves, took their place.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(testenv::readText(base), "keep=1\ninstrument_in_use=" + pid + "\nlink_in_use=" + pid + " --fnirsi\n");
    h.ui->fnirsiEnabled = false;
    h.ui->update();
}

} // namespace
