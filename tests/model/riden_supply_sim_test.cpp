// The simulated Modbus supply answers like the real one: what the probe and the
// serial link rely on when they are tested against it.
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include "model/riden_modbus.h"
#include "platform/fd_read.h"
#include "tests/sim/raw_port.h"
#include "tests/sim/riden_supply_sim.h"

namespace {

using sim::Bytes;
using sim::RidenSupplySim;

constexpr int kReplyTimeoutMs = 1000;

// For function 6, a and b are register and value, otherwise first register and count. Other
// functions borrow the read frame, and the CRC must be redone after the function byte is changed,
// or it would no longer match.
Bytes request(uint8_t slave, uint8_t function, uint16_t a, uint16_t b) {
    uint8_t frame[8];
    if (function == 0x06) {
        RidenModbus::buildWriteSingle(slave, a, b, frame);
    } else {
        RidenModbus::buildReadHolding(slave, a, b, frame);
        frame[1] = function;
        RidenModbus::appendCrc(frame);
    }
    return Bytes(frame, frame + 8);
}

class RidenSupplySimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The port is started first, since its path is what the line opens. A fatal failure here
        // makes GoogleTest skip the test body, so exchange() can rely on line_.
        ASSERT_TRUE(port_.start(std::make_unique<RidenSupplySim>())) << port_.error();
        line_ = std::make_unique<sim::RawPort>(port_.path());
        ASSERT_TRUE(line_->isOpen()) << line_->error();
    }

    // Sends the bytes and collects the answer until it is `expected` bytes long
    // or the time-out passes.
    Bytes exchange(const Bytes& out, size_t expected) {
        EXPECT_EQ(::write(line_->fd(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
        Bytes in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        // A read that yields nothing appends nothing, and the loop goes round until the deadline.
        // After a time-out or a read error the short answer is returned as it is, for the caller's
        // checks to report.
        while (in.size() < expected && std::chrono::steady_clock::now() < deadline) {
            uint8_t buf[300];
            const long n = readWithin(line_->fd(), buf, sizeof buf, 20);
            if (n < 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        return in;
    }

    // Declared before line_, so the line is closed before the simulated port is destroyed.
    sim::SimPort port_;
    std::unique_ptr<sim::RawPort> line_;
};

} // namespace

TEST_F(RidenSupplySimTest, AnswersReadsFromItsRegisterFile) {
    port_.withModel<RidenSupplySim>([](RidenSupplySim& s) { s.setRegister(200, 0xBEEF); });
    const Bytes identity = exchange(request(1, 0x03, 0, 4), 13);
    uint16_t r[4] = {};
    size_t count = 0;
    size_t used = 0;
    ASSERT_TRUE(RidenModbus::parseRead03Response(identity.data(), identity.size(), 1, r, 4, count, used));
    EXPECT_EQ(RidenModbus::makeDeviceIdString(r), "Riden,RD6006,00012345,1.36");

    // Noise and a frame for another slave before the request are skipped.
    Bytes noisy = {0xFF, 0x00, 0x01};
    // The noise above ends in 0x01, the simulator's own address, so matching the address byte
    // alone would misplace the start of the frame.
    const Bytes other = request(2, 0x03, 0, 1);
    noisy.insert(noisy.end(), other.begin(), other.end());
    const Bytes read200 = request(1, 0x03, 200, 1);
    noisy.insert(noisy.end(), read200.begin(), read200.end());
    // One register gives 3 + 2 + 2 = 7 bytes. An answer to the slave 2 frame would arrive first
    // and fail the parse below.
    const Bytes reply = exchange(noisy, 7);
    ASSERT_TRUE(RidenModbus::parseRead03Response(reply.data(), reply.size(), 1, r, 4, count, used));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(r[0], 0xBEEF);
}

TEST_F(RidenSupplySimTest, StoresAndEchoesWrites) {
    const Bytes write = request(1, 0x06, 18, 1);
    const Bytes echo = exchange(write, 8);
    // Compared byte for byte, because verifyWrite06Response() also accepts an echo of another
    // register or value.
    EXPECT_EQ(echo, write);
    EXPECT_TRUE(RidenModbus::verifyWrite06Response(echo.data(), echo.size(), 1));
    uint16_t stored = 0;
    size_t writes = 0;
    port_.withModel<RidenSupplySim>([&](RidenSupplySim& s) {
        stored = s.registerValue(18);
        writes = s.writeRequests();
    });
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(writes, 1u);
}

// The function expected here is the request's function with bit 0x80 set: 0x2B comes back as 0xAB.
struct ExceptionRow {
    const char* name;
    Bytes request;
    uint8_t function;
    uint8_t code;
};

TEST_F(RidenSupplySimTest, RefusesWhatItCannotDo) {
    // The first read starts inside the register file and ends two registers past it, so checking
    // the start alone would let it through. 126 registers is one more than a Modbus read may ask
    // for.
    const ExceptionRow rows[] = {
        {"read past the end", request(1, 0x03, RidenSupplySim::kRegisterCount - 2, 4), 0x83, 0x02},
        {"read of no registers", request(1, 0x03, 0, 0), 0x83, 0x03},
        {"read of too many registers", request(1, 0x03, 0, 126), 0x83, 0x03},
        {"write past the end", request(1, 0x06, RidenSupplySim::kRegisterCount, 5), 0x86, 0x02},
        {"unknown function", request(1, 0x2B, 0, 0), 0xAB, 0x01},
    };
    for (const ExceptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes reply = exchange(row.request, 5);
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(reply[1], row.function);
        EXPECT_EQ(reply[2], row.code);
        uint16_t r[4];
        size_t count = 0;
        size_t used = 0;
        // Holds for the 0x86 and 0xAB rows too: the read parser returns false but consumes the
        // exception, whichever function it answers.
        EXPECT_FALSE(RidenModbus::parseRead03Response(reply.data(), reply.size(), 1, r, 4, count, used));
        EXPECT_EQ(used, 5u); // a well-formed exception
    }
    const Bytes writeRefused = exchange(request(1, 0x06, 0xFFFF, 1), 5);
    EXPECT_TRUE(RidenModbus::verifyWrite06Exception(writeRefused.data(), writeRefused.size(), 1));
}
