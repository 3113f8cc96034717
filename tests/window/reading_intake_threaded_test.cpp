// The power histories of a FNB58 read by the real FNIRSI link (against a
// simulated meter behind the real hidraw layer) and sampled by the window's
// frames: they begin with the meter's first report, both when it is first
// connected and when it is found again after an unplug.
#include <cmath>
#include <memory>

#include "links/usb/fnirsi_hid_thread.h"
#include "sim/fnirsi_meter_sim.h"
#include "tests/support/hid_rig.h"
#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

const sim::SimUsbDevice kSlowStartFnb58{0x2E3C, 0x5558, "FNB58"};
constexpr double kReportedVolts = 5.1234, kReportedAmps = 1.2345; // what the simulated meter reports

void pauseMeter(hidtest::HidRig::Plugged& meter, bool paused) {
    meter.port->withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { m.setPaused(paused); });
}

// Every point of the three power histories is one the meter reported.
void expectOnlyReportedPoints(const UIRenderer& ui) {
    for (double v : ui.voltageValues)
        EXPECT_NEAR(v, kReportedVolts, 1e-9);
    for (double a : ui.currentValues)
        EXPECT_NEAR(a, kReportedAmps, 1e-9);
    for (double w : ui.powerValues)
        EXPECT_NEAR(w, kReportedVolts * kReportedAmps, 1e-9);
}

TEST(ReadingIntakeLink, PowerHistoriesBeginWithTheMetersFirstReport) {
    WindowHarness h;
    hidtest::HidRig hid;
    std::atomic<bool> transportConnected{false};
    FnirsiHIDThread link{h.state, h.queue};
    link.setSpeedUpForTesting(hidtest::linkSpeedUp());

    // The meter is slow with its first report: it streams only once resumed.
    auto model = std::make_unique<sim::FnirsiMeterSim>(200);
    model->setPaused(true);
    auto& meter = hid.plug(kSlowStartFnb58, std::move(model));
    link.start(transportConnected);

    for (int connect = 1; connect <= 2; ++connect) {
        SCOPED_TRACE(connect);
        // Identified, but nothing reported yet: a frame well past the history's
        // spacing takes no point.
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return h.state.connected.load() && h.state.deviceType.load() == DeviceType::FnirsiUsbMeter;
        }));
        const size_t before = h.ui->voltageValues.size();
        sleepMs(60);
        h.ui->update();
        EXPECT_EQ(h.ui->voltageValues.size(), before);
        EXPECT_EQ(h.ui->currentValues.size(), before);
        EXPECT_EQ(h.ui->powerValues.size(), before);

        pauseMeter(meter, false);
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return h.ui->voltageValues.size() >= before + 3;
        }));
        expectOnlyReportedPoints(*h.ui);

        if (connect == 2) break;
        // Pulled while the frames go on, and plugged in again, slow again.
        hid.unplug(meter);
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return !h.state.connected.load() && h.state.deviceType.load() == DeviceType::Unknown;
        }));
        pauseMeter(meter, true);
        hid.replug(meter, kSlowStartFnb58);
    }
    link.stop();
    h.ui->update();
    expectOnlyReportedPoints(*h.ui);
}

} // namespace
