// Start-up cost of the font atlas, side by side: the window's atlas as it is
// built now (FreeType), against the build it replaced (the whole of Latin-1 at
// all five readout sizes by Dear ImGui's own builder, converted to RGBA and
// uploaded by the renderer, with the CPU copy kept). Each is measured in a
// process of its own with a real OpenGL window under X (Xvfb and Mesa's
// software renderer here): the time from
// starting the process to its first painted frame (and the CPU time it took,
// which a busy machine does not inflate), and the resident memory of the idle
// window two seconds later. The real mervane is measured too: start to its
// frame loop, and its idle memory.
//
// Then the memory a chosen typeface costs: the window's atlas and the real
// mervane with that typeface, each at its peak (the font files are held while
// the atlas is built) and idle. The typefaces are DejaVu Sans and Noto Sans
// CJK when installed, or those given as --typeface=PATH (repeatable).
//
// Run it as it is; without DISPLAY it starts itself again under xvfb-run.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/window_objects.h"
#include "model/steady_clock.h"
#include "platform/app_paths.h"
#include "platform/fd_wait.h"
#include "platform/font_files.h"
#include "window/ui_renderer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr int kIdleMs = 2000;
constexpr int kFrameMs = 16;
constexpr int kMervaneIdleMs = 3000;
constexpr int kMervaneStartTimeoutMs = 60000;
const ImWchar kUnitRanges[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
const ImWchar kOhmRanges[] = {0x03A9, 0x03A9, 0x2126, 0x2126, 0};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage); // every thread of the process, the renderer's too
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field in kB of a process's status: "VmRSS" (resident now) or "VmHWM" (the peak).
long statusKb(const std::string& process, const std::string& field) {
    std::ifstream in("/proc/" + process + "/status");
    const std::string key = field + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// A font file as the atlas took it before: read by Dear ImGui's own builder
// (stb_truetype), oversampled 3 x 2 below 72 pixels.
ImFont* addReferenceFont(ImFontAtlas* atlas, const std::string& path, float px, const ImWchar* ranges,
                         bool merge) {
    ImFontConfig config;
    config.MergeMode = merge;
    config.PixelSnapH = true;
    config.OversampleH = px < 72.0f ? 3 : 1;
    config.OversampleV = px < 72.0f ? 2 : 1;
    return atlas->AddFontFromFileTTF(path.c_str(), px, &config, ranges);
}

// The atlas as it was built before: every ladder size with all of Latin-1 and
// the ohm signs, by Dear ImGui's own builder, handed to the renderer, which
// converts it to RGBA, uploads it and keeps the CPU copies.
void buildReferenceAtlas(UIRenderer& ui) {
    ImFontAtlas* atlas = ui.io.Fonts;
    atlas->Clear();
    atlas->Flags &= ~ImFontAtlasFlags_NoPowerOfTwoHeight;
    const std::string mono = systemFontFileForFamily("DejaVu Sans Mono");
    const std::string sans = systemFontFileForFamily("DejaVu Sans");
    ui.uiFont = addReferenceFont(atlas, mono, 18.0f, kUnitRanges, false);
    addReferenceFont(atlas, sans, 18.0f, kOhmRanges, true);
    ui.uiFontLarge = addReferenceFont(atlas, mono, 29.0f, kUnitRanges, false);
    addReferenceFont(atlas, sans, 29.0f, kOhmRanges, true);
    for (int i = 0; i < 5; ++i) {
        const float px = static_cast<float>(UIRenderer::kReadoutBakeSizes[i]);
        ui.readoutFontLadder[i] = addReferenceFont(atlas, mono, px, kUnitRanges, false);
        addReferenceFont(atlas, sans, px, kOhmRanges, true);
    }
    ui.readoutFont = ui.readoutFontLadder[4];
    ui.customFont = nullptr;
    atlas->Build();
    ui.io.FontDefault = ui.uiFont;
    ImGui_ImplOpenGL3_DestroyDeviceObjects();
    ImGui_ImplOpenGL3_CreateDeviceObjects();
}

// Every code point the readouts draw at the big sizes is in every ladder font.
bool readoutGlyphsPresent(const UIRenderer& ui) {
    const ImWchar extra[] = {0x00B0, 0x00B5, 0x03A9};
    for (ImFont* font : ui.readoutFontLadder) {
        if (!font) return false;
        for (ImWchar c = 0x20; c <= 0x7E; ++c)
            if (!font->FindGlyphNoFallback(c)) return false;
        for (ImWchar c : extra)
            if (!font->FindGlyphNoFallback(c)) return false;
    }
    return true;
}

// One measured start: a window like the program's, the window object, the
// atlas of the variant (with the typeface, when one is given), a multimeter
// reading at the largest size. Prints "result <first frame, steady ns> <CPU ms
// until then> <idle RSS kB> <peak RSS kB> <atlas width> <atlas height> <glyphs ok>".
int child(bool reference, const std::string& typeface) {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(1274, 775, "font atlas bench", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");
    io.Fonts->AddFontDefault();

    {
        BenchWindowObjects objects;
        // The window object is built with the built-in font; the variant's atlas follows.
        bool realFonts = false;
        objects.sources.fontFileForFamily = [&](const char* family) {
            return realFonts ? systemFontFileForFamily(family) : std::string();
        };
        UIRenderer& ui = objects.make(io, true);
        MeterState& meter = objects.meter;
        MeasurementQueue& queue = objects.queue;
        ui.window = window;
        realFonts = true;
        if (reference)
            buildReferenceAtlas(ui);
        else
            ui.reloadFont(typeface);
        ui.fontReloadPending = false;
        const int atlasWidth = io.Fonts->TexWidth, atlasHeight = io.Fonts->TexHeight;
        ui.measurementFontScale = 30.0f; // the 540-pixel font
        ui.showCustom = false;
        meter.connected = true;
        meter.deviceType = DeviceType::Multimeter;
        meter.mode = MeterMode::VoltsDc;

        int64_t firstFrameNs = 0;
        double firstFrameCpu = 0.0;
        const int64_t idleUntil = steadyNowNs() + int64_t{kIdleMs} * 1'000'000;
        while (firstFrameNs == 0 || steadyNowNs() < idleUntil) {
            queue.enqueue({-12.3456, steadyNowNs(), MeterMode::VoltsDc, true});
            glfwPollEvents();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            ui.render();
            ImGui::Render();
            int w = 0, h = 0;
            glfwGetFramebufferSize(window, &w, &h);
            glViewport(0, 0, w, h);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            if (firstFrameNs == 0) {
                glFinish();
                firstFrameNs = steadyNowNs();
                firstFrameCpu = cpuSeconds();
            }
            sleepMs(kFrameMs);
        }
        std::printf("result %lld %.0f %ld %ld %d %d %d\n", static_cast<long long>(firstFrameNs),
                    firstFrameCpu * 1000.0, statusKb("self", "VmRSS"), statusKb("self", "VmHWM"), atlasWidth,
                    atlasHeight, readoutGlyphsPresent(ui) ? 1 : 0);
        std::fflush(stdout);
        ui.releaseTextures();
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

// Starts argv with its standard output on a pipe; the pid, and the read end in fd.
pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd = fds[0];
    return pid;
}

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

struct Sample {
    double firstFrameMs = 0;
    double cpuMs = 0; // CPU time until the first frame: what the start costs on a machine with nothing else to do
    double residentMb = 0;
    double peakMb = 0;
    int atlasWidth = 0, atlasHeight = 0;
    bool glyphs = false;
};

bool measureVariant(const std::string& self, bool reference, const std::string& typeface, Sample& sample) {
    int fd = -1;
    const int64_t start = steadyNowNs();
    const pid_t pid =
        spawnWithOutput({self, reference ? "--child=reference" : "--child=current", "--typeface=" + typeface},
                        environment(), fd);
    if (pid < 0) return false;
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long long firstFrameNs = 0;
    long rssKb = 0, peakKb = 0;
    int glyphs = 0;
    const size_t at = out.find("result ");
    if (at == std::string::npos) return false;
    if (std::sscanf(out.c_str() + at, "result %lld %lf %ld %ld %d %d %d", &firstFrameNs, &sample.cpuMs,
                    &rssKb, &peakKb, &sample.atlasWidth, &sample.atlasHeight, &glyphs) != 7)
        return false;
    sample.firstFrameMs = static_cast<double>(firstFrameNs - start) / 1e6;
    sample.residentMb = static_cast<double>(rssKb) / 1024.0;
    sample.peakMb = static_cast<double>(peakKb) / 1024.0;
    sample.glyphs = glyphs == 1;
    return true;
}

// The real program with a home and a device folder of its own, its settings
// naming the typeface when one is given: start to the frame loop ("UI
// initialized"), then its idle and peak memory.
bool measureMervane(const std::string& mervane, const std::string& typeface, Sample& sample) {
    const fs::path home = fs::temp_directory_path() / ("mervane-bench-home-" + std::to_string(::getpid()));
    fs::create_directories(home / "devices");
    if (!typeface.empty())
        std::ofstream(home / ".ravlet.conf")
            << "selected_font_idx=1\nselected_font_path=" << typeface << "\n";
    std::vector<std::string> env = environment();
    std::erase_if(env, [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
    env.push_back("HOME=" + home.string());
    env.push_back("MERVANE_NO_TELEMETRY=1");
    env.push_back("MERVANE_DEVICE_DIR=" + (home / "devices").string());
    int fd = -1;
    const int64_t start = steadyNowNs();
    const pid_t pid = spawnWithOutput({mervane}, env, fd);
    if (pid < 0) return false;
    std::string out;
    char buffer[4096];
    bool started = false;
    const int64_t deadline = start + int64_t{kMervaneStartTimeoutMs} * 1'000'000;
    while (!started && steadyNowNs() < deadline) {
        if (waitReadable(fd, 100) != FdWait::Ready) continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        started = out.find("UI initialized, ready to connect\n") != std::string::npos;
    }
    if (started) {
        sample.firstFrameMs = static_cast<double>(steadyNowNs() - start) / 1e6;
        sleepMs(kMervaneIdleMs);
        sample.residentMb = static_cast<double>(statusKb(std::to_string(pid), "VmRSS")) / 1024.0;
        sample.peakMb = static_cast<double>(statusKb(std::to_string(pid), "VmHWM")) / 1024.0;
    }
    ::kill(pid, SIGTERM);
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    return started;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void report(const std::string& name, const std::vector<Sample>& samples, bool atlas) {
    std::vector<double> frames, cpu, memory, peak;
    for (const Sample& s : samples) {
        frames.push_back(s.firstFrameMs);
        cpu.push_back(s.cpuMs);
        memory.push_back(s.residentMb);
        peak.push_back(s.peakMb);
    }
    std::printf("  %-36s %7.0f ms", name.c_str(), median(frames));
    if (atlas)
        std::printf(" %7.0f ms", median(cpu));
    else
        std::printf("  %8s", "-");
    std::printf(" %7.1f MB %7.1f MB", median(memory), median(peak));
    if (atlas && !samples.empty())
        std::printf("   %5d x %-5d  %s", samples[0].atlasWidth, samples[0].atlasHeight,
                    samples[0].glyphs ? "all readout glyphs" : "READOUT GLYPHS MISSING");
    std::printf("\n");
}

// The typefaces whose memory is measured: those given, else DejaVu Sans and
// Noto Sans CJK, each when installed.
std::vector<std::string> typefacesToMeasure(int argc, char** argv) {
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--typeface=", 11) == 0) given.emplace_back(argv[i] + 11);
    if (!given.empty()) return given;
    std::vector<std::string> typefaces;
    if (std::string sans = systemFontFileForFamily("DejaVu Sans"); !sans.empty()) typefaces.push_back(sans);
    for (const std::string& file : fontconfigFontFiles())
        if (fs::path(file).filename() == "NotoSansCJK-Regular.ttc") {
            typefaces.push_back(file);
            break;
        }
    return typefaces;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0) {
        const std::string typeface =
            argc > 2 && std::strncmp(argv[2], "--typeface=", 11) == 0 ? argv[2] + 11 : "";
        return child(std::strcmp(argv[1] + 8, "reference") == 0, typeface);
    }
    const std::string self = executablePath();
    if (!std::getenv("DISPLAY")) {
        // No X server: the same again under a virtual one.
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1600x1000x24"), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::fprintf(stderr, "Neither DISPLAY nor xvfb-run: cannot open a window\n");
        return 1;
    }
    ::setenv("MERVANE_NO_TELEMETRY", "1", 1);
    // The measured windows read and write settings in a home of their own, never the user's.
    char homeTemplate[] = "/tmp/mervane-bench-home-XXXXXX";
    const char* home = ::mkdtemp(homeTemplate);
    if (!home) return 1;
    ::setenv("HOME", home, 1);
    const std::string mervane = (fs::path(self).parent_path() / "mervane").string();
    const std::vector<std::string> typefaces = typefacesToMeasure(argc, argv);
    std::vector<Sample> reference, current, program;
    std::vector<std::vector<Sample>> withTypeface(typefaces.size()), programWithTypeface(typefaces.size());
    for (int run = 0; run < kRuns; ++run) {
        Sample s;
        if (measureVariant(self, true, "", s)) reference.push_back(s);
        if (measureVariant(self, false, "", s)) current.push_back(s);
        if (measureMervane(mervane, "", s)) program.push_back(s);
        for (size_t i = 0; i < typefaces.size(); ++i) {
            if (measureVariant(self, false, typefaces[i], s)) withTypeface[i].push_back(s);
            if (measureMervane(mervane, typefaces[i], s)) programWithTypeface[i].push_back(s);
        }
    }
    double load = 0.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
        std::fclose(f);
    }
    std::printf("\nFont atlas at start, median of %d runs, load average %.1f on %ld cores\n", kRuns, load,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %-36s %10s %10s %10s %10s   %s\n", "", "1st frame", "CPU", "idle RSS", "peak RSS",
                "atlas");
    report("before: Latin-1 at every size, RGBA", reference, true);
    report("now: readout set at 216-540, A8", current, true);
    report("mervane: start to its frame loop", program, false);
    for (size_t i = 0; i < typefaces.size(); ++i) {
        std::error_code ec;
        const auto bytes = fs::file_size(typefaces[i], ec);
        std::printf("Typeface %s, %.1f MB\n", typefaces[i].c_str(),
                    ec ? 0.0 : static_cast<double>(bytes) / 1048576.0);
        report("now, with the typeface", withTypeface[i], true);
        report("mervane, with the typeface", programWithTypeface[i], false);
    }
    fs::remove_all(home);
    return reference.empty() || current.empty() ? 1 : 0;
}
