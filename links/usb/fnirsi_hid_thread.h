// The FNIRSI USB power meter link (FNB58, FNB48S) over USB HID. Its thread
// finds the meter, sends the two start commands and a keep-alive every second,
// and decodes the meter's 64-byte input reports: four samples each, every
// sample's voltage goes into the reading queue, and with the first report and
// then at most every 200 ms the fourth sample's voltage, current, power,
// data-line voltages and temperature go into MeterState for the power-meter
// readout.
//
// The report codec above the link class is pure, for the tests and the fuzz
// target.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "links/usb/hid_link_common.h"
#include "links/usb/usb_link.h"

// [SECTION] The meter's reports

constexpr UsbId kFnirsiMeterIds[] = {{0x2E3C, 0x5558}, {0x2E3C, 0x5555}, {0x2E3C, 0x0049}, {0x5548, 0x1000}};

constexpr size_t kFnirsiReportBytes = 64; // both directions
constexpr size_t kFnirsiSlotBytes = 512;  // input reports are taken up to this size
constexpr size_t kFnirsiSamplesPerReport = 4;

enum class FnirsiCommand : uint8_t { Start1 = 0x81, Start2 = 0x82, KeepAlive = 0x83 };

// CRC-8, polynomial 0x39, initial value 0x42, most significant bit first, no
// final XOR.
uint8_t fnirsiCrc8(const uint8_t* data, size_t length);
// AA, the command, zeros, and the CRC-8 of bytes 1 to 62 in byte 63.
std::array<uint8_t, kFnirsiReportBytes> fnirsiOutputReport(FnirsiCommand command);

// "FNB58", "FNB48S" or "FNIRSI" for any other product id.
const char* fnirsiModelName(uint16_t vendorId, uint16_t productId);

struct FnirsiSamples {
    double volts[kFnirsiSamplesPerReport] = {}; // every sample's voltage
    double amps = 0.0;                          // the rest: the fourth sample's
    double dataPlusVolts = 0.0;
    double dataMinusVolts = 0.0;
    double celsius = 0.0;
};

// A data report starts AA 04.
bool fnirsiIsDataReport(const uint8_t* report, size_t length);
// Decodes a data report; bytes past length read as zero. False for any other
// report.
bool fnirsiDecodeReport(const uint8_t* report, size_t length, FnirsiSamples& out);

// [SECTION] A silent meter

// The meter streams only while it gets a keep-alive every second; one that
// missed them (its program was held up for a few seconds) stops and waits for
// the start commands. A connected link that has had no data report for
// kFnirsiRestartAfterMs sends them again, and again every kFnirsiRestartAfterMs
// while the meter stays silent.
constexpr int kFnirsiRestartAfterMs = 2000;

// Decides when the start commands go out again. Times in the link's
// milliseconds; pure, for the tests.
class FnirsiSilenceWatch {
  public:
    // The start commands went out at startedMs.
    explicit FnirsiSilenceWatch(int64_t startedMs, int restartAfterMs = kFnirsiRestartAfterMs)
        : restartAfterMs_(restartAfterMs), lastMs_(startedMs) {}

    enum class Restart { No, FirstOfSilence, Again };
    // Whether to send the start commands now; anything but No counts them as
    // sent at nowMs. FirstOfSilence once per silence, Again after it.
    Restart restartDue(int64_t nowMs);
    // A data report came at nowMs. True when it ends a silence that
    // restartDue reported.
    bool dataCame(int64_t nowMs);
    // The link was held up (not listening) until nowMs: the restart delay
    // counts from then. A silence it had found goes on.
    void heldUntil(int64_t nowMs) { lastMs_ = nowMs; }
    bool silent() const { return silent_; }

  private:
    int restartAfterMs_;
    int64_t lastMs_; // the last data report, or the last start commands after it
    bool silent_ = false;
};

// [SECTION] The link

using FnirsiReportSink = HidReportSink<kFnirsiSlotBytes>;

class FnirsiHIDThread : public UsbLink {
  public:
    FnirsiHIDThread(MeterState& state, MeasurementQueue& queue);
    ~FnirsiHIDThread() override;

    // Runs the link's clock factor times faster (tests; before start).
    void setSpeedUpForTesting(int factor) { clock.setSpeedUp(factor); }
    // Called on the link thread at the top of every turn of the connected
    // loop: a test holds the thread there as a stop of the program would
    // (before start).
    void setLoopTurnHookForTesting(std::function<void()> hook) { loopTurnHook = std::move(hook); }

  protected:
    void threadLoop(std::atomic<bool>& transportConnected) override;

  private:
    struct OpenMeter;
    bool findAndOpen(OpenMeter& meter);
    // Sends 0x81 and 0x82, each followed by a short wait for reports; false
    // when a write failed or the device went.
    bool sendStartCommands(hid::Device& device, FnirsiReportSink& sink);
    void connectedLoop(hid::Device& device, FnirsiReportSink& sink, const std::string& model);
    uint64_t dropWaitingReports(hid::Device& device, FnirsiReportSink& sink);
    void publishSamples(const FnirsiSamples& samples, int64_t& lastStateMs);
    void resetMeterState();

    LinkClock clock;
    OpenFailureMemory openFailures;
    std::function<void()> loopTurnHook;
};

// Presence test for the presence thread: a FNIRSI meter is attached. Reads
// sysfs only; opens nothing.
bool fnirsiMeterUsbPresent();
