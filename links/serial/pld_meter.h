// The PLD USB-C meter talks at 9600 baud and streams one reading per line as
// eight hexadecimal digits IIIIVVVV: the current in mA (signed 16-bit) and the
// voltage in units of 3.125 mV (unsigned 16-bit). At times it also sends the
// marker text "PLDUCM5M".
#pragma once

#include <cstddef>
#include <string>

#include "model/meter_state.h"

constexpr size_t kPldMaxLineChars = 95;
constexpr char kPldMarker[] = "PLDUCM5M";

// "PLD,USB-C Meter," + port serial + ",0".
std::string pld_make_device_id(const std::string& portPath);

// Decodes one line in place (trims it and updates length) and stores the
// reading (magnitude of the current); true when a reading was stored.
bool pld_decode_hex_line(char* line, size_t& length, MeterState& state);

// The probe's test of a line: at least eight characters after trailing CR and
// blanks are cut, the first eight of them hexadecimal digits.
bool pld_line_has_hex_shape(const std::string& line);
