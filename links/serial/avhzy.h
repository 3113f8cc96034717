// AVHzY USB power meters. The C3 kind speaks a framed binary protocol
//   A5, payload length (u32 LE, at most 256), payload, XOR of the payload, 5A
// and either streams value frames after a handshake or answers a poll request;
// the CT-2 answers the text "Get Meter Data" with five float32 values.
// Also home of the port serial: the identity text made from a port path that
// every family without a serial number of its own uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/meter_state.h"

constexpr size_t kAvhzyMaxPayload = 256;
constexpr size_t kAvhzyFrameOverhead = 7;

struct AvhzyPayload {
    const uint8_t* bytes;
    size_t length;
};

// The ten handshake requests in the order they are sent; the last one is the
// stream request.
extern const AvhzyPayload kAvhzyHandshake[10];
extern const AvhzyPayload kAvhzyStreamRequest;
extern const AvhzyPayload kAvhzyPollRequest;

// The CT-2's request, sent without terminator, and the length of its reply.
constexpr char kAvhzyCt2Request[] = "Get Meter Data";
constexpr size_t kAvhzyCt2RequestLength = sizeof(kAvhzyCt2Request) - 1;
constexpr size_t kAvhzyCt2ReplyLength = 20;

// Frames a payload into out (capacity at least length + 7); returns the frame
// length, 0 for a payload longer than 256 bytes.
size_t avhzy_build_frame(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity);

// Takes at most one frame (or some garbage) off the front of the buffer.
// 0: more bytes are needed; 1: bytes were consumed; 2: a value frame was stored
// in state. A collector that is still empty takes the serial of an identity frame.
int avhzy_pump_one(uint8_t* buffer, size_t& held, MeterState& state, std::string* serialCollector);

// The serial text carried by a 16-byte identity payload; empty for any other length.
std::string avhzy_id_payload_to_serial(const uint8_t* payload, size_t length);

// "AVHzY,C3," + serial (the port serial when empty) + ",0".
std::string avhzy_make_device_id(const std::string& serial, const std::string& portPath);

// "AVHzY,CT2," + port serial + ",0".
std::string avhzy_make_ct2_device_id(const std::string& portPath);

// The last component of a port path reduced to letters, digits, '-' and '_'
// (blanks and dots become '_'); "unknown" when nothing is left.
std::string avhzy_fallback_serial_from_port(const std::string& portPath);

struct AvhzyCt2Reading {
    double voltage = 0.0;
    double current = 0.0;
    double power = 0.0;
};

// Decodes a CT-2 reply (at least 20 bytes): true when all five values are
// numbers and plausible.
bool avhzy_decode_ct2_reply(const uint8_t* reply, size_t length, AvhzyCt2Reading& out);
