// The FNIRSI link against a simulated FNB58 streaming at the meter's own rate
// (25 reports, 100 samples per second) and at 50 times that: every sample must
// reach the queue (loss 0), and the link's CPU time per sample is set against
// the reference, a bare loop that only polls and reads the same reports from
// the same kind of socket node (plus the keep-alive the meter needs).
//
// The link's CPU time is the process's less what the simulated meters' threads
// and the consumer (this thread, draining the queue once per 16 ms frame as
// the window does) used; the bare loop's is its own thread's. Other work on
// the machine moves both, so the two are measured in alternating windows: the
// link's meter pauses while the bare loop reads.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "links/usb/fnirsi_hid_thread.h"
#include "model/steady_clock.h"
#include "platform/fd_wait.h"
#include "platform/hid_device.h"
#include "sim/fake_sysfs.h"
#include "sim/fnirsi_meter_sim.h"
#include "sim/hid_sim_port.h"

namespace {

constexpr int kRounds = 4;
constexpr int kConsumerFrameMs = 16;
constexpr int kDrainMs = 300;
constexpr int kKeepAliveMs = 1000;
constexpr double kGoalRatio = 2.0;
const sim::SimUsbDevice kFnb58{0x2E3C, 0x5558, "FNB58"};

int64_t processCpuNs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1'000'000'000 +
           (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

int64_t threadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint64_t reportsDelivered(sim::HidSimPort& port) {
    uint64_t n = 0;
    port.withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { n = m.reportsDelivered(); });
    return n;
}

void setPaused(sim::HidSimPort& port, bool paused) {
    port.withModel<sim::FnirsiMeterSim>([&](sim::FnirsiMeterSim& m) { m.setPaused(paused); });
}

bool sendCommand(int fd, FnirsiCommand command) {
    uint8_t packet[2 + kFnirsiReportBytes] = {static_cast<uint8_t>(hid::SocketPacket::Output), 0x00};
    const auto report = fnirsiOutputReport(command);
    std::memcpy(packet + 2, report.data(), report.size());
    return ::send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
}

// The reference: connect, start the meter, then poll and read reports for
// windowMs, sending the keep-alive every second. Returns the reports read and
// this thread's CPU time.
bool bareLoop(const std::string& node, int windowMs, uint64_t& reports, int64_t& cpuNs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", node.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    sendCommand(fd, FnirsiCommand::Start1);
    sendCommand(fd, FnirsiCommand::Start2);
    uint8_t buffer[kFnirsiSlotBytes];
    reports = 0;
    const int64_t cpuStart = threadCpuNs();
    const int64_t startNs = steadyNowNs();
    int64_t keepAliveNs = startNs;
    for (int64_t now = startNs; now - startNs < windowMs * 1'000'000LL; now = steadyNowNs()) {
        if (now - keepAliveNs >= kKeepAliveMs * 1'000'000LL) {
            keepAliveNs = now;
            sendCommand(fd, FnirsiCommand::KeepAlive);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            if (n >= 2 && buffer[0] == 0xAA && buffer[1] == 0x04) ++reports;
        }
    }
    cpuNs = threadCpuNs() - cpuStart;
    ::close(fd);
    return true;
}

struct Result {
    uint64_t samplesSent = 0, samplesQueued = 0;
    uint64_t linkSamples = 0, bareSamples = 0;
    int64_t linkCpuNs = 0, bareCpuNs = 0;
};

bool measure(double reportsPerSecond, int windowMs, Result& r) {
    char folder[] = "/tmp/mervane-bench-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    sim::FakeSysfs sysfs(folder);
    sim::HidSimPort linkMeter, bareMeter;
    if (!linkMeter.start(sysfs.addHidDevice(kFnb58), std::make_unique<sim::FnirsiMeterSim>(reportsPerSecond)))
        return false;
    const std::string bareNode = std::string(folder) + "/bare-node";
    if (!bareMeter.start(bareNode, std::make_unique<sim::FnirsiMeterSim>(reportsPerSecond))) return false;
    auto backend = hid::makeHidrawBackend(sysfs.sysRoot(), sysfs.devRoot());
    hid::setBackendForTesting(backend.get());

    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> connected{false};
    FnirsiHIDThread link(state, queue);
    link.start(connected);
    while (link.status.load() != LinkStatus::Connected)
        sleepMs(5);

    MeasurementData d;
    for (int round = 0; round < kRounds; ++round) {
        setPaused(linkMeter, false);
        const uint64_t sentBefore = reportsDelivered(linkMeter);
        const int64_t processBefore = processCpuNs(), mainBefore = threadCpuNs();
        const int64_t simBefore = linkMeter.workerCpuNs() + bareMeter.workerCpuNs();
        const int64_t startNs = steadyNowNs();
        while (steadyNowNs() - startNs < windowMs * 1'000'000LL) {
            while (queue.tryDequeue(d))
                ++r.samplesQueued;
            sleepMs(kConsumerFrameMs);
        }
        setPaused(linkMeter, true);
        sleepMs(kDrainMs); // the last reports reach the queue
        while (queue.tryDequeue(d))
            ++r.samplesQueued;
        r.linkCpuNs += (processCpuNs() - processBefore) - (threadCpuNs() - mainBefore) -
                       (linkMeter.workerCpuNs() + bareMeter.workerCpuNs() - simBefore);
        r.linkSamples += (reportsDelivered(linkMeter) - sentBefore) * kFnirsiSamplesPerReport;

        uint64_t reports = 0;
        int64_t cpuNs = 0;
        std::thread bare([&] { bareLoop(bareNode, windowMs, reports, cpuNs); });
        bare.join();
        r.bareSamples += reports * kFnirsiSamplesPerReport;
        r.bareCpuNs += cpuNs;
    }
    link.stop();
    hid::setBackendForTesting(nullptr);
    r.samplesSent = reportsDelivered(linkMeter) * kFnirsiSamplesPerReport;
    return true;
}

} // namespace

int main() {
    struct Stream {
        int factor;
        int windowMs;
        Result result;
    };
    Stream streams[] = {{1, 4000, {}}, {50, 2000, {}}};
    for (Stream& stream : streams) {
        if (!measure(sim::FnirsiMeterSim::kMeterReportsPerSecond * stream.factor, stream.windowMs,
                     stream.result)) {
            std::fprintf(stderr, "could not set up the simulated meters\n");
            return 1;
        }
    }

    std::printf(
        "\nFNIRSI link, simulated FNB58 (4 samples per 64-byte report), %d alternating windows each\n",
        kRounds);
    std::printf("  %-22s %10s %10s %6s %16s %16s %7s\n", "stream", "sent", "queued", "loss", "link us/sample",
                "bare us/sample", "ratio");
    bool ok = true;
    for (const Stream& stream : streams) {
        const Result& r = stream.result;
        const double linkUs =
            r.linkSamples ? static_cast<double>(r.linkCpuNs) / 1e3 / static_cast<double>(r.linkSamples) : 0;
        const double bareUs =
            r.bareSamples ? static_cast<double>(r.bareCpuNs) / 1e3 / static_cast<double>(r.bareSamples) : 0;
        const double ratio = bareUs > 0 ? linkUs / bareUs : 0;
        const uint64_t loss = r.samplesSent - r.samplesQueued;
        char label[64];
        std::snprintf(label, sizeof label, "%dx (%d samples/s)", stream.factor,
                      sim::FnirsiMeterSim::kMeterReportsPerSecond * 4 * stream.factor);
        std::printf("  %-22s %10llu %10llu %6llu %16.2f %16.2f %7.2f\n", label,
                    static_cast<unsigned long long>(r.samplesSent),
                    static_cast<unsigned long long>(r.samplesQueued), static_cast<unsigned long long>(loss),
                    linkUs, bareUs, ratio);
        ok = ok && loss == 0 && ratio <= kGoalRatio;
    }
    std::printf("  goal: loss 0 and the link within %.0fx of the bare loop's CPU per sample: %s\n",
                kGoalRatio, ok ? "met" : "NOT met");
    return 0;
}
