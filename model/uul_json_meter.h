// The 2UUL POWERMAC meter streams JSON objects carrying at least "current" and
// "voltage". This is not a JSON parser: objects are framed by counting braces
// and the two members are found by text search. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

class UulJsonMeter {
  public:
    static void stripLeadingWs(uint8_t* buffer, size_t& length);
    static bool jsonHasCurrentVoltageKeys(const char* text);
    static bool parseTelemetryFields(const char* text, double& current, double& voltage);
    // Cuts the first complete object carrying both keys off the front of the
    // buffer. Junk before a "{" is dropped; a half object stays for more data;
    // an object that is too long or lacks a key loses only its "{".
    static bool tryConsumeOneJsonObject(uint8_t* buffer, size_t& length, char* out, size_t capacity,
                                        size_t& outLength);
    // Listens (writes nothing) for a plausible object for up to budgetMs.
    static bool probeUnixFd(int fd, int budgetMs, int sliceMs);
};
