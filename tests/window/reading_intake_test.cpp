// Reading intake: the queue drain into the latest reading and the measurement
// history, and the sampling of a supply's or power meter's values.
#include <functional>

#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

MeasurementData reading(double value, MeterMode mode, bool valid = true) {
    return {value, steadyNowNs(), mode, valid};
}

TEST(ReadingIntake, InvalidReadingChangesNothing) {
    WindowHarness h;
    h.queue.enqueue(reading(5.0, MeterMode::VoltsDc, false));
    h.ui->update();
    EXPECT_FALSE(h.ui->lastMeasurement.valid);
    EXPECT_EQ(h.ui->lastSampleTimeNs, 0);
    EXPECT_TRUE(h.ui->measurementValues.empty());
}

TEST(ReadingIntake, OverloadedReadingIsLatestButNotInTheHistory) {
    WindowHarness h;
    const MeasurementData normal = reading(12.5, MeterMode::VoltsDc);
    h.queue.enqueue(normal);
    h.queue.enqueue(reading(1500.0, MeterMode::VoltsDc)); // beyond the volts limit
    h.ui->update();
    EXPECT_DOUBLE_EQ(h.ui->lastMeasurement.value, 1500.0);
    ASSERT_EQ(h.ui->measurementValues.size(), 1u);
    EXPECT_DOUBLE_EQ(h.ui->measurementValues.front(), 12.5);
    // The graph time is the producer's time stamp since the window's start.
    EXPECT_DOUBLE_EQ(h.ui->measurementTimes.front(), static_cast<double>(normal.timestampNs - h.ui->startTimeNs) / 1e9);

    h.queue.enqueue(reading(1e31, MeterMode::Period)); // no limit of its own, still overloaded
    h.queue.enqueue(reading(5e-10, MeterMode::Capacitance)); // too small to read
    h.ui->update();
    EXPECT_EQ(h.ui->measurementValues.size(), 1u);
    EXPECT_TRUE(h.ui->lastMeasurement.valid);
}

// A reading's age counts from when its link took it, not from when the window
// drained it: one that waited in the queue past the limit (the window was
// held up meanwhile) is not shown as live.
TEST(ReadingIntake, AReadingIsAsOldAsItsLinkStampNotItsDrain) {
    constexpr int64_t kMs = 1'000'000;
    WindowHarness h;
    h.state.connected = true;
    h.state.setDeviceIdAndType("OWON,XDM1041,2214127,V1.2.0", DeviceType::Multimeter);
    const int64_t now = steadyNowNs();
    const struct {
        int64_t ageMs;
        bool shown;
    } rows[] = {{0, true}, {2000, true}, {2001, false}, {30000, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ageMs);
        h.queue.enqueue({12.34, now - row.ageMs * kMs, MeterMode::VoltsDc, true});
        h.ui->update();
        ASSERT_DOUBLE_EQ(h.ui->lastMeasurement.value, 12.34);
        const std::string text = h.ui->composeReadout(now).readingText;
        EXPECT_EQ(text.find("12.34") != std::string::npos, row.shown) << text;
    }
}

TEST(ReadingIntake, HistoryKeepsTheLastTenThousandPoints) {
    WindowHarness h;
    h.state.mode = MeterMode::Frequency; // the function of the readings
    int sent = 0;
    while (sent < 10001) {
        for (int i = 0; i < 4000 && sent < 10001; ++i, ++sent)
            ASSERT_TRUE(h.queue.enqueue(reading(static_cast<double>(sent), MeterMode::Frequency)));
        h.ui->update();
    }
    ASSERT_EQ(h.ui->measurementValues.size(), 10000u);
    EXPECT_EQ(h.ui->measurementTimes.size(), 10000u);
    EXPECT_DOUBLE_EQ(h.ui->measurementValues.front(), 1.0);
    EXPECT_DOUBLE_EQ(h.ui->measurementValues.back(), 10000.0);
}

TEST(ReadingIntake, PowerValuesAreSampledAtMostEveryFiftyMilliseconds) {
    constexpr int64_t kSpacingNs = 50'000'000;
    WindowHarness h;
    // Two frames in a row; whether they came within the spacing (a machine busy
    // with other work may hold the test up longer between them).
    // Two frames in a row with a store of the link between them; whether they
    // came within the spacing (a machine busy with other work may hold the
    // test up longer between them).
    const auto twoFrames = [&](const std::function<void()>& store) {
        const int64_t firstNs = steadyNowNs();
        h.ui->update();
        store();
        h.ui->update();
        return steadyNowNs() - firstNs < kSpacingNs;
    };
    const auto storeValues = [&] { h.state.markValuesStored(); };
    h.state.deviceType = DeviceType::Psu;
    h.state.voltage = 12.0;
    h.state.current = 0.5;
    h.state.power = 6.0;
    storeValues();
    const bool together = twoFrames(storeValues);
    const size_t points = h.ui->voltageValues.size();
    if (together) {
        EXPECT_EQ(points, 1u);
        EXPECT_EQ(h.ui->currentValues.size(), 1u);
        EXPECT_EQ(h.ui->powerValues.size(), 1u);
    }
    sleepMs(60);
    storeValues();
    h.ui->update();
    EXPECT_EQ(h.ui->voltageValues.size(), points + 1);
    EXPECT_DOUBLE_EQ(h.ui->powerValues.back(), 6.0);
    EXPECT_TRUE(h.ui->measurementValues.empty()); // a supply without meter feeds no measurement history

    // A supply with a valid built-in meter feeds the measurement history at the same pace.
    h.state.deviceType = DeviceType::PsuPlusMeter;
    h.state.meterValue = 3.3;
    const auto storeMeterValue = [&] { h.state.markMeterValueStored(); };
    storeMeterValue();
    sleepMs(60);
    if (twoFrames(storeMeterValue)) {
        ASSERT_EQ(h.ui->measurementValues.size(), 1u);
    }
    ASSERT_FALSE(h.ui->measurementValues.empty());
    EXPECT_DOUBLE_EQ(h.ui->measurementValues.back(), 3.3);
}

// A supply or power meter adds a point for each value set its link stored,
// once: one that has gone silent, or whose replies cannot be read, adds no
// points of its old values; its next reading is a point again.
TEST(ReadingIntake, ASilentSupplyOrPowerMeterAddsNoPowerPoints) {
    for (DeviceType type : {DeviceType::Psu, DeviceType::PsuPlusMeter, DeviceType::UulPowerMac,
                            DeviceType::FnirsiUsbMeter}) {
        SCOPED_TRACE(static_cast<int>(type));
        WindowHarness h;
        h.state.connected = true;
        h.state.deviceType = type;
        h.state.voltage = 5.1;
        h.state.current = 0.2;
        h.state.power = 1.02;
        h.state.meterValue = 1.23;
        h.state.markValuesStored();
        h.state.markMeterValueStored();
        h.ui->update();
        ASSERT_EQ(h.ui->voltageValues.size(), 1u);
        const size_t measured = h.ui->measurementValues.size(); // the supply's meter reading

        for (int frame = 0; frame < 3; ++frame) { // each well past the spacing
            sleepMs(60);
            h.ui->update();
        }
        EXPECT_EQ(h.ui->voltageValues.size(), 1u);
        EXPECT_EQ(h.ui->currentValues.size(), 1u);
        EXPECT_EQ(h.ui->powerValues.size(), 1u);
        EXPECT_EQ(h.ui->measurementValues.size(), measured);

        h.state.voltage = 5.3;
        h.state.markValuesStored();
        sleepMs(60);
        h.ui->update();
        ASSERT_EQ(h.ui->voltageValues.size(), 2u);
        EXPECT_DOUBLE_EQ(h.ui->voltageValues.back(), 5.3);
        EXPECT_EQ(h.ui->powerValues.size(), 2u);
    }
}

// The histories take only what the instrument reported: nothing while its link
// has identified it but not yet stored a report, nothing once the link lost it.
TEST(ReadingIntake, PowerHistoriesTakeOnlyReportedValues) {
    WindowHarness h;
    h.state.connected = true;
    h.state.deviceType = DeviceType::FnirsiUsbMeter;
    h.ui->update();
    EXPECT_TRUE(h.ui->voltageValues.empty());
    EXPECT_TRUE(h.ui->currentValues.empty());
    EXPECT_TRUE(h.ui->powerValues.empty());

    h.state.voltage = 5.1;
    h.state.current = 0.2;
    h.state.power = 1.02;
    h.state.markValuesStored(); // as the link stores a report
    h.ui->update();
    ASSERT_EQ(h.ui->voltageValues.size(), 1u);
    EXPECT_DOUBLE_EQ(h.ui->voltageValues.back(), 5.1);
    EXPECT_DOUBLE_EQ(h.ui->currentValues.back(), 0.2);
    EXPECT_DOUBLE_EQ(h.ui->powerValues.back(), 1.02);

    // Lost: the link takes the stamp away before it clears the values.
    h.state.forgetStoredValues();
    h.state.voltage = 0.0;
    sleepMs(60);
    h.ui->update();
    EXPECT_EQ(h.ui->voltageValues.size(), 1u);
    EXPECT_EQ(h.ui->powerValues.size(), 1u);
}

// The graph names the unit of the function the meter is in now: the measurement
// history holds readings of that function only. A function button sets the
// function at once, while readings of the old one are still on their way; a
// meter that changes its function by itself sends readings of the new one.
TEST(ReadingIntake, TheMeasurementHistoryHoldsOnlyReadingsOfTheFunctionInForce) {
    WindowHarness h;
    h.state.connected = true;
    h.state.setDeviceIdAndType("OWON,XDM1041,2214127,V1.2.0", DeviceType::Multimeter);
    h.state.mode = MeterMode::VoltsDc;
    for (int i = 0; i < 3; ++i)
        h.queue.enqueue(reading(12.0, MeterMode::VoltsDc));
    h.ui->update();
    ASSERT_EQ(h.ui->measurementValues.size(), 3u);

    // The Ohms button; a volts reading was still on its way.
    h.state.mode = MeterMode::Ohms;
    h.queue.enqueue(reading(12.0, MeterMode::VoltsDc));
    h.ui->update();
    EXPECT_TRUE(h.ui->measurementValues.empty());
    EXPECT_TRUE(h.ui->measurementTimes.empty());
    EXPECT_DOUBLE_EQ(h.ui->lastMeasurement.value, 12.0); // still the latest reading
    h.queue.enqueue(reading(15.0, MeterMode::Ohms));
    h.queue.enqueue(reading(15.0, MeterMode::Ohms));
    h.ui->update();
    EXPECT_EQ(h.ui->measurementValues, (std::deque<double>{15.0, 15.0}));
    EXPECT_EQ(h.ui->measurementTimes.size(), 2u);

    // The meter turned to AC volts itself and says so before its readings.
    h.state.mode = MeterMode::VoltsAc;
    h.queue.enqueue(reading(230.0, MeterMode::VoltsAc));
    h.ui->update();
    EXPECT_EQ(h.ui->measurementValues, (std::deque<double>{230.0}));
}

// The histories are those of the instrument now connected: when it is lost
// (the window falls back to the multimeter's layout) or another takes its place,
// all of them start afresh, and what the one before left in the queue stays out.
TEST(ReadingIntake, HistoriesStartAfreshWhenTheInstrumentIsLostOrChanges) {
    const struct {
        const char* name;
        std::string nextId;
        DeviceType nextType;
    } cases[] = {
        {"lost", "", DeviceType::Unknown},
        {"another meter", "FNIRSI,FNB48S,0,0", DeviceType::FnirsiUsbMeter},
        {"a multimeter", "OWON,XDM1041,2214127,V1.2.0", DeviceType::Multimeter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.state.connected = true;
        h.state.setDeviceIdAndType("FNIRSI,FNB58,0,0", DeviceType::FnirsiUsbMeter);
        h.state.voltage = 5.1;
        h.state.current = 0.2;
        h.state.power = 1.02;
        h.state.markValuesStored();
        for (double volts : {4.82, 5.12, 4.97, 5.05})
            h.queue.enqueue(reading(volts, MeterMode::VoltsDc));
        h.ui->update();
        ASSERT_EQ(h.ui->measurementValues.size(), 4u);
        ASSERT_EQ(h.ui->voltageValues.size(), 1u);

        // The meter's last samples are still in the queue when the change comes.
        h.queue.enqueue(reading(4.9, MeterMode::VoltsDc));
        h.state.forgetStoredValues();
        h.state.setDeviceIdAndType(c.nextId, c.nextType);
        h.ui->update();
        EXPECT_TRUE(h.ui->measurementValues.empty());
        EXPECT_TRUE(h.ui->measurementTimes.empty());
        for (const std::deque<double>* history : {&h.ui->voltageValues, &h.ui->voltageTimes, &h.ui->currentValues,
                                                  &h.ui->currentTimes, &h.ui->powerValues, &h.ui->powerTimes})
            EXPECT_TRUE(history->empty());
        // Nor is the last sample of the one before shown as the reading now.
        EXPECT_FALSE(h.ui->lastMeasurement.valid);
        EXPECT_NE(h.ui->lastMeasurement.value, 4.9);
        EXPECT_EQ(h.ui->composeReadout(steadyNowNs()).readingText.find("4.9"), std::string::npos);

        // What comes after the change is the new history.
        h.queue.enqueue(reading(3.3, MeterMode::VoltsDc));
        h.ui->update();
        EXPECT_EQ(h.ui->measurementValues, (std::deque<double>{3.3}));
    }
}

// A supply's built-in meter feeds the measurement history from the meter
// state: after a function button its value stays the old function's until the
// meter reports in the new one, and none of those points are taken.
TEST(ReadingIntake, ASuppliesMeterValueIsTakenOnlyUnderTheFunctionItWasMeasuredIn) {
    WindowHarness h;
    h.state.connected = true;
    h.state.setDeviceIdAndType("OWON,SPM3103,2333066,V2.1.0", DeviceType::PsuPlusMeter);
    // As the link stores a report of its meter.
    const auto report = [&](MeterMode mode, double value) {
        h.state.mode = mode;
        h.state.meterValue = value;
        h.state.meterValueMode = mode;
        h.state.markMeterValueStored();
    };
    report(MeterMode::VoltsDc, 12.0);
    h.ui->update();
    ASSERT_EQ(h.ui->measurementValues, (std::deque<double>{12.0}));

    h.state.mode = MeterMode::Ohms; // the button; the meter has not answered yet
    for (int frame = 0; frame < 3; ++frame) { // each well past the sampling spacing
        sleepMs(60);
        h.ui->update();
        EXPECT_TRUE(h.ui->measurementValues.empty());
    }
    report(MeterMode::Ohms, 15.0);
    sleepMs(60);
    h.ui->update();
    EXPECT_EQ(h.ui->measurementValues, (std::deque<double>{15.0}));
}

TEST(ReadingIntake, MultimetersAndHidMetersGrowNoPowerHistory) {
    for (DeviceType type : {DeviceType::Unknown, DeviceType::Multimeter, DeviceType::UnitDmm, DeviceType::BleMeter}) {
        WindowHarness h;
        h.state.deviceType = type;
        h.state.voltage = 5.0;
        h.state.markValuesStored();
        h.ui->update();
        EXPECT_TRUE(h.ui->voltageValues.empty());
        EXPECT_TRUE(h.ui->powerValues.empty());
    }
}

} // namespace
