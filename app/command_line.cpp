/*
 * Turns the argument list into LaunchOptions, fills what it leaves open from a saved window row,
 * and reduces the result to one ForcedLink. The merge must run before chooseForcedLink, because it
 * can set a link flag, add a bound device or clear the port.
 */
#include "app/command_line.h"

#include <vector>

LaunchOptions parseCommandLine(int argc, const char* const* argv) {
    // A null argument (argc counted wrong) ends the list.
    std::vector<std::string> words;
    for (int i = 0; i < argc && argv[i]; ++i)
        words.emplace_back(argv[i]);
    LaunchSpec spec;
    LaunchOptions options;
    applyInstanceOptions(words, 1, spec, &options.portSeen);
    options.instance = spec.instanceId;
    options.port = spec.port;
    options.ble = spec.ble;
    options.fnirsi = spec.fnirsi;
    options.unit = spec.unit;
    options.siglent = spec.siglent;
    options.bindDeviceId = spec.bindDeviceId;
    return options;
}

void mergeWindowSet(LaunchOptions& options, const PrimaryLaunchFromSnapshot& row) {
    // Noted before the merge writes to options; afterwards a value from the row looks the same as
    // one from the command line.
    const bool boundByCommandLine = !options.bindDeviceId.empty();
    const bool portGiven = options.portSeen;
    if (options.instance == 0) {
        const bool linkGiven = options.ble || options.fnirsi || options.unit || options.siglent || options.portSeen;
        if (!linkGiven) {
            // At most one link is copied: a row with both ble and hasPort sets ble and leaves its
            // port behind.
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
        // This runs even when a link was given, so "--port P" still picks up a saved binding, and
        // the block further down then clears P and writes the note.
        if (options.bindDeviceId.empty() && !row.bindDeviceId.empty()) options.bindDeviceId = row.bindDeviceId;
        options.suppressUsbtmcAutoEnable =
            !row.siglent && (!row.bindDeviceId.empty() || options.unit || row.hasPort || row.ble || row.fnirsi ||
                             row.unit);
    } else {
        options.suppressUsbtmcAutoEnable = false;
    }
    if (!options.bindDeviceId.empty() && !options.ble && !options.fnirsi && !options.unit && !options.siglent) {
        // Without a word the window would sit waiting with the port it was given unused.
        if (portGiven && !boundByCommandLine && !options.port.empty())
            options.unusedPortNote = "The saved window set binds this window to " + options.bindDeviceId +
                                     ": the port " + options.port +
                                     " is not used (to use it, start with --instance and a number no other "
                                     "window has, or remove ~/.ravlet-startup-instances)";
        options.port.clear();
    }
}

ForcedLink chooseForcedLink(const LaunchOptions& options) {
    // The first match wins: "--ble --unit" gives Ble, and a link flag outranks a bound device.
    if (options.ble) return ForcedLink::Ble;
    if (options.fnirsi) return ForcedLink::Fnirsi;
    if (options.unit) return ForcedLink::Unit;
    if (options.siglent) return ForcedLink::Siglent;
    if (!options.bindDeviceId.empty()) return ForcedLink::BindDevice;
    if (!options.port.empty()) return ForcedLink::Port;
    return ForcedLink::None;
}
