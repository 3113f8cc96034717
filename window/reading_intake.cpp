// Reading intake: the window is the reading queue's only consumer. Every frame
// it drains the queue into the latest reading, the CSV recording and the
// measurement history, and samples a supply's or power meter's voltage, current
// and power from the meter state into their histories once it has reported them.
// The histories hold only what the instrument now connected measured, the
// measurement history only readings of the function the graph names.
#include "model/steady_clock.h"
#include "window/ui_renderer.h"

namespace {

constexpr size_t kHistoryPoints = 10000;
constexpr double kPowerSampleSpacingS = 0.05;

void appendPoint(std::deque<double>& values, std::deque<double>& times, double value, double t) {
    values.push_back(value);
    times.push_back(t);
    if (values.size() > kHistoryPoints) {
        values.pop_front();
        times.pop_front();
    }
}

// At most one point per 0.05 s in a history; true when it took one.
bool samplePoint(std::deque<double>& values, std::deque<double>& times, double value, double t) {
    if (!times.empty() && t - times.back() <= kPowerSampleSpacingS) return false;
    appendPoint(values, times, value, t);
    return true;
}

} // namespace

// The histories and the latest reading are the instrument's now connected:
// when another one takes its place, or it is lost (the window then falls back
// to another layout), all four histories start afresh and the readout waits for
// a new reading. Readings of the one before may still wait in the queue: those
// stamped before the change was seen are recorded, but neither shown nor
// graphed. What came while no instrument was known (after a loss, only what
// its link sent before naming it) stays.
void UIRenderer::followHistoryInstrument() {
    const MeterState::DeviceIdAndType device = meterState.getDeviceIdAndType();
    if (device.id == historyDeviceId && device.type == historyDeviceType) return;
    const bool hadInstrument = !historyDeviceId.empty() || historyDeviceType != DeviceType::Unknown;
    historyDeviceId = device.id;
    historyDeviceType = device.type;
    if (!hadInstrument) return;
    for (std::deque<double>* history : {&measurementValues, &measurementTimes, &voltageValues, &voltageTimes,
                                        &currentValues, &currentTimes, &powerValues, &powerTimes})
        history->clear();
    lastMeasurement.valid = false;
    historySinceNs = steadyNowNs();
}

// The graph names the unit of the function the meter is in now: the measurement
// history holds readings of that function only, and starts afresh when it changes.
void UIRenderer::followMeasurementHistoryMode(MeterMode mode) {
    if (mode == measurementHistoryMode) return;
    measurementHistoryMode = mode;
    measurementValues.clear();
    measurementTimes.clear();
}

void UIRenderer::drainReadingsStep() {
    followHistoryInstrument();
    followMeasurementHistoryMode(meterState.mode.load());
    MeasurementData reading;
    while (measurementQueue.tryDequeue(reading)) {
        if (!reading.valid) continue;
        const bool before = reading.timestampNs < historySinceNs;
        if (!before) {
            lastMeasurement = reading;
            lastSampleTimeNs = reading.timestampNs; // staleness counts from when the link took it
        }
        // Any mode's test also counts a magnitude above 1e30 as overload.
        const bool overloaded = meterModeIsOverload(reading.mode, reading.value);
        if (recording) writeRecordToCSV(reading, overloaded);
        if (overloaded || before) continue;
        // A reading of another function (one still on its way when a function
        // button was pressed) would be drawn in a unit it was not measured in.
        followMeasurementHistoryMode(meterState.mode.load());
        if (reading.mode != measurementHistoryMode) continue;
        appendPoint(measurementValues, measurementTimes, reading.value,
                    static_cast<double>(reading.timestampNs - startTimeNs) / 1e9);
    }
}

void UIRenderer::samplePowerValuesStep() {
    const DeviceType type = meterState.deviceType.load();
    if (!deviceTypeIsPowerKind(type)) return;
    const double t = static_cast<double>(steadyNowNs() - startTimeNs) / 1e9;
    // Only what the instrument sent since its link connected, and each value
    // set it sent once: not the zeros before its first report, nor those its
    // link leaves when it loses it, nor the old values of a supply or meter
    // that has gone silent or whose replies cannot be read. The stamp is
    // looked at on both sides of the values, so a new set or a loss between
    // the loads cannot pass for the one stamped.
    const int64_t storedNs = meterState.valuesStoredNs.load();
    if (storedNs != MeterState::kNothingStored && storedNs != powerPointStoredNs) {
        const double voltage = meterState.voltage.load();
        const double current = meterState.current.load();
        const double power = meterState.power.load();
        if (meterState.valuesStoredNs.load() == storedNs && samplePoint(voltageValues, voltageTimes, voltage, t)) {
            samplePoint(currentValues, currentTimes, current, t);
            samplePoint(powerValues, powerTimes, power, t);
            powerPointStoredNs = storedNs;
        }
    }
    if (type == DeviceType::PsuPlusMeter) {
        // After a function button the built-in meter's value stays the old
        // function's until the meter reports in the new one. The link stores
        // the function, the value, then the value's function: when that is
        // the function taken above, the value is its own or, at worst, of a
        // function already in force, which empties the history next frame.
        const MeterMode mode = meterState.mode.load();
        followMeasurementHistoryMode(mode);
        // Each stored reading once, as for the values above.
        const int64_t meterStoredNs = meterState.meterValueStoredNs.load();
        const MeterMode valueMode = meterState.meterValueMode.load();
        const double value = meterState.meterValue.load();
        if (meterStoredNs != MeterState::kNothingStored && meterStoredNs != meterPointStoredNs &&
            valueMode == mode && meterState.meterValueStoredNs.load() == meterStoredNs &&
            samplePoint(measurementValues, measurementTimes, value, t))
            meterPointStoredNs = meterStoredNs;
    }
}
