// The Qianli iBridge A3 USB power meter. Packets in both directions:
//   DA, payload length N (u16 LE), command, subcommand, 0, 0, XOR of the payload, payload
// The host says hello, asks for information and switches measurement streaming
// on; the meter then streams measurement packets until streaming is switched off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kQianliHeaderBytes = 8;
constexpr size_t kQianliMaxPayload = 256;      // what a receiver accepts
constexpr size_t kQianliMaxRequestPayload = 8; // what a request may carry
constexpr size_t kQianliRequestBytes = 9;      // every request of the link: one payload byte

struct QianliPacket {
    uint8_t command = 0;
    uint8_t subcommand = 0;
    const uint8_t* payload = nullptr; // points into the receive window
    size_t length = 0;
};

enum class QianliKind { Hello, Information, Measurement, Other };

struct QianliRequest {
    uint8_t command;
    uint8_t subcommand;
    uint8_t payload;
};
constexpr QianliRequest kQianliHello{1, 1, 0x00};
constexpr QianliRequest kQianliInformation{1, 4, 0x00};
constexpr QianliRequest kQianliStreamOn{4, 5, 0x00};
constexpr QianliRequest kQianliStreamOff{4, 5, 0x01}; // the stop packet

// Builds a request into out; returns its length, 0 when the payload is longer
// than 8 bytes or out is too small. An empty payload goes as one 0x00 byte.
size_t qianli_build_packet(uint8_t command, uint8_t subcommand, const uint8_t* payload, size_t length,
                           uint8_t* out, size_t capacity);
size_t qianli_build_request(const QianliRequest& request, uint8_t out[kQianliRequestBytes]);

enum class QianliScan {
    NeedMore, // the front may be the start of a packet: wait for more bytes
    Dropped,  // the first byte starts no valid packet: drop it
    Packet,   // a packet with a correct XOR: `used` bytes, `out` points into buffer
};
// One step of the packet reader over the front of the receive window.
QianliScan qianli_scan_front(const uint8_t* buffer, size_t held, QianliPacket& out, size_t& used);

QianliKind qianli_classify(const QianliPacket& packet);

// A measurement's values; true when they are plausible (at most 10 A and 40 V).
bool qianli_decode_measurement(const QianliPacket& packet, double& volts, double& amps);

// Model from an information payload of 64 bytes or more, serial from one of 92
// or more; an out value whose field is not present is left as it was.
void qianli_decode_version(const uint8_t* payload, size_t length, std::string& model, std::string& serial);

// At most 24 bytes of text from field (available bytes there), ending at the
// first NUL; printable characters other than ',' kept, trailing blanks removed.
std::string qianli_ascii_field(const uint8_t* field, size_t available);

// "QIANLI," + (model or "iBridge A3") + "," + (serial or the port serial) + ",0".
std::string qianli_make_device_id(const std::string& model, const std::string& serial,
                                  const std::string& portPath);
