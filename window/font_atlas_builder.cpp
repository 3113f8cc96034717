// The font atlas from FreeType, in three steps: every font's glyphs are
// loaded and measured (FreeType knows a glyph's bitmap size once it has loaded
// the outline), the measured boxes are packed into a texture of the allowed
// size, and only then is each glyph drawn into its place.
//
// Index of this file:
// [SECTION] FreeType handles
// [SECTION] Opening a font
// [SECTION] The atlas
#include "window/font_atlas_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_internal.h>
#include <stb_rect_pack.h>

namespace {

// [SECTION] FreeType handles

// Light hinting: snapped to the pixel grid vertically only, Debian's desktop
// default. Outlines only: a font's embedded bitmaps would not scale with the
// readout.
constexpr FT_Int32 kLoadFlags = FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP;
// Dear ImGui's own widths: the narrowest that takes the glyphs' area in a square-ish texture.
constexpr int kAtlasWidths[] = {4096, 2048, 1024, 512};

struct LibraryCloser {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceCloser {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryCloser>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceCloser>;

Library openLibrary() {
    FT_Library library = nullptr;
    return Library(FT_Init_FreeType(&library) == 0 ? library : nullptr);
}

// [SECTION] Opening a font

// Face faceIndex of the font in bytes, with its Unicode map chosen and sized
// so that ascender to descender span px pixels; null when any of that fails.
Face openFace(FT_Library library, const void* bytes, size_t size, int faceIndex, float px) {
    if (!library || !bytes || size == 0 || faceIndex < 0 || !(px >= 1.0f && px <= 4096.0f)) return nullptr;
    FT_Face raw = nullptr;
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(bytes), static_cast<FT_Long>(size), faceIndex,
                           &raw) != 0)
        return nullptr;
    Face face(raw);
    if (!FT_IS_SCALABLE(face.get()) || face->ascender - face->descender <= 0) return nullptr;
    if (FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE) != 0) return nullptr;
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = std::lround(px * 64.0f);
    if (FT_Request_Size(face.get(), &request) != 0) return nullptr;
    return face;
}

// The code points of ranges, in order.
template <typename Visit> void forEachCodepoint(const ImWchar* ranges, Visit&& visit) {
    for (const ImWchar* range = ranges; range[0] && range[1]; range += 2)
        for (unsigned int c = range[0]; c <= range[1]; ++c)
            visit(static_cast<ImWchar>(c));
}

// [SECTION] The atlas

struct Glyph {
    ImWchar codepoint = 0;
    FT_UInt index = 0;
    int width = 0, height = 0, left = 0, top = 0;
    float advance = 0;
    stbrp_rect* rect = nullptr;
};

// One font file of the atlas (a font of its own, or one merged into another).
struct Source {
    Face face;
    ImFontConfig* config = nullptr;
    std::vector<Glyph> glyphs;
};

// Dear ImGui's default code points: Latin-1.
const ImWchar* rangesOf(const ImFontAtlas* atlas, const ImFontConfig& config) {
    return config.GlyphRanges ? config.GlyphRanges : const_cast<ImFontAtlas*>(atlas)->GetGlyphRangesDefault();
}

// Opens every font and measures the glyphs it gives: code points that an
// earlier font of the same destination has are left to it.
bool measureGlyphs(FT_Library library, ImFontAtlas* atlas, std::vector<Source>& sources) {
    std::vector<ImBitVector> taken(static_cast<size_t>(atlas->Fonts.Size));
    for (ImBitVector& bits : taken)
        bits.Create(IM_UNICODE_CODEPOINT_MAX + 1);
    for (ImFontConfig& config : atlas->ConfigData) {
        const auto found = std::find(atlas->Fonts.begin(), atlas->Fonts.end(), config.DstFont);
        if (found == atlas->Fonts.end()) return false;
        const auto destination = static_cast<size_t>(found - atlas->Fonts.begin());
        Source& source = sources.emplace_back();
        source.config = &config;
        source.face = openFace(library, config.FontData, static_cast<size_t>(config.FontDataSize),
                               config.FontNo, config.SizePixels);
        if (!source.face) return false;
        FT_Face face = source.face.get();
        bool drawable = true;
        forEachCodepoint(rangesOf(atlas, config), [&](ImWchar c) {
            if (!drawable || taken[destination].TestBit(c)) return;
            const FT_UInt index = FT_Get_Char_Index(face, c);
            if (index == 0) return;
            // A glyph the map names that does not load, or is no outline, is damage.
            if (FT_Load_Glyph(face, index, kLoadFlags) != 0 ||
                face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
                drawable = false;
                return;
            }
            taken[destination].SetBit(c);
            // The bitmap's box, as FreeType will draw it.
            source.glyphs.push_back({c, index, static_cast<int>(face->glyph->bitmap.width),
                                     static_cast<int>(face->glyph->bitmap.rows), face->glyph->bitmap_left,
                                     face->glyph->bitmap_top,
                                     static_cast<float>(face->glyph->linearHoriAdvance) / 65536.0f});
        });
        if (!drawable || (!config.MergeMode && source.glyphs.empty())) return false;
    }
    return true;
}

// Places the GUI's own shapes and every glyph in a texture at most
// maxTextureSide high; sets the atlas's size. False when something does not fit.
bool packGlyphs(ImFontAtlas* atlas, std::vector<Source>& sources, std::vector<stbrp_rect>& rects,
                int maxTextureSide) {
    const int padding = atlas->TexGlyphPadding;
    size_t count = 0;
    double surface = 0;
    for (const Source& source : sources)
        for (const Glyph& glyph : source.glyphs) {
            surface += double(glyph.width + padding) * double(glyph.height + padding);
            ++count;
        }
    int width = atlas->TexDesiredWidth;
    if (width <= 0) {
        const double side = std::sqrt(surface) + 1;
        width = kAtlasWidths[std::size(kAtlasWidths) - 1];
        for (int candidate : kAtlasWidths)
            if (side >= candidate * 0.7) {
                width = candidate;
                break;
            }
    }
    width = std::min(width, maxTextureSide);
    if (surface > double(width) * maxTextureSide) return false;

    std::vector<stbrp_node> nodes(static_cast<size_t>(width));
    stbrp_context context{};
    stbrp_init_target(&context, width, maxTextureSide, nodes.data(), width);
    atlas->TexWidth = width;
    atlas->TexHeight = 0;
    // The GUI's white pixel and cursor shapes first, in the top left corner.
    ImFontAtlasBuildPackCustomRects(atlas, &context);
    for (const ImFontAtlasCustomRect& custom : atlas->CustomRects)
        if (!custom.IsPacked()) return false;

    rects.assign(count, stbrp_rect{});
    size_t next = 0;
    for (Source& source : sources)
        for (Glyph& glyph : source.glyphs) {
            glyph.rect = &rects[next++];
            glyph.rect->w = glyph.width + padding;
            glyph.rect->h = glyph.height + padding;
        }
    if (!rects.empty() && !stbrp_pack_rects(&context, rects.data(), static_cast<int>(rects.size())))
        return false;
    for (const stbrp_rect& rect : rects)
        atlas->TexHeight = std::max(atlas->TexHeight, rect.y + rect.h);
    if (!(atlas->Flags & ImFontAtlasFlags_NoPowerOfTwoHeight))
        atlas->TexHeight = ImUpperPowerOfTwo(atlas->TexHeight);
    return atlas->TexHeight <= maxTextureSide;
}

// Draws every glyph into its place and gives it to its font.
bool drawGlyphs(ImFontAtlas* atlas, std::vector<Source>& sources) {
    const ImVec2 uvScale(1.0f / static_cast<float>(atlas->TexWidth),
                         1.0f / static_cast<float>(atlas->TexHeight));
    for (Source& source : sources) {
        ImFontConfig& config = *source.config;
        FT_Face face = source.face.get();
        ImFont* font = config.DstFont;
        // Dear ImGui's rounding of the font's extent, from the font's own line height.
        const float scale = config.SizePixels / static_cast<float>(face->ascender - face->descender);
        const float ascent =
            std::floor(static_cast<float>(face->ascender) * scale + (face->ascender > 0 ? 1.0f : -1.0f));
        const float descent =
            std::floor(static_cast<float>(face->descender) * scale + (face->descender > 0 ? 1.0f : -1.0f));
        ImFontAtlasBuildSetupFont(atlas, font, &config, ascent, descent);
        unsigned char multiply[256];
        const bool multiplied = config.RasterizerMultiply != 1.0f;
        if (multiplied) ImFontAtlasBuildMultiplyCalcLookupTable(multiply, config.RasterizerMultiply);
        const float offsetX = config.GlyphOffset.x;
        const float offsetY = config.GlyphOffset.y + IM_ROUND(font->Ascent);

        for (const Glyph& glyph : source.glyphs) {
            if (FT_Load_Glyph(face, glyph.index, kLoadFlags) != 0 ||
                FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
                return false;
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            if (static_cast<int>(bitmap.width) != glyph.width ||
                static_cast<int>(bitmap.rows) != glyph.height)
                return false; // not the box it was given
            const int x = glyph.rect->x, y = glyph.rect->y;
            if (glyph.width > 0 && glyph.height > 0) {
                if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.pitch < glyph.width) return false;
                for (int row = 0; row < glyph.height; ++row)
                    std::memcpy(atlas->TexPixelsAlpha8 + static_cast<size_t>(y + row) * atlas->TexWidth + x,
                                bitmap.buffer + static_cast<size_t>(row) * static_cast<size_t>(bitmap.pitch),
                                static_cast<size_t>(glyph.width));
                if (multiplied)
                    ImFontAtlasBuildMultiplyRectAlpha8(multiply, atlas->TexPixelsAlpha8, x, y, glyph.width,
                                                       glyph.height, atlas->TexWidth);
            }
            const float x0 = static_cast<float>(glyph.left) + offsetX;
            const float y0 = static_cast<float>(-glyph.top) + offsetY;
            font->AddGlyph(&config, glyph.codepoint, x0, y0, x0 + static_cast<float>(glyph.width),
                           y0 + static_cast<float>(glyph.height), static_cast<float>(x) * uvScale.x,
                           static_cast<float>(y) * uvScale.y, static_cast<float>(x + glyph.width) * uvScale.x,
                           static_cast<float>(y + glyph.height) * uvScale.y, glyph.advance);
        }
    }
    return true;
}

} // namespace

bool fontFileUsable(std::span<const unsigned char> bytes, int faceIndex, float px, const ImWchar* ranges,
                    bool needsGlyph) {
    const Library library = openLibrary();
    const Face face = openFace(library.get(), bytes.data(), bytes.size(), faceIndex, px);
    if (!face) return false;
    if (!needsGlyph) return true;
    bool found = false;
    forEachCodepoint(ranges, [&](ImWchar c) { found = found || FT_Get_Char_Index(face.get(), c) != 0; });
    return found;
}

bool buildFontAtlasWithFreeType(ImFontAtlas* atlas, int maxTextureSide) {
    IM_ASSERT(!atlas->Locked && "the atlas is rebuilt only outside a frame");
    if (atlas->ConfigData.empty()) atlas->AddFontDefault();
    ImFontAtlasBuildInit(atlas);
    atlas->TexID = nullptr;
    atlas->TexWidth = atlas->TexHeight = 0;
    atlas->TexUvScale = ImVec2(0.0f, 0.0f);
    atlas->TexUvWhitePixel = ImVec2(0.0f, 0.0f);
    atlas->ClearTexData();
    atlas->TexReady = false;

    const Library library = openLibrary();
    if (!library) return false;
    std::vector<Source> sources;
    std::vector<stbrp_rect> rects;
    if (!measureGlyphs(library.get(), atlas, sources) || !packGlyphs(atlas, sources, rects, maxTextureSide)) {
        atlas->TexWidth = atlas->TexHeight = 0;
        return false;
    }
    const size_t pixels = static_cast<size_t>(atlas->TexWidth) * static_cast<size_t>(atlas->TexHeight);
    atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels));
    std::memset(atlas->TexPixelsAlpha8, 0, pixels);
    atlas->TexUvScale =
        ImVec2(1.0f / static_cast<float>(atlas->TexWidth), 1.0f / static_cast<float>(atlas->TexHeight));
    if (!drawGlyphs(atlas, sources)) {
        atlas->ClearTexData();
        for (ImFont* font : atlas->Fonts)
            font->ClearOutputData();
        atlas->TexWidth = atlas->TexHeight = 0;
        return false;
    }
    atlas->TexPixelsUseColors = false;
    ImFontAtlasBuildFinish(atlas);
    atlas->TexReady = true;
    return true;
}
