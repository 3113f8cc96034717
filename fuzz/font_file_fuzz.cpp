// Font files from arbitrary bytes, through the check the window makes before
// its atlas builder reads a font and, when the check accepts one, through an
// atlas build at a small size with oversampling and at a readout size without.
// An accepted file must build, and reading it must stay inside the file.
//
// The font reader is compiled here, instrumented, and takes the place of the
// shared library's copy for Dear ImGui's atlas builder too; its assertions
// trap instead of being compiled out.
#include <cstddef>
#include <cstdint>
#include <span>

#define STBTT_assert(x)                                                                                      \
    do {                                                                                                     \
        if (!(x)) __builtin_trap();                                                                          \
    } while (0)
#define STB_RECT_PACK_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_rect_pack.h>
#include <stb_truetype.h>

#include "window/fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The UI fonts' code points: Latin-1, the ohm signs and the em dash.
    static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x03A9, 0x03A9, 0x2014, 0x2014, 0x2126, 0x2126, 0};
    const std::span<const unsigned char> bytes(data, size);
    ImFontAtlas atlas;
    if (!addCheckedFontData(&atlas, bytes, 18.0f, kRanges, false)) return 0;
    if (!addCheckedFontData(&atlas, bytes, 72.0f, kRanges, false)) __builtin_trap(); // accepted once, always
    if (!atlas.Build()) __builtin_trap();
    return 0;
}
