// The AVHzY identification against the simulated meters, which take the C3's
// handshake only as the meter does: nine exact requests in their order, then
// the stream request. The link's own operations run on the test thread; the
// meter on its port's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tests/serial/serial_thread_access.h"
#include "links/serial/avhzy.h"
#include "sim/avhzy_meter_sim.h"
#include "sim/qianli_meter_sim.h"
#include "sim/repeat_sim.h"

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

// A streamer of reply-sized packets with plausible values (5.08 V, 1.25 A,
// 6.35 W, 0.60 V, 0.59 V) that was held up through the whole quiet listen:
// it sends nothing until the CT-2 request is on the wire, then what piled up
// meanwhile, two packets in one write, and one more every 50 ms. The bytes
// after the first 20 are there before the link reads any: no speed of either
// side lets the first packet pass for a reply alone.
class HeldUpStreamer : public sim::Instrument {
  public:
    void onReceive(const uint8_t* data, size_t length, sim::SimPort& port) override {
        heard_.append(reinterpret_cast<const char*>(data), length);
        if (started_ || heard_.find("Get Meter Data") == std::string::npos) return;
        started_ = true;
        sim::Bytes piled = packet();
        const sim::Bytes next = packet();
        piled.insert(piled.end(), next.begin(), next.end());
        port.reply(piled);
    }
    void onTick(sim::SimPort& port, int64_t nowNs) override {
        if (!started_) return;
        if (lastNs_ != 0 && nowNs - lastNs_ < 50'000'000) return;
        lastNs_ = nowNs;
        port.reply(packet());
    }

  private:
    static sim::Bytes packet() {
        sim::Bytes bytes;
        for (const float value : {5.08f, 1.25f, 6.35f, 0.60f, 0.59f}) {
            uint8_t raw[4];
            std::memcpy(raw, &value, sizeof raw); // little-endian, as the meter sends
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        return bytes;
    }
    std::string heard_;
    bool started_ = false;
    int64_t lastNs_ = 0;
};

// The CT-2 step on its own: a CT-2 speaks only when asked, so a port that
// sends anything unasked, before the request or after its 20-byte reply, is
// never taken for one, however plausible the 20 bytes it gives for a reply.
TEST(AvhzyLink, OnlyAPortThatWaitsToBeAskedIsACt2) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<sim::Instrument>()> instrument;
        bool ct2;
    } cases[] = {
        {"zeros", [] { return std::make_unique<sim::RepeatSim>(sim::Bytes(20, 0), 20); }, false},
        // A reply-sized burst now and then; well within the step's listen, so a
        // burst that a busy machine delays still comes while it listens.
        {"20 zeros every 60 ms", [] { return std::make_unique<sim::RepeatSim>(sim::Bytes(20, 0), 60); },
         false},
        {"Qianli measurement packets",
         [] {
             sim::QianliMeterSim::Options streaming;
             streaming.streaming = true;
             return std::make_unique<sim::QianliMeterSim>(streaming);
         },
         false},
        {"a streamer held up until the request", [] { return std::make_unique<HeldUpStreamer>(); }, false},
        {"CT-2", [] { return std::make_unique<Meter>(Meter::Mode::Ct2); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        FamilyRig rig;
        ASSERT_TRUE(rig.open(c.instrument())) << rig.port.error();
        EXPECT_EQ(SerialThreadTest::avhzyTryCt2(rig.link), c.ct2);
        const std::string ct2 = avhzy_make_ct2_device_id(rig.port.path());
        EXPECT_EQ(serialtest::countLines(capture.out(), "Device: " + ct2), c.ct2 ? 1 : 0);
        if (c.ct2) {
            EXPECT_EQ(rig.state.getDeviceId(), ct2);
            EXPECT_EQ(rig.state.deviceType.load(), DeviceType::UsbPowerMeter);
            EXPECT_FLOAT_EQ(static_cast<float>(rig.state.voltage.load()), 5.08f);
            EXPECT_FLOAT_EQ(static_cast<float>(rig.state.current.load()), 1.25f);
        } else {
            EXPECT_TRUE(rig.state.getDeviceId().empty());
            EXPECT_EQ(rig.state.deviceType.load(), DeviceType::Unknown);
        }
    }
}

} // namespace
