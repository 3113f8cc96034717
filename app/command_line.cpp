#include "app/command_line.h"

#include <climits>
#include <cstring>

int32_t parseInstanceNumber(const char* text) {
    if (!text) return 0;
    const char* s = text;
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) magnitude = static_cast<int64_t>(INT32_MAX) + 1;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(value);
}

LaunchOptions parseCommandLine(int argc, const char* const* argv) {
    LaunchOptions options;
    struct Flag {
        const char* name;
        bool LaunchOptions::*member;
    };
    static constexpr Flag kFlags[] = {{"--ble", &LaunchOptions::ble},
                                      {"--fnirsi", &LaunchOptions::fnirsi},
                                      {"--unit", &LaunchOptions::unit},
                                      {"--siglent", &LaunchOptions::siglent}};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        const bool hasValue = i + 1 < argc && argv[i + 1];
        if (std::strcmp(arg, "--instance") == 0) {
            if (hasValue) options.instance = parseInstanceNumber(argv[++i]);
        } else if (std::strcmp(arg, "--port") == 0) {
            if (hasValue) {
                options.port = argv[++i];
                options.portSeen = true;
            }
        } else if (std::strcmp(arg, "--bind-device") == 0) {
            if (hasValue) options.bindDeviceId = argv[++i];
        } else {
            for (const Flag& flag : kFlags)
                if (std::strcmp(arg, flag.name) == 0) options.*flag.member = true;
        }
    }
    return options;
}

void mergeWindowSet(LaunchOptions& options, const PrimaryLaunchFromSnapshot& row) {
    if (options.instance == 0) {
        const bool linkGiven = options.ble || options.fnirsi || options.unit || options.siglent || options.portSeen;
        if (!linkGiven) {
            if (row.ble)
                options.ble = true;
            else if (row.siglent)
                options.siglent = true;
            else if (row.fnirsi)
                options.fnirsi = true;
            else if (row.unit)
                options.unit = true;
            else if (row.hasPort) {
                options.port = row.port;
                options.portSeen = true;
            }
        }
        if (options.bindDeviceId.empty() && !row.bindDeviceId.empty()) options.bindDeviceId = row.bindDeviceId;
        options.suppressUsbtmcAutoEnable =
            !row.siglent && (!row.bindDeviceId.empty() || options.unit || row.hasPort || row.ble || row.fnirsi ||
                             row.unit);
    } else {
        options.suppressUsbtmcAutoEnable = false;
    }
    if (!options.bindDeviceId.empty() && !options.ble && !options.fnirsi && !options.unit && !options.siglent)
        options.port.clear();
}

ForcedLink chooseForcedLink(const LaunchOptions& options) {
    if (options.ble) return ForcedLink::Ble;
    if (options.fnirsi) return ForcedLink::Fnirsi;
    if (options.unit) return ForcedLink::Unit;
    if (options.siglent) return ForcedLink::Siglent;
    if (!options.bindDeviceId.empty()) return ForcedLink::BindDevice;
    if (!options.port.empty()) return ForcedLink::Port;
    return ForcedLink::None;
}
