// A FNB58 read by the real FNIRSI link (against a simulated meter behind the
// real hidraw layer) in the window's frames. The power histories begin with the
// meter's first report, both when it is first connected and when it is found
// again after an unplug; when it is lost, every history is emptied. A meter
// that sends one report and then nothing never shows zeros as a reading. A
// meter that falls silent while it stays plugged in
// gives way to dashes once the staleness limit has passed since its last
// reading, and shows its new values when it sends again. The link's clock runs
// faster than real time; the window's limit is looked at through the
// readouts' own clock argument, so no test waits it out.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "links/usb/fnirsi_hid_thread.h"
#include "sim/fnirsi_meter_sim.h"
#include "tests/support/hid_rig.h"
#include "tests/window/window_harness.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"

namespace {

using wt::WindowHarness;

const sim::SimUsbDevice kFnb58{0x2E3C, 0x5558, "FNB58"};
constexpr double kReportedVolts = 5.1234, kReportedAmps = 1.2345; // what the simulated meter reports

// A window, a rig with the meter's node and the link, whose clock runs faster.
struct FnirsiWindow {
    FnirsiWindow() { link.setSpeedUpForTesting(hidtest::linkSpeedUp()); }
    WindowHarness h;
    hidtest::HidRig hid;
    std::atomic<bool> transportConnected{false};
    FnirsiHIDThread link{h.state, h.queue};
};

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
    FnirsiWindow w;
    WindowHarness& h = w.h;
    FnirsiHIDThread& link = w.link;

    // The meter is slow with its first report: it streams only once resumed.
    auto model = std::make_unique<sim::FnirsiMeterSim>(200);
    model->setPaused(true);
    auto& meter = w.hid.plug(kFnb58, std::move(model));
    link.start(w.transportConnected);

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
        w.hid.unplug(meter);
        ASSERT_TRUE(wt::waitFor([&] {
            h.ui->update();
            return !h.state.connected.load() && h.state.deviceType.load() == DeviceType::Unknown;
        }));
        // Lost: the window falls back to the multimeter's layout, and no
        // history keeps the meter's points to draw there.
        h.ui->update();
        EXPECT_TRUE(h.ui->measurementValues.empty());
        EXPECT_TRUE(h.ui->voltageValues.empty());
        EXPECT_TRUE(h.ui->currentValues.empty());
        EXPECT_TRUE(h.ui->powerValues.empty());
        pauseMeter(meter, true);
        w.hid.replug(meter, kFnb58);
    }
    link.stop();
    h.ui->update();
    expectOnlyReportedPoints(*h.ui);
}

constexpr int64_t kMs = 1'000'000;
const ImVec2 kSection(900.0f, 400.0f);

void withMeter(hidtest::HidRig::Plugged& meter, const std::function<void(sim::FnirsiMeterSim&)>& f) {
    meter.port->withModel<sim::FnirsiMeterSim>(f);
}

// The power rows and the data-line line at a time.
std::vector<std::string> rowsAt(UIRenderer& ui, int64_t nowNs) {
    std::vector<std::string> texts;
    for (const PsuTextItem& item : ui.composePsuReadouts(DeviceType::FnirsiUsbMeter, kSection, nowNs).items)
        texts.push_back(item.text);
    return texts;
}

// Whether a text shows a zero reading: what the meter state holds before the
// link stored anything.
bool showsZero(const std::string& text) {
    return text.find("0.00") != std::string::npos || text.find("TEMP 0.0 ") != std::string::npos;
}

// A meter that sends one report and then nothing: no frame shows zeros as its
// reading, not before its report nor after it; its report's values show from
// when the link stored them, until the staleness limit.
TEST(ReadingIntakeLink, AMeterThatSendsOneReportNeverShowsZeros) {
    FnirsiWindow w;
    WindowHarness& h = w.h;
    UIRenderer& ui = *h.ui;
    auto model = std::make_unique<sim::FnirsiMeterSim>(200);
    model->setPauseAfterReports(1);
    w.hid.plug(kFnb58, std::move(model));
    w.link.start(w.transportConnected);

    std::vector<std::string> zeros; // every text with zeros that a frame showed
    const auto frame = [&] {
        ui.update();
        h.frame();
        ui.decimalPlaces = 2;
        ui.tabularSpacing = false;
        ui.psuShowMax = true;
        const int64_t now = steadyNowNs();
        std::vector<std::string> texts{ui.composeReadout(now).readingText};
        for (const PsuTextItem& item : ui.composePsuReadouts(DeviceType::FnirsiUsbMeter, kSection, now).items)
            texts.push_back(item.text);
        for (const std::string& text : texts)
            if (showsZero(text)) zeros.push_back(text);
    };
    // Connected, then its one report counted.
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return h.state.deviceType.load() == DeviceType::FnirsiUsbMeter && h.state.sampleCount.load() >= 4;
    }));
    // Frames go on for a while after it.
    const int64_t until = steadyNowNs() + testenv::scaledMs(300) * kMs;
    while (steadyNowNs() < until) frame();
    EXPECT_TRUE(zeros.empty()) << zeros.front();

    // Its values were stored before it was counted.
    const int64_t stored = h.state.valuesStoredNs.load();
    ASSERT_NE(stored, MeterState::kNothingStored);
    EXPECT_EQ(ui.composeReadout(stored).readingText, "    5.12V");
    const std::vector<std::string> rows = rowsAt(ui, stored);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "    1.23 A"), rows.end());
    EXPECT_EQ(ui.composeReadout(stored + 3000 * kMs).readingText, "    5.12V");
    EXPECT_EQ(ui.composeReadout(stored + 3001 * kMs).readingText, " ---- ");
    w.link.stop();
}

TEST(ReadingIntakeLink, ASilentFnirsiMeterShowsDashesWithinTheLimitAndItsNewValuesOnceItSends) {
    FnirsiWindow w;
    WindowHarness& h = w.h;
    UIRenderer& ui = *h.ui;
    ui.decimalPlaces = 2;
    ui.psuShowHeading = ui.psuShowLabels = ui.psuShowMax = false;
    ui.psuShowVoltage = ui.psuShowCurrent = ui.psuShowPower = true;
    const std::string degrees = "\xC2\xB0"
                                "C";
    const std::vector<std::string> dashes{"    ---- V", "    ---- A", "    ---- W",
                                          "D+ ---- V   D- ---- V   TEMP ---- " + degrees};
    const auto frame = [&] {
        ui.update();
        h.frame();
    };

    auto& meter = w.hid.plug(kFnb58, std::make_unique<sim::FnirsiMeterSim>(200));
    w.link.start(w.transportConnected);
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        return ui.composeReadout(steadyNowNs()).readingText == "    5.12V";
    }));
    EXPECT_EQ(rowsAt(ui, steadyNowNs()), (std::vector<std::string>{"    5.12 V", "    1.23 A", "    6.32 W",
                                                                    "D+ 0.60 V   D- 0.59 V   TEMP 25.3 " + degrees}));

    // Silent, still plugged in. Frames go on until the link has stored
    // nothing for a while (many of the meter's report periods).
    withMeter(meter, [](sim::FnirsiMeterSim& m) { m.setPaused(true); });
    const int64_t quietNs = testenv::scaledMs(300) * kMs;
    uint64_t samples = h.state.sampleCount.load();
    int64_t movedNs = steadyNowNs();
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        const int64_t now = steadyNowNs();
        if (h.state.sampleCount.load() != samples) {
            samples = h.state.sampleCount.load();
            movedNs = now;
        }
        return now - movedNs > quietNs;
    }));
    frame();
    const size_t points = ui.measurementValues.size();
    const int64_t last = h.state.valuesStoredNs.load(); // when the link stored the last reading
    EXPECT_EQ(ui.composeReadout(last + 3000 * kMs).readingText, "    5.12V");
    EXPECT_EQ(rowsAt(ui, last + 3000 * kMs)[0], "    5.12 V");
    EXPECT_EQ(ui.composeReadout(last + 3001 * kMs).readingText, " ---- ");
    EXPECT_EQ(rowsAt(ui, last + 3001 * kMs), dashes);
    frame();
    EXPECT_EQ(ui.measurementValues.size(), points); // and the graph took nothing

    // It sends again, new values.
    withMeter(meter, [](sim::FnirsiMeterSim& m) {
        m.setVolts(7.5);
        m.setAmps(0.4);
        m.setPaused(false);
    });
    ASSERT_TRUE(wt::waitFor([&] {
        frame();
        const int64_t now = steadyNowNs();
        return ui.composeReadout(now).readingText == "    7.50V" && rowsAt(ui, now)[1] == "    0.40 A";
    }));
    EXPECT_EQ(rowsAt(ui, steadyNowNs()), (std::vector<std::string>{"    7.50 V", "    0.40 A", "    3.00 W",
                                                                    "D+ 0.60 V   D- 0.59 V   TEMP 25.3 " + degrees}));
    EXPECT_GT(ui.measurementValues.size(), points);
    w.link.stop();
}

} // namespace
