// Turns the text lines of SCPI instruments into readings, identities,
// instrument kinds, power-supply status and the measuring function. One parser
// per link, used on that link's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/measurement_queue.h"
#include "model/meter_state.h"

// True for the words instruments use for an open input or an overload
// ("OL", "O.L", "OPEN", "---", "INF", "NAN", "OVLD", "OVERLOAD", any case,
// after any run of signs).
bool scpiValueTokenMeansOpenOrOverload(const char* text, size_t length);

class SCPIParser {
  public:
    struct PSUAllInfo {
        double voltage = 0.0;
        double current = 0.0;
        double power = 0.0;
        bool ovp = false;
        bool ocp = false;
        bool otp = false;
        int32_t regulation = -1; // PsuRegulation value
        int32_t outputState = -1; // 1: output on; -1: the reply did not carry it
    };

    struct DMMConfResult {
        MeterMode mode = MeterMode::Unknown;
        double value = 0.0; // 1e40 for open or overload
    };

    SCPIParser() = default;

    static bool parseDouble(const char* text, size_t length, double& out);
    MeterMode stringToMode(const char* text, size_t length) const;
    // parseLine and parseDMMConf refuse a value that is not a finite number
    // (nan, inf, 1e999): every SCPI link shares this one check.
    bool parseLine(const char* text, size_t length, MeasurementData& out);
    static bool isOwonFamilyIdn(const std::string& identity);
    bool parseIDN(const char* reply, size_t length, std::string& identityOut);
    static DeviceType parseDeviceType(const std::string& identity);
    bool parsePSUValue(const char* text, size_t length, double& out) const;
    bool parsePSUAllInfo(const char* text, size_t length, PSUAllInfo& out) const;
    bool parseDMMConf(const char* text, size_t length, DMMConfResult& out);
    bool parseFUNC(const char* text, size_t length, MeterMode& out);

    MeterMode currentMode = MeterMode::VoltsDc; // function last named by the instrument
    bool swapDiodeContinuity = false;           // "DIOD" and "CONT" mean each other's function
};
