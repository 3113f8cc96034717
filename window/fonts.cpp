// Fonts: the list of typefaces the user can pick, and the GUI's font atlas,
// rebuilt between frames only: the 18- and 29-pixel UI fonts (DejaVu Sans
// Mono), the ladder of five readout sizes in the chosen typeface, and a small
// copy of that typeface, each with the symbols readings need (ohm, micro and
// degree signs) merged in from DejaVu Sans.
//
// The atlas goes to the GPU as one 8-bit channel that the texture swizzles to
// white with alpha, which is what the renderer's RGBA atlas holds, at a
// quarter of the size and without the RGBA conversion; the CPU copy and the
// font files' bytes are freed once it is uploaded (every rebuild adds the
// files again).
#include "window/fonts.h"

#include <GL/gl.h>
#include <algorithm>
#include <backends/imgui_impl_opengl3.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "window/font_file_check.h"
#include "window/ui_renderer.h"

namespace {

const ImWchar kUnitRanges[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
const ImWchar kOhmRanges[] = {0x03A9, 0x03A9, 0x2126, 0x2126, 0};
// The UI fonts also take the em dash that stands for a missing label.
const ImWchar kUiSymbolRanges[] = {0x03A9, 0x03A9, 0x2014, 0x2014, 0x2126, 0x2126, 0};
const ImWchar kCustomRanges[] = {0x0020, 0x00B4, 0x00B6, 0x00FF, 0};
const ImWchar kSymbolRanges[] = {0x00B0, 0x00B0, 0x00B5, 0x00B5, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
// Readings, units, prefixes, function names, overload labels and the supply
// readouts' texts: ASCII and the degree, micro and ohm signs.
const ImWchar kLargeReadoutRanges[] = {0x0020, 0x007E, 0x00B0, 0x00B0, 0x00B5, 0x00B5,
                                       0x03A9, 0x03A9, 0x2126, 0x2126, 0};
constexpr int kFirstLargeLadderFont = 2; // 216, 360 and 540 pixels
constexpr float kUiFontPx = 18.0f;
constexpr float kUiFontLargePx = 29.0f;
constexpr float kLargeGlyphPx = 72.0f; // from here up, no oversampling

// The program's own faces that are not offered as typefaces.
constexpr const char* kHiddenResourceFonts[] = {"DSEG7Classic-Bold", "DSEG7Modern-Bold"};

bool isFontFileName(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return extension == ".ttf" || extension == ".ttc"; // exactly: ".TTF" is not listed
}

bool fileExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// The font file's bytes; empty when it cannot be read.
std::string readFontFile(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The GUI's own font at the UI size: it needs no file and always builds.
ImFont* addBuiltInFont(ImFontAtlas* atlas) {
    ImFontConfig config;
    config.SizePixels = kUiFontPx;
    return atlas->AddFontDefault(&config);
}

} // namespace

// [SECTION] Decisions

std::vector<FontEntry> listSelectableFonts(const std::string& resourceDir,
                                           const std::vector<std::string>& installedFiles) {
    namespace fs = std::filesystem;
    std::vector<FontEntry> fonts{{"Default (Built-in)", ""}};
    std::error_code ec;
    if (!resourceDir.empty() && fs::is_directory(resourceDir, ec)) {
        for (fs::recursive_directory_iterator it(resourceDir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const fs::path& file = it->path();
            std::error_code entryError; // an entry that cannot be read is skipped
            if (!it->is_regular_file(entryError) || !isFontFileName(file)) continue;
            const std::string name = file.stem().string();
            if (std::find(std::begin(kHiddenResourceFonts), std::end(kHiddenResourceFonts), name) !=
                std::end(kHiddenResourceFonts))
                continue;
            fonts.emplace_back(name, file.string());
        }
    }
    for (const std::string& path : installedFiles) {
        const fs::path file(path);
        if (isFontFileName(file)) fonts.emplace_back(file.stem().string(), path);
    }
    // Byte order of the names; two files of one name keep a fixed order by path.
    std::sort(fonts.begin() + 1, fonts.end());
    return fonts;
}

FontFiles chooseFontFiles(const std::string& requested, const std::function<std::string(const char*)>& fileForFamily) {
    FontFiles files;
    if (fileForFamily) {
        files.ui = fileForFamily("DejaVu Sans Mono");
        files.symbols = fileForFamily("DejaVu Sans");
    }
    if (files.symbols.empty()) files.symbols = files.ui;
    // A typeface whose file went away is replaced by the UI font, silently.
    files.readout = fileExists(requested) ? requested : files.ui;
    return files;
}

const ImWchar* readoutLadderRanges(int ladderIndex) {
    return ladderIndex >= kFirstLargeLadderFont ? kLargeReadoutRanges : kUnitRanges;
}

ImFont* addCheckedFontData(ImFontAtlas* atlas, std::span<const unsigned char> bytes, float px,
                           const ImWchar* ranges, bool merge) {
    if (bytes.empty() || !fontFileIsSound(bytes, ranges)) return nullptr;
    ImFontConfig config;
    config.MergeMode = merge;
    config.PixelSnapH = true;
    const bool fine = px < kLargeGlyphPx;
    config.OversampleH = fine ? 3 : 1;
    config.OversampleV = fine ? 2 : 1;
    // The atlas frees the data with ImGui's allocator.
    void* data = ImGui::MemAlloc(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    return atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), px, &config, ranges);
}

ImFont* addCheckedFont(ImFontAtlas* atlas, const std::string& path, float px, const ImWchar* ranges,
                       bool merge) {
    const std::string bytes = readFontFile(path);
    return addCheckedFontData(atlas, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, px,
                              ranges, merge);
}

int buildFontAtlas(ImFontAtlas* atlas, int attempts, const std::function<void(int)>& addFonts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        atlas->Clear();
        addFonts(attempt);
        if (atlas->Build()) return attempt;
    }
    return -1;
}

// [SECTION] The window's fonts

void UIRenderer::enumerateSystemFonts() {
    systemFonts = listSelectableFonts(discovery.resourceFontDir,
                                      discovery.systemFontFiles ? discovery.systemFontFiles()
                                                                : std::vector<std::string>{});
    std::printf("Found %zu fonts\n", systemFonts.size());
    std::fflush(stdout);
}

void UIRenderer::reloadFont(const std::string& path) {
    // Only while the OpenGL renderer runs (not in headless tests) is there a texture to make.
    const bool gpu = io.BackendRendererUserData != nullptr;
    if (gpu) prepareRendererForFontTexture();

    ImFontAtlas* atlas = io.Fonts;
    // As high as the glyphs need, not the next power of two: a quarter less to build and hold.
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    // A typeface the atlas cannot be built with is dropped; should even the UI
    // font files fail, the GUI's own font always builds.
    enum { kWithTypeface, kWithoutTypeface, kBuiltInOnly, kAttempts };
    bool typefaceAdded = false;
    const int built = buildFontAtlas(atlas, kAttempts, [&](int attempt) {
        customFont = uiFont = uiFontLarge = readoutFont = nullptr;
        for (ImFont*& f : readoutFontLadder)
            f = nullptr;
        if (attempt == kBuiltInOnly) {
            uiFont = addBuiltInFont(atlas);
            return;
        }
        addWindowFonts(attempt == kWithTypeface ? path : std::string());
        if (attempt == kWithTypeface) typefaceAdded = customFont != nullptr;
    });
    const bool typefaceFailed = fileExists(path) && (built != kWithTypeface || !typefaceAdded);
    if (typefaceAdded && built != kWithTypeface)
        std::fprintf(stderr, "Failed to load font: %s\n", path.c_str());
    if (typefaceAdded && built == kWithTypeface) {
        std::printf("Loaded custom font: %s\n", path.c_str());
        std::fflush(stdout);
    }
    // A typeface that fails is not kept as the choice, so the next start does not try it again.
    if (typefaceFailed && selectedFontPath == path) {
        selectedFontPath.clear();
        selectedFontIdx = 0;
        settingsSavePending = true;
    }

    // After a failure the atlas is no build of any one request: the next request rebuilds, the same typeface
    // too.
    builtFontPath =
        typefaceFailed ? std::nullopt : std::optional<std::string>(built == kWithTypeface ? path : "");
    io.FontDefault = uiFont ? uiFont : (atlas->Fonts.empty() ? nullptr : atlas->Fonts[0]);
    if (gpu) uploadFontTexture();
}

void UIRenderer::addWindowFonts(const std::string& path) {
    ImFontAtlas* atlas = io.Fonts;
    const FontFiles files = chooseFontFiles(path, discovery.fontFileForFamily);
    uiFont = addCheckedFont(atlas, files.ui, kUiFontPx, kUnitRanges, false);
    if (!uiFont) uiFont = addBuiltInFont(atlas);
    addCheckedFont(atlas, files.symbols, kUiFontPx, kUiSymbolRanges, true);
    uiFontLarge = addCheckedFont(atlas, files.ui, kUiFontLargePx, kUnitRanges, false);
    if (uiFontLarge) addCheckedFont(atlas, files.symbols, kUiFontLargePx, kUiSymbolRanges, true);
    for (int i = 0; i < 5; ++i) {
        const float px = static_cast<float>(kReadoutBakeSizes[i]);
        readoutFontLadder[i] = addCheckedFont(atlas, files.readout, px, readoutLadderRanges(i), false);
        if (readoutFontLadder[i]) addCheckedFont(atlas, files.symbols, px, kOhmRanges, true);
    }
    readoutFont = readoutFontLadder[4];
    if (fileExists(path)) {
        customFont = addCheckedFont(atlas, path, kUiFontPx, kCustomRanges, false);
        if (!customFont)
            std::fprintf(stderr, "Failed to load font: %s\n", path.c_str());
        else
            addCheckedFont(atlas, files.symbols, kUiFontPx, kSymbolRanges, true);
    }
}

void UIRenderer::applyPendingFontReload() {
    if (!fontReloadPending) return;
    fontReloadPending = false;
    // The atlas already holding this typeface (a device preset asks for the built-in one again) is kept.
    if (builtFontPath && *builtFontPath == pendingFontPath) return;
    reloadFont(pendingFontPath);
}

// [SECTION] The atlas texture

// The renderer makes its shaders together with an RGBA texture of whatever atlas
// io.Fonts holds; a small stand-in atlas gets that texture, which is dropped at
// once, so the real atlas is never converted to RGBA. The shaders are made once:
// destroying and re-creating them between frames leaves this renderer drawing
// nothing (GL_INVALID_VALUE on every later frame), so a rebuild replaces only
// the atlas texture, which is ours.
void UIRenderer::prepareRendererForFontTexture() {
    releaseFontTexture();
    if (rendererObjectsMade) return;
    ImFontAtlas standIn;
    ImFontAtlas* const real = io.Fonts;
    io.Fonts = &standIn;
    ImGui_ImplOpenGL3_DestroyDeviceObjects();
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = real;
    rendererObjectsMade = true;
}

void UIRenderer::uploadFontTexture() {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels) return;
    const uint32_t name = createTexture(width, height, pixels, true);
    fontTexture = name;
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name)));
    // The fonts keep their glyphs; the pixels and the font files' bytes were only needed to build and upload.
    io.Fonts->ClearTexData();
    io.Fonts->ClearInputData();
}

void UIRenderer::releaseFontTexture() {
    if (fontTexture == 0) return;
    const GLuint name = fontTexture;
    glDeleteTextures(1, &name);
    fontTexture = 0;
    io.Fonts->SetTexID(nullptr);
}
