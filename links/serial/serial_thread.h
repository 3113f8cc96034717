// The serial link: opens one serial port, identifies the instrument on it (SCPI
// first, then each serial family in a fixed order), polls it into MeterState and
// the reading queue, and sends queued commands. One object per process; start,
// stop and sendCommand are called on the main thread only, everything else runs
// on the link thread.
//
// Each serial family's protocol lives in its own file pair (scpi_instrument,
// riden_psu, avhzy, uul_meter, mbm_meter, pld_meter, qianli_meter): their
// members of this class are defined there, next to the family's pure frame and
// line decoders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "model/link_hold.h"
#include "model/measurement_queue.h"
#include "model/meter_state.h"
#include "model/scpi_parser.h"

class SerialThread {
  public:
    static constexpr int kCommandSlots = 16;
    static constexpr int kCommandSlotBytes = 128;

    SerialThread(MeterState& state, MeasurementQueue& queue);
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    // Main thread only.
    bool start(const std::string& portPath, int32_t baud);
    void stop();
    void sendCommand(const char* command);
    // A start that fails on a port the way the last one on that port failed
    // prints nothing: a window that retries a port another window holds says
    // so once. After this call every port's next failure is told again (the
    // caller knows of a change: the port was chosen anew, the port list changed).
    void forgetReportedOpenFailures();
    // Called on the link thread after every pass of the poll loop, before the
    // link judges a silence: a test holds the thread there as a stop of the
    // program would (before start).
    void setPollPassHookForTesting(std::function<void()> hook) { pollPassHook = std::move(hook); }

    // Read by the window to know whether the link runs.
    std::atomic<bool> running{false};
    // This run identified the instrument on its port: set once its identity is
    // in MeterState, cleared before the identity is. Only what the link read there
    // itself counts; an identity that another link left in MeterState (it
    // stopped, or lost its instrument) names an instrument somewhere else. The
    // window reads it to know whether the port holds its instrument; the line
    // handler reads it instead of copying the identity for every line.
    std::atomic<bool> identified{false};

    friend struct SerialThreadTest; // white-box access for the tests (tests/serial)

    // Port probes for the window's probe thread: each takes an open, locked
    // port and a budget in ms; the caller closes the port.
    static bool probePldMeterUnixFd(int fd, int budgetMs);
    static bool probeQianliMeterUnixFd(int fd, int budgetMs);
    static bool probeMbmMeterUnixFd(int fd, int budgetMs);
    static std::string uulDeviceIdForPort(const std::string& portPath);
    static std::string mbmDeviceIdForPort(const std::string& portPath);
    static std::string pldDeviceIdForPort(const std::string& portPath);
    static std::string qianliDeviceIdForPort(const std::string& portPath);

  private:
    // Port handling (serial_thread.cpp). openPort appends what it has to say
    // to lines, for start to print or hold back.
    struct TraceLine {
        bool toStderr;
        std::string text;
    };
    bool openPort(const std::string& portPath, int32_t baud, std::vector<TraceLine>& lines);
    void closePort();
    bool applyBaudRate(int32_t baud);
    // While the link polls, every read also watches for a hold of the thread
    // itself (LinkHoldWatch): what a read after a hold past the staleness
    // limit brings, and all else waiting, is dropped and the read gives 0.
    long readData(uint8_t* buffer, size_t capacity, int timeoutMs);
    bool writeCommand(const char* text);
    bool writeRaw(const uint8_t* data, size_t length);

    // Waits that a stop cuts short: reads and sleeps in slices of at most
    // kStopSliceMs while `running` holds. readDataWhileRunning returns like
    // readData, and 0 once a stop is seen; sleepWhileRunning is false then.
    // Every identification try and family wait goes through these.
    static constexpr int kStopSliceMs = 20;
    long readDataWhileRunning(uint8_t* buffer, size_t capacity, int timeoutMs);
    bool sleepWhileRunning(int ms);

    // Identification, polling and exit (serial_thread.cpp).
    void threadLoop();
    void resetLinkState();
    bool identify();
    bool pollLoop(); // true when left because of a stop
    // The thread was held up for heldMs and justRead bytes waited through it:
    // past the staleness limit they and all else waiting are dropped, with
    // one line. True when dropped.
    bool takeHold(int64_t heldMs, uint64_t justRead);
    uint64_t drainInput();
    void forgetPartialInput();
    void finishLink(bool stopped);
    void discardQueuedCommands();

    // SCPI meters and supplies (scpi_instrument.cpp). The SCPI path is the one
    // taken when no other family was identified. scpiBeginPolling runs after
    // every identification and acts only on a multimeter. scpiPollOnce sets
    // lastDataNs whenever a reply line it could read arrived and is false when
    // the instrument is lost. processBuffer and the line handlers are true when
    // they read a line they understood.
    bool scpiTryIdentify();
    void scpiBeginPolling();
    bool scpiPollOnce(int64_t& lastDataNs);
    void scpiReturnToLocal();
    bool writeQueuedCommands();
    bool writeScpiQueries();
    bool processBuffer();
    bool handleLine(DeviceType& typeInEffect);
    bool handlePsuLine(DeviceType typeInEffect, bool& understood);
    void storePsuStatus(const SCPIParser::PSUAllInfo& info);
    bool handleMeasurementLine();

    // Modbus power supplies (riden_psu.cpp).
    bool ridenTryIdentify();
    bool ridenPollOnce();
    void ridenDrainCommands();
    void ridenUnlockKeypad(); // after identification: the supply locks its keypad
    bool ridenWriteRegister(uint16_t reg, uint16_t value);
    // As ridenWriteRegister; a missing acknowledgement is logged with
    // failureText unless a stop cut the wait short.
    bool ridenWriteRegisterOrLog(uint16_t reg, uint16_t value, const char* failureText);
    bool ridenAbsorbWriteSingleResponse();

    // AVHzY meters (avhzy.cpp).
    bool avhzySendFramed(const uint8_t* payload, size_t length);
    bool avhzyTryIdentify();
    bool avhzyTryCt2(); // the last step of avhzyTryIdentify: the CT-2 text protocol
    bool avhzyPollOnce();

    // 2UUL and MBM meters (uul_meter.cpp, mbm_meter.cpp).
    bool uulTryIdentify();
    bool uulPollOnce();
    bool mbmTryIdentify();
    bool mbmPollOnce();

    // PLD meter (pld_meter.cpp).
    bool pldTryIdentify();
    bool pldPollOnce();

    // Qianli meter (qianli_meter.cpp).
    bool qianliSendPacket(uint8_t command, uint8_t subcommand, const uint8_t* payload, size_t length);
    bool qianliTryIdentify();
    bool qianliPollOnce();
    void qianliStopStreaming(); // on a stop: the meter streams until told not to

    MeterState& meterState;
    MeasurementQueue& queue;
    SCPIParser parser;
    int32_t baudRate = 115200;
    std::thread thread;
    std::atomic<bool> commandsPending{false};
    int fd = -1;
    termios savedTermios{};
    char commandRing[kCommandSlots][kCommandSlotBytes] = {};
    std::atomic<uint64_t> commandHead{0}; // written by the main thread only
    std::atomic<uint64_t> commandTail{0}; // written by the link thread only
    uint8_t rxBuffer[4096] = {};
    uint64_t rxCount = 0;
    char lineBuffer[255] = {};
    uint64_t lineLength = 0;
    uint64_t dmmPollCount = 0;
    int32_t psuQueryState = 0;
    bool psuQueryOutstanding = false;
    int64_t psuQuerySentNs = 0; // when the outstanding query went out
    uint64_t psuCycleCount = 0;
    bool psuVoltReplyOk = false;
    bool ridenActive = false;
    bool uulActive = false;
    bool mbmActive = false;
    bool avhzyActive = false;
    bool pldActive = false;
    bool qianliActive = false;
    uint8_t uulBuffer[4096] = {};
    uint64_t uulCount = 0;
    uint8_t avhzyBuffer[512] = {};
    uint64_t avhzyCount = 0;
    int64_t avhzyLastStreamRequestNs = 0;
    bool avhzyPollMode = false;
    bool avhzyAsciiMode = false;
    int32_t ridenCurrentScale = 100;
    int64_t ridenLastKeypadWriteNs = 0;
    char pldLine[96] = {};
    uint64_t pldLineLength = 0;
    uint8_t qianliBuffer[512] = {};
    uint64_t qianliCount = 0;
    std::string qianliSerial;
    char mbmLine[256] = {};
    uint64_t mbmLineLength = 0;
    std::function<void()> pollPassHook;
    bool watchingForHolds = false; // while polling
    LinkHoldWatch holdWatch{0};    // in steady-clock ms
    bool heldThisPass = false;     // the no-data limit counts from the wake-up
    // Port -> the failure last printed for it (main thread only).
    std::map<std::string, std::string> reportedOpenFailures;
};
