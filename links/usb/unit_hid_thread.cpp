// The UNI-T link, in the order a bridge is used: search and open, set-up,
// identification (one probe per meter family), polling, the way out; then the
// bridge I/O the steps share, and the presence test.
#include "links/usb/unit_hid_thread.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "base/number_text.h"
#include "links/usb/unit_meter_protocols.h"
#include "model/byte_window.h"
#include "model/steady_clock.h"

// openBridge sets this once a bridge is held and closeSession clears it. It is atomic because the
// presence test reads it from outside the link thread.
std::atomic<bool> g_unit_hid_session{false};

namespace {

// Link time for which setUpBridge pumps the bridge before it throws away whatever came in.
constexpr int kCp2110SetupSettleMs = 150;
constexpr int kCh9329SetupSettleMs = 50;
// A stop or a removal is noticed between slices, so this bounds how late a probe's wait reacts. A
// 500 ms name wait is about ten slices.
constexpr int kProbeSliceMs = 50;
constexpr int kPollSliceMs = 40;
constexpr int kNameAttempts = 3;
constexpr int kNameWaitMs = 500;
constexpr int kMeasurementWaitMs = 800;
constexpr int kUt17xWaitMs = 700;
constexpr int kUt8804WaitMs = 900;
constexpr int kUt8802WaitMs = 800;
constexpr int kStreamRequestPeriodMs = 2000; // UT171, UT181A: the meter streams once asked
constexpr int kPollPeriodMs = 200;           // the others answer one request each
// The decoder reads payload byte 13, so 14 bytes is the least that can be a measurement.
constexpr size_t kUt61MinPayload = 14;
constexpr size_t kNameMessageMin = 13; // 72, 11 or 16, and an 11-byte name
constexpr size_t kNameBytes = 11;

constexpr const char* kNameFragments[] = {"CP2110", "CH9329", "WCH", "KB-MS", "UT161", "UT61", "UT880"};

void unitInputReportCallback(void* context, const uint8_t* report, size_t length) {
    if (context) static_cast<UnitReportSink*>(context)->add(report, length);
}

// Nothing here sets the flag back to false. openBridge makes a new sink for each session instead.
void unitRemovalCallback(void* context) {
    if (context) static_cast<UnitReportSink*>(context)->removed.store(true);
}

// Folds a to z only, so the result does not depend on the locale and other bytes pass unchanged.
std::string upperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool contains(const std::string& text, const char* fragment) {
    return text.find(fragment) != std::string::npos;
}

struct FamilyPolling {
    const uint8_t* request; // nullptr: the meter streams by itself
    size_t length;
    int periodMs;
};

// Maps the identified family to what pollMeter sends and how often. The two streaming families get
// their request again every 2000 ms, the request-and-answer ones every 200 ms.
FamilyPolling pollingFor(UnitMeterFamily family) {
    switch (family) {
    case UnitMeterFamily::Ut61Plus:
        return {kUnitMeasurementRequest, sizeof kUnitMeasurementRequest, kPollPeriodMs};
    case UnitMeterFamily::Ut171:
        return {kUt171StreamRequest, sizeof kUt171StreamRequest, kStreamRequestPeriodMs};
    case UnitMeterFamily::Ut181:
        return {kUt181StreamRequest, sizeof kUt181StreamRequest, kStreamRequestPeriodMs};
    case UnitMeterFamily::Ut8804e:
        return {kUt8804Request, sizeof kUt8804Request, kPollPeriodMs};
    // Leaves the switch for the null request below, with which pollMeter listens without writing.
    case UnitMeterFamily::Ut8802:
        break;
    }
    return {nullptr, 0, kPollPeriodMs};
}

} // namespace

// [SECTION] Object life

UnitHidThread::UnitHidThread(MeterState& state, MeasurementQueue& readings) : UsbLink(state, readings) {}

// The thread works on the session, the sink and the receive buffer. It has to be stopped here,
// because the base class destructor runs after those members are gone.
UnitHidThread::~UnitHidThread() {
    stop();
}

// [SECTION] The thread

void UnitHidThread::threadLoop(std::atomic<bool>& transportConnected) {
    printOut("[UNI-T] Thread started");
    status.store(LinkStatus::Idle);
    while (running.load()) {
        if (!beginSearchPass(running, status, transportConnected, clock)) continue;
        if (!openBridge()) {
            idleAndBackOff(running, status, clock);
            continue;
        }
        // A stop, or a connection flagged in transportConnected, may have come while the bridge
        // was being opened. The bridge is given back before anything is sent through it.
        if (!running.load() || transportConnected.load()) {
            closeSession();
            status.store(LinkStatus::Idle);
            continue;
        }
        setUpBridge();
        // Made afresh for each session, so that no model name carries over from the meter before.
        Meter meter;
        if (!identify(meter)) {
            if (sink->removed.load())
                printOut("[UNI-T] Device removed");
            else
                printErr("[UNI-T] No UT61+/UT161/UT171/UT181/UT880 response \xE2\x80\x94 leaving HID device");
            closeSession();
            idleAndBackOff(running, status, clock);
            continue;
        }

        if (meter.model.empty()) meter.model = "UNI-T";
        printOut("[UNI-T] Connected to " + meter.model);
        status.store(LinkStatus::Connected);
        // Stays set for as long as pollMeter runs. It is cleared after closeSession and
        // clearLinkIdentity, so whoever sees it drop finds the bridge released and the identity
        // gone.
        transportConnected.exchange(true);
        const bool ut880 =
            meter.family == UnitMeterFamily::Ut8804e || meter.family == UnitMeterFamily::Ut8802;
        // The identity has four comma-separated fields with the third left empty: a UT8802 is
        // published as "UNIT,UT8802,,0".
        publishLinkIdentity(meterState, ut880 ? DeviceType::UnitUt880 : DeviceType::UnitDmm,
                            "UNIT," + meter.model + ",,0", unitBridgeLabel(session.bridge));
        // Blocks until a stop, the bridge's removal or a failed request; the lines after it undo
        // the connection in all three cases.
        pollMeter(meter);

        closeSession();
        printOut("[UNI-T] Disconnected");
        status.store(LinkStatus::Idle);
        clearLinkIdentity(meterState);
        transportConnected.exchange(false);
        idleAndBackOff(running, status, clock);
    }
    status.store(LinkStatus::Idle);
    printOut("[UNI-T] Thread exited");
}

// [SECTION] Search and set-up

// The first bridge that opens, taking those not yet tried in this round first:
// a bridge whose meter is off (or that carries another device) answers no
// probe, and must not keep every later bridge from being tried. Once all were
// tried a new round begins at the first. One that another program holds is
// skipped, never shared: two programs polling one meter would take each
// other's replies.
bool UnitHidThread::openBridge() {
    std::vector<hid::HidDeviceInfo> candidates = hidCandidates(kUnitBridgeIds);
    if (candidates.empty()) openFailures.forget(); // a bridge plugged in later is reported afresh
    const auto tried = [this](const hid::HidDeviceInfo& c) {
        return std::find(triedThisRound.begin(), triedThisRound.end(), c.node) != triedThisRound.end();
    };
    // Forgets nodes that are no longer listed. A bridge that was absent during a search pass and
    // returns on the same node therefore counts as untried.
    std::erase_if(triedThisRound, [&](const std::string& node) {
        return std::none_of(candidates.begin(), candidates.end(),
                            [&](const hid::HidDeviceInfo& c) { return c.node == node; });
    });
    // Untried bridges move to the front and both groups keep their order: with A already tried, A,
    // B, C becomes B, C, A.
    std::stable_partition(candidates.begin(), candidates.end(), [&](const auto& c) { return !tried(c); });
    for (const hid::HidDeviceInfo& candidate : candidates) {
        const UnitBridge bridge = unitBridgeKind(candidate.vendorId, candidate.productId);
        hid::OpenError error = hid::OpenError::None;
        int err = 0;
        std::unique_ptr<hid::Device> device = hid::backend().open(candidate, &error, &err);
        if (device) {
            openFailures.forget();
            // A tried bridge is reached only after every untried one failed to open, so its turn
            // starts a new round. With A and B both tried, A opens, the list is cleared and then
            // holds A alone, and the next pass begins with B.
            if (tried(candidate)) triedThisRound.clear(); // every bridge had its turn
            triedThisRound.push_back(candidate.node);
            printOut(cFormat("[UNI-T] Found HID vid=0x%x pid=0x%x (%s) on ",
                             static_cast<unsigned>(candidate.vendorId),
                             static_cast<unsigned>(candidate.productId), unitBridgeName(bridge)) +
                     nodeForMessage(candidate));
            session.device = std::move(device);
            session.bridge = bridge;
            // Each session starts in the CH9329's first output layout; unitQueryMeterName switches
            // to the second when the first brings no answer.
            session.ch9329ZeroPrefix = false;
            g_unit_hid_session.store(true);
            // With a new sink, neither the removal flag nor undrained reports of the last session
            // reach this one.
            sink = std::make_unique<UnitReportSink>();
            emptyReceiveBuffer();
            return true;
        }
        // A node that vanished since the listing is passed over silently and, since the test stops
        // there, not recorded as a failure. Other errors are printed only when new for that node,
        // so a repeating search does not repeat its messages.
        if (error == hid::OpenError::NotFound || !openFailures.firstTime(candidate.node, error)) continue;
        switch (error) {
        case hid::OpenError::Permission:
            printErr("[UNI-T] Failed to open HID \xE2\x80\x94 " + permissionAdvice(candidate));
            break;
        case hid::OpenError::Busy:
            printOut(std::string("[UNI-T] ") + unitBridgeName(bridge) + " bridge on " +
                     nodeForMessage(candidate) + " is in use by another program; trying again later");
            break;
        default:
            printErr("[UNI-T] Failed to open HID \xE2\x80\x94 " +
                     hid::describe("open", nodeForMessage(candidate), err));
            break;
        }
    }
    return false;
}

// The flag drops after the device is released, so during closing the presence test does not miss a
// bridge this link still holds. The sink and the receive buffer are left as they are; openBridge
// renews both.
void UnitHidThread::closeSession() {
    session.device.reset();
    session.ch9329ZeroPrefix = false;
    g_unit_hid_session.store(false);
}

void UnitHidThread::setUpBridge() {
    if (session.bridge == UnitBridge::Cp2110) {
        for (const Cp2110SetupReport& report : cp2110SetupReports()) {
            // A refused report is printed at most. The remaining reports are still sent and the
            // meter is still probed.
            if (!session.device->setFeature(report.bytes.data(), report.length, nullptr) && report.failure)
                printErr(report.failure);
        }
        // Pumping instead of sleeping lets a removal be noticed and collects the early input
        // reports, so that they can be discarded below.
        pumpSlice(kCp2110SetupSettleMs, false);
    } else {
        pumpSlice(kCh9329SetupSettleMs, false);
    }
    // Whatever arrived during the set-up is not an answer to anything.
    emptyReceiveBuffer();
    // The pumped reports still wait in the sink. Draining moves them into the receive buffer,
    // where the second emptying drops them; emptying the buffer alone would let them reach the
    // first probe.
    unitDrainReports();
    emptyReceiveBuffer();
}

// [SECTION] Identification

// The probes in their order; a stop or the bridge's removal ends the
// identification before the next probe sends anything.
bool UnitHidThread::identify(Meter& meter) {
    // The first probe needs no emptying of its own, since setUpBridge leaves the buffer empty.
    // Behind a CP2110 a silent meter takes about 3 x 500 + 800 + 700 + 700 + 900 + 800 = 5400 ms
    // of link time, behind a CH9329 about 2300 ms more for the second layout.
    const std::function<bool()> probes[] = {
        [&] { return unitQueryMeterName(meter); },
        [&] {
            emptyReceiveBuffer();
            return probeUt171OrUt181(kUt171Request, sizeof kUt171Request, false, meter);
        },
        // The UT181A's answer may follow the UT171 request's late: keep what came.
        [&] { return probeUt171OrUt181(kUt181Request, sizeof kUt181Request, true, meter); },
        [&] {
            emptyReceiveBuffer();
            return probeUt8804(meter);
        },
        [&] {
            emptyReceiveBuffer();
            return probeUt8802(meter);
        },
    };
    for (const auto& probe : probes) {
        if (!running.load() || sink->removed.load()) return false;
        if (probe()) return true;
    }
    return false;
}

// The UT61E+/UT161 family: the name request up to three times, then one
// measurement request. A CH9329 whose meter said nothing gets the whole step
// once more in its second output layout.
bool UnitHidThread::unitQueryMeterName(Meter& meter) {
    // One full try in the current output layout. The name stays empty until unitAcceptMeterName
    // recognises one, which the choice of model at the end relies on.
    const auto attempt = [&] {
        std::string name;
        const auto nameIn = [&] {
            // Takes out whole frames until one is a name; those before it are used up and lost.
            while (unitTakeShortFrame(receive, receiveCount, frame))
                if (unitAcceptMeterName(frame, name)) return true;
            return false;
        };
        for (int i = 0; i < kNameAttempts && running.load() && !sink->removed.load(); ++i) {
            // A failed write is reported but does not end the attempt: the wait still runs, and
            // the loop sends the request again.
            if (!unitWriteBytes(kUnitNameRequest, sizeof kUnitNameRequest))
                printErr("[UNI-T] GetName write failed");
            if (waitExamining(kNameWaitMs, nameIn)) {
                meter = {UnitMeterFamily::Ut61Plus, name};
                return true;
            }
        }
        if (!running.load() || sink->removed.load()) return false;
        // A meter that gave no name may still answer a measurement request, which is enough to
        // tell its family.
        if (!unitWriteBytes(kUnitMeasurementRequest, sizeof kUnitMeasurementRequest))
            printErr("[UNI-T] GetMeasurement write failed");
        const bool answered = waitExamining(kMeasurementWaitMs, [&] {
            while (unitTakeShortFrame(receive, receiveCount, frame)) {
                if (frame.size() == 2 && frame[0] == 0xFF) continue; // a refusal, not a meter's reading
                if (unitAcceptMeterName(frame, name) || frame.size() >= kUt61MinPayload) return true;
            }
            return false;
        });
        // A name that arrived late is used; a bare measurement leaves it empty, and the meter is
        // then called "UNI-T".
        if (answered) meter = {UnitMeterFamily::Ut61Plus, name.empty() ? "UNI-T" : name};
        return answered;
    };
    if (attempt()) return true;
    if (session.bridge != UnitBridge::Ch9329 || !running.load() || sink->removed.load()) return false;
    // Stays set until closeSession, so the later probes and the polling write in this layout too,
    // even when the second attempt brings no answer.
    session.ch9329ZeroPrefix = true;
    emptyReceiveBuffer();
    unitDrainReports();
    return attempt();
}

// UT171 and UT181A: a name message, or a measurement when no name came.
bool UnitHidThread::probeUt171OrUt181(const uint8_t* request, size_t length, bool ut181, Meter& meter) {
    // The result is not checked: after a failed write the wait runs all the same, and identify
    // moves on if nothing comes.
    unitWriteBytes(request, length);
    std::string name;
    // The name lives outside the examining function, so it lasts from slice to slice. Once a name
    // message has set it, measurements are no longer used to tell the meter.
    return waitExamining(kUt17xWaitMs, [&] {
        while (ut880TakeFrame(receive, receiveCount, frame)) {
            if (frame.size() >= kNameMessageMin && frame[0] == 0x72 &&
                (frame[1] == 0x11 || frame[1] == 0x16)) {
                name = unitSanitizeName(frame.data() + 2, kNameBytes);
            } else if (name.empty() && !frame.empty() && frame[0] == 0x02) {
                // Both meters' measurements begin with 02 but hold the value and the format at
                // different offsets, so the request that was sent decides which decoder reads the
                // frame.
                const UnitReading r = ut181 ? ut181ParseMeasurement(frame.data(), frame.size())
                                            : ut171ParseMeasurement(frame.data(), frame.size());
                if (r.valid && frame.size() > (ut181 ? 18u : 10u)) name = ut181 ? "UT181" : "UT171";
            }
            const std::string upper = upperCase(name);
            // Accepted after either request, so a UT181A that already answers the UT171 request is
            // identified there.
            if (contains(upper, "UT181")) {
                meter = {UnitMeterFamily::Ut181, name};
                return true;
            }
            // After the UT171 request any UT17x name will do. After the UT181A request a late
            // answer has to say UT171: "UT171A" passes in both cases, "UT175" only in the first.
            if (contains(upper, ut181 ? "UT171" : "UT17")) {
                meter = {UnitMeterFamily::Ut171, name};
                return true;
            }
        }
        return false;
    });
}

bool UnitHidThread::probeUt8804(Meter& meter) {
    unitWriteBytes(kUt8804Request, sizeof kUt8804Request);
    return waitExamining(kUt8804WaitMs, [&] {
        while (ut880TakeFrame(receive, receiveCount, frame)) {
            // Ten bytes is the least ut8804ParseMeasurement accepts. The value is not decoded
            // here, so a frame with an unlisted mode code still identifies the meter.
            if (frame.size() <= 9 || frame[0] != 0x02) continue;
            meter = {UnitMeterFamily::Ut8804e, "UT8804E"};
            return true;
        }
        return false;
    });
}

// The UT8802 streams by itself: listen only.
bool UnitHidThread::probeUt8802(Meter& meter) {
    // One frame is enough, and its check covers just seven bits. This makes it the weakest test of
    // all the probes, and it stands last.
    return waitExamining(kUt8802WaitMs, [&] {
        if (!ut8802TakeFrame(receive, receiveCount, frame)) return false;
        meter = {UnitMeterFamily::Ut8802, "UT8802"};
        return true;
    });
}

// [SECTION] Polling

void UnitHidThread::pollMeter(const Meter& meter) {
    const FamilyPolling polling = pollingFor(meter.family);
    // A failure here is not acted on. The next request, one period later, ends the session if it
    // fails as well.
    if (polling.request) unitWriteBytes(polling.request, polling.length);
    int64_t lastRequestMs = clock.nowMs();
    // A meter that falls silent does not end this loop as long as the bridge stays and the writes
    // succeed.
    while (running.load()) {
        // For a UT8802 nothing is written, so this flag is the only sign that the bridge has gone.
        if (sink->removed.load()) {
            printOut("[UNI-T] Device removed");
            return;
        }
        const int64_t nowMs = clock.nowMs();
        if (nowMs - lastRequestMs >= polling.periodMs) {
            // Takes the present time, not the time the request was due, so a delayed pass is not
            // followed by a burst of requests. The period is tested once per 40 ms slice, so a 200
            // ms request goes out every 200 to 240 ms or so.
            lastRequestMs = nowMs;
            if (polling.request && !unitWriteBytes(polling.request, polling.length)) {
                printErr("[UNI-T] Write failed \xE2\x80\x94 disconnect");
                return;
            }
        }
        // The order matters: pumping fills the sink, draining moves its reports to the receive
        // buffer, and decoding reads them there, so a reading is published in the pass that
        // received it.
        pumpSlice(kPollSliceMs, false);
        unitDrainReports();
        decodeFrames(meter.family);
    }
}

// Takes frames until none is complete; an unfinished one stays in the receive buffer for the next
// pass. The family has to be the identified one, because it selects both the frame format and the
// decoder.
void UnitHidThread::decodeFrames(UnitMeterFamily family) {
    const auto use = [this](const UnitReading& r) {
        if (r.valid) publishReading(r.mode, r.overload, r.value);
    };
    switch (family) {
    case UnitMeterFamily::Ut61Plus:
        // Shorter frames, such as a late name or a refusal, are taken out of the buffer but not
        // decoded.
        while (unitTakeShortFrame(receive, receiveCount, frame))
            if (frame.size() >= kUt61MinPayload) use(ut61ParseMeasurement(frame));
        break;
    case UnitMeterFamily::Ut171:
        while (ut880TakeFrame(receive, receiveCount, frame))
            use(ut171ParseMeasurement(frame.data(), frame.size()));
        break;
    case UnitMeterFamily::Ut181:
        while (ut880TakeFrame(receive, receiveCount, frame))
            use(ut181ParseMeasurement(frame.data(), frame.size()));
        break;
    case UnitMeterFamily::Ut8804e:
        while (ut880TakeFrame(receive, receiveCount, frame))
            use(ut8804ParseMeasurement(frame));
        break;
    case UnitMeterFamily::Ut8802:
        while (ut8802TakeFrame(receive, receiveCount, frame))
            use(ut8802ParseMeasurement(frame.data()));
        break;
    }
}

void UnitHidThread::publishReading(MeterMode mode, bool overload, double value) {
    meterState.mode.store(mode);
    // The window reads any overload as +infinity, whatever sign the meter showed.
    const double queued = overload ? std::numeric_limits<double>::infinity() : value;
    queue.enqueue({queued, steadyNowNs(), mode, true}); // a full queue drops it; the link never waits
    // Counts every published reading, including one that a full queue dropped.
    meterState.sampleCount.fetch_add(1);
    // Keeps the decoder's sign: a negative UT171 overload is queued as +infinity but leaves
    // -infinity here.
    meterState.lastValue.store(value);
}

// [SECTION] Bridge I/O

bool UnitHidThread::waitExamining(int linkMs, const std::function<bool()>& examine) {
    const int64_t startMs = clock.nowMs();
    // The time is tested before a slice, so the wait may overrun by part of one, and what the last
    // slice brought is still examined. Bytes already in the buffer are looked at after the first
    // slice.
    while (running.load() && !sink->removed.load() && clock.nowMs() - startMs < linkMs) {
        pumpSlice(kProbeSliceMs, false);
        unitDrainReports();
        if (examine()) return true;
    }
    return false;
}

// Needs an open session, since the device and the sink are used without a test. linkMs is link
// time, which the clock turns into real time for the pump.
void UnitHidThread::pumpSlice(int linkMs, bool firstOnly) {
    UnitReportSink* target = sink.get();
    const bool present =
        session.device->pump(clock.real(linkMs), firstOnly,
                             [target](const uint8_t* r, size_t n) { unitInputReportCallback(target, r, n); });
    // A pump that reports the device absent sets the removal flag; the callers find it there, as
    // this function returns nothing.
    if (!present) unitRemovalCallback(target);
}

// Appends the reports' contents in the order they arrived, so a meter frame split over several
// reports becomes whole again in the receive buffer.
void UnitHidThread::unitDrainReports() {
    std::deque<UnitReportSink::Slot> reports;
    std::deque<uint64_t> lengths;
    sink->takeAll(reports, lengths);
    uint8_t bytes[kUnitSlotBytes];
    for (size_t i = 0; i < reports.size(); ++i) {
        // unitBridgeUnwrap is thereby handed at least one byte.
        if (lengths[i] == 0) continue;
        const size_t n = unitBridgeUnwrap(session.bridge, reports[i].data(), lengths[i], bytes);
        unitAppendReceived(receive, receiveCount, bytes, n);
    }
}

void unitAppendReceived(uint8_t (&buffer)[kUnitReceiveBytes], size_t& count, const uint8_t* bytes, size_t n) {
    // 256 kept bytes and a report of 128 make 384, which fits in 512.
    static_assert(kUnitKeepWhenFull + kUnitSlotBytes <= kUnitReceiveBytes, "one report must fit after a cut");
    assert(n <= kUnitSlotBytes && "more bytes than one report carries");
    if (n == 0) return;
    // With 480 bytes held and 60 arriving, 224 are dropped from the front and 316 remain after the
    // copy. The second test keeps the subtraction from wrapping. A cut may split a frame, and the
    // extractors then skip ahead to the next valid one.
    if (count + n > kUnitReceiveBytes && count > kUnitKeepWhenFull)
        dropFront(buffer, count, count - kUnitKeepWhenFull);
    std::memcpy(buffer + count, bytes, n);
    count += n;
}

// False for a closed session, for a length that unitBridgeWrap refuses and for a failed write
// alike; callers cannot tell these apart.
bool UnitHidThread::unitWriteBytes(const uint8_t* bytes, size_t length) {
    if (!session.device) return false;
    UnitOutputReport report;
    if (!unitBridgeWrap(session.bridge, session.ch9329ZeroPrefix, bytes, length, report)) return false;
    int err = 0;
    const bool sent = session.device->writeOutput(report.reportId, report.data.data(), report.length, &err);
    if (!sent && session.bridge == UnitBridge::Ch9329)
        printErr(cFormat("[UNI-T] CH9329 SetReport 64 -> 0x%x (%s)", static_cast<unsigned>(err),
                         std::strerror(err)));
    return sent;
}

// [SECTION] Presence

bool unitHidMeterPresent() {
    // An open session answers at once; otherwise a match in either lookup is enough.
    return g_unit_hid_session.load() || usbDevicePresent(kUnitBridgeIds, kNameFragments) ||
           hidDevicePresent(kUnitBridgeIds);
}
