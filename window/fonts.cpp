// Fonts: the 18- and 29-pixel UI fonts, the ladder of five readout sizes and
// the symbols readings need (ohm sign, micro sign, degree sign), rebuilt in the
// GUI's font atlas between frames only.
//
// FIXME: choosing another typeface lands with the fonts change. Until then the
// list holds only the built-in entry and every font is DejaVu Sans Mono, with
// DejaVu Sans for the symbols, each file checked before the atlas gets it.
#include <backends/imgui_impl_opengl3.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stb_truetype.h>

#include "window/ui_renderer.h"

namespace {

const ImWchar kUnitRanges[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
const ImWchar kOhmRanges[] = {0x03A9, 0x03A9, 0x2126, 0x2126, 0};
// The UI fonts also take the em dash that stands for a missing label.
const ImWchar kUiSymbolRanges[] = {0x03A9, 0x03A9, 0x2014, 0x2014, 0x2126, 0x2126, 0};
const ImWchar kCustomRanges[] = {0x0020, 0x00B4, 0x00B6, 0x00FF, 0};
const ImWchar kSymbolRanges[] = {0x00B0, 0x00B0, 0x00B5, 0x00B5, 0x03A9, 0x03A9, 0x2126, 0x2126, 0};
constexpr float kUiFontPx = 18.0f;
constexpr float kUiFontLargePx = 29.0f;
constexpr float kLargeGlyphPx = 72.0f; // from here up, no oversampling

// The font file's bytes when stb_truetype accepts face 0 of it; empty otherwise.
// A missing or broken font file must never reach the atlas builder, which
// asserts on files it cannot read.
std::string readValidFont(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12) return {};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || static_cast<size_t>(offset) >= bytes.size()) return {};
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, data, offset)) return {};
    return bytes;
}

// Adds a checked font file to the atlas; null when the file is unusable.
ImFont* addFont(ImFontAtlas* atlas, const std::string& path, float px, const ImWchar* ranges, bool merge) {
    const std::string bytes = readValidFont(path);
    if (bytes.empty()) return nullptr;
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

} // namespace

void UIRenderer::enumerateSystemFonts() {
    systemFonts.clear();
    systemFonts.emplace_back("Default (Built-in)", "");
    std::printf("Found %zu fonts\n", systemFonts.size());
    std::fflush(stdout);
}

void UIRenderer::reloadFont(const std::string& path) {
    ImFontAtlas* atlas = io.Fonts;
    atlas->Clear();
    customFont = uiFont = uiFontLarge = readoutFont = nullptr;
    for (ImFont*& f : readoutFontLadder)
        f = nullptr;

    const auto fontFile = [&](const char* family) {
        return discovery.fontFileForFamily ? discovery.fontFileForFamily(family) : std::string();
    };
    const std::string uiPath = fontFile("DejaVu Sans Mono");
    std::string symbols = fontFile("DejaVu Sans");
    if (symbols.empty()) symbols = uiPath;
    const std::string readoutPath = path.empty() ? uiPath : path;

    uiFont = addFont(atlas, uiPath, kUiFontPx, kUnitRanges, false);
    if (!uiFont) {
        ImFontConfig config;
        config.SizePixels = kUiFontPx;
        uiFont = atlas->AddFontDefault(&config);
    }
    addFont(atlas, symbols, kUiFontPx, kUiSymbolRanges, true);
    uiFontLarge = addFont(atlas, uiPath, kUiFontLargePx, kUnitRanges, false);
    if (uiFontLarge) addFont(atlas, symbols, kUiFontLargePx, kUiSymbolRanges, true);
    for (int i = 0; i < 5; ++i) {
        const float px = static_cast<float>(kReadoutBakeSizes[i]);
        readoutFontLadder[i] = addFont(atlas, readoutPath, px, kUnitRanges, false);
        if (readoutFontLadder[i]) addFont(atlas, symbols, px, kOhmRanges, true);
    }
    readoutFont = readoutFontLadder[4];
    if (!path.empty()) {
        customFont = addFont(atlas, path, kUiFontPx, kCustomRanges, false);
        if (!customFont) {
            std::fprintf(stderr, "Failed to load font: %s\n", path.c_str());
        } else {
            addFont(atlas, symbols, kUiFontPx, kSymbolRanges, true);
            std::printf("Loaded custom font: %s\n", path.c_str());
            std::fflush(stdout);
        }
    }

    atlas->Build();
    builtFontPath = path;
    io.FontDefault = uiFont ? uiFont : (atlas->Fonts.empty() ? nullptr : atlas->Fonts[0]);
    // Upload the new atlas texture when the OpenGL renderer runs (not in headless tests).
    if (io.BackendRendererUserData) {
        ImGui_ImplOpenGL3_DestroyDeviceObjects();
        ImGui_ImplOpenGL3_CreateDeviceObjects();
    }
}

void UIRenderer::applyPendingFontReload() {
    if (!fontReloadPending) return;
    fontReloadPending = false;
    // Building the readout sizes takes seconds; the atlas already holding this
    // typeface (a device preset asks for the built-in one again) is kept.
    if (builtFontPath && *builtFontPath == pendingFontPath) return;
    reloadFont(pendingFontPath);
}
