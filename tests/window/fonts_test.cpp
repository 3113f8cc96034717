// Fonts: the typeface list and the choice of font files on a temporary font
// folder (copies of the installed DejaVu files, a broken file, an upper-case
// .TTF), rebuilds with missing, broken, deleted, unreadable and oversized
// typefaces, CFF collections, damaged font files, one rebuild per frame, and
// every glyph the readouts can draw in the font they draw it with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <imgui_internal.h>
#include <map>

#include <stb_truetype.h>

#include "base/error_log.h"
#include "platform/font_files.h"
#include "tests/serial/output_capture.h"
#include "tests/support/error_log_file.h"
#include "tests/support/refused_file.h"
#include "tests/support/text_files.h"
#include "tests/window/window_harness.h"
#include "window/font_atlas_builder.h"
#include "window/fonts.h"
#include "window/psu_readouts.h"
#include "window/readout_text.h"
#include "window/settings_panels.h"

namespace {

namespace fs = std::filesystem;
using wt::WindowHarness;

// A font file of tests/data/fonts (make_fixtures.py there says how each was made).
std::string fontFixture(const char* name) {
    return testenv::readText(testenv::sourceDir() + "/tests/data/fonts/" + name);
}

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
    // A copy of a font file of tests/data/fonts under the name given.
    std::string fixture(const char* name, const char* as) const {
        const std::string path = (root_ / as).string();
        testenv::writeText(path, fontFixture(name));
        return path;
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
    const std::string damagedCff = folder.fixture("cff-damaged-charstrings.ttc", "Damaged.ttc");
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
        // Built again without the typeface: the readout has the UI font.
        {"broken", folder.broken(), false, true, "", "Failed to load font: "},
        {"truncated", folder.truncated(), false, true, "", "Failed to load font: "},
        {"CFF glyphs that cannot be drawn", damagedCff, false, true, "", "Failed to load font: "},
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

TEST(Fonts, AnAtlasThatWillNotBuildOrIsNotTakenIsBuiltAgainWithTheNextFonts) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string mono = testenv::readText(folder.mono());
    ImFontAtlas atlas;
    std::vector<std::string> tried;
    const int built = buildFontAtlas(
        &atlas, kFontTextureSideWithoutGpu, 5,
        [&](int attempt) {
            tried.push_back("add " + std::to_string(attempt));
            if (attempt == 0) return false; // a typeface that would not go in
            if (attempt == 1) {
                // A face without tables, past every check: the builder cannot read it.
                static const unsigned char kNoTables[12] = {0, 1, 0, 0};
                void* data = ImGui::MemAlloc(sizeof(kNoTables));
                std::memcpy(data, kNoTables, sizeof(kNoTables));
                atlas.AddFontFromMemoryTTF(data, sizeof(kNoTables), 18.0f);
                return true;
            }
            return addCheckedFontData(&atlas,
                                      {reinterpret_cast<const unsigned char*>(mono.data()), mono.size()},
                                      18.0f, nullptr, false) != nullptr;
        },
        [&] {
            tried.push_back("use " + std::to_string(atlas.TexHeight > 0));
            return tried.size() > 5; // the first atlas that builds is not taken
        });
    EXPECT_EQ(built, 3);
    EXPECT_EQ(tried, (std::vector<std::string>{"add 0", "add 1", "add 2", "use 1", "add 3", "use 1"}));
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

std::span<const unsigned char> bytesOf(const std::string& font) {
    return {reinterpret_cast<const unsigned char*>(font.data()), font.size()};
}

// What becomes of a font file as the readout's typeface at one size: refused
// before it is added, taken but its atlas fails, or built.
enum class TypefaceOutcome { Refused, AtlasFails, Builds };
std::ostream& operator<<(std::ostream& os, TypefaceOutcome o) {
    return os << (o == TypefaceOutcome::Refused      ? "refused"
                  : o == TypefaceOutcome::AtlasFails ? "atlas fails"
                                                     : "builds");
}
TypefaceOutcome typefaceOutcome(const std::string& font, const ImWchar* ranges, float px = 72.0f) {
    ImFontAtlas atlas;
    if (!addCheckedFontData(&atlas, bytesOf(font), px, ranges, false)) return TypefaceOutcome::Refused;
    if (!buildFontAtlasWithFreeType(&atlas, kFontTextureSideWithoutGpu)) return TypefaceOutcome::AtlasFails;
    EXPECT_FALSE(atlas.Fonts[0]->Glyphs.empty()); // what builds can be drawn with
    return TypefaceOutcome::Builds;
}

const ImWchar kLatin1AndOhm[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};

// The font data the atlas holds, one entry per buffer: its size, how many of
// the atlas's fonts own it (the one that frees it) and how many use it.
struct HeldFontData {
    size_t bytes = 0;
    int owners = 0;
    int users = 0;
};
std::map<const void*, HeldFontData> heldFontData(const ImFontAtlas& atlas) {
    std::map<const void*, HeldFontData> held;
    for (const ImFontConfig& config : atlas.ConfigData) {
        HeldFontData& buffer = held[config.FontData];
        buffer.bytes = static_cast<size_t>(config.FontDataSize);
        buffer.owners += config.FontDataOwnedByAtlas ? 1 : 0;
        ++buffer.users;
    }
    return held;
}

// A font file at each of its sizes, the readout's typeface at six, the UI
// font at seven: the atlas holds one copy of each file, owned (and freed) by
// exactly one of the fonts made from it, never a copy per size.
TEST(Fonts, OneCopyOfEachFontFileServesAllItsSizes) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string chosen = folder.typeface("Chosen.ttf");
    const std::string collection = folder.fixture("cff-collection.ttc", "Collection.ttc");
    WindowHarness h(false, false, folder.sources());
    const struct {
        const char* name;
        std::string typeface;
        std::vector<std::string> files; // every file the atlas is built from
    } rows[] = {
        {"built-in default: the UI font serves the readout too", "", {folder.mono(), folder.sans()}},
        {"chosen typeface", chosen, {folder.mono(), folder.sans(), chosen}},
        {"CFF collection", collection, {folder.mono(), folder.sans(), collection}},
        {"the UI font chosen as the typeface", folder.mono(), {folder.mono(), folder.sans()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.ui->reloadFont(row.typeface);
        EXPECT_EQ(h.ui->customFont != nullptr, !row.typeface.empty());
        const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        ASSERT_TRUE(atlas.IsBuilt());
        const auto held = heldFontData(atlas);
        size_t heldBytes = 0, fileBytes = 0;
        for (const auto& [data, buffer] : held) {
            EXPECT_NE(data, nullptr);
            EXPECT_EQ(buffer.owners, 1) << buffer.users << " fonts use it";
            heldBytes += buffer.bytes;
        }
        for (const std::string& file : row.files)
            fileBytes += fs::file_size(file);
        EXPECT_EQ(held.size(), row.files.size());
        EXPECT_EQ(heldBytes, fileBytes);
        EXPECT_GE(atlas.ConfigData.Size, 14); // 7 fonts, each with its symbols
        h.frame();
    }
}

// Fonts that share one copy of a file build the very atlas that a copy per
// font builds, and clearing the atlas frees the copy once (AddressSanitizer
// watches the rebuilds).
TEST(Fonts, ASharedCopyBuildsTheSameAtlasAsACopyPerFont) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string sans = testenv::readText(folder.sans());
    const auto build = [&](ImFontAtlas& atlas, bool share) {
        atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
        for (int i = 0; i < 5; ++i) {
            const float px = static_cast<float>(UIRenderer::kReadoutBakeSizes[i]);
            const std::span<const unsigned char> bytes =
                share && i > 0 ? atlasCopyOfLastFont(&atlas) : bytesOf(sans);
            ASSERT_NE(addCheckedFontData(&atlas, bytes, px, readoutLadderRanges(i), false), nullptr) << i;
            // The symbols merged in, from the same copy.
            ASSERT_NE(addCheckedFontData(&atlas, share ? atlasCopyOfLastFont(&atlas) : bytesOf(sans), px,
                                         kLatin1AndOhm, true),
                      nullptr)
                << i;
        }
        ASSERT_TRUE(buildFontAtlasWithFreeType(&atlas, kFontTextureSideWithoutGpu));
    };
    ImFontAtlas separate, shared;
    build(separate, false);
    build(shared, true);
    EXPECT_EQ(heldFontData(separate).size(), 10u);
    ASSERT_EQ(heldFontData(shared).size(), 1u);
    EXPECT_EQ(heldFontData(shared).begin()->second.owners, 1);
    EXPECT_EQ(heldFontData(shared).begin()->second.bytes, sans.size());

    ASSERT_EQ(shared.TexWidth, separate.TexWidth);
    ASSERT_EQ(shared.TexHeight, separate.TexHeight);
    EXPECT_EQ(std::memcmp(shared.TexPixelsAlpha8, separate.TexPixelsAlpha8,
                          static_cast<size_t>(shared.TexWidth) * static_cast<size_t>(shared.TexHeight)),
              0);
    ASSERT_EQ(shared.Fonts.Size, separate.Fonts.Size);
    for (int f = 0; f < shared.Fonts.Size; ++f) {
        const ImFont& a = *shared.Fonts[f];
        const ImFont& b = *separate.Fonts[f];
        ASSERT_EQ(a.Glyphs.Size, b.Glyphs.Size) << f;
        EXPECT_EQ(std::memcmp(a.Glyphs.Data, b.Glyphs.Data,
                              sizeof(ImFontGlyph) * static_cast<size_t>(a.Glyphs.Size)),
                  0)
            << f;
    }
    // Cleared and filled again, twice over: the one copy is freed each time.
    for (int round = 0; round < 2; ++round) {
        shared.Clear();
        build(shared, true);
        EXPECT_EQ(heldFontData(shared).size(), 1u);
    }
    shared.ClearInputData();
    EXPECT_TRUE(heldFontData(shared).empty());
}

// Damaged files are read by FreeType, which checks what it reads against the
// file: nothing is read outside the file (AddressSanitizer watches), nothing
// aborts. A file without what a font needs to be drawn is refused; damage in
// a part that is not needed, or that FreeType mends (a glyph cut at its
// table's end), leaves a font that builds; a glyph that cannot be drawn fails
// the atlas.
TEST(Fonts, DamagedFontFilesFailCleanly) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string sans = testenv::readText(folder.sans());
    EXPECT_EQ(typefaceOutcome(sans, kLatin1AndOhm), TypefaceOutcome::Builds);
    EXPECT_EQ(typefaceOutcome(testenv::readText(folder.mono()), kLatin1AndOhm), TypefaceOutcome::Builds);

    // Where the font's parts are.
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
    const auto record = [&](const std::string& font, const char* tag) {
        for (size_t i = 0, n = fontField(font, 4, 2); i < n; ++i)
            if (font.compare(12 + 16 * i, 4, tag) == 0) return 12 + 16 * i;
        return size_t{0};
    };

    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        TypefaceOutcome outcome;
    } rows[] = {
        {"cut after its table directory", [](std::string& f) { f.resize(3000); }, TypefaceOutcome::Refused},
        {"no character map: the glyph names stand in",
         [&](std::string& f) { f.replace(record(f, "cmap"), 4, "xxxx"); }, TypefaceOutcome::Builds},
        {"neither a character map nor glyph names",
         [&](std::string& f) {
             f.replace(record(f, "cmap"), 4, "xxxx");
             f.replace(record(f, "post"), 4, "yyyy");
         },
         TypefaceOutcome::Refused},
        {"no line height",
         [&](std::string& f) {
             setFontField(f, static_cast<size_t>(info.hhea) + 6, 2,
                          fontField(f, static_cast<size_t>(info.hhea) + 4, 2));
         },
         TypefaceOutcome::Refused},
        {"a composite glyph made of itself",
         [&](std::string& f) {
             setFontField(f, glyphAt(composite) + 12, 2, static_cast<uint32_t>(composite));
         },
         TypefaceOutcome::AtlasFails},
        {"a table no glyph needs beyond the end of the file",
         [&](std::string& f) { setFontField(f, record(f, "GPOS") + 12, 4, 0x10000000); },
         TypefaceOutcome::Builds},
        {"a character map in a format it is not",
         [&](std::string& f) { setFontField(f, static_cast<size_t>(info.index_map), 2, 2); },
         TypefaceOutcome::Builds},
        {"a glyph whose data runs past the glyf table",
         [&](std::string& f) {
             const size_t entry = info.indexToLocFormat == 0 ? 2 : 4;
             setFontField(f, static_cast<size_t>(info.loca) + entry * static_cast<size_t>(letterA + 1),
                          static_cast<int>(entry), entry == 2 ? 0xffff : 0x7ffffff0);
         },
         TypefaceOutcome::Builds},
        {"no horizontal metrics",
         [&](std::string& f) { setFontField(f, static_cast<size_t>(info.hhea) + 34, 2, 0); },
         TypefaceOutcome::Builds},
        {"fewer glyphs than the character map names",
         [&](std::string& f) {
             setFontField(f, fontField(f, record(f, "maxp") + 8, 4) + 4, 2, static_cast<uint32_t>(letterA));
         },
         TypefaceOutcome::Builds},
    };
    for (const auto& row : rows) {
        std::string damaged = sans;
        row.damage(damaged);
        EXPECT_EQ(typefaceOutcome(damaged, kLatin1AndOhm), row.outcome) << row.name;
    }
    // Small sound fonts of every shape: a character map of format 4 or 12, a
    // composite glyph, a collection. They build, the composite glyph too.
    for (const char* name : {"cmap-format-4.ttf", "cmap-format-12.ttf", "collection.ttc"}) {
        const std::string small = testenv::readText(testenv::sourceDir() + "/fuzz/seeds/font-file/" + name);
        ASSERT_FALSE(small.empty()) << name;
        ImFontAtlas atlas;
        ASSERT_NE(addCheckedFontData(&atlas, bytesOf(small), 72.0f, kLatin1AndOhm, false), nullptr) << name;
        EXPECT_TRUE(buildFontAtlasWithFreeType(&atlas, kFontTextureSideWithoutGpu)) << name;
        EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback('C'), nullptr) << name; // a composite
    }
    // A CFF collection whose glyph programs are garbage: it opens, no glyph can be drawn.
    EXPECT_EQ(typefaceOutcome(fontFixture("cff-damaged-charstrings.ttc"), kLatin1AndOhm),
              TypefaceOutcome::AtlasFails);
    // Cut anywhere, TrueType or CFF: before the end of the tables that drawing
    // needs the file never builds; after it, what is cut is not needed.
    const std::string cff = fontFixture("cff-collection.ttc");
    for (const std::string* whole : {&sans, &cff}) {
        const size_t face = whole->compare(0, 4, "ttcf") == 0 ? fontField(*whole, 12, 4) : 0;
        size_t needed = 0;
        for (size_t i = 0, n = fontField(*whole, face + 4, 2); i < n; ++i) {
            const size_t at = face + 12 + 16 * i;
            for (const char* tag : {"head", "hhea", "hmtx", "maxp", "loca", "glyf", "CFF "})
                if (whole->compare(at, 4, tag) == 0)
                    needed = std::max<size_t>(needed,
                                              fontField(*whole, at + 8, 4) + fontField(*whole, at + 12, 4));
        }
        ASSERT_GT(needed, 0u);
        for (size_t length = 0; length < whole->size(); length += whole->size() / 97 + 1) {
            const TypefaceOutcome outcome = typefaceOutcome(whole->substr(0, length), kLatin1AndOhm);
            if (length < needed) {
                EXPECT_NE(outcome, TypefaceOutcome::Builds) << length;
            }
        }
    }
}

// Each of the oversized font's glyphs is small; all of them, at the readout's
// sizes, make an atlas higher than GPUs take. The typeface is dropped at once
// (its glyphs are measured, not drawn), said once on standard error and in the
// error log, and the atlas is built again without it, within the limit.
TEST(Fonts, ATypefaceWhoseAtlasIsTooLargeIsDroppedAndTheAtlasBuiltWithoutIt) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string oversized = folder.fixture("oversized.ttf", "Oversized.ttf");
    WindowHarness h(false, false, folder.sources({oversized}));
    UIRenderer& ui = *h.ui;
    ASSERT_EQ(ui.systemFonts.size(), 2u);
    constexpr int kLimit = 16384; // what common desktop GPUs take
    ui.maxFontTextureSide = kLimit;
    testenv::ScopedErrorLog log;
    testenv::writeText(ui.configPath, "selected_font_idx=1\nselected_font_path=" + oversized + "\n");
    ASSERT_TRUE(ui.loadConfig());
    ui.settingsSavePending = false;
    serialtest::OutputCapture capture;
    ui.applyPendingFontReload();

    const std::string failure = "Failed to load font: " + oversized;
    EXPECT_EQ(serialtest::countLines(capture.err(), failure), 1) << capture.err();
    EXPECT_EQ(serialtest::countLines(log.text(), failure), 1) << log.text();
    EXPECT_EQ(capture.out().find("Loaded custom font"), std::string::npos) << capture.out();
    EXPECT_EQ(ui.customFont, nullptr);
    EXPECT_EQ(ui.selectedFontPath, "");
    EXPECT_EQ(ui.selectedFontIdx, 0);
    EXPECT_TRUE(ui.settingsSavePending);
    // The atlas as without a typeface: the UI font's readout ladder, within the limit.
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    EXPECT_TRUE(atlas->IsBuilt());
    EXPECT_LE(atlas->TexWidth, kLimit);
    EXPECT_LE(atlas->TexHeight, kLimit);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(ui.readoutFontLadder[i], nullptr) << i;
        EXPECT_FLOAT_EQ(ui.readoutFontLadder[i]->FontSize,
                        static_cast<float>(UIRenderer::kReadoutBakeSizes[i]));
        // DejaVu Sans Mono: one advance for all.
        const ImFontGlyph* one = ui.readoutFontLadder[i]->FindGlyphNoFallback('1');
        const ImFontGlyph* em = ui.readoutFontLadder[i]->FindGlyphNoFallback('M');
        ASSERT_TRUE(one && em) << i;
        EXPECT_FLOAT_EQ(one->AdvanceX, em->AdvanceX) << i;
    }
    h.frame();
}

// Ink of the glyph in the atlas as built (the CPU copy, kept without a GPU).
int inkOf(const ImFontAtlas& atlas, const ImFontGlyph& glyph) {
    int ink = 0;
    const int x0 = static_cast<int>(std::lround(glyph.U0 * atlas.TexWidth));
    const int x1 = static_cast<int>(std::lround(glyph.U1 * atlas.TexWidth));
    const int y0 = static_cast<int>(std::lround(glyph.V0 * atlas.TexHeight));
    const int y1 = static_cast<int>(std::lround(glyph.V1 * atlas.TexHeight));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            ink += atlas.TexPixelsAlpha8[static_cast<size_t>(y) * atlas.TexWidth + x] > 128;
    return ink;
}

// OpenType collections with CFF outlines, as Noto CJK is made, are typefaces
// like any other: the first face of the collection, drawn.
TEST(Fonts, CffCollectionsAreTypefaces) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string collection = folder.fixture("cff-collection.ttc", "Collection.ttc");
    WindowHarness h(false, false, folder.sources({collection}));
    UIRenderer& ui = *h.ui;
    serialtest::OutputCapture capture;
    ui.reloadFont(collection);
    EXPECT_EQ(serialtest::countLines(capture.out(), "Loaded custom font: " + collection), 1) << capture.out();
    EXPECT_EQ(capture.err().find("Failed to load font"), std::string::npos) << capture.err();
    ASSERT_NE(ui.customFont, nullptr);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_NE(atlas.TexPixelsAlpha8, nullptr);
    for (ImFont* font :
         {ui.customFont, ui.readoutFontLadder[0], ui.readoutFontLadder[2], ui.readoutFontLadder[4]}) {
        ASSERT_NE(font, nullptr);
        for (const char c : std::string("0123456789.-VAmk")) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
            ASSERT_NE(glyph, nullptr) << c << " at " << font->FontSize;
            EXPECT_GT(inkOf(atlas, *glyph), 0) << c << " at " << font->FontSize;
        }
        // The first face (proportional), not the second (monospaced).
        EXPECT_LT(font->FindGlyphNoFallback('i')->AdvanceX, font->FindGlyphNoFallback('m')->AdvanceX);
    }
    h.frame();
}

// Noto CJK itself, where it is installed.
TEST(Fonts, NotoCjkIsATypefaceWhereItIsInstalled) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    std::string noto;
    for (const std::string& file : fontconfigFontFiles())
        if (noto.empty() && file.find("NotoSansCJK") != std::string::npos && file.ends_with(".ttc"))
            noto = file;
    if (noto.empty()) GTEST_SKIP() << "Noto Sans CJK is not installed";
    WindowHarness h(false, false, folder.sources({noto}));
    serialtest::OutputCapture capture;
    h.ui->reloadFont(noto);
    EXPECT_NE(h.ui->customFont, nullptr) << capture.err();
    for (ImFont* font : h.ui->readoutFontLadder)
        EXPECT_NE(font->FindGlyphNoFallback('8'), nullptr);
}

// A typeface path that names a FIFO, a device or a file larger than any font
// collection is refused at once, without waiting on it or reading it.
TEST(Fonts, ATypefaceThatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string fifoPath = (folder.root() / "Fifo.ttf").string();
    const std::string hugePath = (folder.root() / "Huge.ttf").string();
    // A device under a font's name (/dev/zero itself is the platform tests' own).
    const std::string devicePath = (folder.root() / "Zero.ttf").string();
    fs::create_symlink("/dev/zero", devicePath);
    testenv::StuckFifo fifo(fifoPath);
    // A sound font, then zeros: a font file of 64 MiB and a byte.
    testenv::refusedFileAt(hugePath, false, testenv::readText(folder.sans()), kMaxFontFileBytes);
    WindowHarness h(false, false, folder.sources());
    const struct {
        std::string path;
        bool regular;
    } rows[] = {{fifoPath, false}, {devicePath, false}, {hugePath, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        serialtest::OutputCapture capture;
        h.ui->reloadFont(row.path);
        EXPECT_EQ(h.ui->customFont, nullptr);
        EXPECT_NE(h.ui->readoutFontLadder[4], nullptr);
        EXPECT_EQ(serialtest::countLines(capture.err(), "Failed to load font: " + row.path), 1)
            << capture.err();
        EXPECT_EQ(serialtest::countLines(capture.err(),
                                         testenv::refusalMessage(row.path, !row.regular, kMaxFontFileBytes)),
                  1)
            << capture.err();
    }
    EXPECT_FALSE(fifo.someoneWasStuck());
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

// A switch to an instrument's profile builds the atlas with the profile's
// typeface, the built-in one too.
TEST(Fonts, AProfileSwitchBringsTheProfilesTypeface) {
    FontFolder folder;
    REQUIRE_FONTS(folder);
    const std::string first = folder.typeface("First.ttf"), second = folder.typeface("Second.ttf");
    const struct {
        const char* name;
        std::string from, to;
    } rows[] = {
        {"file typeface to the built-in one", first, ""},
        {"built-in typeface to a file", "", first},
        {"one file typeface to another", first, second},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowHarness h(false, false, folder.sources({first, second}));
        UIRenderer& ui = *h.ui;
        const auto selecting = [&](const std::string& path) {
            int index = 0;
            for (size_t i = 0; i < ui.systemFonts.size(); ++i)
                if (!path.empty() && ui.systemFonts[i].second == path) index = static_cast<int>(i);
            return "selected_font_idx=" + std::to_string(index) + "\nselected_font_path=" + path + "\n";
        };
        testenv::writeText(ui.configPath, selecting(row.from));
        ASSERT_TRUE(ui.loadConfig());
        ui.applyPendingFontReload();
        ASSERT_EQ(ui.builtFontPath, row.from);

        const std::string identity = "OWON,XDM1041,2452011,V4.3.0";
        testenv::writeText(ui.deviceConfigPath(identity), selecting(row.to));
        h.state.deviceType = DeviceType::Multimeter;
        h.state.setDeviceId(identity);
        ui.update();
        ASSERT_EQ(ui.configPath, ui.deviceConfigPath(identity));
        ui.applyPendingFontReload();
        EXPECT_EQ(ui.builtFontPath, row.to);
        EXPECT_EQ(ui.customFont != nullptr, !row.to.empty());
    }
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
    const std::string collection = folder.fixture("cff-collection.ttc", "Collection.ttc");
    WindowHarness h(false, false, folder.sources());
    UIRenderer& ui = *h.ui;
    const double values[] = {1.2345, -0.0005, 0.5, 1234567.0, 5e-10, 2.5e9, 0.0, 1e31, 2.0};
    for (const std::string& typeface : {std::string(), proportional, collection}) {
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
