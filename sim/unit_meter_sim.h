// Simulated UNI-T multimeters as their UART sees them (the bridge in front of
// them is unit_bridge_sim.h): each answers its family's requests with frames
// built by the rules the meters use, and streams where the meter streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

class UartMeter {
  public:
    virtual ~UartMeter() = default;
    // Bytes that reached the meter; its answers go to out.
    virtual void receive(const uint8_t* data, size_t length, Bytes& out) = 0;
    // About every half millisecond; streaming meters send from here.
    virtual void tick(int64_t nowNs, Bytes& out) {
        (void)nowNs;
        (void)out;
    }
    virtual void reset() {}
    // Readings the meter has sent.
    virtual uint64_t readingsSent() const = 0;
    // The value of the reading it sends next (in the display's own unit).
    void setValue(double value) { value_ = value; }

  protected:
    double value_ = 1.2345;
};

enum class UnitMeterModel { Ut61ePlus, Ut171, Ut181a, Ut8804e, Ut8802 };

struct UnitMeterOptions {
    bool answersName = true;  // UT61E+, UT171: a name reply (else only measurements)
    int streamPeriodMs = 100; // UT171, UT181A, UT8802: one frame per period while streaming
    bool overload = false;    // the next readings show overload
};

std::unique_ptr<UartMeter> makeUnitMeter(UnitMeterModel model, const UnitMeterOptions& options = {});
// A meter that hears everything and says nothing (a bridge with no meter).
std::unique_ptr<UartMeter> makeSilentMeter();

// Frames as the meters send them.
Bytes unitShortFrame(const Bytes& payload);
Bytes unitLongFrame(const Bytes& payload);

} // namespace sim
