// What UNI-T multimeters speak once a HID-to-UART bridge's report framing is
// taken off: three frame formats, the requests, the name rules and one
// measurement decoder per meter family. Pure functions over bytes: no I/O, no
// clock, no state of their own.
//
// Short frame (UT61E+, UT161 and their relatives), both directions:
//   AB CD n payload[n-2] checksum   n from 2 to 77; checksum big-endian, the
//                                   16-bit sum of every byte before it
// Long frame (UT171, UT181A, UT8804E), both directions:
//   AB CD L(2, LE) payload[L-2] checksum(2, LE)   L from 3 to 128; the sum of the
//                                   length bytes and the payload
// UT8802 frame, meter to host, 8 bytes:
//   AC function digits45 digits23 digit1 decimals flags check   check: low 7
//   bits are the low 7 bits of the sum of bytes 0 to 6; bit 7 means no reading
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/meter_state.h"

// [SECTION] Requests

constexpr uint8_t kUnitNameRequest[] = {0xAB, 0xCD, 0x03, 0x5F, 0x01, 0xDA};
constexpr uint8_t kUnitMeasurementRequest[] = {0xAB, 0xCD, 0x03, 0x5E, 0x01, 0xD9};
constexpr uint8_t kUt171Request[] = {0xAB, 0xCD, 0x04, 0x00, 0x16, 0x5A, 0x74, 0x00};
constexpr uint8_t kUt181Request[] = {0xAB, 0xCD, 0x03, 0x00, 0x11, 0x14, 0x00};
constexpr uint8_t kUt171StreamRequest[] = {0xAB, 0xCD, 0x04, 0x00, 0x0A, 0x01, 0x0F, 0x00};
constexpr uint8_t kUt181StreamRequest[] = {0xAB, 0xCD, 0x04, 0x00, 0x05, 0x01, 0x0A, 0x00};
constexpr uint8_t kUt8804Request[] = {0xAB, 0xCD, 0x04, 0x00, 0x02, 0x00, 0x06, 0x00};

constexpr size_t kUt8802FrameBytes = 8;

// [SECTION] Frames from the receive buffer
// Each takes the first complete frame with a right checksum from the front of
// buffer (count bytes held), removes it and everything before it, and returns
// true. Otherwise it removes what can never start a frame and returns false:
// bytes before a frame that has not fully arrived, or all but the last 4 (long),
// 3 (short) or 7 (UT8802) bytes.

bool ut880TakeFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& payload);
bool unitTakeShortFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& payload);
bool ut8802TakeFrame(uint8_t* buffer, size_t& count, std::vector<uint8_t>& frame);

// The checksums as the frame rules give them, over a frame's bytes.
bool unitShortFrameValid(const uint8_t* frame, size_t length); // exactly one whole short frame
bool unitLongFrameValid(const uint8_t* frame, size_t length);  // exactly one whole long frame

// [SECTION] Names

// The bytes from 0x20 to 0x7E in order, spaces trimmed at both ends.
std::string unitSanitizeName(const uint8_t* bytes, size_t length);

// The name handler of the UT61E+/UT161 name query: a payload (less a leading
// 5E or 5F) whose sanitized text contains UT161, UT61, UT60 or UT202 in any
// case names the meter: model becomes that text and the result is true.
bool unitAcceptMeterName(const std::vector<uint8_t>& payload, std::string& model);

// [SECTION] Measurements

struct UnitReading {
    MeterMode mode = MeterMode::Unknown;
    bool valid = false;    // the frame carried a reading
    bool overload = false; // value is then +infinity or -infinity
    double value = 0.0;    // in the mode's unit
};

UnitReading ut61ParseMeasurement(const std::vector<uint8_t>& payload);
UnitReading ut171ParseMeasurement(const uint8_t* payload, size_t length);
UnitReading ut181ParseMeasurement(const uint8_t* payload, size_t length);
UnitReading ut8804ParseMeasurement(const std::vector<uint8_t>& payload);
UnitReading ut8802ParseMeasurement(const uint8_t* frame); // kUt8802FrameBytes bytes
