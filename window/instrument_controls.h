// The pieces of the control column's instrument controls that are plain
// decisions: which text a button sends, what the heading and identity line
// say, and how a set-point entry is clamped. Pure functions.
#pragma once

#include <string>

#include "model/meter_state.h"

// The command a measuring-function button sends for a device type: the
// FUNCtion dialect for a supply with built-in meter, the CONF dialect for the
// multimeters. nullptr when that type has no button for the mode. onUsbtmc:
// the meter is on the USBTMC link, where a UNI-T identity is a SCPI meter too.
const char* functionButtonCommand(DeviceType type, MeterMode mode, bool onUsbtmc);

// The control column's heading for a device type and identity.
std::string controlsHeading(DeviceType type, const std::string& identity);

// The identity line under the heading (empty: no line).
std::string controlsIdentityLine(DeviceType type, const std::string& identity);

// The set-point command for an entered value: the value is clamped to
// 0 .. limit (a value that is not a number counts as 0), stored back into the
// field, and formatted as keyword + " %.2f\r\n".
std::string setpointCommand(const char* keyword, float& field, float limit);
