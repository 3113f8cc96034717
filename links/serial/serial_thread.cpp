// The serial link: the object's life (start, stop, the command ring), its port
// operations, and the link thread: identification across the families, the
// poll loop and the way out. Every family, SCPI included, plugs into the same
// loop through its own files.
#include "links/serial/serial_thread.h"

#include <algorithm>
#include <cstring>

#include "base/error_log.h"
#include "base/number_text.h"
#include "links/serial/family_common.h"
#include "model/link_hold.h"
#include "model/steady_clock.h"
#include "platform/fd_read.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"

namespace {

constexpr int kFamilyPassSleepMs = 3;
constexpr int64_t kNoDataTimeoutNs = 5'000'000'000;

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
    // What an earlier instrument left in the meter state is not this one's reading.
    meterState.forgetStoredValues();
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
    const long n = readWithin(fd, buffer, capacity, timeoutMs);
    if (!watchingForHolds || n < 0) return n;
    const int64_t heldMs = holdWatch.woke(steadyNowNs() / 1'000'000, timeoutMs);
    if (heldMs > 0 && takeHold(heldMs, static_cast<uint64_t>(n))) return 0;
    return n;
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
    identified.store(false);
    if (!identify()) return;
    finishLink(pollLoop());
}

bool SerialThread::identify() {
    if (!scpiTryIdentify()) {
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
            meterState.setPortName("");
            closePort();
            return false;
        }
        identified.store(true);
        flushInput(fd);
        rxCount = 0;
        lineLength = 0;
        if (ridenActive) ridenUnlockKeypad();
    }

    logErrorLine("Identified: " + printableLine(meterState.getDeviceId()));
    scpiBeginPolling();
    return true;
}

// [SECTION] Link thread: polling

bool SerialThread::pollLoop() {
    int64_t lastDataNs = steadyNowNs();
    holdWatch = LinkHoldWatch(lastDataNs / 1'000'000);
    heldThisPass = false;
    watchingForHolds = true;
    for (;;) {
        if (!running.load()) return true;
        if (ridenActive) {
            // Cleared before the drain: a command queued during it raises the flag again.
            if (commandsPending.exchange(false)) ridenDrainCommands();
            if (ridenPollOnce()) {
                lastDataNs = steadyNowNs();
                meterState.markValuesStored();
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
                meterState.markValuesStored();
                meterState.sampleCount.fetch_add(1);
            }
            sleepMs(kFamilyPassSleepMs);
        } else if (!scpiPollOnce(lastDataNs)) {
            return false;
        }
        if (pollPassHook) pollPassHook();
        // Held up since the pass's last read: what waited is dealt with
        // before a silence is judged, and the silence counts from now.
        const int64_t heldMs = holdWatch.woke(steadyNowNs() / 1'000'000, 0);
        if (heldMs > 0) takeHold(heldMs, 0);
        if (heldThisPass) {
            heldThisPass = false;
            lastDataNs = steadyNowNs();
        }
        const int64_t silentNs = steadyNowNs() - lastDataNs;
        if (silentNs > kNoDataTimeoutNs) {
            printErr(cFormat("No data for %lld ms - assuming disconnect", static_cast<long long>(silentNs / 1'000'000)));
            return false;
        }
    }
}

bool SerialThread::takeHold(int64_t heldMs, uint64_t justRead) {
    heldThisPass = true;
    if (!heldPastStaleLimit(heldMs, meterState.deviceType.load())) return false; // read as live
    printOut(heldDropLine(heldMs, justRead + drainInput(), "bytes"));
    forgetPartialInput();
    return true;
}

// Reads what the port has ready without a wait, and forgets it. An instrument
// that streams faster than this empties the port would keep it going: at most
// kMaxDrainReads reads.
uint64_t SerialThread::drainInput() {
    constexpr int kMaxDrainReads = 64;
    uint8_t scratch[4096];
    uint64_t dropped = 0;
    for (int i = 0; i < kMaxDrainReads; ++i) {
        const long n = readWithin(fd, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        dropped += static_cast<uint64_t>(n);
    }
    return dropped;
}

// After dropped input: no half line or frame from before it may join what
// comes next, and a query whose reply went with it is asked again.
void SerialThread::forgetPartialInput() {
    rxCount = 0;
    lineLength = 0;
    psuQueryOutstanding = false;
    uulCount = 0;
    avhzyCount = 0;
    pldLineLength = 0;
    mbmLineLength = 0;
    qianliCount = 0;
}

void SerialThread::discardQueuedCommands() {
    commandsPending.store(false);
    commandTail.store(commandHead.load());
}

// [SECTION] Link thread: the way out

void SerialThread::finishLink(bool stopped) {
    watchingForHolds = false;
    const bool anyFamily = ridenActive || uulActive || mbmActive || avhzyActive || pldActive || qianliActive;
    if (stopped) {
        // Hand the instrument back to its front panel.
        if (qianliActive) {
            qianliStopStreaming();
        } else if (!anyFamily) {
            scpiReturnToLocal();
        }
    }

    identified.store(false);
    running.store(false);
    meterState.forgetStoredValues(); // before the values go
    meterState.connected.store(false);
    meterState.setDeviceIdAndType("", DeviceType::Unknown);
    meterState.setPortName("");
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
