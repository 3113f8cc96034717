// A simulated Qianli iBridge A3 USB power meter. Packets both ways:
//   DA, payload length (u16 LE), command, subcommand, 0, 0, XOR of the payload, payload
// It answers hello (1,1) and information (1,4; model and serial as ASCII
// fields at payload offsets 24 and 68 of a 92-byte payload), and between the
// streaming-on (4,5 with 00) and streaming-off (4,5 with 01) requests sends a
// measurement packet (4,5: current in 0.1 mA and voltage in mV, u32 big-endian)
// every periodMs. Replies go through SimPort::reply, so the fault options apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/sim_port.h"

namespace sim {

class QianliMeterSim : public Instrument {
  public:
    static constexpr int kDefaultPeriodMs = 50;

    struct Options {
        std::string model = "iBridge A3";
        std::string serial = "QL0042";
        bool answerHello = true;
        bool answerInformation = true;
        // Send the information packet again after so many measurements while
        // streaming (0: never), as the meter does when its serial changes.
        int informationEvery = 0;
        int periodMs = kDefaultPeriodMs;
        // Streams from the start, as a meter that an earlier link left streaming.
        bool streaming = false;
    };

    QianliMeterSim();
    explicit QianliMeterSim(Options options);

    void setVoltage(double volts) { voltage_ = volts; }
    void setCurrent(double amperes) { current_ = amperes; }
    void setSerial(const std::string& serial) { options_.serial = serial; }
    double voltage() const { return voltage_; }
    double current() const { return current_; }
    bool streaming() const { return streaming_; }
    size_t helloRequests() const { return helloRequests_; }
    size_t informationRequests() const { return informationRequests_; }
    size_t streamOnRequests() const { return streamOnRequests_; }
    size_t stopRequests() const { return stopRequests_; }
    size_t measurementsSent() const { return measurementsSent_; }

    void onReceive(const uint8_t* data, size_t length, SimPort& port) override;
    void onTick(SimPort& port, int64_t nowNs) override;

  private:
    void handle(uint8_t command, uint8_t subcommand, const Bytes& payload, SimPort& port);
    Bytes informationPacket() const;

    Options options_;
    double voltage_ = 9.012;
    double current_ = 1.5;
    Bytes pending_;
    bool streaming_ = false;
    int64_t lastSentNs_ = 0;
    size_t helloRequests_ = 0;
    size_t informationRequests_ = 0;
    size_t streamOnRequests_ = 0;
    size_t stopRequests_ = 0;
    size_t measurementsSent_ = 0;
};

} // namespace sim
