// The FNIRSI link: the report codec, then the thread in the order a connection
// runs (search and open, start commands, the connected loop, the way out), and
// the presence test.
#include "links/usb/fnirsi_hid_thread.h"

#include <cstring>
#include <memory>

#include "base/error_log.h"
#include "base/number_text.h"
#include "model/link_hold.h"
#include "model/steady_clock.h"

namespace {

constexpr uint8_t kReportStart = 0xAA;
constexpr uint8_t kDataReportKind = 0x04;
constexpr size_t kFirstSampleOffset = 2;
constexpr size_t kSampleBytes = 15;
// Within a sample: voltage 4, current 4, D+ 2, D- 2, one unused byte, temperature 2.
constexpr size_t kCurrentOffset = 4, kDataPlusOffset = 8, kDataMinusOffset = 10, kTemperatureOffset = 13;
constexpr double kVoltsPerUnit = 1e-5;
constexpr double kAmpsPerUnit = 1e-5;
constexpr double kDataLineVoltsPerUnit = 1e-3;
constexpr double kCelsiusPerUnit = 0.1;

constexpr uint8_t kCrcPolynomial = 0x39;
constexpr uint8_t kCrcInitial = 0x42;

constexpr int kStartReplyWaitMs = 100;
constexpr int kKeepAliveMs = 1000;
constexpr int kPollSliceMs = 50;
constexpr int kStateUpdateMs = 200;
constexpr int kMaxDrainWakes = 64;

constexpr const char* kConnectionLabel = "HID";
constexpr const char* kNameFragments[] = {"FNB58", "FNB48", "FNIRSI", "HOTSPOTEK"};

uint32_t littleEndian(const uint8_t* p, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

std::string hexId(uint16_t id) {
    return cFormat("%x", static_cast<unsigned>(id));
}

void fnirsiInputReportCallback(void* context, const uint8_t* report, size_t length) {
    if (context) static_cast<FnirsiReportSink*>(context)->add(report, length);
}

void fnirsiRemovalCallback(void* context) {
    if (context) static_cast<FnirsiReportSink*>(context)->removed.store(true);
}

} // namespace

// [SECTION] The meter's reports

uint8_t fnirsiCrc8(const uint8_t* data, size_t length) {
    uint8_t crc = kCrcInitial;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ kCrcPolynomial : crc << 1);
    }
    return crc;
}

std::array<uint8_t, kFnirsiReportBytes> fnirsiOutputReport(FnirsiCommand command) {
    std::array<uint8_t, kFnirsiReportBytes> report{};
    report[0] = kReportStart;
    report[1] = static_cast<uint8_t>(command);
    report[kFnirsiReportBytes - 1] = fnirsiCrc8(report.data() + 1, kFnirsiReportBytes - 2);
    return report;
}

const char* fnirsiModelName(uint16_t vendorId, uint16_t productId) {
    if (vendorId == 0x5548 && productId == 0x1000) return "FNB58";
    switch (productId) {
    case 0x0049:
        return "FNB48S";
    case 0x5555:
    case 0x5558:
        return "FNB58";
    default:
        return "FNIRSI";
    }
}

bool fnirsiIsDataReport(const uint8_t* report, size_t length) {
    return length >= 2 && report[0] == kReportStart && report[1] == kDataReportKind;
}

bool fnirsiDecodeReport(const uint8_t* report, size_t length, FnirsiSamples& out) {
    // Short reports decode their missing fields as 0, as the zero-filled slot would.
    uint8_t slot[kFnirsiReportBytes] = {};
    std::memcpy(slot, report, length < sizeof slot ? length : sizeof slot);
    if (!fnirsiIsDataReport(slot, sizeof slot)) return false;
    for (size_t k = 0; k < kFnirsiSamplesPerReport; ++k)
        out.volts[k] = littleEndian(slot + kFirstSampleOffset + k * kSampleBytes, 4) * kVoltsPerUnit;
    const uint8_t* last = slot + kFirstSampleOffset + (kFnirsiSamplesPerReport - 1) * kSampleBytes;
    out.amps = littleEndian(last + kCurrentOffset, 4) * kAmpsPerUnit;
    out.dataPlusVolts = littleEndian(last + kDataPlusOffset, 2) * kDataLineVoltsPerUnit;
    out.dataMinusVolts = littleEndian(last + kDataMinusOffset, 2) * kDataLineVoltsPerUnit;
    out.celsius = littleEndian(last + kTemperatureOffset, 2) * kCelsiusPerUnit;
    return true;
}

// [SECTION] A silent meter

FnirsiSilenceWatch::Restart FnirsiSilenceWatch::restartDue(int64_t nowMs) {
    if (nowMs - lastMs_ < restartAfterMs_) return Restart::No;
    lastMs_ = nowMs;
    if (silent_) return Restart::Again;
    silent_ = true;
    return Restart::FirstOfSilence;
}

bool FnirsiSilenceWatch::dataCame(int64_t nowMs) {
    lastMs_ = nowMs;
    const bool ended = silent_;
    silent_ = false;
    return ended;
}

// [SECTION] Object life

FnirsiHIDThread::FnirsiHIDThread(MeterState& state, MeasurementQueue& readings) : UsbLink(state, readings) {}

FnirsiHIDThread::~FnirsiHIDThread() {
    stop();
}

struct FnirsiHIDThread::OpenMeter {
    std::unique_ptr<hid::Device> device;
    std::string model;
};

// [SECTION] The thread

void FnirsiHIDThread::threadLoop(std::atomic<bool>& transportConnected) {
    printOut("[FNIRSI] Thread started");
    status.store(LinkStatus::Idle);
    while (running.load()) {
        if (!beginSearchPass(running, status, transportConnected, clock)) continue;
        OpenMeter meter;
        if (!findAndOpen(meter)) {
            idleAndBackOff(running, status, clock);
            continue;
        }
        if (!running.load() || transportConnected.load()) {
            status.store(LinkStatus::Idle);
            continue;
        }

        printOut("[FNIRSI] Connected to " + meter.model);
        status.store(LinkStatus::Connected);
        transportConnected.exchange(true);
        publishLinkIdentity(meterState, DeviceType::FnirsiUsbMeter, "FNIRSI," + meter.model + ",,0",
                            kConnectionLabel);

        FnirsiReportSink sink;
        // The meter answers the start commands or not; either way it streams.
        // A write that fails here shows again at the first keep-alive.
        sendStartCommands(*meter.device, sink);
        connectedLoop(*meter.device, sink, meter.model);

        meter.device.reset();
        printOut("[FNIRSI] Disconnected");
        status.store(LinkStatus::Idle);
        resetMeterState();
        transportConnected.exchange(false);
        idleAndBackOff(running, status, clock);
    }
    status.store(LinkStatus::Idle);
    printOut("[FNIRSI] Thread exited");
}

// Tries the attached meters in turn. A failure is reported the first time it
// happens, not on every pass while it lasts.
bool FnirsiHIDThread::findAndOpen(OpenMeter& meter) {
    const std::vector<hid::HidDeviceInfo> candidates = hidCandidates(kFnirsiMeterIds);
    if (candidates.empty()) openFailures.forget(); // a meter plugged in later is reported afresh
    for (const hid::HidDeviceInfo& candidate : candidates) {
        const std::string model = fnirsiModelName(candidate.vendorId, candidate.productId);
        const std::string found = "[FNIRSI] Found HID vid=0x" + hexId(candidate.vendorId) + " pid=0x" +
                                  hexId(candidate.productId) + " (" + model + ")";
        hid::OpenError error = hid::OpenError::None;
        int err = 0;
        meter.device = hid::backend().open(candidate, &error, &err);
        if (meter.device) {
            openFailures.forget();
            printOut(found);
            meter.model = model;
            return true;
        }
        if (error == hid::OpenError::NotFound || !openFailures.firstTime(candidate.node, error)) continue;
        printOut(found);
        switch (error) {
        case hid::OpenError::Permission:
            printErr("[FNIRSI] Failed to open " + model + " (HID \xE2\x80\x94 " +
                     permissionAdvice(candidate) + ")");
            break;
        case hid::OpenError::Busy:
            printOut("[FNIRSI] " + model + " on " + nodeForMessage(candidate) +
                     " is in use by another program; trying again later");
            break;
        default:
            printErr("[FNIRSI] Failed to open " + model + " (HID \xE2\x80\x94 " +
                     hid::describe("open", nodeForMessage(candidate), err) + ")");
            break;
        }
    }
    return false;
}

bool FnirsiHIDThread::sendStartCommands(hid::Device& device, FnirsiReportSink& sink) {
    const auto collect = [&sink](const uint8_t* report, size_t length) {
        fnirsiInputReportCallback(&sink, report, length);
    };
    bool written = true;
    for (FnirsiCommand command : {FnirsiCommand::Start1, FnirsiCommand::Start2}) {
        const auto report = fnirsiOutputReport(command);
        written = device.writeOutput(0, report.data(), report.size(), nullptr) && written;
        if (!device.pump(clock.real(kStartReplyWaitMs), true, collect)) fnirsiRemovalCallback(&sink);
    }
    return written;
}

void FnirsiHIDThread::connectedLoop(hid::Device& device, FnirsiReportSink& sink, const std::string& model) {
    const auto collect = [&sink](const uint8_t* report, size_t length) {
        fnirsiInputReportCallback(&sink, report, length);
    };
    std::deque<FnirsiReportSink::Slot> reports;
    std::deque<uint64_t> lengths;
    int64_t lastKeepAliveMs = clock.nowMs();
    int64_t lastStateMs = lastKeepAliveMs;
    FnirsiSilenceWatch silence(lastKeepAliveMs);
    // The thread itself may be held (the program stopped, the machine
    // starved it) anywhere in a turn: it looks before its wait for reports
    // and after it, and counts every silence from the wake-up.
    LinkHoldWatch hold(lastKeepAliveMs);
    int64_t ownWaitMs = 0; // since the last wake-up: the start commands' waits
    const auto heldUp = [&](int64_t nowMs, int64_t waitedMs) {
        const int64_t heldMs = hold.woke(nowMs, waitedMs);
        if (heldMs == 0) return false;
        silence.heldUntil(nowMs);
        if (!heldPastStaleLimit(heldMs, DeviceType::FnirsiUsbMeter)) return false; // read as live
        printOut("[FNIRSI] " + heldDropLine(heldMs, dropWaitingReports(device, sink), "reports"));
        return true;
    };
    while (running.load()) {
        if (loopTurnHook) loopTurnHook();
        if (sink.removed.load()) {
            printOut("[FNIRSI] Device removed");
            return;
        }
        const int64_t nowMs = clock.nowMs();
        if (heldUp(nowMs, ownWaitMs)) continue;
        ownWaitMs = 0;
        if (nowMs - lastKeepAliveMs >= kKeepAliveMs) {
            lastKeepAliveMs = nowMs;
            const auto keepAlive = fnirsiOutputReport(FnirsiCommand::KeepAlive);
            if (!device.writeOutput(0, keepAlive.data(), keepAlive.size(), nullptr)) {
                printErr("[FNIRSI] Write failed - disconnect");
                return;
            }
        }
        if (!device.pump(clock.real(kPollSliceMs), true, collect)) fnirsiRemovalCallback(&sink);
        const int64_t wokeMs = clock.nowMs();
        if (heldUp(wokeMs, kPollSliceMs)) continue;

        sink.takeAll(reports, lengths);
        for (size_t i = 0; i < reports.size(); ++i) {
            FnirsiSamples samples;
            if (!fnirsiDecodeReport(reports[i].data(), reports[i].size(), samples)) continue;
            if (silence.dataCame(wokeMs)) printOut("[FNIRSI] Data from " + model + " again");
            publishSamples(samples, lastStateMs);
        }
        // Judged as of the wake-up, after what was waiting then was read.
        // A meter that missed its keep-alives waits for the start commands.
        const FnirsiSilenceWatch::Restart restart = silence.restartDue(wokeMs);
        if (restart == FnirsiSilenceWatch::Restart::FirstOfSilence)
            printOut(cFormat("[FNIRSI] No data from %s for %d s - starting it again", model.c_str(),
                             kFnirsiRestartAfterMs / 1000));
        if (restart != FnirsiSilenceWatch::Restart::No) {
            if (!sendStartCommands(device, sink)) {
                printErr("[FNIRSI] Write failed - disconnect");
                return;
            }
            ownWaitMs = 2 * kStartReplyWaitMs;
        }
    }
}

// Whatever the sink holds and the node has ready: taken without a wait and
// dropped. The count of the data reports among them.
uint64_t FnirsiHIDThread::dropWaitingReports(hid::Device& device, FnirsiReportSink& sink) {
    uint64_t dropped = 0;
    const auto count = [&dropped](const uint8_t* report, size_t length) {
        if (fnirsiIsDataReport(report, length)) ++dropped;
    };
    std::deque<FnirsiReportSink::Slot> reports;
    std::deque<uint64_t> lengths;
    sink.takeAll(reports, lengths);
    for (size_t i = 0; i < reports.size(); ++i)
        count(reports[i].data(), lengths[i]);
    // A meter that streams faster than the node is emptied would keep this
    // going: a bounded number of wake-ups, as many reports as the kernel
    // queues many times over.
    for (int wake = 0; wake < kMaxDrainWakes; ++wake) {
        bool came = false;
        const bool present =
            device.pump(std::chrono::milliseconds(0), true, [&](const uint8_t* report, size_t length) {
                came = true;
                count(report, length);
            });
        if (!present) fnirsiRemovalCallback(&sink);
        if (!present || !came) break;
    }
    return dropped;
}

void FnirsiHIDThread::publishSamples(const FnirsiSamples& samples, int64_t& lastStateMs) {
    // The values go into the meter state with the first report since the meter
    // connected, then at most every kStateUpdateMs; the samples are counted
    // after them, so that a moved count never stands for values not stored.
    const int64_t nowMs = clock.nowMs();
    const bool first = meterState.valuesStoredNs.load() == MeterState::kNothingStored;
    if (first || nowMs - lastStateMs >= kStateUpdateMs) {
        lastStateMs = nowMs;
        const double volts = samples.volts[kFnirsiSamplesPerReport - 1];
        meterState.voltage.store(volts);
        meterState.current.store(samples.amps);
        meterState.power.store(volts * samples.amps);
        meterState.dataPlusVoltage.store(samples.dataPlusVolts);
        meterState.dataMinusVoltage.store(samples.dataMinusVolts);
        meterState.temperature.store(samples.celsius);
        meterState.mode.store(MeterMode::VoltsDc);
        meterState.lastValue.store(volts);
        meterState.markValuesStored();
    }
    for (double volts : samples.volts) {
        queue.enqueue(
            {volts, steadyNowNs(), MeterMode::VoltsDc, true}); // a full queue drops it; the link never waits
        meterState.sampleCount.fetch_add(1);
    }
}

void FnirsiHIDThread::resetMeterState() {
    meterState.forgetStoredValues(); // before the values go
    clearLinkIdentity(meterState);
    for (std::atomic<double>* value :
         {&meterState.voltage, &meterState.current, &meterState.power, &meterState.dataPlusVoltage,
          &meterState.dataMinusVoltage, &meterState.temperature})
        value->store(0.0);
}

// [SECTION] Presence

bool fnirsiMeterUsbPresent() {
    return usbDevicePresent(kFnirsiMeterIds, kNameFragments) || hidDevicePresent(kFnirsiMeterIds);
}
