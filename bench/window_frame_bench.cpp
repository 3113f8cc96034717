// CPU time of one window frame (connection manager, queue drain and drawing,
// headless Dear ImGui, no OpenGL) with a multimeter delivering 1000 readings a
// second, against an empty Dear ImGui frame of the same size. Prints both and
// the ratio window/empty.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "bench/window_objects.h"
#include "model/steady_clock.h"
#include "window/ui_renderer.h"

namespace {

constexpr float kWidth = 1274.0f, kHeight = 775.0f;
constexpr int kReadingsPerFrame = 17; // 1000 readings a second at 60 frames a second

std::map<std::string, double> cpuNsPerFrame;

ImGuiContext* makeContext() {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, kHeight);
    io.DeltaTime = 1.0f / 60.0f;
    return context;
}

void BM_EmptyFrame(benchmark::State& state) {
    ImGuiContext* context = makeContext();
    ImGui::GetIO().Fonts->AddFontDefault();
    ImGui::GetIO().Fonts->Build();
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
        ImGui::Begin("empty", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    ImGui::DestroyContext(context);
}

void BM_WindowFrame(benchmark::State& state) {
    ImGuiContext* context = makeContext();
    {
        BenchWindowObjects objects;
        UIRenderer& ui = objects.make(ImGui::GetIO(), false);
        ui.applyPendingFontReload();
        MeterState& meter = objects.meter;
        meter.connected = true;
        meter.deviceType = DeviceType::Multimeter;
        meter.mode = MeterMode::VoltsDc;
        double value = 1.0;
        for (auto _ : state) {
            state.PauseTiming();
            const int64_t now = steadyNowNs();
            for (int i = 0; i < kReadingsPerFrame; ++i) {
                value += 0.001;
                objects.queue.enqueue({value, now - (kReadingsPerFrame - i) * 1'000'000, MeterMode::VoltsDc, true});
            }
            state.ResumeTiming();
            ImGui::NewFrame();
            ui.render();
            ImGui::Render();
            benchmark::DoNotOptimize(ImGui::GetDrawData());
        }
    }
    ImGui::DestroyContext(context);
}

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMicrosecond);

class FrameReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.iterations > 0)
                cpuNsPerFrame[run.benchmark_name()] =
                    run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// The window object reads and writes its settings files in HOME: the benchmark
// gets a home of its own, so the user's real settings are never touched.
class OwnHome {
  public:
    OwnHome() {
        const char* previous = std::getenv("HOME");
        if (previous) previous_ = previous;
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "mervane-bench-home-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data())) path_ = pattern;
        // Without a home of its own the window runs without settings files at all.
        if (!path_.empty())
            ::setenv("HOME", path_.c_str(), 1);
        else
            ::unsetenv("HOME");
        ::setenv("MERVANE_NO_TELEMETRY", "1", 1);
    }
    ~OwnHome() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

  private:
    std::string path_;
    std::optional<std::string> previous_;
};

int main(int argc, char** argv) {
    const OwnHome home;
    benchmark::Initialize(&argc, argv);
    FrameReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double empty = cpuNsPerFrame["BM_EmptyFrame"], window = cpuNsPerFrame["BM_WindowFrame"];
    std::printf("\nCPU time per frame (1274 x 775, headless)\n");
    std::printf("  empty Dear ImGui frame          %10.1f us\n", empty / 1e3);
    std::printf("  window frame, 1000 readings/s   %10.1f us\n", window / 1e3);
    std::printf("  ratio window/empty              %10.1f\n", empty > 0 ? window / empty : 0.0);
    return 0;
}
