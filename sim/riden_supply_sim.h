// A simulated Riden-style power supply speaking Modbus RTU: a register file
// answered through read-holding (0x03) and write-single (0x06) requests, with
// the standard exception replies. Behind the registers sits a supply with a
// resistive load: the voltage and current set points (8, 9), the output switch
// (18) and the load give the measured voltage, current and power (10 to 13)
// and the regulation (17: constant voltage or, when the load wants more than
// the current set point, constant current); a protection trip (16) switches
// the output off. Any request locks the keypad (15) until 0 is written there.
// Replies go through SimPort::reply, so the port's fault options apply. Tests
// read and change the model while it runs through SimPort::withModel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/sim_port.h"

namespace sim {

class RidenSupplySim : public Instrument {
  public:
    static constexpr size_t kRegisterCount = 256;
    static constexpr uint16_t kModelRegister = 0;
    static constexpr uint16_t kSerialHighRegister = 1;
    static constexpr uint16_t kSerialLowRegister = 2;
    static constexpr uint16_t kFirmwareRegister = 3;
    static constexpr uint16_t kVoltageSetRegister = 8;
    static constexpr uint16_t kCurrentSetRegister = 9;
    static constexpr uint16_t kVoltageOutRegister = 10;
    static constexpr uint16_t kCurrentOutRegister = 11;
    static constexpr uint16_t kPowerHighRegister = 12;
    static constexpr uint16_t kPowerLowRegister = 13;
    static constexpr uint16_t kKeypadLockRegister = 15;
    static constexpr uint16_t kProtectionRegister = 16;
    static constexpr uint16_t kRegulationRegister = 17;
    static constexpr uint16_t kOutputRegister = 18;
    static constexpr double kDefaultLoadOhms = 10.0;

    struct RegisterWrite {
        uint16_t reg;
        uint16_t value;
    };

    // Defaults: an RD6006 (model register 60062), serial 12345, firmware 1.36,
    // set to 5.00 V and 1.000 A with the output off, a 10 ohm load.
    explicit RidenSupplySim(uint8_t slaveAddress = 1);

    // The load on the output, in ohms (above 0).
    void setLoadOhms(double ohms);
    // 1 over-voltage, 2 over-current: the output switches off; 0 clears it.
    void tripProtection(uint16_t code);
    // The divisor of the current registers: 1000 for the RD6006 family (model
    // registers 60060 to 60069), 100 for the others.
    int currentScale() const;
    // Every write-single request that was stored, in order.
    const std::vector<RegisterWrite>& writes() const { return writes_; }

    void setIdentity(uint16_t modelRegister, uint32_t serial, uint16_t firmwareHundredths);
    void setRegister(uint16_t reg, uint16_t value); // reg below kRegisterCount
    // Answers a write to reg, and a read that covers it, with the exception
    // "illegal data address", as a supply of another model would.
    void refuse(uint16_t reg);
    uint16_t registerValue(uint16_t reg) const;

    size_t readRequests() const { return readRequests_; }
    size_t writeRequests() const { return writeRequests_; }
    size_t exceptionsSent() const { return exceptionsSent_; }

    void onReceive(const uint8_t* data, size_t length, SimPort& port) override;

  protected:
    // After a write-single request stored its value (and before the echo).
    virtual void onRegisterWritten(uint16_t reg, uint16_t value);

  private:
    // Recomputes the measured values and the regulation from the set points,
    // the output switch and the load.
    void updateOutput();

    bool refuses(uint16_t first, uint16_t count) const;
    void handleRequest(const uint8_t* frame, SimPort& port);
    void sendException(uint8_t function, uint8_t code, SimPort& port);

    uint8_t slave_;
    std::array<uint16_t, kRegisterCount> registers_{};
    Bytes pending_;
    double loadOhms_ = kDefaultLoadOhms;
    std::vector<uint16_t> refused_;
    std::vector<RegisterWrite> writes_;
    size_t readRequests_ = 0;
    size_t writeRequests_ = 0;
    size_t exceptionsSent_ = 0;
};

} // namespace sim
