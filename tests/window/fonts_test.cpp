// Fonts: the typeface list and the choice of font files on a temporary font
// folder (copies of the installed DejaVu files, a broken file, an upper-case
// .TTF), rebuilds with missing, broken and deleted typefaces, one rebuild per
// frame, and every glyph the readouts can draw in the font they draw it with.
#include <gtest/gtest.h>

#include <filesystem>
#include <imgui_internal.h>

#include <stb_truetype.h>

#include "platform/font_files.h"
#include "tests/serial/output_capture.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/font_file_check.h"
#include "window/fonts.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"
#include "window/settings_panels.h"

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
        // A copy cut short: its table directory is whole, its tables are not.
        truncated_ = (root_ / "Truncated.ttf").string();
        if (!sans_.empty()) testenv::writeText(truncated_, testenv::readText(sans_).substr(0, 3000));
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
    const std::string& truncated() const { return truncated_; }
    const fs::path& root() const { return root_; }

  private:
    std::string copyOf(const char* family, const char* name) {
        const std::string installed = systemFontFileForFamily(family);
        if (installed.empty()) return {};
        fs::copy_file(installed, root_ / name);
        return (root_ / name).string();
    }
    fs::path root_;
    std::string mono_, sans_, broken_, truncated_;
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
        {"truncated", folder.truncated(), false, false, "", "Failed to load font: "},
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

TEST(Fonts, ATypefaceThatFailsIsNotKeptAsTheChoice) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string good = folder.typeface("Good.ttf"), gone = (folder.root() / "Gone.ttf").string();
    const std::vector<std::string> installed = {folder.broken(), good, folder.truncated(), gone};
    WindowHarness h(false, false, folder.sources(installed));
    UIRenderer& ui = *h.ui;
    const struct {
        const char* name;
        std::string path;
        bool kept;
    } rows[] = {
        {"sound", good, true},
        {"truncated", folder.truncated(), false},
        {"broken", folder.broken(), false},
        {"deleted since it was chosen", gone, true}, // it may come back; nothing failed
    };
    int64_t saveAt = steadyNowNs();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int index = 0;
        for (size_t i = 0; i < ui.systemFonts.size(); ++i)
            if (ui.systemFonts[i].second == row.path) index = static_cast<int>(i);
        ASSERT_GT(index, 0);
        // As at a start: the settings name the typeface, the atlas is built
        // before the first frame. Then the same once more, as when the user
        // picks the typeface again.
        for (int pick = 0; pick < 2; ++pick) {
            testenv::writeText(ui.configPath, "selected_font_idx=" + std::to_string(index) +
                                                  "\nselected_font_path=" + row.path + "\n");
            ASSERT_TRUE(ui.loadConfig());
            ui.settingsSavePending = false;
            ui.applyPendingFontReload();
            EXPECT_EQ(ui.selectedFontPath, row.kept ? row.path : "") << pick;
            EXPECT_EQ(ui.selectedFontIdx, row.kept ? index : 0) << pick;
            EXPECT_EQ(ui.settingsSavePending, !row.kept) << pick;
            ui.settingsSaveStep(saveAt += 2 * kSettingsSaveIntervalNs);
            const std::string file = testenv::readText(ui.configPath);
            EXPECT_NE(file.find("\nselected_font_path=" + (row.kept ? row.path : "") + "\n"),
                      std::string::npos)
                << file;
            h.frame();
        }
    }
}

TEST(Fonts, AnAtlasThatWillNotBuildIsBuiltAgainWithTheNextFonts) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string mono = testenv::readText(folder.mono());
    ImFontAtlas atlas;
    std::vector<int> tried;
    const int built = buildFontAtlas(&atlas, 3, [&](int attempt) {
        tried.push_back(attempt);
        if (attempt == 0) {
            // A face without tables, past every check: the builder cannot read it.
            static const unsigned char kNoTables[12] = {0, 1, 0, 0};
            void* data = ImGui::MemAlloc(sizeof(kNoTables));
            std::memcpy(data, kNoTables, sizeof(kNoTables));
            atlas.AddFontFromMemoryTTF(data, sizeof(kNoTables), 18.0f);
        } else {
            addCheckedFontData(&atlas, {reinterpret_cast<const unsigned char*>(mono.data()), mono.size()},
                               18.0f, nullptr, false);
        }
    });
    EXPECT_EQ(built, 1);
    EXPECT_EQ(tried, (std::vector<int>{0, 1}));
    EXPECT_TRUE(atlas.IsBuilt());
    EXPECT_EQ(atlas.Fonts.Size, 1);
}

// Big-endian fields of a font file.
uint32_t fontField(const std::string& font, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<unsigned char>(font[at + static_cast<size_t>(i)]);
    return value;
}
void setFontField(std::string& font, size_t at, int bytes, uint32_t value) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        font[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
}

bool fontAccepted(const std::string& font, const ImWchar* ranges) {
    return fontFileIsSound({reinterpret_cast<const unsigned char*>(font.data()), font.size()}, ranges);
}

TEST(Fonts, DamagedFontFilesAreRefusedBeforeTheAtlasReadsThem) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const ImWchar latin1AndOhm[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
    const std::string sans = testenv::readText(folder.sans());
    EXPECT_TRUE(fontAccepted(sans, latin1AndOhm));
    EXPECT_TRUE(fontAccepted(testenv::readText(folder.mono()), latin1AndOhm));

    // Where the font's parts are, as the atlas builder finds them.
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, reinterpret_cast<const unsigned char*>(sans.data()), 0));
    const int letterA = stbtt_FindGlyphIndex(&info, 'A');
    const auto glyphAt = [&](int glyph) {
        const size_t entry = info.indexToLocFormat == 0 ? 2 : 4;
        const uint32_t offset =
            fontField(sans, static_cast<size_t>(info.loca) + entry * static_cast<size_t>(glyph),
                      static_cast<int>(entry));
        return static_cast<size_t>(info.glyf) + (entry == 2 ? offset * 2 : offset);
    };
    int composite = 0; // the first Latin-1 letter made of others (an accented one)
    for (int c = 0xC0; c <= 0xFF && !composite; ++c)
        if (static_cast<int16_t>(fontField(sans, glyphAt(stbtt_FindGlyphIndex(&info, c)), 2)) < 0)
            composite = stbtt_FindGlyphIndex(&info, c);
    ASSERT_GT(composite, 0);
    const auto record = [&](const char* tag) {
        for (size_t i = 0, n = fontField(sans, 4, 2); i < n; ++i)
            if (sans.compare(12 + 16 * i, 4, tag) == 0) return 12 + 16 * i;
        return size_t{0};
    };

    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
    } rows[] = {
        {"cut after its table directory", [](std::string& f) { f.resize(3000); }},
        {"a table beyond the end of the file",
         [&](std::string& f) { setFontField(f, record("GPOS") + 12, 4, 0x10000000); }},
        {"no character map", [&](std::string& f) { f.replace(record("cmap"), 4, "xxxx"); }},
        {"a character map format the builder asserts on",
         [&](std::string& f) { setFontField(f, static_cast<size_t>(info.index_map), 2, 2); }},
        {"a glyph whose data runs past the glyf table",
         [&](std::string& f) {
             const size_t entry = info.indexToLocFormat == 0 ? 2 : 4;
             setFontField(f, static_cast<size_t>(info.loca) + entry * static_cast<size_t>(letterA + 1),
                          static_cast<int>(entry), entry == 2 ? 0xffff : 0x7ffffff0);
         }},
        {"a composite glyph made of itself",
         [&](std::string& f) {
             setFontField(f, glyphAt(composite) + 12, 2, static_cast<uint32_t>(composite));
         }},
        {"no horizontal metrics",
         [&](std::string& f) { setFontField(f, static_cast<size_t>(info.hhea) + 34, 2, 0); }},
        {"fewer glyphs than the character map names",
         [&](std::string& f) {
             setFontField(f, fontField(f, record("maxp") + 8, 4) + 4, 2, static_cast<uint32_t>(letterA));
         }},
        {"no line height",
         [&](std::string& f) {
             setFontField(f, static_cast<size_t>(info.hhea) + 6, 2,
                          fontField(f, static_cast<size_t>(info.hhea) + 4, 2));
         }},
    };
    for (const auto& row : rows) {
        std::string damaged = sans;
        row.damage(damaged);
        EXPECT_FALSE(fontAccepted(damaged, latin1AndOhm)) << row.name;
    }
    // Small sound fonts of every shape the check follows: a character map of
    // format 4 or 12, a composite glyph, a collection. They build, too.
    for (const char* name : {"cmap-format-4.ttf", "cmap-format-12.ttf", "collection.ttc"}) {
        const std::string small = testenv::readText(testenv::sourceDir() + "/fuzz/seeds/font-file/" + name);
        ASSERT_FALSE(small.empty()) << name;
        EXPECT_TRUE(fontAccepted(small, latin1AndOhm)) << name;
        ImFontAtlas atlas;
        EXPECT_NE(addCheckedFontData(&atlas,
                                     {reinterpret_cast<const unsigned char*>(small.data()), small.size()},
                                     72.0f, latin1AndOhm, false),
                  nullptr);
        EXPECT_TRUE(atlas.Build()) << name;
        EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback('C'), nullptr) << name; // a composite
    }
    // Cut anywhere, the file is refused; whole, it is taken.
    for (size_t length = 0; length < sans.size(); length += 4093)
        EXPECT_FALSE(fontAccepted(sans.substr(0, length), latin1AndOhm)) << length;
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
