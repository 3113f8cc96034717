// Fonts: the typeface list and the choice of font files on a temporary font
// folder (copies of the installed DejaVu files, a broken file, an upper-case
// .TTF), rebuilds with missing, broken and deleted typefaces, one rebuild per
// frame, and every glyph the readouts can draw in the font they draw it with.
#include <gtest/gtest.h>

#include <filesystem>
#include <imgui_internal.h>

#include "platform/font_files.h"
#include "tests/serial/output_capture.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/fonts.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"

namespace {

namespace fs = std::filesystem;
using wt::WindowHarness;

// A temporary font folder holding copies of the installed DejaVu files.
class FontFolder {
  public:
    FontFolder() {
        static int counter = 0;
        root_ = fs::path(testenv::home()) / ("fonts-" + std::to_string(counter++));
        fs::create_directories(root_);
        mono_ = copyOf("DejaVu Sans Mono", "Mono.ttf");
        sans_ = copyOf("DejaVu Sans", "Sans.ttf");
        broken_ = (root_ / "Broken.ttf").string();
        testenv::writeText(broken_, std::string("\x00\x01\x00\x00\x00\x0f", 6) + std::string(300, '\xff'));
    }
    ~FontFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool usable() const { return !mono_.empty() && !sans_.empty(); }
    // A further copy of the proportional face under another name.
    std::string typeface(const std::string& name) const {
        const fs::path path = root_ / name;
        fs::copy_file(sans_, path, fs::copy_options::overwrite_existing);
        return path.string();
    }
    // Window sources that find the UI and symbol fonts here and offer files as installed fonts.
    std::function<void(DiscoverySources&)> sources(std::vector<std::string> installed = {}) const {
        return [this, installed](DiscoverySources& s) {
            s.fontFileForFamily = [this](const char* family) {
                return std::string(family) == "DejaVu Sans Mono" ? mono_ : sans_;
            };
            s.systemFontFiles = [installed] { return installed; };
        };
    }
    const std::string& mono() const { return mono_; }
    const std::string& sans() const { return sans_; }
    const std::string& broken() const { return broken_; }
    const fs::path& root() const { return root_; }

  private:
    std::string copyOf(const char* family, const char* name) {
        const std::string installed = systemFontFileForFamily(family);
        if (installed.empty()) return {};
        fs::copy_file(installed, root_ / name);
        return (root_ / name).string();
    }
    fs::path root_;
    std::string mono_, sans_, broken_;
};

#define REQUIRE_FONTS(folder) \
    if (!(folder).usable()) GTEST_SKIP() << "the DejaVu fonts are not installed"

TEST(Fonts, TypefaceListTakesTtfAndTtcSortedByName) {
    FontFolder folder;
    const fs::path resources = folder.root() / "Fonts";
    fs::create_directories(resources / "sub");
    for (const char* name : {"Zeta.ttf", "sub/alpha.ttc", "DSEG7Classic-Bold.ttf", "sub/DSEG7Modern-Bold.ttf",
                             "Upper.TTF", "readme.txt", "sub/Face.otf"})
        testenv::writeText((resources / name).string(), "x");
    const std::vector<std::string> installed = {"/sys/b/DSEG7Classic-Bold.ttf", "/sys/c/Beta.ttf", "/sys/a/Beta.ttf",
                                                "/sys/LOUD.TTF", "/sys/coll.ttc", "/sys/broken.ttf",
                                                "/sys/noext", "/sys/a/Beta.otf"};
    const std::vector<FontEntry> expected = {
        {"Default (Built-in)", ""},
        {"Beta", "/sys/a/Beta.ttf"},
        {"Beta", "/sys/c/Beta.ttf"},
        {"DSEG7Classic-Bold", "/sys/b/DSEG7Classic-Bold.ttf"}, // only the program's own copy is left out
        {"Zeta", (resources / "Zeta.ttf").string()},
        {"alpha", (resources / "sub/alpha.ttc").string()},
        {"broken", "/sys/broken.ttf"},
        {"coll", "/sys/coll.ttc"},
    };
    EXPECT_EQ(listSelectableFonts(resources.string(), installed), expected);
    EXPECT_EQ(listSelectableFonts((folder.root() / "missing").string(), {}),
              (std::vector<FontEntry>{{"Default (Built-in)", ""}}));

    // The window lists the same and says how many it found.
    serialtest::OutputCapture capture;
    WindowHarness h(false, false, [&](DiscoverySources& s) {
        s.resourceFontDir = resources.string();
        s.systemFontFiles = [installed] { return installed; };
    });
    EXPECT_EQ(h.ui->systemFonts, expected);
    EXPECT_NE(capture.out().find("Found 8 fonts\n"), std::string::npos);
}

TEST(Fonts, FilesChosenForEachBuild) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string chosen = folder.typeface("Chosen.ttf");
    const std::string deleted = (folder.root() / "Gone.ttf").string();
    const auto both = [&](const char* family) {
        return std::string(family) == "DejaVu Sans Mono" ? folder.mono() : folder.sans();
    };
    const auto monoOnly = [&](const char* family) {
        return std::string(family) == "DejaVu Sans Mono" ? folder.mono() : std::string();
    };
    const auto none = [](const char*) { return std::string(); };
    const struct {
        const char* name;
        std::function<std::string(const char*)> lookup;
        std::string requested;
        FontFiles files;
    } rows[] = {
        {"default", both, "", {folder.mono(), folder.sans(), folder.mono()}},
        {"chosen typeface", both, chosen, {folder.mono(), folder.sans(), chosen}},
        {"deleted typeface", both, deleted, {folder.mono(), folder.sans(), folder.mono()}},
        {"broken typeface is still the one asked for", both, folder.broken(),
         {folder.mono(), folder.sans(), folder.broken()}},
        {"no symbol font", monoOnly, "", {folder.mono(), folder.mono(), folder.mono()}},
        {"no fonts at all", none, "", {"", "", ""}},
        {"only the chosen typeface", none, chosen, {"", "", chosen}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FontFiles files = chooseFontFiles(row.requested, row.lookup);
        EXPECT_EQ(files.ui, row.files.ui);
        EXPECT_EQ(files.symbols, row.files.symbols);
        EXPECT_EQ(files.readout, row.files.readout);
    }
}

TEST(Fonts, MissingBrokenAndDeletedTypefacesNeverStopTheBuild) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string chosen = folder.typeface("Chosen.ttf");
    const struct {
        const char* name;
        std::string path;
        bool customFont;
        bool ladder;
        const char* out;
        const char* err;
    } rows[] = {
        {"built-in default", "", false, true, "", ""},
        {"chosen", chosen, true, true, "Loaded custom font: ", ""},
        {"deleted since it was chosen", (folder.root() / "Gone.ttf").string(), false, true, "", ""},
        {"broken", folder.broken(), false, false, "", "Failed to load font: "},
    };
    WindowHarness h(false, false, folder.sources());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        serialtest::OutputCapture capture;
        h.ui->reloadFont(row.path);
        EXPECT_EQ(h.ui->customFont != nullptr, row.customFont);
        for (ImFont* f : h.ui->readoutFontLadder) EXPECT_EQ(f != nullptr, row.ladder);
        ASSERT_NE(h.ui->uiFont, nullptr);
        EXPECT_FLOAT_EQ(h.ui->uiFont->FontSize, 18.0f);
        EXPECT_NE(h.ui->uiFontLarge, nullptr);
        EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
        EXPECT_NE(h.ui->sharpReadoutFontForPx(540.0f), nullptr); // the readout always has a font
        const std::string out = capture.out(), err = capture.err();
        EXPECT_EQ(out.find("Loaded custom font: ") != std::string::npos, *row.out != 0) << out;
        EXPECT_EQ(err.find("Failed to load font: " + row.path) != std::string::npos, *row.err != 0) << err;
        h.frame(); // and the window draws with what it got
    }
}

TEST(Fonts, SeveralRequestsInOneFrameRebuildOnceWithTheLast) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string first = folder.typeface("First.ttf"), last = folder.typeface("Last.ttf");
    WindowHarness h(false, false, folder.sources({first, last}));
    ASSERT_EQ(h.ui->systemFonts.size(), 3u);
    // The typeface combo asks for one, then a settings load for another.
    h.ui->pendingFontPath = first;
    h.ui->fontReloadPending = true;
    testenv::writeText(h.ui->configPath, "selected_font_idx=2\nselected_font_path=" + last + "\n");
    ASSERT_TRUE(h.ui->loadConfig());
    serialtest::OutputCapture capture;
    h.ui->applyPendingFontReload();
    h.ui->applyPendingFontReload(); // nothing left to do
    const std::string out = capture.out();
    EXPECT_EQ(out.find(first), std::string::npos) << out;
    const size_t at = out.find("Loaded custom font: " + last);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("Loaded custom font: ", at + 1), std::string::npos) << out;
}

// Every code point of text, as UTF-8.
std::vector<unsigned int> codePoints(const std::string& text) {
    std::vector<unsigned int> points;
    for (const char* s = text.c_str(); *s;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, s, nullptr);
        if (used <= 0) break;
        s += used;
        points.push_back(c);
    }
    return points;
}

void expectGlyphs(ImFont* font, float px, const std::string& text) {
    ASSERT_NE(font, nullptr) << text;
    for (unsigned int c : codePoints(text))
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "U+" << std::hex << c << " of \"" << text << "\" at " << std::dec << px << " px";
}

TEST(Fonts, EveryTextTheReadoutsDrawHasItsGlyphsAtEverySize) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string proportional = folder.typeface("Proportional.ttf");
    WindowHarness h(false, false, folder.sources());
    UIRenderer& ui = *h.ui;
    const double values[] = {1.2345, -0.0005, 0.5, 1234567.0, 5e-10, 2.5e9, 0.0, 1e31, 2.0};
    for (const std::string& typeface : {std::string(), proportional}) {
        ui.reloadFont(typeface);
        // The readout at every ladder size, each function, normal, overloaded, stale and disconnected.
        for (float scale : {3.0f, 7.0f, 11.0f, 19.0f, 30.0f}) {
            ui.measurementFontScale = ui.modeFontScale = scale;
            for (int mode = 0; mode <= 16; ++mode) {
                for (bool tabular : {false, true}) {
                    for (double v : values) {
                        for (bool connected : {true, false}) {
                            ui.tabularSpacing = tabular;
                            h.state.connected = connected;
                            h.state.deviceType = mode % 2 ? DeviceType::UnitDmm : DeviceType::Multimeter;
                            h.state.mode = static_cast<MeterMode>(mode);
                            const int64_t now = steadyNowNs();
                            ui.lastMeasurement = {v, now, static_cast<MeterMode>(mode), v != 2.0};
                            ui.lastSampleTimeNs = now;
                            const ReadoutFrame frame = ui.composeReadout(now);
                            expectGlyphs(ui.sharpReadoutFontForPx(frame.readingPx), frame.readingPx, frame.readingText);
                            expectGlyphs(ui.sharpReadoutFontForPx(frame.modePx), frame.modePx, frame.modeText);
                        }
                    }
                }
            }
        }
        // The supply and power-meter readouts, one font for the whole section.
        h.state.voltage = 12.345, h.state.current = 1.5, h.state.power = 18.5;
        h.state.ovpTripped = h.state.ocpTripped = h.state.otpTripped = true;
        ui.psuShowMax = true;
        for (float scale : {3.0f, 7.0f, 11.0f, 19.0f, 20.0f}) {
            ui.psuFontScale = scale;
            for (int t = 2; t <= 9; ++t) {
                for (bool connected : {true, false}) {
                    h.state.connected = connected;
                    const PsuReadoutFrame frame = ui.composePsuReadouts(static_cast<DeviceType>(t), ImVec2(1000, 600));
                    for (const PsuTextItem& item : frame.items) expectGlyphs(frame.font, item.px, item.text);
                }
            }
        }
    }
}

} // namespace
