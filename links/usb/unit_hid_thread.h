// The UNI-T multimeter link behind a USB HID-to-UART bridge (CP2110 or
// CH9329). Its thread opens the first free bridge, sets it up, finds out which
// meter answers behind it by sending each family's request in turn (UT61E+ and
// UT161, UT171, UT181A, UT8804E, UT8802), then polls that meter: every reading
// goes into the reading queue and its function into MeterState.
//
// The bridge framing is in unit_bridge.h, the meters' frames and decoders in
// unit_meter_protocols.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "links/usb/hid_link_common.h"
#include "links/usb/unit_bridge.h"
#include "links/usb/usb_link.h"

enum class UnitMeterFamily { Ut61Plus = 0, Ut171 = 1, Ut181 = 2, Ut8804e = 3, Ut8802 = 4 };

// A UNI-T bridge is open in this process (the link holds it exclusively, so
// the presence test counts it as attached).
extern std::atomic<bool> g_unit_hid_session;

// One open bridge, for one search pass of the link thread.
struct UnitHidSession {
    std::unique_ptr<hid::Device> device;
    UnitBridge bridge = UnitBridge::Cp2110;
    bool ch9329ZeroPrefix = false; // the CH9329's second output layout, once its meter answered only that
};

using UnitReportSink = HidReportSink<kUnitSlotBytes>;

// The receive buffer: the meter's byte stream once the bridge's framing is
// taken off, which the frame extractors read from the front.
constexpr size_t kUnitReceiveBytes = 512;
constexpr size_t kUnitKeepWhenFull = 256;

// Appends the n bytes of one report (at most kUnitSlotBytes) to the receive
// buffer. When they would overflow it, only its newest kUnitKeepWhenFull bytes
// are kept first: a meter that streams while nothing reads it loses its
// oldest bytes, never the ones still arriving.
void unitAppendReceived(uint8_t (&buffer)[kUnitReceiveBytes], size_t& count, const uint8_t* bytes, size_t n);

class UnitHidThread : public UsbLink {
  public:
    UnitHidThread(MeterState& state, MeasurementQueue& queue);
    ~UnitHidThread() override;

    // Runs the link's clock factor times faster (tests; before start).
    void setSpeedUpForTesting(int factor) { clock.setSpeedUp(factor); }

  protected:
    void threadLoop(std::atomic<bool>& transportConnected) override;

  private:
    struct Meter {
        UnitMeterFamily family = UnitMeterFamily::Ut61Plus;
        std::string model;
    };

    // Search and set-up.
    bool openBridge();
    void closeSession();
    void setUpBridge();
    // Identification: each probe in the order the meters are tried.
    bool identify(Meter& meter);
    bool unitQueryMeterName(Meter& meter);
    bool probeUt171OrUt181(const uint8_t* request, size_t length, bool ut181, Meter& meter);
    bool probeUt8804(Meter& meter);
    bool probeUt8802(Meter& meter);
    // Polling.
    void pollMeter(const Meter& meter);
    void decodeFrames(UnitMeterFamily family);
    void publishReading(MeterMode mode, bool overload, double value);

    // Runs the bridge for linkMs of link time in 50 ms slices, draining after
    // each; examine() is asked after every slice and ends the wait with true.
    // False when the time passed, a stop came or the bridge went away.
    bool waitExamining(int linkMs, const std::function<bool()>& examine);
    void pumpSlice(int linkMs, bool firstOnly);
    void unitDrainReports();
    bool unitWriteBytes(const uint8_t* bytes, size_t length);
    void emptyReceiveBuffer() { receiveCount = 0; }

    LinkClock clock;
    OpenFailureMemory openFailures;
    std::vector<std::string> triedThisRound; // bridge nodes opened since the round began
    UnitHidSession session;
    std::unique_ptr<UnitReportSink> sink;
    uint8_t receive[kUnitReceiveBytes] = {};
    size_t receiveCount = 0;
    std::vector<uint8_t> frame; // the extractors' output, reused
};

// Presence test for the presence thread: a UNI-T bridge is attached (or held
// by this process's link). Reads sysfs only; opens nothing.
bool unitHidMeterPresent();
