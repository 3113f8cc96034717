// The instance command line: another window's arguments read back as they were
// given, the option text of a saved row, and its quoting form.
#include <gtest/gtest.h>

#include "instances/instance_command_line.h"

namespace {

// The words arrive already split, as a process gets them, so the blank in the port and the blanks
// and commas in the device identity have to come through without any quoting.
TEST(InstanceCommandLine, ArgumentsKeepTheirBoundaries) {
    const LaunchSpec spec =
        specFromCommandLine({"/usr/bin/mervane", "--instance", "3", "--bind-device",
                             "Keysight Technologies,34465A,MY1,1.0", "--port", "/dev/serial/by-id/usb-A B", "--unit"});
    EXPECT_EQ(spec.instanceId, 3);
    EXPECT_EQ(spec.bindDeviceId, "Keysight Technologies,34465A,MY1,1.0");
    EXPECT_EQ(spec.port, "/dev/serial/by-id/usb-A B");
    EXPECT_TRUE(spec.unit);
    EXPECT_FALSE(spec.ble || spec.siglent || spec.fnirsi);
    // The program's own path is not an option, whatever it looks like.
    EXPECT_FALSE(specFromCommandLine({"--ble"}).ble);
    // With no words at all there is not even a program path to skip; the result is instance 0, the
    // same as for a line without --instance.
    EXPECT_EQ(specFromCommandLine({}).instanceId, 0);
}

TEST(InstanceCommandLine, OptionTextOfASavedRow) {
    // A value option takes the next word whatever it looks like, so "--port --ble" gives the port
    // "--ble" and leaves ble false. Numbers are read up to the first character that does not fit:
    // "7x" gives 7, "x" gives 0. A quote that is never closed is an ordinary character, so the
    // word ends at the blank and keeps it. Of two ports the last one counts.
    const struct {
        const char* text;
        int32_t instance;
        const char* port;
        bool ble;
        const char* bind;
    } rows[] = {
        {"--instance", 0, "", false, ""},
        {"--instance 7x", 7, "", false, ""},
        {"--instance x", 0, "", false, ""},
        {"--instance -3", -3, "", false, ""},
        {"--port --ble", 0, "--ble", false, ""},
        {"--port \"\"", 0, "", false, ""},
        {"--port \"", 0, "\"", false, ""},
        {"--port \"/dev/ttyUSB0\" --ble", 0, "/dev/ttyUSB0", true, ""},
        // The quoting form reads back whole: blanks, quotes and backslashes.
        {"--port \"/dev/my port\"", 0, "/dev/my port", false, ""},
        {"--port \"a\\\"b\\\\c\"", 0, "a\"b\\c", false, ""},
        {"--port \"unclosed value", 0, "\"unclosed", false, ""},
        {"--BLE --port=/dev/x", 0, "", false, ""},
        {"\t--bind-device \"OWON,XDM1041,1,V4\"  --ble ", 0, "", true, "OWON,XDM1041,1,V4"},
        {"--port a --port b", 0, "b", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        LaunchSpec spec;
        spec.fnirsi = true; // reset by the parser
        parseArgsTail(row.text, spec);
        EXPECT_EQ(spec.instanceId, row.instance);
        EXPECT_EQ(spec.port, row.port);
        EXPECT_EQ(spec.ble, row.ble);
        EXPECT_EQ(spec.bindDeviceId, row.bind);
        EXPECT_FALSE(spec.fnirsi);
    }
}

TEST(InstanceCommandLine, LinkOptionTextReadsBackAsWritten) {
    const auto spec = [](const char* port, bool ble, bool siglent, bool fnirsi, bool unit) {
        LaunchSpec s;
        s.port = port;
        s.ble = ble;
        s.siglent = siglent;
        s.fnirsi = fnirsi;
        s.unit = unit;
        return s;
    };
    // A spec can have several links set, but only one is written, in the order ble, siglent,
    // fnirsi, unit, then port. The first row sets them all and gives just "--ble".
    const struct {
        LaunchSpec spec;
        const char* text;
    } rows[] = {
        {spec("/dev/x", true, true, true, true), "--ble"},
        {spec("/dev/x", false, true, true, true), "--siglent"},
        {spec("", false, false, true, true), "--fnirsi"},
        {spec("", false, false, false, true), "--unit"},
        {spec("/dev/cu.usbserial-1", false, false, false, false), "--port \"/dev/cu.usbserial-1\""},
        {spec("/dev/a \"b\"\\c", false, false, false, false), "--port \"/dev/a \\\"b\\\"\\\\c\""},
        {spec("", false, false, false, false), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(linkOptionText(row.spec), row.text);
        LaunchSpec back;
        parseArgsTail(linkOptionText(row.spec), back);
        // Where a flag was written the port was left out, so the ports can only be compared in
        // rows that read back without a flag.
        if (!back.ble && !back.siglent && !back.fnirsi && !back.unit) {
            EXPECT_EQ(back.port, row.spec.port);
        }
    }
    // Runs of blanks and tabs separate words and leave no empty ones at either end; the quotes
    // themselves are dropped.
    EXPECT_EQ(splitOptionWords("  --port \"a b\"\t--ble "), (std::vector<std::string>{"--port", "a b", "--ble"}));
}

} // namespace
