// Building the GUI's font atlas with FreeType. FreeType reads TrueType and CFF
// outlines, single fonts and collections alike, and checks what a file gives
// against the file's size: a damaged font is an error value here, never a read
// outside the file or an assertion in the middle of a font rebuild. The atlas
// comes out as Dear ImGui's own builder leaves it (one 8-bit channel, the
// glyphs and the GUI's white pixel and cursor shapes), so the renderer and the
// text code use it unchanged.
//
// Glyphs are drawn with FreeType's light hinting (snapped to the pixel grid
// vertically only), as Debian's desktops draw text; the oversampling fields of
// a font's configuration are stb_truetype's and are not used. Sizes follow
// Dear ImGui's: a font of N pixels spans N pixels from its ascender to its
// descender, and advances are the font's own, unrounded.
//
// Any thread, one atlas per thread; nothing here touches OpenGL.
#pragma once

#include <span>

#include <imgui.h>

// Whether face faceIndex of the font file in bytes can go into an atlas at px
// pixels: FreeType opens it, it has outlines, a Unicode character map and a
// line height, and it takes the size. With needsGlyph, also that the font has
// a glyph for at least one code point of ranges (Dear ImGui's zero-terminated
// list of inclusive pairs): a font of its own that would hold no glyph at all
// cannot be drawn with.
bool fontFileUsable(std::span<const unsigned char> bytes, int faceIndex, float px, const ImWchar* ranges,
                    bool needsGlyph);

// Builds the atlas from the fonts added to it, the texture no larger than
// maxTextureSide on either side (at most 4096 wide, as high as the glyphs
// need). False leaves the atlas not built: a font that does not open, a glyph
// that its character map names but that cannot be drawn, a font of its own
// without any glyph, or glyphs that do not fit. Whether they fit is known from
// the glyphs' sizes before any glyph is drawn, so an atlas too large is
// refused quickly and without its memory.
bool buildFontAtlasWithFreeType(ImFontAtlas* atlas, int maxTextureSide);
