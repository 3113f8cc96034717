// The helper's lines as the Bluetooth LE link reads them: what each line does
// to the meter state, the queue, the status, the flag and the last error, and
// how the output is cut into lines.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "links/ble/ble_helper_runner.h"
#include "tests/support/decimal_comma_locale.h"
#include "tests/support/queue_drain.h"

namespace {

// Everything a line can change, freshly built for one test. The targets hold pointers to this
// object's own members, so use a Link in place: a copy would still write to the members of the
// original.
struct Link {
    Link() {
        // The addresses are taken in the constructor body, when the members already exist. The
        // callback receives the last pointer, &lastError, as its void* context and assigns the
        // text, so an empty text clears the error.
        targets = {&state,
                   &queue,
                   &status,
                   &flag,
                   [](void* c, const char* text) {
                       *static_cast<std::string*>(c) = text; },
                   &lastError};
    }
    void line(const std::string& l) { processHelperLine(l, targets); }
    std::vector<MeasurementData> readings() { return drainQueue(queue); }
    MeterState state;
    MeasurementQueue queue;
    std::atomic<LinkStatus> status{LinkStatus::Idle};
    std::atomic<bool> flag{false};
    std::string lastError;
    BleLineTargets targets;
};

// Gives the name before the status, the order in which a helper announces a meter.
void connect(Link& link) {
    link.line("DEVICE BDM Meter");
    link.line("STATUS connected");
}

TEST(BleLines, ConnectedAndDeviceLinesPublishTheMeter) {
    Link link;
    link.line("STATUS scanning");
    EXPECT_EQ(link.status.load(), LinkStatus::Scanning);
    connect(link);
    // The name shown is the text after "DEVICE " with " (BLE)" appended.
    EXPECT_EQ(link.state.getDeviceId(), "BDM Meter (BLE)");
    EXPECT_EQ(link.state.getPortName(), "BLE");
    EXPECT_TRUE(link.state.connected.load());
    EXPECT_EQ(link.state.deviceType.load(), DeviceType::BleMeter);
    EXPECT_EQ(link.status.load(), LinkStatus::Connected);
    EXPECT_TRUE(link.flag.load());
}

// The window switches profiles on the identity; it must never see this meter's
// name beside the type of whatever was connected before.
TEST(BleLines, TheDeviceLineNamesTheMeterTogetherWithItsType) {
    Link link;
    // Starts from another meter's identity, so a type left over from it would show. No STATUS line
    // follows, so the DEVICE line alone has to replace both.
    link.state.setDeviceIdAndType("OWON,XDM1041,1,1", DeviceType::Multimeter);
    link.line("DEVICE BDM Meter");
    // Reads id and type in one call, because the test is about the pair.
    const MeterState::DeviceIdAndType seen = link.state.getDeviceIdAndType();
    EXPECT_EQ(seen.id, "BDM Meter (BLE)");
    EXPECT_EQ(seen.type, DeviceType::BleMeter);
}

TEST(BleLines, DisconnectionsAndAdapterErrorsResetTheMeter) {
    struct Case {
        const char* line;
        const char* error; // the last error afterwards
    };
    // The last row has a made-up error suffix and expects the same text as error_unknown. A plain
    // disconnection leaves the error empty.
    const Case cases[] = {
        {"STATUS disconnected", ""},
        {"STATUS error_off", "Bluetooth is off. Turn the Bluetooth adapter on (e.g. bluetoothctl power on)."},
        {"STATUS error_resetting", "Bluetooth resetting; try again in a moment."},
        {"STATUS error_unauthorized",
         "Bluetooth denied. The system bus policy does not let your user use BlueZ (org.bluez)."},
        {"STATUS error_unknown", "Bluetooth not available. No Bluetooth adapter, or the Bluetooth service "
                                 "(bluetoothd) is not running."},
        {"STATUS error_anything_else", "Bluetooth not available. No Bluetooth adapter, or the Bluetooth "
                                       "service (bluetoothd) is not running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Link link;
        // Connects first, because a fresh Link already has an Idle status and a false flag and
        // would pass those checks without a reset.
        connect(link);
        link.line(c.line);
        EXPECT_FALSE(link.state.connected.load());
        EXPECT_EQ(link.state.deviceType.load(), DeviceType::Unknown);
        EXPECT_EQ(link.state.getDeviceId(), "");
        EXPECT_EQ(link.state.getPortName(), "");
        EXPECT_EQ(link.status.load(), LinkStatus::Idle);
        EXPECT_FALSE(link.flag.load());
        EXPECT_EQ(link.lastError, c.error);
    }
}

// The adapter was switched on and a meter connected: the error of before is
// no longer true and must not stay under "Connected".
TEST(BleLines, AConnectionClearsTheLastError) {
    Link link;
    link.line("STATUS error_off");
    // Without an error set here, the check for an empty one at the end would prove nothing.
    ASSERT_FALSE(link.lastError.empty());
    link.line("STATUS scanning");
    connect(link);
    EXPECT_EQ(link.status.load(), LinkStatus::Connected);
    EXPECT_EQ(link.lastError, "");
}

TEST(BleLines, LinesThatChangeNothing) {
    // These lines are blank, lack a field, carry an extra word or use the wrong case. "STATUS
    // starting" is one that helpers do send, yet it leaves the status Idle.
    for (const char* line : {"STATUS starting", "   \t ", "", "DEVICE ", "DEVICE", "STATUS ", "VALUE 5",
                             "VALUE", "STATUS connected now", "HELLO 1 2", "value 0 1"}) {
        SCOPED_TRACE(line);
        Link link;
        link.line(line);
        EXPECT_EQ(link.status.load(), LinkStatus::Idle);
        EXPECT_FALSE(link.flag.load());
        EXPECT_EQ(link.state.getDeviceId(), "");
        EXPECT_EQ(link.state.sampleCount.load(), 0u);
        EXPECT_TRUE(link.readings().empty());
    }
}

TEST(BleLines, ValueLinesBecomeReadingsWhateverTheLocale) {
    // Under a decimal comma, a parser that follows the locale would stop at the point and read 1.5
    // as 1.
    testenv::DecimalCommaLocale locale;
    struct Case {
        const char* line;
        MeterMode mode;
        double value;
    };
    // In the last row the two blanks enclose an empty mode field, which counts as 0 (VoltsDc); the
    // value is then 4 and the 7 is ignored.
    const Case cases[] = {
        {"VALUE 5 1e-09", MeterMode::Capacitance, 1e-9},  {"VALUE 0 1e+38", MeterMode::VoltsDc, 1e38},
        {"VALUE 1 -12.34\r", MeterMode::VoltsAc, -12.34}, {"VALUE 0 1.5", MeterMode::VoltsDc, 1.5},
        {"VALUE 11 2.5V", MeterMode::Duty, 2.5}, // the leading number
        {"VALUE x y", MeterMode::VoltsDc, 0.0},  // none: 0 and 0
        {"VALUE  4 7", MeterMode::VoltsDc, 4.0}, // split at every single blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Link link;
        // No case expects Hfe, so even a VoltsDc result must have been stored by the line.
        link.state.mode.store(MeterMode::Hfe);
        link.line(c.line);
        EXPECT_EQ(link.state.mode.load(), c.mode);
        // Exact comparison works because the parsed text and the literal should round to the same
        // double.
        EXPECT_EQ(link.state.lastValue.load(), c.value);
        EXPECT_EQ(link.state.sampleCount.load(), 1u);
        const std::vector<MeasurementData> readings = link.readings();
        ASSERT_EQ(readings.size(), 1u);
        EXPECT_TRUE(readings[0].valid);
        EXPECT_EQ(readings[0].mode, c.mode);
        EXPECT_EQ(readings[0].value, c.value);
        EXPECT_GT(readings[0].timestampNs, 0);
    }
}

TEST(BleLines, OutputIsCutIntoWholeLines) {
    HelperLineSplitter splitter;
    std::vector<std::string> lines;
    auto take = [&](const std::string& l) { lines.push_back(l); };
    // The cuts fall inside a word, a name and a number, so the splitter must keep the unfinished
    // tail between calls. The doubled line feed yields an empty line.
    const std::string pieces[] = {"STATUS sc", "anning\nDEVICE B", "DM\n\nVALUE 0 1", ".5\nVALUE 0 2"};
    for (const std::string& p : pieces)
        splitter.feed(p.data(), p.size(), take);
    EXPECT_EQ(lines, (std::vector<std::string>{"STATUS scanning", "DEVICE BDM", "", "VALUE 0 1.5"}));
    EXPECT_EQ(splitter.held(), 9u); // the last line waits for its line feed

    // Bytes that are not UTF-8 make no line.
    lines.clear();
    // The leading line feed completes the held "VALUE 0 2". The bytes ff and fe do not occur in
    // UTF-8, c3 a9 is a valid two-byte letter, and ed a0 80 would encode a surrogate, which UTF-8
    // forbids.
    const std::string bad = "\nDEVICE \xff\xfe\nDEVICE \xc3\xa9t\xc3\xa9\nDEVICE \xed\xa0\x80\n";
    splitter.feed(bad.data(), bad.size(), take);
    EXPECT_EQ(lines, (std::vector<std::string>{"VALUE 0 2", "DEVICE \xc3\xa9t\xc3\xa9"}));
}

TEST(BleLines, AnEndlessLineIsDroppedAndWhatFollowsItsEndIsRead) {
    HelperLineSplitter splitter;
    std::vector<std::string> lines;
    auto take = [&](const std::string& l) { lines.push_back(l); };
    // Five halves make two and a half times the limit with no line feed, so the overflow comes
    // partway through the loop.
    const std::string flood(HelperLineSplitter::kMaxHeldBytes / 2, 'x');
    for (int i = 0; i < 5; ++i) {
        splitter.feed(flood.data(), flood.size(), take);
        EXPECT_LE(splitter.held(), HelperLineSplitter::kMaxHeldBytes);
    }
    // The "xx" still belongs to the dropped line, so its line feed ends the skipping without
    // yielding a line.
    const std::string rest = "xx\nSTATUS scanning\n";
    splitter.feed(rest.data(), rest.size(), take);
    EXPECT_EQ(lines, (std::vector<std::string>{"STATUS scanning"}));

    // A line of exactly the limit still counts.
    lines.clear();
    // The limit counts the bytes of the line without its line feed.
    const std::string full = std::string(HelperLineSplitter::kMaxHeldBytes, 'y') + "\n";
    splitter.feed(full.data(), full.size(), take);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), HelperLineSplitter::kMaxHeldBytes);
}

} // namespace
