// Fonts: the list of typefaces the user can pick, and the GUI's font atlas,
// rebuilt between frames only: the 18- and 29-pixel UI fonts (DejaVu Sans
// Mono), the ladder of five readout sizes in the chosen typeface, and a small
// copy of that typeface, each with the symbols readings need (ohm, micro and
// degree signs) merged in from DejaVu Sans.
//
// FreeType builds the atlas (font_atlas_builder.h), no larger than the GPU
// takes. It goes to the GPU as one 8-bit channel that the texture swizzles to
// white with alpha, which is what the renderer's RGBA atlas holds, at a
// quarter of the size and without the RGBA conversion; the CPU copy and the
// font files' bytes are freed once it is uploaded (every rebuild adds the
// files again). A typeface that does not load, or whose atlas is too large
// for the GPU or is not taken by it, is dropped: the atlas is built again
// without it.
#include "window/fonts.h"

#include <GL/gl.h>
#include <algorithm>
#include <backends/imgui_impl_opengl3.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <unistd.h>

#include "base/error_log.h"
#include "platform/atomic_file.h"
#include "window/font_atlas_builder.h"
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
// OpenGL 3.3 promises textures of this side at least; a driver that says less is not believed.
constexpr int kMinGlTextureSide = 1024;
// glGetError reports one error a call; a lost context may report one for ever.
constexpr int kMaxStaleGlErrors = 16;

// The program's own faces that are not offered as typefaces.
constexpr const char* kHiddenResourceFonts[] = {"DSEG7Classic-Bold", "DSEG7Modern-Bold"};

bool isFontFileName(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return extension == ".ttf" || extension == ".ttc"; // exactly: ".TTF" is not listed
}

bool fileExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// The font file's bytes; empty when it cannot be read. Only a regular file
// of at most kMaxFontFileBytes, opened without waiting: a FIFO or a device
// named as a typeface must not hold up the start or fill the memory.
std::string readFontFile(const std::string& path) {
    if (path.empty()) return {};
    return readFileBytes(path, kMaxFontFileBytes).value_or(std::string());
}

std::span<const unsigned char> bytesOf(const std::string& bytes) {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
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
    // Face 0: of a collection, the first font.
    if (!fontFileUsable(bytes, 0, px, ranges ? ranges : atlas->GetGlyphRangesDefault(), !merge))
        return nullptr;
    ImFontConfig config;
    config.MergeMode = merge;
    config.PixelSnapH = true;
    // Exactly one font of the atlas owns (and frees) each copy; the others
    // only point into it. Dear ImGui copies data it is not given to own, so a
    // font sharing a copy is added as its owner and gives that up after.
    const bool shared =
        std::any_of(atlas->ConfigData.begin(), atlas->ConfigData.end(), [&](const ImFontConfig& c) {
            return c.FontDataOwnedByAtlas && c.FontData == bytes.data() &&
                   static_cast<size_t>(c.FontDataSize) == bytes.size();
        });
    void* data = const_cast<unsigned char*>(bytes.data());
    if (!shared) {
        // The atlas frees its copy with ImGui's allocator.
        data = ImGui::MemAlloc(bytes.size());
        std::memcpy(data, bytes.data(), bytes.size());
    }
    ImFont* font = atlas->AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), px, &config, ranges);
    if (shared) atlas->ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

std::span<const unsigned char> atlasCopyOfLastFont(const ImFontAtlas* atlas) {
    if (atlas->ConfigData.empty()) return {};
    const ImFontConfig& last = atlas->ConfigData.back();
    if (!last.FontData || last.FontDataSize <= 0) return {};
    return {static_cast<const unsigned char*>(last.FontData), static_cast<size_t>(last.FontDataSize)};
}

int buildFontAtlas(ImFontAtlas* atlas, int maxTextureSide, int attempts,
                   const std::function<bool(int)>& addFonts, const std::function<bool()>& use) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        atlas->Clear();
        if (addFonts(attempt) && buildFontAtlasWithFreeType(atlas, maxTextureSide) && (!use || use()))
            return attempt;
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
    // A typeface the atlas cannot be built with, or the GPU does not take, is
    // dropped; should even the UI font files fail, the GUI's own font always builds.
    enum { kWithTypeface, kWithoutTypeface, kBuiltInOnly, kAttempts };
    const bool typefaceWanted = fileExists(path);
    const int built = buildFontAtlas(
        atlas, fontTextureSideLimit(gpu), kAttempts,
        [&](int attempt) {
            customFont = uiFont = uiFontLarge = readoutFont = nullptr;
            for (ImFont*& f : readoutFontLadder)
                f = nullptr;
            if (attempt == kBuiltInOnly) {
                uiFont = addBuiltInFont(atlas);
                return true;
            }
            return addWindowFonts(attempt == kWithTypeface ? path : std::string());
        },
        gpu ? std::function<bool()>([this] { return uploadFontTexture(); }) : std::function<bool()>());
    const bool typefaceFailed = typefaceWanted && built != kWithTypeface;
    if (typefaceFailed) {
        logErrorLine(printableLine("Failed to load font: " + path));
        // Not kept as the choice, so the next start does not try it again.
        if (selectedFontPath == path) {
            selectedFontPath.clear();
            selectedFontIdx = 0;
            settingsSavePending = true;
        }
    } else if (typefaceWanted) {
        std::printf("Loaded custom font: %s\n", path.c_str());
        std::fflush(stdout);
    }

    // After a failure the atlas is no build of any one request: the next request rebuilds, the same typeface
    // too.
    builtFontPath =
        typefaceFailed ? std::nullopt : std::optional<std::string>(built == kWithTypeface ? path : "");
    io.FontDefault = uiFont ? uiFont : (atlas->Fonts.empty() ? nullptr : atlas->Fonts[0]);
}

int UIRenderer::fontTextureSideLimit(bool gpu) {
    if (gpu && !gpuTextureLimitAsked) {
        GLint side = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
        maxFontTextureSide = std::max<int>(side, kMinGlTextureSide);
        gpuTextureLimitAsked = true;
    }
    return maxFontTextureSide > 0 ? maxFontTextureSide : kFontTextureSideWithoutGpu;
}

bool UIRenderer::addWindowFonts(const std::string& path) {
    ImFontAtlas* atlas = io.Fonts;
    const FontFiles files = chooseFontFiles(path, discovery.fontFileForFamily);
    // Each file is read once for all its sizes, and the atlas holds one copy of
    // it: the bytes read are dropped as soon as the atlas has its own.
    std::map<std::string, std::string> read;
    std::map<std::string, std::span<const unsigned char>> inAtlas;
    const auto add = [&](const std::string& file, float px, const ImWchar* ranges, bool merge) {
        if (const auto held = inAtlas.find(file); held != inAtlas.end())
            return addCheckedFontData(atlas, held->second, px, ranges, merge);
        auto known = read.find(file);
        if (known == read.end()) known = read.emplace(file, readFontFile(file)).first;
        ImFont* font = addCheckedFontData(atlas, bytesOf(known->second), px, ranges, merge);
        if (font) {
            inAtlas.emplace(file, atlasCopyOfLastFont(atlas));
            read.erase(known);
        }
        return font;
    };
    uiFont = add(files.ui, kUiFontPx, kUnitRanges, false);
    if (!uiFont) uiFont = addBuiltInFont(atlas);
    add(files.symbols, kUiFontPx, kUiSymbolRanges, true);
    uiFontLarge = add(files.ui, kUiFontLargePx, kUnitRanges, false);
    if (uiFontLarge) add(files.symbols, kUiFontLargePx, kUiSymbolRanges, true);
    for (int i = 0; i < 5; ++i) {
        const float px = static_cast<float>(kReadoutBakeSizes[i]);
        readoutFontLadder[i] = add(files.readout, px, readoutLadderRanges(i), false);
        if (readoutFontLadder[i]) add(files.symbols, px, kOhmRanges, true);
    }
    readoutFont = readoutFontLadder[4];
    if (!fileExists(path)) return true;
    customFont = add(path, kUiFontPx, kCustomRanges, false);
    if (customFont) add(files.symbols, kUiFontPx, kSymbolRanges, true);
    return customFont != nullptr;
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

bool UIRenderer::uploadFontTexture() {
    ImFontAtlas* atlas = io.Fonts;
    if (!atlas->TexPixelsAlpha8) return false;
    // Errors of earlier calls are not this upload's.
    for (int i = 0; i < kMaxStaleGlErrors && glGetError() != GL_NO_ERROR; ++i) {
    }
    const uint32_t name = createTexture(atlas->TexWidth, atlas->TexHeight, atlas->TexPixelsAlpha8, true);
    if (glGetError() != GL_NO_ERROR) {
        // Not taken (too large, out of memory): the window would draw nothing.
        const GLuint refused = name;
        glDeleteTextures(1, &refused);
        return false;
    }
    fontTexture = name;
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(name)));
    // The fonts keep their glyphs; the pixels and the font files' bytes were only needed to build and upload.
    io.Fonts->ClearTexData();
    io.Fonts->ClearInputData();
    return true;
}

void UIRenderer::releaseFontTexture() {
    if (fontTexture == 0) return;
    const GLuint name = fontTexture;
    glDeleteTextures(1, &name);
    fontTexture = 0;
    io.Fonts->SetTexID(nullptr);
}
