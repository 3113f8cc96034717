/*
 * Checks how launch arguments become a LaunchOptions and how a saved window set then changes it.
 * Each test hands its words to parse(), which adds a program name and calls parseCommandLine. The
 * merge tests pass the result to mergeWindowSet, which edits it in place, and only then read its
 * fields or ask chooseForcedLink for the one link to use. Expected results mostly sit in tables,
 * so a new case is usually a new row.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// The vector is taken by value, so the insert leaves the caller's table row untouched. It is gone
// on return, while the literals it points to live on.
LaunchOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "mervane");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, InstanceNumbers) {
    const struct {
        const char* text;
        // Leading spaces and a sign are accepted and reading stops at the first non-digit, so
        // "+7x" gives 7. Text without a leading number gives 0, and values beyond 32 bits clamp to
        // the nearer limit: 2147483648 gives 2147483647.
        int32_t instance;
    } rows[] = {
        {"3", 3},           {"  -2", -2},        {"+7x", 7},         {"abc", 0},
        {"", 0},            {"--ble", 0},        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},               {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},              {"-99999999999999999999999", INT32_MIN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseInstanceNumber(row.text), row.instance);
        EXPECT_EQ(parse({"--instance", row.text}).instance, row.instance);
    }
}

TEST(CommandLine, WholeArgumentsOnly) {
    // A value option takes the next argument whatever it looks like.
    LaunchOptions o = parse({"--port", "--ble"});
    EXPECT_EQ(o.port, "--ble");
    EXPECT_TRUE(o.portSeen);
    EXPECT_FALSE(o.ble);
    // A value option as the last argument is ignored.
    o = parse({"--ble", "--port"});
    EXPECT_TRUE(o.ble);
    EXPECT_FALSE(o.portSeen);
    // Near misses and unknown words change nothing.
    o = parse({"--BLE", "-ble", "--ble=1", "--fnirsi2", "stray"});
    EXPECT_FALSE(o.ble || o.fnirsi || o.unit || o.siglent || o.portSeen);
    // An empty port still counts as given; a repeated value keeps the last.
    o = parse({"--port", "", "--bind-device", "A", "--bind-device", "B"});
    // portSeen tells an empty port from no port at all; the port text alone could not.
    EXPECT_TRUE(o.portSeen);
    EXPECT_EQ(o.bindDeviceId, "B");
}

struct MergeRow {
    const char* name;
    std::vector<const char*> args;
    PrimaryLaunchFromSnapshot row;
    // Rows are filled by position, and two swapped flags would still compile, so keep to this
    // order when adding one.
    bool ble, siglent, fnirsi, unit;
    std::string port;
    std::string bind;
    // True in the rows that end with Bluetooth LE, UNI-T, a port or the set's bound device; false
    // for a device bound on the command line.
    bool suppress;
    ForcedLink forced;
};

TEST(CommandLine, StartupMergeWithTheSavedWindowSet) {
    PrimaryLaunchFromSnapshot none;
    PrimaryLaunchFromSnapshot unitRow;
    unitRow.unit = true;
    PrimaryLaunchFromSnapshot siglentRow;
    siglentRow.siglent = true;
    PrimaryLaunchFromSnapshot bindRow;
    bindRow.bindDeviceId = "OWON,XDM1041,123,V1";
    PrimaryLaunchFromSnapshot portRow;
    portRow.hasPort = true;
    portRow.port = "/dev/ttyUSB3";
    PrimaryLaunchFromSnapshot bleAndUnitRow;
    // Both flags are set on purpose: the merge takes Bluetooth LE and leaves unit false.
    bleAndUnitRow.ble = bleAndUnitRow.unit = true;

    // Link options given on the command line both stay set and chooseForcedLink ranks them:
    // "--unit --ble" leaves ble and unit true and yields Ble. A bound device, in contrast, empties
    // the port.
    const MergeRow rows[] = {
        {"no options, no set", {}, none, false, false, false, false, "", "", false, ForcedLink::None},
        {"row chooses UNI-T", {}, unitRow, false, false, false, true, "", "", true, ForcedLink::Unit},
        {"row chooses USBTMC", {}, siglentRow, false, true, false, false, "", "", false, ForcedLink::Siglent},
        {"row's first choice only", {}, bleAndUnitRow, true, false, false, false, "", "", true, ForcedLink::Ble},
        {"row's port", {}, portRow, false, false, false, false, "/dev/ttyUSB3", "", true, ForcedLink::Port},
        {"command line port wins over the row's link", {"--port", "/dev/x"}, unitRow, false, false, false, false,
         "/dev/x", "", true, ForcedLink::Port},
        {"row's bound device drops the command line port", {"--port", "/dev/x"}, bindRow, false, false, false, false,
         "", "OWON,XDM1041,123,V1", true, ForcedLink::BindDevice},
        {"bind and port on the command line", {"--bind-device", "A,B,C", "--port", "/dev/x"}, none, false, false,
         false, false, "", "A,B,C", false, ForcedLink::BindDevice},
        {"command line UNI-T suppresses USBTMC", {"--unit"}, none, false, false, false, true, "", "", true,
         ForcedLink::Unit},
        {"fnirsi before siglent", {"--siglent", "--fnirsi"}, none, false, true, true, false, "", "", false,
         ForcedLink::Fnirsi},
        {"ble before unit", {"--unit", "--ble"}, none, true, false, false, true, "", "", true, ForcedLink::Ble},
        {"instance -2 neither merges nor suppresses", {"--instance", "-2"}, unitRow, false, false, false, false, "",
         "", false, ForcedLink::None},
        {"instance 1 neither merges nor suppresses", {"--instance", "1"}, bindRow, false, false, false, false, "",
         "", false, ForcedLink::None},
        {"instance without digits merges", {"--instance", "x"}, unitRow, false, false, false, true, "", "", true,
         ForcedLink::Unit},
    };
    for (const MergeRow& r : rows) {
        SCOPED_TRACE(r.name);
        LaunchOptions o = parse(r.args);
        // The merge depends on what was parsed. Instance 1 or -2 leaves the options alone, while
        // "x" parses as 0 and merges. A port of /dev/x keeps out the row's UNI-T link, but a row's
        // bound device clears that port.
        mergeWindowSet(o, r.row);
        EXPECT_EQ(o.ble, r.ble);
        EXPECT_EQ(o.siglent, r.siglent);
        EXPECT_EQ(o.fnirsi, r.fnirsi);
        EXPECT_EQ(o.unit, r.unit);
        EXPECT_EQ(o.port, r.port);
        EXPECT_EQ(o.bindDeviceId, r.bind);
        EXPECT_EQ(o.suppressUsbtmcAutoEnable, r.suppress);
        EXPECT_EQ(chooseForcedLink(o), r.forced);
    }
}

// Only a port that the command line gave and the saved set's bound device
// then drops is worth a word; the rest is what the options asked for.
TEST(CommandLine, APortGivenThatTheSetsBoundDeviceDropsIsNoted) {
    PrimaryLaunchFromSnapshot bindRow;
    bindRow.bindDeviceId = "OWON,XDM1041,123,V1";
    PrimaryLaunchFromSnapshot bindAndPortRow = bindRow;
    bindAndPortRow.hasPort = true;
    bindAndPortRow.port = "/dev/ttyUSB3";
    const struct {
        const char* name;
        std::vector<const char*> args;
        PrimaryLaunchFromSnapshot row;
        bool noted;
    } rows[] = {
        {"port given, set binds", {"--port", "/dev/pts/4"}, bindRow, true},
        {"set's own port dropped", {}, bindAndPortRow, false},
        {"bind and port on the command line", {"--bind-device", "A,B,C", "--port", "/dev/pts/4"}, {}, false},
        {"port given beside a link", {"--port", "/dev/pts/4", "--siglent"}, bindRow, false},
        {"window 1 takes no set", {"--instance", "1", "--port", "/dev/pts/4"}, bindRow, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LaunchOptions o = parse(r.args);
        mergeWindowSet(o, r.row);
        if (!r.noted) {
            EXPECT_EQ(o.unusedPortNote, "");
            continue;
        }
        // Only fragments are matched, so the wording around them may change, but the device and
        // the dropped port must both be named.
        EXPECT_NE(o.unusedPortNote.find("binds this window to OWON,XDM1041,123,V1"), std::string::npos)
            << o.unusedPortNote;
        EXPECT_NE(o.unusedPortNote.find("the port /dev/pts/4 is not used"), std::string::npos) << o.unusedPortNote;
    }
}

} // namespace
