// A simulated Riden-style power supply speaking Modbus RTU: a register file
// answered through read-holding (0x03) and write-single (0x06) requests, with
// the standard exception replies. Only the identity registers (0 to 3) carry a
// meaning here; a fuller supply model reacts to writes in onRegisterWritten.
// Replies go through SimPort::reply, so the port's fault options apply. Tests
// read and change the model while it runs through SimPort::withModel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tests/sim/sim_port.h"

namespace sim {

class RidenSupplySim : public Instrument {
  public:
    static constexpr size_t kRegisterCount = 256;
    static constexpr uint16_t kModelRegister = 0;
    static constexpr uint16_t kSerialHighRegister = 1;
    static constexpr uint16_t kSerialLowRegister = 2;
    static constexpr uint16_t kFirmwareRegister = 3;

    // Defaults: an RD6006 (model register 60062), serial 12345, firmware 1.36.
    explicit RidenSupplySim(uint8_t slaveAddress = 1);

    void setIdentity(uint16_t modelRegister, uint32_t serial, uint16_t firmwareHundredths);
    void setRegister(uint16_t reg, uint16_t value); // reg below kRegisterCount
    uint16_t registerValue(uint16_t reg) const;

    size_t readRequests() const { return readRequests_; }
    size_t writeRequests() const { return writeRequests_; }
    size_t exceptionsSent() const { return exceptionsSent_; }

    void onReceive(const uint8_t* data, size_t length, SimPort& port) override;

  protected:
    // After a write-single request stored its value (and before the echo).
    virtual void onRegisterWritten(uint16_t reg, uint16_t value) {
        (void)reg;
        (void)value;
    }

  private:
    void handleRequest(const uint8_t* frame, SimPort& port);
    void sendException(uint8_t function, uint8_t code, SimPort& port);

    uint8_t slave_;
    std::array<uint16_t, kRegisterCount> registers_{};
    Bytes pending_;
    size_t readRequests_ = 0;
    size_t writeRequests_ = 0;
    size_t exceptionsSent_ = 0;
};

} // namespace sim
