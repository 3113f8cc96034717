// Typefaces on a real GPU (Mesa's software OpenGL under Xvfb): the real
// mervane started with a typeface in its settings that loads (a CFF
// collection) and with one whose atlas is higher than the GPU takes, and the
// window object in this process on an OpenGL context of its own, where the
// GPU's limit is asked and a texture the GPU refuses drops the typeface.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <filesystem>

#include "platform/font_files.h"
#include "tests/serial/output_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/text_files.h"
#include "tests/support/x_display.h"
#include "tests/window/window_harness.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kFontsStartTimeoutMs = 30000;

std::string fontFixturePath(const char* name) {
    return testenv::sourceDir() + "/tests/data/fonts/" + name;
}

bool hasSettingsLine(const fs::path& path, const std::string& line) {
    return ("\n" + testenv::readText(path)).find("\n" + line + "\n") != std::string::npos;
}

bool fontsEnvironmentReady() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0 && !systemFontFileForFamily("DejaVu Sans Mono").empty();
}

// Started with a typeface in its settings: one that loads is drawn with and
// kept; one whose atlas the GPU cannot take (an atlas some 4096 x 22000
// pixels) is said to have failed, on standard error and in the error log,
// dropped from the settings, and the window draws without it, not black.
TEST(FontsEndToEnd, TheWindowDrawsWithTheTypefaceOrWithoutIt) {
    if (!fontsEnvironmentReady()) GTEST_SKIP() << "Xvfb or the DejaVu fonts are not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const struct {
        const char* fixture;
        bool loads;
    } rows[] = {{"cff-collection.ttc", true}, {"oversized.ttf", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        const fs::path home = fs::path(testenv::home()) / (std::string("fonts-e2e-") + row.fixture);
        const fs::path noPorts = home / "no-ports";
        fs::create_directories(noPorts);
        const std::string typeface = (home / row.fixture).string();
        fs::copy_file(fontFixturePath(row.fixture), typeface);
        const fs::path settings = home / ".ravlet.conf";
        testenv::writeText(settings, "selected_font_idx=1\nselected_font_path=" + typeface +
                                         "\nwindow_width=1274\nwindow_height=775\ntelemetry_disabled=1\n");
        e2e::Program run(x.display(), {}, noPorts.string(), home);
        ASSERT_TRUE(run.started());
        // The frame loop runs; the frame drawn on the way out is the screenshot.
        ASSERT_TRUE(run.waitForOutput("UI initialized, ready to connect", kFontsStartTimeoutMs))
            << run.output();
        EXPECT_EQ(run.terminate(), 0) << run.output();

        const std::string output = run.output();
        const std::string loaded = "Loaded custom font: " + typeface,
                          failed = "Failed to load font: " + typeface;
        EXPECT_EQ(serialtest::countLines(output, loaded), row.loads ? 1 : 0) << output;
        EXPECT_EQ(serialtest::countLines(output, failed), row.loads ? 0 : 1) << output;
        EXPECT_EQ(hasSettingsLine(home / ".ravlet-error.log", failed), !row.loads)
            << testenv::readText(home / ".ravlet-error.log");
        EXPECT_TRUE(hasSettingsLine(settings, "selected_font_path=" + (row.loads ? typeface : "")))
            << testenv::readText(settings);
        // The control column's white text and the readout's orange frame and dashes.
        EXPECT_GT(e2e::countPixels(run.screenshot(), 255, 255, 255), 300) << run.screenshot();
        EXPECT_GT(e2e::countPixels(run.screenshot(), 255, 153, 0), 3000) << run.screenshot();
    }
}

// Mesa's GL driver keeps one small allocation of its one-time start-up for
// good (128 bytes, made while glfwCreateWindow loads it). The driver is
// unloaded by the time LeakSanitizer looks, so no suppression can name it:
// what is allocated while the context is made is not counted as ours.
struct DriverStartUpLeaksAreNotOurs {
#if defined(__SANITIZE_ADDRESS__)
    DriverStartUpLeaksAreNotOurs() { __lsan_disable(); }
    ~DriverStartUpLeaksAreNotOurs() { __lsan_enable(); }
#endif
};

// An OpenGL 3.3 context on an invisible window of a display of its own.
class GlContext {
  public:
    explicit GlContext(const std::string& display) : display_("DISPLAY", display.c_str()) {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        {
            [[maybe_unused]] const DriverStartUpLeaksAreNotOurs notOurs;
            window_ = glfwCreateWindow(320, 200, "fonts", nullptr, nullptr);
        }
        if (window_) glfwMakeContextCurrent(window_);
    }
    ~GlContext() {
        if (window_) glfwDestroyWindow(window_);
        glfwTerminate();
    }
    bool ready() const { return window_ != nullptr; }

  private:
    testenv::ScopedEnv display_;
    GLFWwindow* window_ = nullptr;
};

// The size of the texture as the GPU holds it.
std::pair<int, int> textureSize(uint32_t texture) {
    GLint previous = 0, width = 0, height = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return {width, height};
}

// The first rebuild on a GPU asks its largest texture side, once. Should the
// GPU still refuse the atlas's texture (here: it is told the GPU takes more
// than it does), the typeface has failed as any other: it is dropped and the
// atlas built and uploaded again without it.
TEST(FontsOnTheGpu, ATextureTheGpuDoesNotTakeDropsTheTypeface) {
    if (!fontsEnvironmentReady()) GTEST_SKIP() << "Xvfb or the DejaVu fonts are not installed";
    e2e::XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    GlContext gl(x.display());
    ASSERT_TRUE(gl.ready());
    const fs::path folder = fs::path(testenv::home()) / "fonts-gpu";
    fs::create_directories(folder);
    const std::string oversized = (folder / "Oversized.ttf").string();
    fs::copy_file(fontFixturePath("oversized.ttf"), oversized);
    wt::WindowHarness h(false, false, [&](DiscoverySources& s) {
        s.fontFileForFamily = systemFontFileForFamily;
        s.systemFontFiles = [&] { return std::vector<std::string>{oversized}; };
    });
    UIRenderer& ui = *h.ui;
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));
    GLint gpuLimit = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gpuLimit);

    ui.reloadFont("");
    EXPECT_EQ(ui.maxFontTextureSide, gpuLimit);
    ASSERT_NE(ui.fontTexture, 0u);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_EQ(textureSize(ui.fontTexture), std::make_pair(atlas.TexWidth, atlas.TexHeight));

    ui.maxFontTextureSide = 4 * gpuLimit;
    ui.selectedFontIdx = 1;
    ui.selectedFontPath = oversized;
    serialtest::OutputCapture capture;
    ui.reloadFont(oversized);
    EXPECT_EQ(ui.maxFontTextureSide, 4 * gpuLimit); // not asked again
    EXPECT_EQ(serialtest::countLines(capture.err(), "Failed to load font: " + oversized), 1) << capture.err();
    EXPECT_EQ(capture.out().find("Loaded custom font"), std::string::npos) << capture.out();
    EXPECT_EQ(ui.customFont, nullptr);
    EXPECT_EQ(ui.selectedFontPath, "");
    // The GPU holds the atlas built without the typeface.
    ASSERT_NE(ui.fontTexture, 0u);
    EXPECT_EQ(textureSize(ui.fontTexture), std::make_pair(atlas.TexWidth, atlas.TexHeight));
    EXPECT_LE(atlas.TexHeight, gpuLimit);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    ui.releaseTextures();
    ImGui_ImplOpenGL3_Shutdown();
}

} // namespace
