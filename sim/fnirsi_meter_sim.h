// A simulated FNIRSI FNB58 (or FNB48S) USB power meter: after the two start
// commands it streams 64-byte data reports, four samples each with the CRC-8
// in the last byte, at reportsPerSecond (the meter's own rate is 25), as long
// as a keep-alive comes at least every kKeepAliveTimeoutMs. It answers each
// start command with a short status report first, which the program ignores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/hid_sim_port.h"

namespace sim {

class FnirsiMeterSim : public HidInstrument {
  public:
    static constexpr int kMeterReportsPerSecond = 25;
    static constexpr int64_t kKeepAliveTimeoutNs = 3'000'000'000;

    explicit FnirsiMeterSim(double reportsPerSecond = kMeterReportsPerSecond);

    // The fourth sample carries these; the first three step the voltage down
    // by kSampleStepVolts each (not below 0), so that a window showing any
    // sample but the last shows a plainly different voltage.
    static constexpr double kSampleStepVolts = 0.1;
    void setVolts(double volts) { volts_ = volts; }
    void setAmps(double amps) { amps_ = amps; }
    void setRate(double reportsPerSecond) { rate_ = reportsPerSecond; }
    // A paused meter sends nothing and picks up at its rate when resumed.
    void setPaused(bool paused) { paused_ = paused; }
    // The meter pauses by itself once it has delivered this many reports in
    // its stream (0: never).
    void setPauseAfterReports(uint64_t reports) { pauseAfterReports_ = reports; }
    // Each report's voltage higher than the last by this much (0: steady).
    void setRamp(double voltsPerReport) { ramp_ = voltsPerReport; }
    // How long the meter streams after the last keep-alive (tests shorten it
    // as they speed up the link's clock).
    void setKeepAliveTimeoutNs(int64_t ns) { keepAliveTimeoutNs_ = ns; }
    // Keep-alives that never reach the meter, as while the program that sends
    // them is held up: the meter stops once its timeout has passed, and only
    // the start commands make it stream again.
    void setKeepAlivesLost(bool lost) { keepAlivesLost_ = lost; }

    // Samples delivered to the program since it started the stream (a report
    // the port could not deliver is lost and counted apart), and whether the
    // meter streams.
    uint64_t samplesDelivered() const { return reportsDelivered_ * 4; }
    uint64_t reportsDelivered() const { return reportsDelivered_; }
    uint64_t reportsLost() const { return reportsLost_; }
    bool streaming() const { return streaming_; }
    int keepAlives() const { return keepAlives_; }
    // Times the start commands began a stream, since the program opened it.
    int streamStarts() const { return streamStarts_; }

    // One data report as the meter sends it.
    Report dataReport() const;

    void onOpen(HidSimPort& port) override;
    void onOutput(const uint8_t* report, size_t length, HidSimPort& port) override;
    void onTick(HidSimPort& port, int64_t nowNs) override;

  private:
    double rate_;
    double volts_ = 5.1234;
    double amps_ = 1.2345;
    double ramp_ = 0.0;
    bool started1_ = false;
    bool streaming_ = false;
    bool paused_ = false;
    uint64_t pauseAfterReports_ = 0;
    int64_t streamStartNs_ = 0;
    int64_t nextReportNs_ = 0;
    int64_t lastKeepAliveNs_ = 0;
    uint64_t reportsDelivered_ = 0;
    uint64_t reportsLost_ = 0;
    int keepAlives_ = 0;
    int streamStarts_ = 0;
    int64_t keepAliveTimeoutNs_ = kKeepAliveTimeoutNs;
    bool keepAlivesLost_ = false;
};

} // namespace sim
