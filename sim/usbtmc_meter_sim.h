// A simulated USBTMC multimeter as its USB side behaves: its descriptors (one
// configuration with a USBTMC interface, class FE/03/01: bulk OUT 0x01, bulk IN
// 0x82, interrupt IN 0x83), the bulk messages decoded (DEV_DEP_MSG_OUT with its
// 12-byte header, bTag and padding to 4; REQUEST_DEV_DEP_MSG_IN), and a SCPI
// model behind them that answers the text (a ScpiDmmSim for the meters here).
//
// An answer waits in the device's IN queue until the host reads it, as on a
// real bus: one that the host gave up waiting for is what its next read gets.
// Faults are scripted per answer (late, lost, garbled) or standing (the
// mervane-sim options), and one OUT transfer can be refused for a while.
// Not thread-safe: its host (a fake bus, a socket server) holds a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_bus.h"
#include "sim/sim_port.h"

namespace sim {

class UsbtmcMeterSim {
  public:
    static constexpr uint8_t kBulkOut = 0x01;
    static constexpr uint8_t kBulkIn = 0x82;
    static constexpr int64_t kNever = INT64_MAX;

    UsbtmcMeterSim(std::unique_ptr<Instrument> scpi, uint16_t vendorId, uint16_t productId);

    UsbDeviceDescriptor deviceDescriptor() const;
    std::vector<UsbConfigDescriptor> configs() const;

    // One bulk OUT transfer at nowNs; false (nothing taken) while OUT is refused.
    bool bulkOut(const uint8_t* data, size_t length, int64_t nowNs);
    int64_t outRefusedUntilNs() const { return outRefusedUntilNs_; }
    // The next IN message, when one is ready at nowNs.
    bool bulkIn(int64_t nowNs, Bytes& message);
    int64_t nextInReadyNs() const;
    // The host let go of the device: answers not yet read are forgotten.
    void reset();

    // The next count answers come delayMs late, are lost, or are noise of the same length.
    void delayAnswers(int count, int delayMs);
    void loseAnswers(int count);
    void garbleAnswers(int count);
    // The next OUT transfer whose text contains marker is refused for refuseMs
    // from when it first comes.
    void refuseOutCarrying(std::string marker, int refuseMs);
    bool refusingOut(int64_t nowNs) const { return nowNs < outRefusedUntilNs_; }
    // Standing faults for every answer.
    void setFaults(const Faults& faults) { faults_ = faults; }

    // What the host sent: the text of each DEV_DEP_MSG_OUT, in order; the
    // requests for an answer; messages that broke the framing rules.
    const std::vector<std::string>& texts() const { return texts_; }
    size_t requests() const { return requests_; }
    size_t malformed() const { return malformed_; }

    template <class Model> Model& model() { return static_cast<Model&>(*scpi_); }

  private:
    struct InMessage {
        Bytes bytes;
        int64_t readyNs;
    };
    void answerRequest(uint8_t tag, uint32_t maxBytes, int64_t nowNs);
    Bytes noise(size_t length);

    std::unique_ptr<Instrument> scpi_;
    SimPort collector_; // never started: the SCPI model's replies land in output_
    std::string output_;
    uint16_t vendorId_;
    uint16_t productId_;
    std::deque<InMessage> in_;
    Faults faults_;
    int delayedAnswers_ = 0;
    int delayMs_ = 0;
    int lostAnswers_ = 0;
    int garbledAnswers_ = 0;
    std::string refuseMarker_;
    int refuseMs_ = 0;
    int64_t outRefusedUntilNs_ = 0;
    size_t answers_ = 0;
    std::vector<std::string> texts_;
    size_t requests_ = 0;
    size_t malformed_ = 0;
    uint32_t noise_ = 0x2545F491u;
};

// A Siglent SDM3065X on USBTMC (vendor 0xF4EC, product 0x1206).
std::unique_ptr<UsbtmcMeterSim> makeSiglentSdm3065xUsbtmc();

// The descriptors in their wire format: the device descriptor, then each
// configuration descriptor with its interfaces and endpoints.
Bytes encodeUsbDescriptorSet(const UsbDeviceDescriptor& device,
                             const std::vector<UsbConfigDescriptor>& configs);

} // namespace sim
