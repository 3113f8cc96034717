// The USBTMC link thread: search, identification, polling, queued commands and
// the way out of a connection.
#include "links/usb/usbtmc_thread.h"

#include <algorithm>
#include <cstdio>

#include "base/error_log.h"
#include "base/number_text.h"
#include "model/meter_state.h"
#include "platform/fd_wait.h"

namespace {

constexpr int kOtherLinkWaitMs = 1000; // another link holds an instrument
constexpr int kNoDeviceWaitMs = 2000;  // nothing found, or it would not open
constexpr int kNoIdnWaitMs = 2000;     // "*IDN?" went unanswered
constexpr int kUnrecognizedWaitMs = 3000;
constexpr int kBeforeIdnMs = 200;
constexpr int kAfterPollMs = 200;
constexpr int kAfterFailedPollMs = 500;
constexpr int kAfterCommandMs = 100;
constexpr int kFailedPollsToDisconnect = 5;
constexpr uint64_t kFuncQueryEveryPolls = 5;
constexpr size_t kReplyBytes = 512;
constexpr size_t kMinLooseIdentityChars = 10;

constexpr const char* kIdentityMarks[] = {"SIGLENT", "SDM", "ATTEN", "UNI-T", "UT880"};

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Rule 3: a reply in the shape of an identification (a comma, long enough, no
// control characters but TAB, LF and CR).
bool looksLikeIdentity(const std::string& reply) {
    if (reply.size() < kMinLooseIdentityChars || reply.find(',') == std::string::npos) return false;
    return std::none_of(reply.begin(), reply.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
}

// The link speaks only the meter protocol ("FUNC?", "READ?"), so what it holds
// is a meter whatever the identity's words say: the supply rules would take a
// serial number such as SP04123 for a power supply. A meter the rules name
// keeps its kind; anything else is the link's own default kind.
DeviceType usbtmcMeterType(const std::string& identity) {
    const DeviceType type = SCPIParser::parseDeviceType(identity);
    if (type == DeviceType::Unknown || deviceTypeIsPowerKind(type)) return DeviceType::SiglentDmm;
    return type;
}

// A queued command for a diagnostic line: its line ends dropped, anything that
// could break the line made visible.
std::string commandForMessage(const std::string& command) {
    size_t length = command.size();
    while (length > 0 && (command[length - 1] == '\n' || command[length - 1] == '\r'))
        --length;
    return printableLine(command.data(), length);
}

} // namespace

// [SECTION] Object life (main thread)

UsbtmcThread::UsbtmcThread(MeterState& state, MeasurementQueue& readings)
    : UsbtmcThread(state, readings, usbtmcBusFromEnvironment(), sleepMs) {}

UsbtmcThread::UsbtmcThread(MeterState& state, MeasurementQueue& readings, std::unique_ptr<UsbBus> usbBus,
                           std::function<void(int)> sleep)
    : UsbLink(state, readings), bus(std::move(usbBus)), sleeper(std::move(sleep)) {}

UsbtmcThread::~UsbtmcThread() {
    stop();
    std::lock_guard<std::mutex> lock(commandMutex);
    commands.clear();
}

void UsbtmcThread::sendCommand(const std::string& command) {
    std::lock_guard<std::mutex> lock(commandMutex);
    commands.push_back(command);
}

// [SECTION] Link thread: search and identification

// Sleeps ms in slices that a stop cuts short; false once stopped.
bool UsbtmcThread::pause(int ms) {
    while (ms > 0 && running.load()) {
        const int step = std::min(ms, kWaitSliceMs);
        sleeper(step);
        ms -= step;
    }
    return running.load();
}

void UsbtmcThread::threadLoop(std::atomic<bool>& transportConnected) {
    printOut("[USBTMC] Thread started");
    status.store(LinkStatus::Idle);
    while (running.load()) {
        if (transportConnected.load()) {
            status.store(LinkStatus::Idle);
            pause(kOtherLinkWaitMs);
            continue;
        }
        status.store(LinkStatus::Scanning);
        logErrorLine("[USBTMC] Scanning for Siglent DMM (libusb)...");
        MacUsbtmcHandle handle;
        handle.keepGoing = &running;
        if (!openFirstUsbtmcDevice(handle, *bus, searchMemory)) {
            status.store(LinkStatus::Idle);
            pause(kNoDeviceWaitMs);
            continue;
        }
        if (!running.load() || transportConnected.load()) {
            handle.close();
            status.store(LinkStatus::Idle);
            continue;
        }

        logErrorLine("[USBTMC] Opened " + handle.name + ", querying *IDN?...");
        pause(kBeforeIdnMs);
        messageTag = 1;
        char reply[kReplyBytes];
        if (usbtmcQuery(handle, messageTag, "*IDN?\n", reply, sizeof reply) < 1) {
            if (running.load()) logErrorLine("[USBTMC] *IDN? query failed");
            handle.close();
            status.store(LinkStatus::Idle);
            pause(kNoIdnWaitMs);
            continue;
        }
        const std::string idn(reply);
        logErrorLine("[USBTMC] IDN: " + printableLine(idn));
        if (!identify(idn)) {
            logErrorLine("[USBTMC] Unrecognized IDN: " + printableLine(idn));
            handle.close();
            status.store(LinkStatus::Idle);
            pause(kUnrecognizedWaitMs);
            continue;
        }

        connect(idn, transportConnected);
        pollLoop(handle);

        logErrorLine("[USBTMC] Disconnected from " + handle.name);
        handle.close();
        meterState.connected.store(false);
        transportConnected.exchange(false);
        status.store(LinkStatus::Idle);
    }
    status.store(LinkStatus::Idle);
    running.store(false);
    printOut("[USBTMC] Thread exiting");
}

// The first rule that accepts the reply identifies the instrument.
bool UsbtmcThread::identify(const std::string& reply) {
    std::string identity;
    if (parser.parseIDN(reply.c_str(), reply.size(), identity)) return true;
    const std::string shouted = upper(reply);
    for (const char* mark : kIdentityMarks)
        if (shouted.find(mark) != std::string::npos) return true;
    return looksLikeIdentity(reply);
}

// The instrument is published before the link says it is connected, so no
// reader sees it connected with the identity of the one before.
void UsbtmcThread::connect(const std::string& identity, std::atomic<bool>& transportConnected) {
    meterState.setDeviceIdAndType(identity, usbtmcMeterType(identity));
    meterState.setPortName("USBTMC");
    status.store(LinkStatus::Connected);
    transportConnected.exchange(true);
    meterState.connected.store(true);
    logErrorLine("[USBTMC] Connected: " + printableLine(identity));
}

// [SECTION] Link thread: polling and commands

void UsbtmcThread::pollLoop(MacUsbtmcHandle& handle) {
    char reply[kReplyBytes];
    MeterMode mode = MeterMode::Unknown;
    // Asked once at once; a failure here is no failed poll.
    const int32_t first = usbtmcQuery(handle, messageTag, "FUNC?\n", reply, sizeof reply);
    if (first > 0 && parser.parseFUNC(reply, static_cast<size_t>(first), mode)) meterState.mode.store(mode);
    pollCount = 0;
    // Failures in a row, each query its own: a meter that answers "FUNC?" but
    // never "READ?" has nothing to show, and a good "FUNC?" between its
    // failed "READ?"s must not keep it connected for ever.
    int funcErrors = 0;
    int readErrors = 0;

    while (running.load()) {
        sendQueuedCommands(handle);
        const char* failed = nullptr;
        int* errors = nullptr;
        if (pollCount % kFuncQueryEveryPolls == 0) {
            const int32_t n = usbtmcQuery(handle, messageTag, "FUNC?\n", reply, sizeof reply);
            if (n < 0) {
                failed = "FUNC?";
                errors = &funcErrors;
            } else {
                funcErrors = 0;
                if (n > 0 && parser.parseFUNC(reply, static_cast<size_t>(n), mode))
                    meterState.mode.store(mode);
            }
        }
        if (!failed) {
            const int32_t n = usbtmcQuery(handle, messageTag, "READ?\n", reply, sizeof reply);
            if (n >= 0) {
                MeasurementData reading{0.0, 0, MeterMode::Unknown, false};
                if (n > 0 && parser.parseLine(reply, static_cast<size_t>(n), reading)) {
                    meterState.lastValue.store(reading.value);
                    meterState.sampleCount.fetch_add(1);
                    queue.enqueue(reading);
                }
                ++pollCount;
                pause(kAfterPollMs);
                funcErrors = readErrors = 0;
                continue;
            }
            failed = "READ?";
            errors = &readErrors;
        }
        // A query cut short by a stop is no sign of a lost instrument.
        if (!running.load()) break;
        const int k = *errors + 1;
        logErrorLine(cFormat("[USBTMC] %s failed (errors=%d)", failed, k));
        if (k >= kFailedPollsToDisconnect) break;
        pause(kAfterFailedPollMs);
        *errors = k;
    }
}

// The queue is emptied under the lock and sent without it: a transfer can take
// seconds, and the window's sendCommand must never wait for one.
void UsbtmcThread::sendQueuedCommands(MacUsbtmcHandle& handle) {
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        batch.swap(commands);
    }
    while (!batch.empty()) {
        if (!running.load()) {
            // Not sent: they wait for the next connection, ahead of newer ones.
            std::lock_guard<std::mutex> lock(commandMutex);
            commands.insert(commands.begin(), batch.begin(), batch.end());
            return;
        }
        std::string command = std::move(batch.front());
        batch.pop_front();
        logErrorLine("[USBTMC] Sending command: " + commandForMessage(command));
        if (!command.empty() && command.back() != '\n') command.push_back('\n');
        usbtmcWrite(handle, messageTag, command.c_str());
        pause(kAfterCommandMs);
        pollCount = 0;
    }
}
