// The 2UUL POWERMAC meter streams JSON objects with "current" and "voltage" on
// its serial port without being asked; the link only listens. The framing and
// the member search are UulJsonMeter's (model/uul_json_meter.h).
#pragma once

#include <string>

// "2UUL,2UUL - POWERMAC," + port serial + ",0".
std::string uul_make_device_id(const std::string& portPath);
