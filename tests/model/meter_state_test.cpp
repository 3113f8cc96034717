#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model/link_hold.h"
#include "model/meter_state.h"

TEST(MeterState, FreshStateIsEmpty) {
    MeterState s;
    EXPECT_FALSE(s.connected.load());
    EXPECT_STREQ(psuRegulationText(s.regulation.load()), "---");
    EXPECT_STREQ(deviceTypeLogName(s.deviceType.load()), "Unknown");
    EXPECT_EQ(s.mode.load(), MeterMode::VoltsDc);
    EXPECT_TRUE(s.getDeviceId().empty());
    EXPECT_TRUE(s.getPortName().empty());
    s.setDeviceId("OWON,XDM1041,1,V1");
    s.setPortName("/dev/ttyUSB0");
    EXPECT_EQ(s.getDeviceId(), "OWON,XDM1041,1,V1");
    EXPECT_EQ(s.getPortName(), "/dev/ttyUSB0");
    s.setDeviceId("");
    EXPECT_TRUE(s.getDeviceId().empty());
}

struct ModeRow {
    int mode;
    const char* name;
    const char* unit;
};

TEST(Vocabulary, ModeNamesAndUnits) {
    const ModeRow rows[] = {
        {0, "Volts DC", "V"},      {1, "Volts AC", "V"},   {2, "Amps DC", "A"},
        {3, "Amps AC", "A"},       {4, "Ohms", "Ω"},       {5, "Cap", "F"},
        {6, "Freq", "Hz"},         {7, "Period", "s"},     {8, "Diode", "V"},
        {9, "Cont", "Ω"},          {10, "Temp", "°C"},     {11, "Duty", "%"},
        {12, "Temp °F", "°F"},     {13, "hFE", ""},        {14, "NCV", ""},
        {15, "Live", ""},          {16, "UNKNOWN", ""},    {17, "UNKNOWN", ""},
        {-1, "UNKNOWN", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        EXPECT_STREQ(meterModeName(static_cast<MeterMode>(r.mode)), r.name);
        EXPECT_STREQ(meterModeUnit(static_cast<MeterMode>(r.mode)), r.unit);
    }
}

TEST(Vocabulary, DeviceTypeLogNames) {
    const char* expected[] = {"Unknown",         "Multimeter",       "PSU+Meter",        "PSU",
                              "USB power meter", "2UUL - POWERMAC",  "MBM Meter",        "PLD USB-C Meter",
                              "Qianli iBridge A3", "Unknown",        "UNI-T DMM",        "UNI-T UT880 SCPI",
                              "Siglent DMM",     "Unknown"};
    for (int i = 0; i < 14; ++i) EXPECT_STREQ(deviceTypeLogName(static_cast<DeviceType>(i)), expected[i]) << i;
    EXPECT_STREQ(deviceTypeLogName(static_cast<DeviceType>(14)), "Unknown");
    EXPECT_STREQ(deviceTypeLogName(static_cast<DeviceType>(-3)), "Unknown");
}

TEST(Vocabulary, RegulationTexts) {
    EXPECT_STREQ(psuRegulationText(-1), "---");
    EXPECT_STREQ(psuRegulationText(0), "Standby");
    EXPECT_STREQ(psuRegulationText(1), "CV");
    EXPECT_STREQ(psuRegulationText(2), "CC");
    EXPECT_STREQ(psuRegulationText(3), "FAULT");
    EXPECT_STREQ(psuRegulationText(4), "---");
    EXPECT_STREQ(psuRegulationText(-2), "---");
}

struct OverloadRow {
    MeterMode mode;
    double value;
    bool overloaded;
};

TEST(Vocabulary, OverloadRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const OverloadRow rows[] = {
        {MeterMode::Capacitance, 0.0, true},     {MeterMode::Capacitance, 1e-9, false},
        {MeterMode::Capacitance, -5e-10, true},  {MeterMode::Capacitance, 2.2e-9, false},
        {MeterMode::Period, 1e20, false},        {MeterMode::Duty, 2e30, true},
        {MeterMode::VoltsDc, -1200.5, true},     {MeterMode::VoltsDc, -1200.0, false},
        {MeterMode::VoltsAc, 1200.1, true},      {MeterMode::AmpsDc, 20.0, false},
        {MeterMode::AmpsAc, -20.01, true},       {MeterMode::Ohms, 1e8 + 1, true},
        {MeterMode::Frequency, 1e8, false},      {MeterMode::Diode, 2.51, true},
        {MeterMode::Continuity, 1000.5, true},   {MeterMode::Temperature, 1500.0, false},
        {MeterMode::Unknown, 1e29, false},       {MeterMode::Unknown, 1e31, true},
        {MeterMode::VoltsDc, nan, false},        {MeterMode::Capacitance, nan, false},
        {static_cast<MeterMode>(99), 5e30, true}, {static_cast<MeterMode>(99), 5.0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(r.mode) << " " << r.value);
        EXPECT_EQ(meterModeIsOverload(r.mode, r.value), r.overloaded);
    }
}

TEST(Vocabulary, DeviceGroups) {
    for (int i = 0; i <= 13; ++i) {
        const auto t = static_cast<DeviceType>(i);
        EXPECT_EQ(deviceTypeIsPsu(t), i == 2 || i == 3) << i;
        EXPECT_EQ(deviceTypeIsPowerKind(t), i >= 2 && i <= 9) << i;
        EXPECT_EQ(deviceTypeIsUsbPowerMeter(t), i >= 4 && i <= 9) << i;
    }
}

// A hold of a link's own thread, and what a hold past the staleness limit drops.

// Consecutive wake-ups of a loop: a gap is a hold only when it goes more than
// the margin beyond the loop's own wait.
TEST(LinkHoldWatch, AGapFarBeyondTheLoopsOwnWaitIsAHold) {
    LinkHoldWatch watch(0);
    const struct {
        int64_t nowMs;
        int64_t ownWaitMs;
        int64_t held; // what woke() says: the gap, or 0
    } steps[] = {
        {50, 50, 0},                        // a wait of its own
        {1050, 0, 0},                       // a whole second of work: not yet a hold
        {2051, 0, 1001},                    // more than a second beyond its wait
        {3551, 500, 0},                     // a long wait it asked for
        {5052, 500, 1501},                  // beyond it by more than the margin
        {15052, 50, 10000},                 // ten seconds held
        {15102, 50, 0},                     // counted from the last wake-up, not from the start
    };
    for (const auto& step : steps)
        EXPECT_EQ(watch.woke(step.nowMs, step.ownWaitMs), step.held) << step.nowMs;
}

// What waited through a hold is dropped once the hold is longer than the
// readout's staleness limit of the device type: 2 s for SCPI meters, 3 s for
// the slower kinds.
TEST(LinkHoldWatch, WhatWaitedPastTheStalenessLimitIsDroppedAndToldOnce) {
    const struct {
        DeviceType type;
        int64_t heldMs;
        bool dropped;
    } cases[] = {
        {DeviceType::Multimeter, 2000, false},
        {DeviceType::Multimeter, 2001, true},
        {DeviceType::Psu, 2001, true},
        {DeviceType::FnirsiUsbMeter, 3000, false},
        {DeviceType::FnirsiUsbMeter, 3001, true},
        {DeviceType::QianliIBridgeA3, 2500, false},
        {DeviceType::QianliIBridgeA3, 30000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(heldPastStaleLimit(c.heldMs, c.type), c.dropped)
            << static_cast<int>(c.type) << " " << c.heldMs;
    EXPECT_EQ(heldDropLine(10349, 268, "reports"),
              "Held up for 10.3 s - dropped 268 reports that waited meanwhile");
    EXPECT_EQ(heldDropLine(5000, 0, "bytes"), "Held up for 5.0 s - dropped 0 bytes that waited meanwhile");
}
