// Every SCPI reply operation on arbitrary bytes, as an instrument might send
// them. The bytes are not terminated: each operation must keep to the length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/scpi_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // The copy serves the operations that take a string; the others get the unterminated bytes
    // with their length.
    const std::string copy(text, size);

    // One parser serves the whole input, so a mode set by one reply is still there when the next
    // operation starts. Each check therefore compares currentMode right after its own call.
    SCPIParser parser;
    parser.swapDiodeContinuity = size > 0 && (data[0] & 1);

    MeasurementData reading;
    if (parser.parseLine(text, size, reading) &&
        (!reading.valid || reading.mode != parser.currentMode || !std::isfinite(reading.value)))
        __builtin_trap();

    std::string identity;
    // An accepted identity must equal the input byte for byte, so even trimming a line ending
    // would trap.
    if (parser.parseIDN(text, size, identity) && identity != copy) __builtin_trap();
    (void)SCPIParser::parseDeviceType(copy);
    (void)SCPIParser::isOwonFamilyIdn(copy);

    SCPIParser::PSUAllInfo info;
    (void)parser.parsePSUAllInfo(text, size, info);

    SCPIParser::DMMConfResult conf;
    if (parser.parseDMMConf(text, size, conf) &&
        (conf.mode == MeterMode::Unknown || parser.currentMode != conf.mode || !std::isfinite(conf.value)))
        __builtin_trap();

    // Starting from Unknown exposes a call that reports success without setting the mode.
    MeterMode mode = MeterMode::Unknown;
    if (parser.parseFUNC(text, size, mode) && (mode == MeterMode::Unknown || parser.currentMode != mode))
        __builtin_trap();

    // From here on no result is checked; the calls run only so that a bad read or a crash shows
    // up.
    double value = 0.0;
    (void)parser.parsePSUValue(text, size, value);
    (void)SCPIParser::parseDouble(text, size, value);
    (void)scpiValueTokenMeansOpenOrOverload(text, size);
    (void)parser.stringToMode(text, size);
    return 0;
}
