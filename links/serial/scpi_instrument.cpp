// The link's SCPI path: identification by "*IDN?", the multimeter and supply
// polls, the queued commands written as they are, the reply lines, and the
// hand-back on a stop.
#include "links/serial/scpi_instrument.h"

#include <cmath>
#include <iterator>
#include <string>

#include "base/error_log.h"
#include "links/serial/family_common.h"
#include "links/serial/serial_thread.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"

namespace {

struct IdentifyTry {
    int sleepMs;       // after "*IDN?" went out
    int readTimeoutMs; // the one read that follows
};
// Slow instruments (and USB bridges that wake up on the first bytes) answer only
// the second or third query; the last try waits longest.
constexpr IdentifyTry kIdentifyTries[] = {{45, 280}, {75, 280}, {75, 280}, {75, 280}, {140, 520}};

constexpr int kScpiReadTimeoutMs = 10;
// A supply answers within milliseconds; a query still unanswered after this
// long lost its reply on the line and is asked again.
constexpr int64_t kPsuReplyWaitNs = 1'000'000'000;
constexpr int kRateCommandSleepMs = 10;
constexpr int kLocalCommandSleepMs = 10;
constexpr size_t kRejectedIdentityShownChars = 120;
constexpr uint64_t kFuncQueryEveryPasses = 100;

} // namespace

// [SECTION] Identification

bool SerialThread::scpiTryIdentify() {
    for (size_t i = 0; i < std::size(kIdentifyTries); ++i) {
        if (!running.load() || (i > 0 && identified.load())) break;
        writeCommand(scpi::kIdentifyQuery);
        sleepWhileRunning(kIdentifyTries[i].sleepMs);
        const long n = readDataWhileRunning(rxBuffer + rxCount, sizeof rxBuffer - rxCount,
                                            kIdentifyTries[i].readTimeoutMs);
        if (n > 0) {
            rxCount += static_cast<uint64_t>(n);
            processBuffer();
        }
    }
    return identified.load();
}

void SerialThread::scpiBeginPolling() {
    if (meterState.deviceType.load() == DeviceType::Multimeter) {
        writeCommand(scpi::kFastRateCommand);
        sleepMs(kRateCommandSleepMs);
    }
}

// [SECTION] Polling

bool SerialThread::scpiPollOnce(int64_t& lastDataNs) {
    const long n = readData(rxBuffer + rxCount, sizeof rxBuffer - rxCount, kScpiReadTimeoutMs);
    if (n > 0) {
        rxCount += static_cast<uint64_t>(n);
        // Only a reply the link can read is data: an instrument that sends
        // nothing but unreadable text (line noise, another line speed, error
        // strings) is given up like a silent one.
        if (processBuffer()) lastDataNs = steadyNowNs();
    } else if (n < 0) {
        printErr("Serial read error - device disconnected");
        meterState.rxErrorCount.fetch_add(1);
        return false;
    }
    if (!writeQueuedCommands()) {
        printErr("Write command failed - device disconnected");
        return false;
    }
    return writeScpiQueries();
}

bool SerialThread::writeQueuedCommands() {
    // Cleared before the head is read: a command queued while the slots go out
    // raises the flag again and is written on the next pass, never left behind.
    if (!commandsPending.exchange(false)) return true;
    const uint64_t head = commandHead.load();
    uint64_t tail = commandTail.load();
    while (tail != head) {
        if (!writeCommand(commandRing[tail])) return false;
        tail = (tail + 1) % kCommandSlots;
        commandTail.store(tail);
    }
    return true;
}

bool SerialThread::writeScpiQueries() {
    const DeviceType type = meterState.deviceType.load();
    if (deviceTypeIsPsu(type)) {
        // One query at a time: the reply handler moves the cycle on.
        const int64_t now = steadyNowNs();
        if (psuQueryOutstanding) {
            if (now - psuQuerySentNs < kPsuReplyWaitNs) return true;
            // The reply is lost; what arrived of it must not prefix the next one.
            lineLength = 0;
        }
        if (!writeCommand(scpi::kPsuQueries[psuQueryState])) return false;
        psuQueryOutstanding = true;
        psuQuerySentNs = now;
        return true;
    }
    if (dmmPollCount % kFuncQueryEveryPasses == 0 && !writeCommand(scpi::kFunctionQuery)) return false;
    if (!writeCommand(type == DeviceType::UnitUt880 ? scpi::kReadQuery : scpi::kMeasureQuery)) return false;
    ++dmmPollCount;
    return true;
}

// [SECTION] Reply lines

bool SerialThread::processBuffer() {
    DeviceType typeInEffect = meterState.deviceType.load();
    bool understood = false;
    for (uint64_t i = 0; i < rxCount; ++i) {
        const uint8_t c = rxBuffer[i];
        if (isLineEnd(c)) {
            if (lineLength > 0 && handleLine(typeInEffect)) understood = true;
            continue;
        }
        if (lineLength >= sizeof lineBuffer) {
            lineLength = 0;
            meterState.rxErrorCount.fetch_add(1);
            continue;
        }
        lineBuffer[lineLength++] = static_cast<char>(c);
    }
    rxCount = 0;
    return understood;
}

bool SerialThread::handleLine(DeviceType& typeInEffect) {
    const size_t length = static_cast<size_t>(lineLength);
    bool understood = false;
    if (!identified.load()) {
        std::string identity;
        if (parser.parseIDN(lineBuffer, length, identity)) {
            understood = true;
            const DeviceType type = SCPIParser::parseDeviceType(identity);
            meterState.setDeviceIdAndType(identity, type);
            identified.store(true);
            typeInEffect = type;
            printOut("Device: " + printableLine(identity) + " (type: " + deviceTypeLogName(type) + ")");
        } else if (length >= 4) {
            std::string text(lineBuffer, length);
            while (!text.empty() && (text.back() == ' ' || isLineEnd(static_cast<uint8_t>(text.back()))))
                text.pop_back();
            if (text.find(',') != std::string::npos || text.find("IDN") != std::string::npos)
                logErrorLine("Rejected *IDN? reply: \"" +
                             printableLine(text.substr(0, kRejectedIdentityShownChars)) + "\"");
        }
    }
    bool answered = false;
    if (deviceTypeIsPsu(typeInEffect) && handlePsuLine(typeInEffect, answered)) {
        lineLength = 0;
        return understood || answered;
    }
    if (handleMeasurementLine()) understood = true;
    lineLength = 0;
    return understood;
}

// The reply to the outstanding power-supply query. False when the line is not
// a status reply while the status was asked for: it is then read as a
// measurement line, and the query stays outstanding. understood tells whether
// the reply could be read.
bool SerialThread::handlePsuLine(DeviceType typeInEffect, bool& understood) {
    const size_t length = static_cast<size_t>(lineLength);
    switch (psuQueryState) {
    case 0: {
        SCPIParser::PSUAllInfo info;
        // A stray line (a late "*IDN?" reply, say) is no answer: asking again
        // now would leave two replies on their way, and every later reply would
        // land on the wrong query.
        if (!parser.parsePSUAllInfo(lineBuffer, length, info)) return false;
        understood = true;
        // A status reply with "nan" or "inf" in it answers the query all the
        // same, but shows nothing.
        if (std::isfinite(info.voltage) && std::isfinite(info.current) && std::isfinite(info.power)) {
            storePsuStatus(info);
        }
        psuQueryState = 1;
        ++psuCycleCount;
        break;
    }
    case 1: {
        double value = 0.0;
        understood = parser.parsePSUValue(lineBuffer, length, value);
        psuVoltReplyOk = understood && std::isfinite(value);
        if (psuVoltReplyOk) meterState.voltageSetpoint.store(value);
        psuQueryState = 2;
        break;
    }
    case 2: {
        double value = 0.0;
        understood = parser.parsePSUValue(lineBuffer, length, value);
        if (understood && std::isfinite(value)) {
            meterState.currentSetpoint.store(value);
            if (psuVoltReplyOk) meterState.setpointsValid.store(true);
        }
        psuVoltReplyOk = false;
        // A supply with a built-in meter reports it on every second cycle.
        psuQueryState = (typeInEffect == DeviceType::PsuPlusMeter && psuCycleCount % 2 == 0) ? 3 : 0;
        break;
    }
    default: {
        SCPIParser::DMMConfResult conf;
        understood = parser.parseDMMConf(lineBuffer, length, conf);
        if (understood) {
            meterState.mode.store(conf.mode);
            meterState.meterValue.store(conf.value);
            meterState.meterValueMode.store(conf.mode);
            meterState.markMeterValueStored();
        }
        psuQueryState = 0;
        break;
    }
    }
    psuQueryOutstanding = false;
    return true;
}

void SerialThread::storePsuStatus(const SCPIParser::PSUAllInfo& info) {
    meterState.voltage.store(info.voltage);
    meterState.current.store(info.current);
    meterState.power.store(info.power);
    meterState.ovpTripped.store(info.ovp);
    meterState.ocpTripped.store(info.ocp);
    meterState.otpTripped.store(info.otp);
    meterState.regulation.store(info.regulation);
    if (info.outputState != -1) {
        meterState.outputOn.store(info.outputState == 1);
    } else {
        meterState.outputOn.store(info.regulation == static_cast<int32_t>(PsuRegulation::ConstantVoltage) ||
                                  info.regulation == static_cast<int32_t>(PsuRegulation::ConstantCurrent));
    }
    meterState.markValuesStored();
    meterState.sampleCount.fetch_add(1);
}

bool SerialThread::handleMeasurementLine() {
    const size_t length = static_cast<size_t>(lineLength);
    MeasurementData reading;
    if (parser.parseLine(lineBuffer, length, reading)) {
        if (queue.enqueue(reading)) {
            meterState.sampleCount.fetch_add(1);
            meterState.lastValue.store(reading.value);
        }
        return true;
    }
    MeterMode mode = MeterMode::Unknown;
    if (!parser.parseFUNC(lineBuffer, length, mode)) return false;
    meterState.mode.store(mode);
    return true;
}

// [SECTION] The way out

void SerialThread::scpiReturnToLocal() {
    writeCommand(scpi::kLocalCommand);
    sleepMs(kLocalCommandSleepMs);
}
