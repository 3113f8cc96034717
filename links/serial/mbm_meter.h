// The MBM ("Main Board Medic") meter streams German-labelled text lines from an
// INA260 sensor, one value per line:
//   Adresse: 0x40 / Spannung: 12.50 V / Strom: 0.250 A / Leistung: 3.12 W
// (also the short labels U:, I:, P:). The link only listens.
#pragma once

#include <cstddef>
#include <string>

#include "model/meter_state.h"

// What an identification try has seen so far; complete with an address line, or
// with a voltage and a current line.
struct MbmIdProgress {
    bool sawAddress = false;
    bool sawVoltage = false;
    bool sawCurrent = false;
    bool complete() const { return sawAddress || (sawVoltage && sawCurrent); }
};

// The longest line the meter's readers keep.
constexpr size_t kMbmMaxLineChars = 255;

// "MBM,Main Board Medic," + port serial + ",0".
std::string mbm_make_device_id(const std::string& portPath);

// One NUL-terminated line (cut in place at its trailing blanks): true when it
// was an address line or carried a value. With a state it stores the value
// (power follows the latest voltage or current until a power line comes); with
// a progress record it marks what it saw.
bool mbm_process_text_line(char* line, MeterState* state, MbmIdProgress* progress);
