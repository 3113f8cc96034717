// The bridges' report framing: what the meter's bytes look like inside CP2110
// and CH9329 input reports, and the output reports that carry a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/usb/unit_bridge.h"
#include "links/usb/unit_meter_protocols.h"
#include "tests/support/hex_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testdata::hexBytes;

// The return value of unitBridgeUnwrap is the number of bytes it put in out, and only those are
// copied into the result. A refused report gives 0 and so an empty vector, which is what the {}
// rows below compare with.
Bytes unwrap(UnitBridge bridge, const Bytes& report) {
    uint8_t out[kUnitSlotBytes];
    return Bytes(out, out + unitBridgeUnwrap(bridge, report.data(), report.size(), out));
}

// Zeros fill the report up to its fixed 64 bytes, as a CH9329 report arrives here. The size is
// exact: a longer input would be cut to it.
Bytes padded(Bytes b, size_t size = 64) {
    b.resize(size, 0);
    return b;
}

TEST(UnitBridge, InputReportsGiveTheMetersBytes) {
    const Bytes frame = testdata::hexFixture("unit/ut61e_measurement_vdc.hex");
    // AB CD 02 01 7A is a whole short frame with an empty payload: the length 2 counts just the
    // checksum, and AB + CD + 02 = 017A. The 31 32 behind it must come through too, while the zero
    // padding is dropped.
    Bytes withData = {0xAB, 0xCD, 0x02, 0x01, 0x7A, 0x31, 0x32};
    // A CP2110 count may promise more than arrived: 05 with two bytes behind it gives those two.
    // Counts and lengths above 63 give nothing, as 40 (64) and 41 (65) show. AB is also above 63,
    // so it is accepted only as the start of AB CD. When no frame can be made out behind AB CD,
    // the whole report is handed on with its zeros, since nothing tells where the data ends.
    const struct {
        const char* name;
        UnitBridge bridge;
        Bytes report;
        Bytes bytes;
    } cases[] = {
        {"CP2110 count first", UnitBridge::Cp2110, hexBytes("03 11 22 33 44"), hexBytes("11 22 33")},
        {"CP2110 count beyond the report", UnitBridge::Cp2110, hexBytes("05 11 22"), hexBytes("11 22")},
        {"CP2110 count 0", UnitBridge::Cp2110, hexBytes("00 11 22"), {}},
        {"CP2110 count above 63", UnitBridge::Cp2110, hexBytes("40 11 22"), {}},
        {"CP2110 one byte", UnitBridge::Cp2110, hexBytes("01"), {}},
        {"CH9329 length first", UnitBridge::Ch9329, padded(hexBytes("03 11 22 33")), hexBytes("11 22 33")},
        {"CH9329 zero, then length", UnitBridge::Ch9329, padded(hexBytes("00 02 11 22")), hexBytes("11 22")},
        {"CH9329 length above 63", UnitBridge::Ch9329, padded(hexBytes("41 11")), {}},
        {"CH9329 AB without CD", UnitBridge::Ch9329, padded(hexBytes("AB 01 02")), {}},
        {"CH9329 bare short frame", UnitBridge::Ch9329, padded(frame), frame},
        {"CH9329 bare frame, data after it", UnitBridge::Ch9329, padded(withData), withData},
        {"CH9329 bare, no whole frame", UnitBridge::Ch9329, padded(hexBytes("AB CD 30 00 01 02")),
         padded(hexBytes("AB CD 30 00 01 02"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unwrap(c.bridge, c.report), c.bytes) << c.name;
}

// A CH9329 delivers a UT8804E's 0.0 V reading as a bare long frame whose
// checksum ends in 00: cutting the report's trailing zeros would cut the frame.
TEST(UnitBridge, ABareFrameWhoseChecksumEndsInZeroStaysWhole) {
    const Bytes report = testdata::hexFixture("unit/ut8804e_zero_volts_ch9329_bare.hex");
    ASSERT_EQ(report.size(), 64u);
    Bytes bytes = unwrap(UnitBridge::Ch9329, report);
    // Four bytes before the payload, ten of payload and two of checksum make 16. The other 48
    // bytes are padding.
    ASSERT_EQ(bytes.size(), 16u);
    // ut880TakeFrame takes the count by reference and lowers it, so it gets a copy of the size.
    size_t count = bytes.size();
    Bytes payload;
    ASSERT_TRUE(ut880TakeFrame(bytes.data(), count, payload));
    const UnitReading r = ut8804ParseMeasurement(payload);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.mode, MeterMode::VoltsDc);
    EXPECT_EQ(r.value, 0.0);
}

TEST(UnitBridge, OutputReportsCarryTheRequest) {
    const Bytes request(std::begin(kUnitNameRequest), std::end(kUnitNameRequest));
    UnitOutputReport out;
    // On a CP2110 the report number is itself the byte count, here 6, and the data starts directly
    // with the request.
    ASSERT_TRUE(unitBridgeWrap(UnitBridge::Cp2110, false, request.data(), request.size(), out));
    EXPECT_EQ(out.reportId, request.size());
    EXPECT_EQ(Bytes(out.data.begin(), out.data.begin() + static_cast<long>(out.length)), request);

    // The CH9329 uses report number 0 and puts the length into the data. Comparing all 64 bytes
    // also checks that the rest of the report is zero.
    ASSERT_TRUE(unitBridgeWrap(UnitBridge::Ch9329, false, request.data(), request.size(), out));
    EXPECT_EQ(out.reportId, 0);
    EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), padded(hexBytes("06 AB CD 03 5F 01 DA")));

    // The flag chooses the second layout, with a zero ahead of the length, which moves the request
    // along by one byte.
    ASSERT_TRUE(unitBridgeWrap(UnitBridge::Ch9329, true, request.data(), request.size(), out));
    EXPECT_EQ(Bytes(out.data.begin(), out.data.end()), padded(hexBytes("00 06 AB CD 03 5F 01 DA")));

    // A zero, a length and 63 bytes would need 65 places in a report of 64, so the request is
    // refused rather than cut. An empty request is refused as well.
    const Bytes tooLong(63, 0x11);
    EXPECT_FALSE(unitBridgeWrap(UnitBridge::Ch9329, true, tooLong.data(), tooLong.size(), out));
    EXPECT_FALSE(unitBridgeWrap(UnitBridge::Cp2110, false, tooLong.data(), 0, out));
}

TEST(UnitBridge, KindAndLabelFollowTheIds) {
    EXPECT_EQ(unitBridgeKind(0x1A86, 0xE429), UnitBridge::Ch9329);
    EXPECT_EQ(unitBridgeKind(0x10C4, 0xEA80), UnitBridge::Cp2110);
    // The vendor number alone does not make a CH9329: with another product number the answer is
    // the CP2110.
    EXPECT_EQ(unitBridgeKind(0x1A86, 0x0000), UnitBridge::Cp2110);
    EXPECT_STREQ(unitBridgeLabel(UnitBridge::Ch9329), "HID-CH9329");
    EXPECT_STREQ(unitBridgeLabel(UnitBridge::Cp2110), "HID-CP2110");
}

} // namespace
