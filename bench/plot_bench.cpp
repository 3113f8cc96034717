// The plot layer's cost for one headless frame (CPU time) with a plot about
// 900 pixels wide, at 100, 1,000 and 10,000 points (10,000 is a full graph
// history), against the same frame drawing every point pair as its own AddLine.
// Prints each figure and the two ratios the layer is meant to meet:
// ours 10,000 / ours 1,000 (cost bounded by the width: at most 2) and
// every-point / ours at 10,000 (at least 3).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "tests/support/headless_imgui.h"

namespace {

constexpr float kFrameWidthPx = 980; // leaves a data rectangle of about 900 px
constexpr float kFrameHeightPx = 500;
constexpr float kWeight = 3; // the graph's default line thickness
constexpr ImU32 kLineColor = IM_COL32(118, 108, 93, 255);

struct Series {
    std::vector<double> times;
    std::vector<double> values;
};

// A noisy reading spread over the 30 s in view: the worst case for thinning,
// since every pixel column has a different low and high.
Series series(size_t n) {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 0.05);
    Series s;
    for (size_t i = 0; i < n; ++i) {
        const double t = 30.0 * static_cast<double>(i) / static_cast<double>(n - 1);
        s.times.push_back(t);
        s.values.push_back(5 + std::sin(t) + noise(gen));
    }
    return s;
}

const plot::Axes kAxes{{0, 30}, {3.5, 6.5}, "Time (s)", "V", plot::YSide::Right};

float plotWidthPx = 0;

template <class DrawLine> void frame(testenv::HeadlessImGui& imgui, DrawLine drawLine) {
    imgui.beginFrame();
    plot::Plot p;
    if (p.begin("##Measurements", ImVec2(kFrameWidthPx, kFrameHeightPx), kAxes, plot::styleColors())) {
        drawLine(p);
        plotWidthPx = p.plotRect().GetWidth();
        p.end();
    }
    benchmark::DoNotOptimize(imgui.endFrame().TotalVtxCount);
}

void BM_Ours(benchmark::State& state) {
    const Series s = series(static_cast<size_t>(state.range(0)));
    testenv::HeadlessImGui imgui(ImVec2(1024, 600));
    for (auto _ : state)
        frame(imgui, [&](plot::Plot& p) { p.line(s.times, s.values, kLineColor, kWeight); });
}

void BM_EveryPoint(benchmark::State& state) {
    const Series s = series(static_cast<size_t>(state.range(0)));
    testenv::HeadlessImGui imgui(ImVec2(1024, 600));
    for (auto _ : state) {
        frame(imgui, [&](plot::Plot& p) {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            for (size_t i = 1; i < s.times.size(); ++i)
                dl->AddLine(p.toScreen(s.times[i - 1], s.values[i - 1]), p.toScreen(s.times[i], s.values[i]),
                            kLineColor, kWeight);
        });
    }
}

BENCHMARK(BM_Ours)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EveryPoint)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// CPU time per frame in microseconds, by benchmark name: the least over the
// repetitions asked for (--benchmark_repetitions), which is the figure least
// disturbed by whatever else the machine is doing.
std::map<std::string, double> microseconds;

class FrameTimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.str();
            const double us = run.GetAdjustedCPUTime();
            const auto it = microseconds.find(name);
            if (it == microseconds.end() || us < it->second) microseconds[name] = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void printSummary() {
    std::printf("\nCPU time per frame with a %.0f px wide plot, microseconds\n", plotWidthPx);
    std::printf("  %8s %10s %12s\n", "points", "ours", "every-point");
    for (const char* n : {"100", "1000", "10000"})
        std::printf("  %8s %10.1f %12.1f\n", n, microseconds[std::string("BM_Ours/") + n],
                    microseconds[std::string("BM_EveryPoint/") + n]);
    const double ours1k = microseconds["BM_Ours/1000"];
    const double ours10k = microseconds["BM_Ours/10000"];
    const double every10k = microseconds["BM_EveryPoint/10000"];
    std::printf("  ours 10,000 / ours 1,000:        %.2f (goal: at most 2)\n",
                ours1k > 0 ? ours10k / ours1k : 0.0);
    std::printf("  every-point / ours at 10,000:    %.2f (goal: at least 3)\n",
                ours10k > 0 ? every10k / ours10k : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FrameTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary();
    return 0;
}
