// The command line of the program and how the first row of a saved window set
// merges into it at start. Pure functions: nothing here can throw on odd input.
#pragma once

#include <cstdint>
#include <string>

#include "instances/instance_command_line.h"
#include "instances/window_set.h"

struct LaunchOptions {
    int32_t instance = 0;
    bool portSeen = false;
    std::string port;
    bool ble = false, fnirsi = false, unit = false, siglent = false;
    std::string bindDeviceId;
    bool suppressUsbtmcAutoEnable = false;
    // Set by mergeWindowSet when the saved set's bound device drops the port
    // that the command line gave: what the window says about it, once.
    std::string unusedPortNote;
};

// Options are whole arguments, compared exactly: "--instance" N, "--port" path,
// "--ble", "--fnirsi", "--unit", "--siglent", "--bind-device" identity. A value
// option takes the next argument whatever it is; as the last argument it is
// ignored; so is every other argument.
LaunchOptions parseCommandLine(int argc, const char* const* argv);

// Instance 0 takes the saved first row's link when the command line names
// neither a link nor a port, and its bound device when the command line names
// none. Every instance: a bound device without a link option drops the port.
void mergeWindowSet(LaunchOptions& options, const PrimaryLaunchFromSnapshot& row);

// The link the entry point forces on the window object, the first that applies.
enum class ForcedLink { None, Ble, Fnirsi, Unit, Siglent, BindDevice, Port };
ForcedLink chooseForcedLink(const LaunchOptions& options);
