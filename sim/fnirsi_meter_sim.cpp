/*
 * Plays a USB power meter towards the HID port, whose callbacks drive it. Opening the port resets
 * the stream state, two start commands in order begin streaming, and ticks then send encoded
 * reports when due. The stream ends once keep-alives stay away too long, even while paused.
 */
#include "sim/fnirsi_meter_sim.h"

#include <algorithm>
#include <cmath>

#include "links/usb/fnirsi_hid_thread.h"
#include "model/steady_clock.h"

namespace sim {

namespace {

// Low byte first: 0x1234 in two bytes becomes 34 12.
void putLittle(Report& r, size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        r[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t units(double value, double perUnit) {
    return static_cast<uint32_t>(std::lround(value / perUnit));
}

} // namespace

FnirsiMeterSim::FnirsiMeterSim(double reportsPerSecond) : rate_(reportsPerSecond) {}

Report FnirsiMeterSim::dataReport() const {
    Report r(kFnirsiReportBytes, 0);
    r[0] = 0xAA;
    r[1] = 0x04;
    // Samples take 15 bytes each from offset 2, so the last ends at byte 61; bytes not written
    // here stay zero but still count in the CRC.
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = 2 + 15 * k;
        // At 5.1234 V the samples read 4.8234, 4.9234, 5.0234 and 5.1234; the floor at 0 keeps the
        // unsigned encoding from wrapping.
        const double volts = std::max(0.0, volts_ - kSampleStepVolts * static_cast<double>(3 - k));
        putLittle(r, at, units(volts, 1e-5), 4);
        putLittle(r, at + 4, units(amps_, 1e-5), 4);
        putLittle(r, at + 8, units(0.6, 1e-3), 2);   // D+
        putLittle(r, at + 10, units(0.59, 1e-3), 2); // D-
        putLittle(r, at + 13, units(25.3, 0.1), 2);  // temperature
    }
    r[63] = fnirsiCrc8(r.data() + 1, 62);
    return r;
}

void FnirsiMeterSim::onOpen(HidSimPort&) {
    started1_ = streaming_ = false;
    reportsDelivered_ = reportsLost_ = 0;
    keepAlives_ = streamStarts_ = 0;
}

void FnirsiMeterSim::onOutput(const uint8_t* report, size_t length, HidSimPort& port) {
    // Report number 0, then AA and the command.
    if (length < 3 || report[0] != 0x00 || report[1] != 0xAA) return;
    const uint8_t command = report[2];
    const uint8_t status[4] = {0xAA, 0x03, command, 0x00};
    if (command == static_cast<uint8_t>(FnirsiCommand::Start1)) {
        started1_ = true;
        port.input(status, sizeof status);
    } else if (command == static_cast<uint8_t>(FnirsiCommand::Start2) && started1_) {
        port.input(status, sizeof status);
        streaming_ = true;
        // Taken after the reply, so that a wait for room there does not use up the keep-alive
        // time.
        streamStartNs_ = lastKeepAliveNs_ = steadyNowNs();
        nextReportNs_ = streamStartNs_ + static_cast<int64_t>(1e9 / rate_);
        reportsDelivered_ = reportsLost_ = 0;
        ++streamStarts_;
    } else if (command == static_cast<uint8_t>(FnirsiCommand::KeepAlive) && !keepAlivesLost_) {
        lastKeepAliveNs_ = steadyNowNs();
        ++keepAlives_;
    }
}

void FnirsiMeterSim::onTick(HidSimPort& port, int64_t nowNs) {
    if (!streaming_) return;
    if (nowNs - lastKeepAliveNs_ > keepAliveTimeoutNs_) {
        streaming_ = false; // the meter stops on its own without keep-alives
        return;
    }
    const auto periodNs = static_cast<int64_t>(1e9 / rate_);
    if (paused_) {
        // Keeps moving the due time ahead, so that resuming brings no burst of overdue reports.
        nextReportNs_ = nowNs + periodNs;
        return;
    }
    // A report that waits for room lets go of the port's lock: a pause may come
    // in between.
    while (!paused_ && nowNs >= nextReportNs_) {
        if (port.input(dataReport()))
            ++reportsDelivered_;
        else
            ++reportsLost_;
        if (pauseAfterReports_ > 0 && reportsDelivered_ >= pauseAfterReports_) paused_ = true;
        volts_ += ramp_;
        // Stepping from the due time, not from now, lets a late tick catch up: at 1250 reports per
        // second, one 1.6 ms late sends the overdue ones too.
        nextReportNs_ += periodNs;
    }
}

} // namespace sim
