// The UNI-T link against simulated meters behind simulated CP2110 and CH9329
// bridges, through the real hidraw layer: each meter identified with its
// identity, its readings in the queue, the probe order on a bridge with no
// meter, an unplug, a bridge another program holds, and the session flag the
// presence test reads. The link's clock runs faster than real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "links/usb/unit_hid_thread.h"
#include "links/usb/unit_meter_protocols.h"
#include "tests/serial/output_capture.h"
#include "sim/unit_bridge_sim.h"
#include "tests/support/hid_rig.h"

namespace {

using hidtest::HidRig;
using serialtest::countLines;
using serialtest::OutputCapture;
using serialtest::waitFor;

const sim::SimUsbDevice kCp2110{0x10C4, 0xEA80, "CP2110 HID USB-to-UART Bridge"};
const sim::SimUsbDevice kCh9329{0x1A86, 0xE429, "CH9329"};
constexpr int kIdentifyTimeoutMs = testenv::kEventuallyMs;

// How often a CP2110 bridge carried the request: its output reports are
// numbered by their byte count.
size_t timesSent(const std::vector<sim::Report>& outputs, const uint8_t* request, size_t length) {
    // The record starts with the report number, which for a CP2110 is the request's length, and
    // then holds the request without padding. Since std::count compares whole reports, a CH9329
    // report, with number 0 and its length in the data, would not be counted.
    sim::Report report{static_cast<uint8_t>(length)};
    report.insert(report.end(), request, request + length);
    return static_cast<size_t>(std::count(outputs.begin(), outputs.end(), report));
}

// Adds the choice of bridge and simulated meter to the common link rig. The meter moves into the
// bridge simulator, so a test sets its value before plugging it in and afterwards watches the
// traffic through the returned reference.
struct UnitRig : hidtest::LinkRig<UnitHidThread> {
    HidRig::Plugged& plug(bool ch9329, std::unique_ptr<sim::UartMeter> meter,
                          sim::BridgeOptions options = {}) {
        return hid.plug(ch9329 ? kCh9329 : kCp2110,
                        std::make_unique<sim::UnitBridgeSim>(ch9329, std::move(meter), options));
    }
};

// One row of the identification test: which meter sits behind which bridge, how both behave, and
// what the link must then publish in its state and queue.
struct MeterCase {
    const char* name;
    bool ch9329;
    sim::UnitMeterModel model;
    // The first option says whether the meter answers a name request, and the last one puts it in
    // overload.
    sim::UnitMeterOptions options;
    // Matters for CH9329 rows: how input reports are laid out, and whether the bridge takes only
    // requests with the zero ahead of the length.
    sim::BridgeOptions bridge;
    // The value set on the simulated meter, which must come out of the queue again. In an overload
    // row infinity is expected in its place.
    double value;
    const char* identity;
    DeviceType type;
    MeterMode mode;
};

// The rows with a silent name request show what the link falls back on. A UT61E+ known only by its
// measurements becomes plain UNI-T, and a UT171 loses the B that its name reply supplies. An
// overloaded UT8804E still counts as identified, but its readings carry the mode Unknown.
const MeterCase kMeters[] = {
    {"UT61E+",
     false,
     sim::UnitMeterModel::Ut61ePlus,
     {},
     {},
     1.2345,
     "UNIT,UT61E+,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT61E+ answering measurements only",
     false,
     sim::UnitMeterModel::Ut61ePlus,
     {false, 100, false},
     {},
     2.5,
     "UNIT,UNI-T,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT61E+ behind a CH9329 of the second layout",
     true,
     sim::UnitMeterModel::Ut61ePlus,
     {},
     {sim::Ch9329Input::LengthByte, true},
     0.5,
     "UNIT,UT61E+,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT171",
     false,
     sim::UnitMeterModel::Ut171,
     {true, 10, false},
     {},
     3.25,
     "UNIT,UT171B,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT171 answering a measurement only",
     false,
     sim::UnitMeterModel::Ut171,
     {false, 10, false},
     {},
     3.25,
     "UNIT,UT171,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT181A",
     false,
     sim::UnitMeterModel::Ut181a,
     {true, 10, false},
     {},
     -12.5,
     "UNIT,UT181A,,0",
     DeviceType::UnitDmm,
     MeterMode::VoltsDc},
    {"UT8804E reading 0.0 in bare frames",
     true,
     sim::UnitMeterModel::Ut8804e,
     {},
     {sim::Ch9329Input::BareFrames, false},
     0.0,
     "UNIT,UT8804E,,0",
     DeviceType::UnitUt880,
     MeterMode::VoltsDc},
    {"UT8804E in overload",
     true,
     sim::UnitMeterModel::Ut8804e,
     {true, 100, true},
     {},
     1.0,
     "UNIT,UT8804E,,0",
     DeviceType::UnitUt880,
     MeterMode::Unknown},
    {"UT8802",
     true,
     sim::UnitMeterModel::Ut8802,
     {true, 5, false},
     {},
     1.2345,
     "UNIT,UT8802,,0",
     DeviceType::UnitUt880,
     MeterMode::VoltsDc},
};

TEST(UnitLink, EachMeterIsIdentifiedAndItsReadingsQueued) {
    for (const MeterCase& c : kMeters) {
        SCOPED_TRACE(c.name);
        // Declared before the rig and therefore destroyed after it, so the capture is still in
        // place while the rig is torn down.
        OutputCapture capture;
        UnitRig rig;
        auto meter = sim::makeUnitMeter(c.model, c.options);
        meter->setValue(c.value);
        auto& bridge = rig.plug(c.ch9329, std::move(meter), c.bridge);
        // The link gets the flag that the links share: it raises it once a meter is connected and
        // must lower it again on stop or unplug.
        rig.link.start(rig.transportConnected);
        ASSERT_TRUE(waitFor([&] { return rig.connected(); }, kIdentifyTimeoutMs)) << capture.err();
        EXPECT_EQ(rig.state.getDeviceId(), c.identity);
        EXPECT_EQ(rig.state.deviceType.load(), c.type);
        EXPECT_EQ(rig.state.getPortName(), c.ch9329 ? "HID-CH9329" : "HID-CP2110");
        EXPECT_TRUE(rig.transportConnected.load());
        EXPECT_TRUE(g_unit_hid_session.load());
        EXPECT_TRUE(unitHidMeterPresent());

        // Readings arrive while the link polls and one drain may return fewer than three, so they
        // are collected over several.
        std::vector<MeasurementData> readings;
        ASSERT_TRUE(waitFor([&] {
            for (const auto& d : rig.drain())
                readings.push_back(d);
            return readings.size() >= 3;
        }));
        for (const auto& d : readings) {
            EXPECT_TRUE(d.valid);
            EXPECT_EQ(d.mode, c.mode);
            // Overload is compared for equality because the difference of two infinities is not a
            // number. Finite values get a small margin for rounding on their way through the
            // frame.
            if (c.options.overload)
                EXPECT_EQ(d.value, INFINITY);
            else
                EXPECT_NEAR(d.value, c.value, 1e-6);
        }
        EXPECT_EQ(rig.state.mode.load(), c.mode);
        EXPECT_GE(rig.state.sampleCount.load(), 3u);
        // The UT171 and UT181A stream for a while once asked: the link asks again
        // before they stop.
        if (c.model == sim::UnitMeterModel::Ut171 || c.model == sim::UnitMeterModel::Ut181a) {
            // timesSent recognises only the CP2110 form of a request. Behind a CH9329 the count
            // would stay 0 and the wait below would fail without saying why.
            ASSERT_FALSE(c.ch9329);
            const bool ut181 = c.model == sim::UnitMeterModel::Ut181a;
            const uint8_t* stream = ut181 ? kUt181StreamRequest : kUt171StreamRequest;
            const size_t length = ut181 ? sizeof kUt181StreamRequest : sizeof kUt171StreamRequest;
            // The first request starts the stream and the second proves the renewal. The readings
            // alone would not show it, as three can arrive from a single request.
            EXPECT_TRUE(waitFor([&] { return timesSent(bridge.port->outputs(), stream, length) >= 2; }))
                << timesSent(bridge.port->outputs(), stream, length);
        }
        if (c.bridge.ch9329ZeroPrefixOnly) {
            // Once the second layout was answered, every request uses it.
            const auto outputs = bridge.port->outputs();
            // back() on an empty vector is undefined, so the test stops here if nothing was sent.
            ASSERT_FALSE(outputs.empty());
            // Index 0 is the report number. The zero of the second layout follows at 1 and the
            // request's length at 2.
            EXPECT_EQ(outputs.back()[1], 0x00);
            EXPECT_EQ(outputs.back()[2], sizeof kUnitMeasurementRequest);
        }

        // The checks below do not wait, so stop() may return only after the session has ended and
        // the state is cleared.
        rig.link.stop();
        EXPECT_FALSE(g_unit_hid_session.load());
        EXPECT_FALSE(rig.transportConnected.load());
        EXPECT_FALSE(rig.state.connected.load());
        // Identity and type must not outlive the connection, or a reader of the state would still
        // see the meter that is gone.
        EXPECT_EQ(rig.state.getDeviceId(), "");
        EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
        const std::string identity = c.identity;
        // Cuts the five characters of "UNIT," from the front and the three of ",,0" from the end:
        // "UNIT,UT61E+,,0" has 14 characters, which leaves the six of "UT61E+".
        const std::string model = identity.substr(5, identity.size() - 5 - 3); // UNIT,<model>,,0
        // Exactly one such line also shows that the link did not drop the meter and connect again
        // during the test.
        EXPECT_EQ(countLines(capture.out(), "[UNI-T] Connected to " + model), 1) << capture.out();
    }
}

TEST(UnitLink, ABridgeWithoutAMeterHearsEveryProbeInTurnThenTheLinkLooksAgain) {
    OutputCapture capture;
    UnitRig rig;
    auto& bridge = rig.plug(false, sim::makeSilentMeter());
    rig.link.start(rig.transportConnected);
    // A second connection means that the first pass has run through all its probes and given up.
    // Stopping the link before the records are read keeps them from growing during the checks.
    ASSERT_TRUE(waitFor([&] { return bridge.port->connections() >= 2; }, kIdentifyTimeoutMs));
    rig.link.stop();

    const auto features = bridge.port->features();
    ASSERT_GE(features.size(), 3u);
    // The bridge is set up by feature reports, compared by position because their order is part of
    // what is tested. Later passes may add more, hence only a lower bound on their number.
    EXPECT_EQ(features[0], (sim::Report{0x41, 0x01}));
    EXPECT_EQ(features[1], (sim::Report{0x50, 0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x03, 0x00}));
    EXPECT_EQ(features[2], (sim::Report{0x43, 0x03}));

    // Output reports: the count of bytes is the report number.
    const auto request = [](const uint8_t* bytes, size_t n) {
        sim::Report r{static_cast<uint8_t>(n)};
        r.insert(r.end(), bytes, bytes + n);
        return r;
    };
    const sim::Report name = request(kUnitNameRequest, sizeof kUnitNameRequest);
    // The name is asked for three times before anything else, so that a slow or lost reply does
    // not cost a meter its model. Then come the measurement request of the short-frame meters and
    // one request for each of the UT171, UT181 and UT8804 protocols.
    const std::vector<sim::Report> expected = {
        name,
        name,
        name,
        request(kUnitMeasurementRequest, sizeof kUnitMeasurementRequest),
        request(kUt171Request, sizeof kUt171Request),
        request(kUt181Request, sizeof kUt181Request),
        request(kUt8804Request, sizeof kUt8804Request)};
    const auto outputs = bridge.port->outputs();
    // The second pass may already have sent some of its own probes, so only the first seven
    // reports are compared.
    ASSERT_GE(outputs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(outputs[i], expected[i]) << i;

    // The escaped bytes are the UTF-8 form of the dash in the message. The second pass may have
    // ended as well, so one line is the minimum.
    EXPECT_GE(countLines(capture.err(),
                         "[UNI-T] No UT61+/UT161/UT171/UT181/UT880 response \xE2\x80\x94 leaving HID device"),
              1)
        << capture.err();
    // The link prints this line when it opens a bridge, so two connections give at least two of
    // them.
    EXPECT_GE(countLines(capture.out(), "[UNI-T] Found HID vid=0x10c4 pid=0xea80 (CP2110)"), 2)
        << capture.out();
    EXPECT_FALSE(g_unit_hid_session.load());
    EXPECT_NE(rig.link.status.load(), LinkStatus::Connected);
}

// A bridge whose meter is switched off must not hide the one after it: each
// pass after a silent one tries the next bridge, naming the node it opened.
TEST(UnitLink, ASilentBridgeIsFollowedByTheNextOne) {
    OutputCapture capture;
    UnitRig rig;
    auto& silent = rig.plug(false, sim::makeSilentMeter());
    auto& withMeter = rig.plug(false, sim::makeUnitMeter(sim::UnitMeterModel::Ut61ePlus));
    // The test means something only if the silent bridge comes first in the order of nodes. Were
    // it second, the link would find the meter without ever passing a silent bridge.
    ASSERT_LT(silent.node, withMeter.node);
    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }, kIdentifyTimeoutMs)) << capture.out();
    EXPECT_EQ(rig.state.getDeviceId(), "UNIT,UT61E+,,0");
    // One connection: after the failed pass the link went on to the next bridge instead of trying
    // the same one again.
    EXPECT_EQ(silent.port->connections(), 1);

    const std::string found = "[UNI-T] Found HID vid=0x10c4 pid=0xea80 (CP2110) on ";
    const std::string out = capture.out();
    // The newline ends the node's name in the search, so that a node ending in 1 is not found
    // inside one ending in 10.
    const size_t first = out.find(found + silent.node + "\n");
    const size_t second = out.find(found + withMeter.node + "\n");
    // Both must be found before they are compared: npos is the largest size_t, so a missing second
    // line would pass as the later one.
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);

    // Once every bridge was tried, a new round begins at the first.
    rig.hid.unplug(withMeter);
    // With the meter gone only the silent bridge is left, and a second connection to it shows that
    // having been tried once does not exclude it for good.
    ASSERT_TRUE(waitFor([&] { return silent.port->connections() >= 2; }, kIdentifyTimeoutMs))
        << capture.out();
}

TEST(UnitLink, AnUnplugWhilePollingIsNoticedAndTheMeterIsFoundAgain) {
    OutputCapture capture;
    UnitRig rig;
    auto meter = sim::makeUnitMeter(sim::UnitMeterModel::Ut8802, {true, 5, false});
    auto& bridge = rig.plug(true, std::move(meter));
    rig.link.start(rig.transportConnected);
    // Waiting for a reading as well as the connection makes sure that the unplug falls into
    // polling and not into identification.
    ASSERT_TRUE(waitFor([&] { return rig.connected() && !rig.drain().empty(); }, kIdentifyTimeoutMs));

    rig.hid.unplug(bridge);
    ASSERT_TRUE(waitFor([&] { return !rig.state.connected.load(); }));
    // Checked without a wait of their own: by the time connected reads false, both flags must
    // already be down.
    EXPECT_FALSE(rig.transportConnected.load());
    EXPECT_FALSE(g_unit_hid_session.load());
    EXPECT_FALSE(unitHidMeterPresent());
    EXPECT_EQ(countLines(capture.out(), "[UNI-T] Device removed"), 1) << capture.out();

    rig.hid.replug(bridge, kCh9329);
    // Presence follows the plugged device, not the session: it is true again at once, before the
    // link has reconnected.
    EXPECT_TRUE(unitHidMeterPresent());
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }, kIdentifyTimeoutMs));
    // Throws away what the queue still holds, possibly from before the unplug, so that the next
    // reading proves that polling has resumed.
    rig.drain();
    ASSERT_TRUE(waitFor([&] { return !rig.drain().empty(); }));
    EXPECT_EQ(rig.state.getDeviceId(), "UNIT,UT8802,,0");
}

// Two programs polling one meter through one bridge would take each other's
// replies: a bridge another program holds is passed over, never shared.
TEST(UnitLink, ABridgeAnotherProgramHoldsIsPassedOverNeverShared) {
    OutputCapture capture;
    UnitRig rig;
    // Only the device entry is added, with no simulator behind it. The stream then creates an
    // empty file at the node's path, which can be opened and locked and whose size would show any
    // write.
    const std::string held = rig.hid.sysfs.addHidDevice(kCp2110);
    std::ofstream(held).flush();
    const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to the open file, not to the process, so the link's own open of the
    // same path meets a conflict although both run in this test program.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    rig.plug(false, sim::makeUnitMeter(sim::UnitMeterModel::Ut61ePlus));

    rig.link.start(rig.transportConnected);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }, kIdentifyTimeoutMs));
    EXPECT_EQ(std::filesystem::file_size(held), 0u); // nothing was ever written to it
    // The link may pass the held bridge more than once while it searches, but it must report it a
    // single time.
    EXPECT_EQ(countLines(capture.out(), "[UNI-T] CP2110 bridge on " + held + " is in use by another program"),
              1)
        << capture.out();
    // The link stops before the holder closes. Closing releases the lock, and a link still running
    // could then take the bridge.
    rig.link.stop();
    ::close(holder);
}

TEST(UnitLink, StaysIdleWhileAnotherLinkHoldsTheInstrument) {
    OutputCapture capture;
    UnitRig rig;
    auto& bridge = rig.plug(false, sim::makeUnitMeter(sim::UnitMeterModel::Ut61ePlus));
    // The test plays the other link by raising the shared flag itself, before the start, so that
    // the link never sees it lowered.
    rig.transportConnected.store(true);
    rig.link.start(rig.transportConnected);
    // Three seconds on the link's faster clock plus 20 ms of real time: at a speed-up of 100 that
    // would be 30 + 20 = 50 ms. It gives a link that ignored the flag time to open the bridge.
    sleepMs(3 * 1000 / hidtest::linkSpeedUp() + 20);
    EXPECT_EQ(rig.link.status.load(), LinkStatus::Idle);
    // Idle means that the bridge is not even opened.
    EXPECT_EQ(bridge.port->connections(), 0);
    EXPECT_FALSE(g_unit_hid_session.load());
    // Lowering the flag must be enough to connect. This also shows that the bridge and meter
    // worked all along and that the flag alone held the link back.
    rig.transportConnected.store(false);
    ASSERT_TRUE(waitFor([&] { return rig.connected(); }, kIdentifyTimeoutMs));
}

} // namespace
