// The AVHzY identification against the simulated meters, which take the C3's
// handshake only as the meter does: nine exact requests in their order, then
// the stream request. The link's own operations run on the test thread; the
// meter on its port's thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/serial/serial_thread_access.h"
#include "sim/avhzy_meter_sim.h"

namespace {

using serialtest::FamilyRig;
using serialtest::OutputCapture;
using Meter = sim::AvhzyMeterSim;

TEST(AvhzyLink, StreamingMeterTakesTheWholeHandshakeAndStreams) {
    OutputCapture capture;
    FamilyRig rig;
    ASSERT_TRUE(rig.open(std::make_unique<Meter>(Meter::Mode::Streaming, "C3A001"))) << rig.port.error();
    ASSERT_TRUE(SerialThreadTest::avhzyTryIdentify(rig.link));
    EXPECT_EQ(rig.state.getDeviceId(), "AVHzY,C3,C3A001,0");
    EXPECT_EQ(rig.state.deviceType.load(), DeviceType::UsbPowerMeter);
    EXPECT_FLOAT_EQ(static_cast<float>(rig.state.voltage.load()), 5.08f);
    EXPECT_FLOAT_EQ(static_cast<float>(rig.state.current.load()), 1.25f);
    size_t taken = 0;
    size_t refused = 0;
    size_t streams = 0;
    rig.port.withModel<Meter>([&](Meter& m) {
        taken = m.handshakeFrames();
        refused = m.refusedFrames();
        streams = m.streamRequests();
    });
    EXPECT_EQ(taken, 9u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(streams, 1u);
    EXPECT_EQ(
        serialtest::countLines(capture.out(), "Device: AVHzY,C3,C3A001,0 (USB power meter, binary protocol)"),
        1);
}

} // namespace
