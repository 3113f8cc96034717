// Reading intake: the window is the reading queue's only consumer. Every frame
// it drains the queue into the latest reading, the CSV recording and the
// measurement history, and samples a supply's or power meter's voltage, current
// and power from the meter state into their histories once it has reported them.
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

void UIRenderer::drainReadingsStep() {
    MeasurementData reading;
    while (measurementQueue.tryDequeue(reading)) {
        if (!reading.valid) continue;
        lastMeasurement = reading;
        lastSampleTimeNs = steadyNowNs();
        // Any mode's test also counts a magnitude above 1e30 as overload.
        const bool overloaded = meterModeIsOverload(reading.mode, reading.value);
        if (recording) writeRecordToCSV(reading, overloaded);
        if (overloaded) continue;
        appendPoint(measurementValues, measurementTimes, reading.value,
                    static_cast<double>(reading.timestampNs - startTimeNs) / 1e9);
    }
}

void UIRenderer::samplePowerValuesStep() {
    const DeviceType type = meterState.deviceType.load();
    if (!deviceTypeIsPowerKind(type)) return;
    const double t = static_cast<double>(steadyNowNs() - startTimeNs) / 1e9;
    // Only what the instrument sent since its link connected: not the zeros
    // before its first report, nor those its link leaves when it loses it. The
    // mark is looked at on both sides of the values, so a connect or a loss
    // between the loads cannot slip a zero in.
    // A power meter's values are new only when its link's sample count moved:
    // one that has gone silent adds no points of its old values.
    const uint64_t samples = meterState.sampleCount.load();
    const bool news = !deviceTypeIsUsbPowerMeter(type) || samples != powerPointSamples;
    if (news && meterState.powerValuesValid.load()) {
        const double voltage = meterState.voltage.load();
        const double current = meterState.current.load();
        const double power = meterState.power.load();
        if (meterState.powerValuesValid.load() && samplePoint(voltageValues, voltageTimes, voltage, t)) {
            samplePoint(currentValues, currentTimes, current, t);
            samplePoint(powerValues, powerTimes, power, t);
            powerPointSamples = samples;
        }
    }
    if (type == DeviceType::PsuPlusMeter && meterState.meterValueValid.load())
        samplePoint(measurementValues, measurementTimes, meterState.meterValue.load(), t);
}
