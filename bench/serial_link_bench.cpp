// Readings per second that the serial link delivers from a simulated SCPI
// multimeter that answers at once, against the bound its polling schedule
// allows, and how long a reading takes from the meter's reply to the consumer.
//
// The schedule: every pass of the SCPI poll loop makes one read that waits at
// most 10 ms, then writes "MEAS?" (and "FUNC?" on every 100th pass). So each
// pass yields at most one reading, and with a meter that answers at once the
// read ends as soon as the reply to the previous query is in: a pass lasts one
// query round trip. The bound is therefore one reading per round trip, taken
// from a plain client that does nothing but "MEAS?" round trips on a second
// simulated meter of the same kind.
//
// The bound holds for one query in flight. The link does not wait for replies,
// so the pass that also asks "FUNC?" lets one more "MEAS?" out before the
// reply it waits for: a few queries travel at once and the link can run ahead
// of the bound, most when the machine is busy and replies bunch up.
//
// Other work on the machine moves both figures a lot, so the two are measured
// in short alternating windows: while the client runs, the link's meter stays
// silent (the link then idles in its 10 ms reads).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "links/serial/serial_thread.h"
#include "model/steady_clock.h"
#include "platform/serial_port.h"
#include "sim/scpi_dmm_sim.h"

namespace {

constexpr int kRounds = 20;
constexpr int64_t kWindowNs = 200'000'000;
constexpr int kSettleMs = 25; // lets the link's last reply in before its meter falls silent
constexpr double kPollReadTimeoutMs = 10.0;
constexpr double kGoalOfBound = 0.95;
// The consumer drains the queue this often and sleeps in between, as the window
// does once per frame (only more often), so it takes no core from the link.
constexpr int kConsumerPeriodUs = 1000;

std::unique_ptr<sim::ScpiDmmSim> countingMeter() {
    auto meter = std::make_unique<sim::ScpiDmmSim>(sim::scpiDmmPreset(sim::ScpiDmmModel::OwonXdm1041V4));
    meter->setCounting(true);
    meter->setRecordReplyTimes(true);
    return meter;
}

int64_t median(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Tally {
    uint64_t count = 0;
    int64_t ns = 0;
    double rate() const { return ns > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(ns) : 0.0; }
};

// "MEAS?" round trips for windowNs, each waiting for the whole reply line.
bool clientWindow(int fd, Tally& tally) {
    uint8_t buf[256];
    const int64_t startNs = steadyNowNs();
    uint64_t count = 0;
    while (steadyNowNs() - startNs < kWindowNs) {
        if (writeSerialPort(fd, "MEAS?\n", 6) != 6) return false;
        bool lineEnd = false;
        while (!lineEnd) {
            const SerialReadResult r = readSerialPort(fd, buf, sizeof buf, 1000);
            if (r.status != SerialReadStatus::Data) return false;
            lineEnd = std::find(buf, buf + r.count, '\n') != buf + r.count;
        }
        ++count;
    }
    tally.count = count;
    tally.ns = steadyNowNs() - startNs;
    return true;
}

struct Dequeued {
    double value;
    int64_t producedNs;
    int64_t dequeuedNs;
};

void drain(MeasurementQueue& queue, std::vector<Dequeued>& into) {
    MeasurementData d;
    while (queue.tryDequeue(d)) into.push_back({d.value, d.timestampNs, steadyNowNs()});
}

// The link's rate over one window, from its producer time stamps.
void linkWindow(const std::vector<Dequeued>& got, size_t from, Tally& tally) {
    if (got.size() < from + 2) return;
    tally.count = got.size() - from - 1;
    tally.ns = got.back().producedNs - got[from].producedNs;
}

} // namespace

int main() {
    sim::SimPort clientPort;
    sim::SimPort linkPort;
    if (!clientPort.start(countingMeter()) || !linkPort.start(countingMeter())) return 1;
    termios saved{};
    SerialPortError error;
    const int clientFd = openSerialPortRaw(clientPort.path(), 115200, &saved, &error);
    if (clientFd < 0) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }

    MeterState state;
    MeasurementQueue queue;
    SerialThread link(state, queue);
    if (!link.start(linkPort.path(), 115200)) return 1;
    MeasurementData first;
    while (!queue.tryDequeue(first)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    sim::Faults silent;
    silent.silent = true;
    Tally client, linked;
    std::vector<double> ratios; // link over client, window pair by window pair
    std::vector<Dequeued> got;
    got.reserve(1 << 20);
    for (int round = 0; round < kRounds; ++round) {
        linkPort.setFaults({});
        const size_t from = got.size();
        const int64_t startNs = steadyNowNs();
        while (steadyNowNs() - startNs < kWindowNs) {
            drain(queue, got);
            std::this_thread::sleep_for(std::chrono::microseconds(kConsumerPeriodUs));
        }
        linkPort.setFaults(silent);
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        drain(queue, got);
        Tally linkHere, clientHere;
        linkWindow(got, from, linkHere);
        if (!clientWindow(clientFd, clientHere)) {
            std::fprintf(stderr, "the plain client lost its meter\n");
            return 1;
        }
        if (clientHere.rate() > 0) ratios.push_back(linkHere.rate() / clientHere.rate());
        linked.count += linkHere.count;
        linked.ns += linkHere.ns;
        client.count += clientHere.count;
        client.ns += clientHere.ns;
    }
    std::sort(ratios.begin(), ratios.end());
    const double medianRatio = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
    link.stop();
    closeSerialPort(clientFd, &saved);

    std::vector<int64_t> replyNs;
    linkPort.withInstrument([&](sim::Instrument& i) { replyNs = static_cast<sim::ScpiDmmSim&>(i).replyTimesNs(); });
    std::vector<int64_t> toDequeue, toTimestamp;
    for (const auto& g : got) {
        const auto index = static_cast<size_t>(g.value) - 1;
        if (index >= replyNs.size()) continue;
        toDequeue.push_back(g.dequeuedNs - replyNs[index]);
        toTimestamp.push_back(g.producedNs - replyNs[index]);
    }

    const double bound = client.rate();
    const double rate = linked.rate();
    std::printf("\nSerial link throughput, simulated SCPI multimeter answering at once\n");
    std::printf("  schedule: one MEAS? per poll pass (FUNC? on every 100th); a pass waits in one read of at most\n"
                "  %.0f ms, which the reply ends, so a pass lasts one query round trip: bound = 1 / round trip\n",
                kPollReadTimeoutMs);
    std::printf("  round trip of a plain client on the same kind of meter: %.1f us (%llu queries, %d windows)\n",
                bound > 0 ? 1e6 / bound : 0.0, static_cast<unsigned long long>(client.count), kRounds);
    std::printf("  bound:  %.0f readings/s   (floor for a meter that lets every read run out: %.0f readings/s)\n",
                bound, 1000.0 / kPollReadTimeoutMs);
    std::printf("  link:   %.0f readings/s   (%llu readings in %.2f s) = %.1f %% of the bound (goal %.0f %%)\n", rate,
                static_cast<unsigned long long>(linked.count), static_cast<double>(linked.ns) / 1e9,
                bound > 0 ? 100.0 * rate / bound : 0.0, 100.0 * kGoalOfBound);
    std::printf("  median of the %zu window pairs, link over bound: %.1f %%"
                " (above 100 %%: several queries in flight)\n",
                ratios.size(), 100.0 * medianRatio);
    std::printf("  median delay, reply written -> reading dequeued: %.1f us (consumer drains every %d us;"
                " one poll interval: %.0f ms)\n",
                static_cast<double>(median(toDequeue)) / 1e3, kConsumerPeriodUs, kPollReadTimeoutMs);
    std::printf("  median delay, reply written -> producer time stamp: %.1f us\n",
                static_cast<double>(median(toTimestamp)) / 1e3);
    return 0;
}
