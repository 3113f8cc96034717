// White-box access to SerialThread for the tests, and a rig of one link on one
// simulated instrument.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "links/serial/serial_thread.h"
#include "tests/serial/output_capture.h"
#include "sim/sim_port.h"

// The link's insides, for tests that drive the line handler or the port
// operations without the link thread.
struct SerialThreadTest {
    static void feed(SerialThread& link, const std::string& bytes) {
        std::memcpy(link.rxBuffer, bytes.data(), bytes.size());
        link.rxCount = bytes.size();
        link.processBuffer();
    }
    static void setIdentified(SerialThread& link, bool identified) { link.identified.store(identified); }
    static int32_t psuQueryState(const SerialThread& link) { return link.psuQueryState; }
    static bool psuQueryOutstanding(const SerialThread& link) { return link.psuQueryOutstanding; }
    static void setPsuQueryOutstanding(SerialThread& link, bool v) { link.psuQueryOutstanding = v; }
    static uint64_t psuCycleCount(const SerialThread& link) { return link.psuCycleCount; }
    static void setPsuQuerySentNs(SerialThread& link, int64_t ns) { link.psuQuerySentNs = ns; }
    static bool writeScpiQueries(SerialThread& link) { return link.writeScpiQueries(); }
    static bool swapDiodeContinuity(const SerialThread& link) { return link.parser.swapDiodeContinuity; }
    static void setFd(SerialThread& link, int fd) { link.fd = fd; }
    static int fd(const SerialThread& link) { return link.fd; }
    static long readDataWhileRunning(SerialThread& link, uint8_t* buffer, size_t capacity, int timeoutMs) {
        return link.readDataWhileRunning(buffer, capacity, timeoutMs);
    }
    static bool sleepWhileRunning(SerialThread& link, int ms) { return link.sleepWhileRunning(ms); }
    static bool writeCommand(SerialThread& link, const char* text) { return link.writeCommand(text); }
    static std::string commandSlot(const SerialThread& link, uint64_t slot) { return link.commandRing[slot]; }
    static uint64_t commandHead(const SerialThread& link) { return link.commandHead.load(); }
    static uint64_t commandTail(const SerialThread& link) { return link.commandTail.load(); }
    // Opens the port as start() does, without starting the link thread, and
    // sets `running` so that the family operations below run on the caller.
    static bool openPort(SerialThread& link, const std::string& path) {
        std::vector<SerialThread::TraceLine> said; // what start() would print
        if (!link.openPort(path, 115200, said)) return false;
        link.meterState.setPortName(path);
        link.running.store(true);
        return true;
    }
    static bool ridenTryIdentify(SerialThread& link) { return link.ridenTryIdentify(); }
    static void ridenDrainCommands(SerialThread& link) { link.ridenDrainCommands(); }
    static bool avhzyTryIdentify(SerialThread& link) { return link.avhzyTryIdentify(); }
    static bool avhzyTryCt2(SerialThread& link) { return link.avhzyTryCt2(); }
};

namespace serialtest {

// One link on one simulated instrument; the link is stopped before the port.
struct LinkRig {
    MeterState state;
    MeasurementQueue queue;
    sim::SimPort port;
    SerialThread link{state, queue};

    ~LinkRig() { link.stop(); }
    bool serve(std::unique_ptr<sim::Instrument> instrument, sim::Faults faults = {}) {
        return port.start(std::move(instrument), faults);
    }
    bool start() { return link.start(port.path(), 115200); }
    bool waitIdentified(int timeoutMs = testenv::kEventuallyMs) {
        return waitFor([&] { return state.deviceType.load() != DeviceType::Unknown; }, timeoutMs);
    }
    // Serves the instrument, starts the link on it and waits until it is identified.
    bool connect(std::unique_ptr<sim::Instrument> instrument) {
        return serve(std::move(instrument)) && start() && waitIdentified();
    }
};

// One family's operations driven on the test's own thread against one
// simulated instrument (SerialThreadTest::openPort); closes the port at the end.
struct FamilyRig {
    MeterState state;
    MeasurementQueue queue;
    sim::SimPort port;
    SerialThread link{state, queue};

    ~FamilyRig() {
        link.running.store(false);
        link.stop();
    }
    bool open(std::unique_ptr<sim::Instrument> instrument, sim::Faults faults = {}) {
        return port.start(std::move(instrument), faults) && SerialThreadTest::openPort(link, port.path());
    }
};

} // namespace serialtest
