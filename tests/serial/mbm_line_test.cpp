/*
 * Feeds single text lines to mbm_process_text_line and checks its three effects: the values stored
 * in a MeterState, the trimming of the caller's buffer and the progress noted in an MbmIdProgress.
 * State and progress are separate outputs, and a test passes null for one it does not watch. The
 * table test gives each line a fresh state with known voltage and current, so the expected power
 * shows which product was formed. The last test checks the identity built from a port's path.
 */
#include <gtest/gtest.h>

#include <string>

#include "links/serial/mbm_meter.h"
#include "links/serial/serial_thread.h"

namespace {

constexpr double kUnchanged = -99.0;

struct LineCase {
    const char* line;
    bool result;
    double voltage; // kUnchanged: not written
    double current;
    double power;
};

} // namespace

// Each line is given to a state that holds 10 V and 2 A (power 20 W).
TEST(MbmLine, LabelsValuesAndPower) {
    // A new voltage or current is multiplied by the held other value: 12.5 V * 2 A = 25 W, 0.5 A *
    // 10 V = 5 W. A number that is not finite is passed over for the next one, so "1e999 then 7"
    // gives 7. An address line is accepted but stores nothing.
    const LineCase cases[] = {
        {"Spannung: 12.5 V", true, 12.5, kUnchanged, 25.0},
        {"spannung: 12.5 V", true, 12.5, kUnchanged, 25.0},
        {"  \tU:12", true, 12.0, kUnchanged, 24.0},
        {"Strom: 0.5 A\r\n", true, kUnchanged, 0.5, 5.0},
        {"Strom -0.02", true, kUnchanged, 0.0, 0.0},
        {"I:\t1.25A", true, kUnchanged, 1.25, 12.5},
        {"Leistung: 3.3 W", true, kUnchanged, kUnchanged, 3.3},
        {"P: n/a 4.5", true, kUnchanged, kUnchanged, 4.5},
        {"Spannung: 1e999 then 7", true, 7.0, kUnchanged, 14.0},
        {"Spannung: -inf 3", true, 3.0, kUnchanged, 6.0},
        {"Adresse: 0x40", true, kUnchanged, kUnchanged, kUnchanged},
        {"ADRESSE", true, kUnchanged, kUnchanged, kUnchanged},
        {"Spannungsteiler 5", false, kUnchanged, kUnchanged, kUnchanged},
        {"Stromausfall: 1", false, kUnchanged, kUnchanged, kUnchanged},
        {"Spannung: --", false, kUnchanged, kUnchanged, kUnchanged},
        {"Temperatur: 25", false, kUnchanged, kUnchanged, kUnchanged},
        {"   \t  ", false, kUnchanged, kUnchanged, kUnchanged},
        {"", false, kUnchanged, kUnchanged, kUnchanged},
        {"U: nan", false, kUnchanged, kUnchanged, kUnchanged},
        {"Spannung: 1e308", true, 1e308, kUnchanged, kUnchanged}, // 2e308 W is no number
        {"Strom: 1e308", true, kUnchanged, 1e308, kUnchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        MeterState state;
        state.voltage = 10.0;
        state.current = 2.0;
        // Power starts at the marker itself, so a power that was not written reads back as
        // kUnchanged and needs no mapping below, unlike voltage and current.
        state.power = kUnchanged;
        // The parser cuts the line in place, so it gets a writable copy and not the literal.
        std::string line = c.line;
        EXPECT_EQ(mbm_process_text_line(line.data(), &state, nullptr), c.result);
        EXPECT_DOUBLE_EQ(state.voltage.load(), c.voltage == kUnchanged ? 10.0 : c.voltage);
        EXPECT_DOUBLE_EQ(state.current.load(), c.current == kUnchanged ? 2.0 : c.current);
        EXPECT_DOUBLE_EQ(state.power.load(), c.power);
    }
}

// With both outputs null the line is still parsed and trimmed. Only the blanks at the end go; the
// one before the unit stays.
TEST(MbmLine, TrailingBlanksAreCutInPlace) {
    char line[] = "Strom: 1.5 A \t\r\n";
    EXPECT_TRUE(mbm_process_text_line(line, nullptr, nullptr));
    EXPECT_STREQ(line, "Strom: 1.5 A");
}

// One address line completes the identification, and so do voltage and current together. A
// repeated voltage adds nothing, so two such lines stay incomplete.
TEST(MbmLine, IdentificationProgress) {
    const struct {
        std::vector<const char*> lines;
        bool complete;
    } cases[] = {
        {{"Adresse: 0x40"}, true},
        {{"Spannung: 5.0 V"}, false},
        {{"Spannung: 5.0 V", "Spannung: 5.1 V"}, false},
        {{"U: 5.0", "I: 0.1"}, true},
        {{"Strom: 0.1", "Leistung: 0.5", "Spannung: 5"}, true},
        {{"Leistung: 0.5", "hello"}, false},
    };
    for (const auto& c : cases) {
        MbmIdProgress progress;
        for (const char* l : c.lines) {
            std::string line = l;
            mbm_process_text_line(line.data(), nullptr, &progress);
        }
        EXPECT_EQ(progress.complete(), c.complete) << c.lines.front();
    }
}

TEST(MbmLine, Identity) {
    EXPECT_EQ(mbm_make_device_id("/dev/cu.usbmodem101"), "MBM,Main Board Medic,cu_usbmodem101,0");
    EXPECT_EQ(SerialThread::mbmDeviceIdForPort("/dev/ttyACM0"), "MBM,Main Board Medic,ttyACM0,0");
}
