// The serial link: the object's life (start, stop, the command ring), its port
// operations, and the link thread: identification, the SCPI multimeter and
// power-supply polling, and the way out. The non-SCPI families plug into the
// same loop through their own files.
#include "links/serial/serial_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/error_log.h"
#include "base/number_text.h"
#include "model/steady_clock.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"

namespace {

struct IdentifyTry {
    int sleepMs;       // after "*IDN?" went out
    int readTimeoutMs; // the one read that follows
};
// Slow instruments (and USB bridges that wake up on the first bytes) answer only
// the second or third query; the last try waits longest.
constexpr IdentifyTry kIdentifyTries[] = {{45, 280}, {75, 280}, {75, 280}, {75, 280}, {140, 520}};

constexpr int kScpiReadTimeoutMs = 10;
constexpr int kFamilyPassSleepMs = 3;
constexpr int64_t kNoDataTimeoutNs = 5'000'000'000;
// A supply answers within milliseconds; a query still unanswered after this
// long lost its reply on the line and is asked again.
constexpr int64_t kPsuReplyWaitNs = 1'000'000'000;
constexpr int kRateCommandSleepMs = 10;
constexpr int kLocalCommandSleepMs = 10;
constexpr int kQianliStopSleepMs = 20;
constexpr size_t kRejectedIdentityShownChars = 120;
constexpr uint64_t kFuncQueryEveryPasses = 100;

constexpr uint8_t kQianliStopPacket[] = {0xDA, 0x01, 0x00, 0x04, 0x05, 0x00, 0x00, 0x01, 0x01};

constexpr const char* kPsuQueries[] = {"MEASure:ALL:INFO?\r\n", "VOLT?\r\n", "CURR?\r\n", ":CONFigure:ALL?\r\n"};

void printOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void printErr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

bool isLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// A command text for a diagnostic line: its terminator dropped, anything else
// that could break the line made visible.
std::string commandForMessage(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0 && isLineEnd(static_cast<uint8_t>(text[length - 1]))) --length;
    return printableLine(text, length);
}

} // namespace

// [SECTION] Object life and the command ring (main thread)

SerialThread::SerialThread(MeterState& state, MeasurementQueue& readings) : meterState(state), queue(readings) {}

SerialThread::~SerialThread() { stop(); }

bool SerialThread::start(const std::string& portPath, int32_t baud) {
    // The trace is held until the outcome is known: a window retries a port
    // every half second, and a port that fails as it did last time is not
    // worth a screenful of the same lines.
    std::vector<TraceLine> trace;
    const auto out = [&trace](std::string line) { trace.push_back({false, std::move(line)}); };
    const auto flush = [&trace] {
        for (const TraceLine& line : trace)
            (line.toStderr ? printErr : printOut)(line.text);
        trace.clear();
    };
    out("start() called for port: " + printableLine(portPath));
    out(cFormat("  running flag: %d", running.load() ? 1 : 0));
    out(cFormat("  thread joinable: %d", thread.joinable() ? 1 : 0));
    if (running.load()) {
        out("  Thread already running, returning false");
        flush();
        return false;
    }
    const bool joined = thread.joinable();
    if (joined) {
        out("  Joining previous thread...");
        flush();
        thread.join();
        out("  Previous thread joined");
    }
    out("  Opening port...");
    const size_t portLinesFrom = trace.size();
    if (!openPort(portPath, baud, trace)) {
        std::string failure;
        for (size_t i = portLinesFrom; i < trace.size(); ++i)
            failure += trace[i].text + "\n";
        out("  Failed to open port");
        const auto reported = reportedOpenFailures.find(portPath);
        if (joined || reported == reportedOpenFailures.end() || reported->second != failure) flush();
        reportedOpenFailures[portPath] = failure;
        return false;
    }
    reportedOpenFailures.erase(portPath);
    out("  Port opened successfully");
    flush();
    baudRate = baud;
    // A command left over from an earlier run must never reach this instrument.
    commandHead.store(0);
    commandTail.store(0);
    commandsPending.store(false);
    meterState.setPortName(portPath);
    running.store(true);
    meterState.connected.store(true);
    printOut("  Starting new thread...");
    thread = std::thread([this] { threadLoop(); });
    printOut("  New thread started");
    return true;
}

void SerialThread::stop() {
    if (running.load()) {
        running.store(false);
        meterState.connected.store(false);
    }
    if (thread.joinable()) thread.join();
    // Only when the thread never got to close the port itself.
    closePort();
}

void SerialThread::forgetReportedOpenFailures() {
    reportedOpenFailures.clear();
}

void SerialThread::sendCommand(const char* command) {
    if (!command || !running.load()) return;
    const uint64_t head = commandHead.load();
    const uint64_t next = (head + 1) % kCommandSlots;
    if (next == commandTail.load()) {
        printErr("Command queue full!");
        return;
    }
    char* slot = commandRing[head];
    const size_t length = std::min(std::strlen(command), static_cast<size_t>(kCommandSlotBytes - 1));
    std::memcpy(slot, command, length);
    slot[length] = '\0';
    slot[kCommandSlotBytes - 1] = '\0';
    commandHead.store(next);
    commandsPending.store(true);
}

// [SECTION] Port operations (link thread, and start/stop while it does not run)

bool SerialThread::openPort(const std::string& portPath, int32_t baud, std::vector<TraceLine>& lines) {
    const auto say = [&lines](bool toStderr, std::string line) { lines.push_back({toStderr, std::move(line)}); };
    const std::string shownPath = printableLine(portPath);
    SerialPortError error;
    fd = openSerialPortRaw(portPath, baud, &savedTermios, &error);
    if (fd < 0) {
        switch (error.failure) {
        case SerialFailure::Locked:
            say(false, "Port " + shownPath + " already in use by another instance");
            return false;
        case SerialFailure::UnsupportedSpeed:
            say(true, cFormat("Unsupported baud rate: %d", baud));
            return false;
        case SerialFailure::Open:
            say(true, "Failed to open serial port: " + shownPath);
            break;
        case SerialFailure::GetAttributes:
            say(true, "Failed to get serial port attributes");
            break;
        case SerialFailure::SetSpeed:
            say(true, cFormat("Failed to set baud rate %d using ioctl", baud));
            break;
        case SerialFailure::SetAttributes:
        case SerialFailure::None:
            say(true, "Failed to set serial port attributes");
            break;
        }
        // The operating system's reason, which the line above does not carry.
        say(true, "  " + printableLine(error.message));
        return false;
    }
    // USB bridges that reset the instrument on DTR must not do so; RTS powers
    // some optically isolated adapters. A port without modem lines is fine.
    setModemLinesDtrLowRtsHigh(fd);
    say(false, cFormat("Opened serial port: %s @ %d baud", shownPath.c_str(), baud));
    return true;
}

void SerialThread::closePort() {
    if (fd < 0) return;
    closeSerialPort(fd, &savedTermios);
    fd = -1;
}

bool SerialThread::applyBaudRate(int32_t baud) {
    if (fd < 0) return false;
    return setSerialSpeed(fd, baud, meterState.getPortName(), nullptr);
}

long SerialThread::readData(uint8_t* buffer, size_t capacity, int timeoutMs) {
    return readWithin(fd, buffer, capacity, timeoutMs);
}

long SerialThread::readDataWhileRunning(uint8_t* buffer, size_t capacity, int timeoutMs) {
    const int64_t deadline = steadyNowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
    for (;;) {
        if (!running.load()) return 0;
        const int64_t leftMs = (deadline - steadyNowNs()) / 1'000'000;
        const int slice = static_cast<int>(std::clamp<int64_t>(leftMs, 0, kStopSliceMs));
        const long n = readData(buffer, capacity, slice);
        if (n != 0 || leftMs <= 0) return n;
    }
}

bool SerialThread::sleepWhileRunning(int ms) { return sleepWhile(running, ms, kStopSliceMs); }

bool SerialThread::writeCommand(const char* text) {
    const size_t length = std::strlen(text);
    if (writeSerialPort(fd, text, length) != static_cast<long>(length)) {
        printErr("Failed to write command: " + commandForMessage(text));
        return false;
    }
    return true;
}

bool SerialThread::writeRaw(const uint8_t* data, size_t length) {
    return writeSerialPort(fd, data, length) == static_cast<long>(length);
}

// [SECTION] Link thread: identification

void SerialThread::resetLinkState() {
    rxCount = 0;
    lineLength = 0;
    dmmPollCount = 0;
    psuQueryState = 0;
    psuQueryOutstanding = false;
    psuQuerySentNs = 0;
    psuCycleCount = 0;
    psuVoltReplyOk = false;
    ridenActive = uulActive = mbmActive = avhzyActive = pldActive = qianliActive = false;
    uulCount = 0;
    avhzyCount = 0;
    pldLineLength = 0;
    mbmLineLength = 0;
    qianliCount = 0;
    avhzyPollMode = false;
    avhzyAsciiMode = false;
    qianliSerial.clear();
    ridenCurrentScale = 100;
}

void SerialThread::threadLoop() {
    resetLinkState();
    identityKnown = !meterState.getDeviceId().empty();
    if (!identify()) return;
    finishLink(pollLoop());
}

bool SerialThread::identify() {
    for (size_t i = 0; i < std::size(kIdentifyTries); ++i) {
        if (!running.load() || (i > 0 && identityKnown)) break;
        writeCommand("*IDN?\n");
        sleepWhileRunning(kIdentifyTries[i].sleepMs);
        const long n = readDataWhileRunning(rxBuffer + rxCount, sizeof rxBuffer - rxCount,
                                            kIdentifyTries[i].readTimeoutMs);
        if (n > 0) {
            rxCount += static_cast<uint64_t>(n);
            processBuffer();
        }
    }

    if (!identityKnown) {
        rxCount = 0;
        lineLength = 0;
        flushInput(fd);
        using Try = bool (SerialThread::*)();
        static constexpr Try kFamilyTries[] = {&SerialThread::uulTryIdentify,    &SerialThread::mbmTryIdentify,
                                               &SerialThread::qianliTryIdentify, &SerialThread::pldTryIdentify,
                                               &SerialThread::avhzyTryIdentify,  &SerialThread::ridenTryIdentify};
        bool found = false;
        for (Try tryFamily : kFamilyTries) {
            if (!running.load()) break;
            if ((this->*tryFamily)()) {
                found = true;
                break;
            }
        }
        if (!found) {
            logErrorLine("No OWON *IDN?, 2UUL - POWERMAC JSON, MBM (INA260 text), Qianli iBridge A3, PLD USB-C, "
                         "AVHzY C3, or Riden Modbus on " +
                         printableLine(meterState.getPortName()));
            running.store(false);
            meterState.connected.store(false);
            meterState.setDeviceIdAndType("", DeviceType::Unknown);
            identityKnown = false;
            meterState.setPortName("");
            closePort();
            return false;
        }
        identityKnown = true;
        flushInput(fd);
        rxCount = 0;
        lineLength = 0;
        if (ridenActive) {
            ridenWriteRegisterOrLog(15, 0,
                                    "Riden Modbus: initial keypad unlock (reg 15) ack missing or invalid");
            ridenLastKeypadWriteNs = steadyNowNs();
        }
    }

    logErrorLine("Identified: " + printableLine(meterState.getDeviceId()));
    if (meterState.deviceType.load() == DeviceType::Multimeter) {
        writeCommand("RATE F\n");
        sleepMs(kRateCommandSleepMs);
    }
    return true;
}

// [SECTION] Link thread: polling

bool SerialThread::pollLoop() {
    int64_t lastDataNs = steadyNowNs();
    for (;;) {
        if (!running.load()) return true;
        if (ridenActive) {
            // Cleared before the drain: a command queued during it raises the flag again.
            if (commandsPending.exchange(false)) ridenDrainCommands();
            if (ridenPollOnce()) {
                lastDataNs = steadyNowNs();
                meterState.sampleCount.fetch_add(1);
            }
            sleepMs(kFamilyPassSleepMs);
        } else if (avhzyActive || uulActive || mbmActive || pldActive || qianliActive) {
            if (commandsPending.load()) discardQueuedCommands();
            bool stored = false;
            if (avhzyActive) stored = avhzyPollOnce();
            else if (uulActive) stored = uulPollOnce();
            else if (mbmActive) stored = mbmPollOnce();
            else if (pldActive) stored = pldPollOnce();
            else stored = qianliPollOnce();
            if (stored) {
                lastDataNs = steadyNowNs();
                meterState.sampleCount.fetch_add(1);
            }
            sleepMs(kFamilyPassSleepMs);
        } else {
            const long n = readData(rxBuffer + rxCount, sizeof rxBuffer - rxCount, kScpiReadTimeoutMs);
            if (n > 0) {
                rxCount += static_cast<uint64_t>(n);
                lastDataNs = steadyNowNs();
                processBuffer();
            } else if (n < 0) {
                printErr("Serial read error - device disconnected");
                meterState.rxErrorCount.fetch_add(1);
                return false;
            }
            if (!writeQueuedCommands()) {
                printErr("Write command failed - device disconnected");
                return false;
            }
            if (!writeScpiQueries()) return false;
        }
        const int64_t silentNs = steadyNowNs() - lastDataNs;
        if (silentNs > kNoDataTimeoutNs) {
            printErr(cFormat("No data for %lld ms - assuming disconnect", static_cast<long long>(silentNs / 1'000'000)));
            return false;
        }
    }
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

void SerialThread::discardQueuedCommands() {
    commandsPending.store(false);
    commandTail.store(commandHead.load());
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
        if (!writeCommand(kPsuQueries[psuQueryState])) return false;
        psuQueryOutstanding = true;
        psuQuerySentNs = now;
        return true;
    }
    if (dmmPollCount % kFuncQueryEveryPasses == 0 && !writeCommand("FUNC?\n")) return false;
    if (!writeCommand(type == DeviceType::UnitUt880 ? "READ?\n" : "MEAS?\n")) return false;
    ++dmmPollCount;
    return true;
}

// [SECTION] Link thread: SCPI reply lines

void SerialThread::processBuffer() {
    DeviceType typeInEffect = meterState.deviceType.load();
    for (uint64_t i = 0; i < rxCount; ++i) {
        const uint8_t c = rxBuffer[i];
        if (isLineEnd(c)) {
            if (lineLength > 0) handleLine(typeInEffect);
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
}

void SerialThread::handleLine(DeviceType& typeInEffect) {
    const size_t length = static_cast<size_t>(lineLength);
    if (!identityKnown) {
        std::string identity;
        if (parser.parseIDN(lineBuffer, length, identity)) {
            const DeviceType type = SCPIParser::parseDeviceType(identity);
            meterState.setDeviceIdAndType(identity, type);
            identityKnown = true;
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
    if (deviceTypeIsPsu(typeInEffect) && handlePsuLine(typeInEffect)) {
        lineLength = 0;
        return;
    }
    handleMeasurementLine();
    lineLength = 0;
}

// The reply to the outstanding power-supply query. False when the line is not
// a status reply while the status was asked for: it is then read as a
// measurement line, and the query stays outstanding.
bool SerialThread::handlePsuLine(DeviceType typeInEffect) {
    const size_t length = static_cast<size_t>(lineLength);
    switch (psuQueryState) {
    case 0: {
        SCPIParser::PSUAllInfo info;
        // A stray line (a late "*IDN?" reply, say) is no answer: asking again
        // now would leave two replies on their way, and every later reply would
        // land on the wrong query.
        if (!parser.parsePSUAllInfo(lineBuffer, length, info)) return false;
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
        psuVoltReplyOk = parser.parsePSUValue(lineBuffer, length, value) && std::isfinite(value);
        if (psuVoltReplyOk) meterState.voltageSetpoint.store(value);
        psuQueryState = 2;
        break;
    }
    case 2: {
        double value = 0.0;
        if (parser.parsePSUValue(lineBuffer, length, value) && std::isfinite(value)) {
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
        if (parser.parseDMMConf(lineBuffer, length, conf)) {
            meterState.mode.store(conf.mode);
            meterState.meterValue.store(conf.value);
            meterState.meterValueValid.store(true);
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
    meterState.sampleCount.fetch_add(1);
}

void SerialThread::handleMeasurementLine() {
    const size_t length = static_cast<size_t>(lineLength);
    MeasurementData reading;
    if (parser.parseLine(lineBuffer, length, reading)) {
        if (queue.enqueue(reading)) {
            meterState.sampleCount.fetch_add(1);
            meterState.lastValue.store(reading.value);
        }
        return;
    }
    MeterMode mode = MeterMode::Unknown;
    if (parser.parseFUNC(lineBuffer, length, mode)) meterState.mode.store(mode);
}

// [SECTION] Link thread: the way out

void SerialThread::finishLink(bool stopped) {
    const bool anyFamily = ridenActive || uulActive || mbmActive || avhzyActive || pldActive || qianliActive;
    if (stopped) {
        // Hand the instrument back to its front panel.
        if (qianliActive) {
            writeRaw(kQianliStopPacket, sizeof kQianliStopPacket);
            sleepMs(kQianliStopSleepMs);
        } else if (!anyFamily) {
            writeCommand("SYST:LOC\n");
            sleepMs(kLocalCommandSleepMs);
        }
    }

    running.store(false);
    meterState.connected.store(false);
    meterState.setDeviceIdAndType("", DeviceType::Unknown);
    meterState.setPortName("");
    identityKnown = false;
    meterState.voltage.store(0.0);
    meterState.current.store(0.0);
    meterState.power.store(0.0);
    meterState.voltageSetpoint.store(0.0);
    meterState.currentSetpoint.store(0.0);
    meterState.setpointsValid.store(false);
    meterState.regulation.store(static_cast<int32_t>(PsuRegulation::Unknown));
    meterState.ovpTripped.store(false);
    meterState.ocpTripped.store(false);
    meterState.otpTripped.store(false);
    meterState.outputOn.store(false);
    meterState.meterValue.store(0.0);
    meterState.meterValueValid.store(false);

    resetLinkState();

    if (stopped) {
        closePort();
    } else {
        // The device is gone or broken: its settings cannot be written back.
        closeSerialPort(fd, nullptr);
        fd = -1;
    }
    printOut("Serial thread exited and cleaned up");
}
