// MeasurementQueue against the two queues people reach for: moodycamel's
// ReaderWriterQueue (the block design ours follows) and boost's spsc_queue.
// Prints readings per second for each and the ratio ours/theirs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <readerwriterqueue/readerwriterqueue.h>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "model/measurement_queue.h"

namespace {

constexpr size_t kCapacity = 5110;
constexpr int64_t kTransferCount = 10'000'000;

MeasurementData sample(int64_t i) {
    MeasurementData d;
    d.value = static_cast<double>(i);
    d.timestampNs = i;
    d.mode = MeterMode::VoltsDc;
    d.valid = true;
    return d;
}

struct Ours {
    MeasurementQueue q;
    bool push(const MeasurementData& d) { return q.enqueue(d); }
    bool pop(MeasurementData& d) { return q.tryDequeue(d); }
};

struct Moodycamel {
    moodycamel::ReaderWriterQueue<MeasurementData> q{kCapacity};
    bool push(const MeasurementData& d) { return q.try_enqueue(d); }
    bool pop(MeasurementData& d) { return q.try_dequeue(d); }
};

struct BoostSpsc {
    boost::lockfree::spsc_queue<MeasurementData, boost::lockfree::capacity<kCapacity>> q;
    bool push(const MeasurementData& d) { return q.push(d); }
    bool pop(MeasurementData& d) { return q.pop(d); }
};

std::map<std::string, double> rates;

// Both sides of the transfer back off the same way when the queue is empty or
// full, so a spinning side does not steal the cache lines the other one writes.
// Producer and consumer stay on the same two processors for every queue, so
// the comparison does not depend on where the scheduler happens to put them.
// The processors this process may use, read once before anything is pinned
// (a thread inherits the affinity of the thread that starts it).
const std::vector<int>& allowedCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> list;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &allowed)) list.push_back(c);
        return list;
    }();
    return cpus;
}

void pinToCpu(size_t index) {
    const auto& cpus = allowedCpus();
    if (cpus.size() < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[index % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
} // readings per second, by benchmark name

template <typename Q> void singleThread(benchmark::State& state) {
    auto q = std::make_unique<Q>();
    MeasurementData out;
    int64_t i = 0;
    for (auto _ : state) {
        q->push(sample(i++));
        q->pop(out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["readings/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <typename Q> void twoThreads(benchmark::State& state, const char* key) {
    double best = 0;
    for (auto _ : state) {
        auto q = std::make_unique<Q>();
        std::atomic<bool> go{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread consumer([&] {
            pinToCpu(1);
            MeasurementData out;
            int64_t expected = 0;
            go = true;
            while (expected < kTransferCount) {
                if (q->pop(out)) {
                    if (out.timestampNs != expected) std::abort();
                    ++expected;
                } else {
                    cpuRelax();
                }
            }
        });
        pinToCpu(0);
        while (!go) {
        }
        for (int64_t i = 0; i < kTransferCount;) {
            if (q->push(sample(i)))
                ++i;
            else
                cpuRelax();
        }
        consumer.join();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        best = std::max(best, kTransferCount / secs);
    }
    state.counters["readings/s"] = best;
    rates[key] = best;
}

void BM_Single_Ours(benchmark::State& s) { singleThread<Ours>(s); }
void BM_Single_Moodycamel(benchmark::State& s) { singleThread<Moodycamel>(s); }
void BM_Single_BoostSpsc(benchmark::State& s) { singleThread<BoostSpsc>(s); }
void BM_Transfer_Ours(benchmark::State& s) { twoThreads<Ours>(s, "transfer/ours"); }
void BM_Transfer_Moodycamel(benchmark::State& s) { twoThreads<Moodycamel>(s, "transfer/moodycamel"); }
void BM_Transfer_BoostSpsc(benchmark::State& s) { twoThreads<BoostSpsc>(s, "transfer/boost"); }

BENCHMARK(BM_Single_Ours);
BENCHMARK(BM_Single_Moodycamel);
BENCHMARK(BM_Single_BoostSpsc);
BENCHMARK(BM_Transfer_Ours)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer_Moodycamel)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer_BoostSpsc)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Collects the single-thread rates from the finished runs (the transfer runs
// record theirs themselves).
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        static const std::map<std::string, std::string> keys = {
            {"BM_Single_Ours", "single/ours"},
            {"BM_Single_Moodycamel", "single/moodycamel"},
            {"BM_Single_BoostSpsc", "single/boost"},
        };
        for (const auto& run : runs) {
            const auto key = keys.find(run.benchmark_name());
            const auto counter = run.counters.find("readings/s");
            if (key != keys.end() && counter != run.counters.end()) rates[key->second] = counter->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void printRatios() {
    std::printf("\nreadings per second\n");
    for (const char* kind : {"single", "transfer"}) {
        const double ours = rates[std::string(kind) + "/ours"];
        const double mc = rates[std::string(kind) + "/moodycamel"];
        const double bo = rates[std::string(kind) + "/boost"];
        std::printf("  %-8s ours %.3g  moodycamel %.3g  boost %.3g\n", kind, ours, mc, bo);
        std::printf("  %-8s ratio ours/moodycamel %.2f  ours/boost %.2f\n", kind, mc > 0 ? ours / mc : 0.0,
                    bo > 0 ? ours / bo : 0.0);
    }
}

} // namespace

int main(int argc, char** argv) {
    allowedCpus();
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printRatios();
    return 0;
}
