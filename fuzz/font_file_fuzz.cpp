// Font files from arbitrary bytes, through the window's own way of adding a
// typeface to the atlas and building it: the check before a font is added,
// then the atlas with the typeface at the sizes the window uses (its 18-pixel
// copy and the readout ladder, each with its own code points, all from one
// copy of the file), built with FreeType no larger than a texture limit. A
// file may be refused or its atlas may fail; what builds must stay within the
// limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "window/font_atlas_builder.h"
#include "window/fonts.h"
#include "window/ui_renderer.h"

namespace {

// A limit small enough that the fuzzer often meets it, large enough for a real font's ladder.
constexpr int kTextureLimit = 4096;
const ImWchar kCustomRanges[] = {0x0020, 0x00B4, 0x00B6, 0x00FF, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    ImFontAtlas atlas;
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    if (!addCheckedFontData(&atlas, bytes, 18.0f, kCustomRanges, false)) return 0;
    // The further sizes share the atlas's one copy of the file, as the window's do.
    const std::span<const unsigned char> copy = atlasCopyOfLastFont(&atlas);
    for (int i = 0; i < 5; ++i)
        addCheckedFontData(&atlas, copy, static_cast<float>(UIRenderer::kReadoutBakeSizes[i]),
                           readoutLadderRanges(i), false);
    if (buildFontAtlasWithFreeType(&atlas, kTextureLimit)) {
        if (atlas.TexWidth > kTextureLimit || atlas.TexHeight > kTextureLimit || !atlas.TexPixelsAlpha8)
            __builtin_trap();
        for (const ImFont* font : atlas.Fonts)
            if (font->Glyphs.empty()) __builtin_trap(); // every font can be drawn with
    }
    return 0;
}
