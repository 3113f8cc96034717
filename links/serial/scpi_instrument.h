// SCPI multimeters and power supplies (the OWON kind and the instruments that
// answer like them): text commands, and replies one per line, ended by CR or
// LF. The link asks "*IDN?" before any other family is tried; an accepted
// reply names the instrument and its kind. A multimeter is switched to its fast
// rate once and then asked for its reading on every pass and for its function
// on every 100th; a supply is asked one query at a time, in a cycle of status,
// voltage set point and current set point, with its built-in meter (if any)
// on every second cycle. Queued commands go out as they were queued. On a stop
// the instrument is handed back to its front panel.
//
// The replies are parsed by SCPIParser (model/scpi_parser.h); the link's
// members for this family are in scpi_instrument.cpp.
#pragma once

namespace scpi {

constexpr char kIdentifyQuery[] = "*IDN?\n";
constexpr char kFastRateCommand[] = "RATE F\n"; // multimeters, once identified
constexpr char kFunctionQuery[] = "FUNC?\n";
constexpr char kMeasureQuery[] = "MEAS?\n";
constexpr char kReadQuery[] = "READ?\n"; // in place of MEAS? on the UT880 kind
constexpr char kLocalCommand[] = "SYST:LOC\n";

// A supply's query cycle: status, voltage set point, current set point, and
// the built-in meter.
constexpr const char* kPsuQueries[] = {"MEASure:ALL:INFO?\r\n", "VOLT?\r\n", "CURR?\r\n",
                                       ":CONFigure:ALL?\r\n"};

} // namespace scpi
