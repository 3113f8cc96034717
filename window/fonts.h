// The typefaces the window offers and the font files its atlas is built from:
// the plain decisions of the fonts area, and the checked way of adding a font
// file to an atlas, one copy of it for all its sizes. The window's members
// that use them are in fonts.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

using FontEntry = std::pair<std::string, std::string>; // display name, file path

// The selectable typefaces: "Default (Built-in)" with an empty path first; then
// every file whose extension is exactly ".ttf" or ".ttc" among the program's
// own fonts (resourceDir and its subfolders, without the two DSEG7 faces) and
// the installed files, named by the file name without its extension, sorted by
// name in byte order (upper case first). Unreadable folders list nothing.
std::vector<FontEntry> listSelectableFonts(const std::string& resourceDir,
                                           const std::vector<std::string>& installedFiles);

// The files one atlas build uses.
struct FontFiles {
    std::string ui;      // DejaVu Sans Mono; empty: the GUI's built-in font
    std::string symbols; // DejaVu Sans, else the UI file
    std::string readout; // the requested typeface when its file exists, else the UI file
};
FontFiles chooseFontFiles(const std::string& requested, const std::function<std::string(const char*)>& fileForFamily);

// The code points baked into the readout ladder font of that index (0 to 4).
// The three largest sizes (216, 360 and 540 pixels), where every glyph is big,
// hold only what the readouts can draw (ASCII and the degree, micro and ohm
// signs); the two smaller ones the whole of Latin-1 as well.
const ImWchar* readoutLadderRanges(int ladderIndex);

// The largest font file read: above the largest font collections in use
// (Noto CJK's are some 20 to 30 MB).
constexpr size_t kMaxFontFileBytes = size_t{64} << 20;
// The atlas's largest side where no GPU says what it takes (headless frames):
// what common desktop GPUs take.
constexpr int kFontTextureSideWithoutGpu = 16384;

// Adds a font file's bytes to the atlas after checking that they can go into
// it (fontFileUsable, face 0 of a collection, for these ranges); null, with
// nothing added, when the file is broken or truncated, or holds no glyph for
// the ranges (unless it is merged). The atlas takes a copy of the bytes, unless
// they are already its own (atlasCopyOfLastFont): then that one copy serves
// this size too, and is freed once, when the atlas clears its input data.
ImFont* addCheckedFontData(ImFontAtlas* atlas, std::span<const unsigned char> bytes, float px,
                           const ImWchar* ranges, bool merge);
// The atlas's own copy of the bytes of the last font added to it (or empty when
// it has none), for adding the same file at further sizes.
std::span<const unsigned char> atlasCopyOfLastFont(const ImFontAtlas* atlas);

// Clears the atlas, has addFonts add the fonts of attempt 0, builds it no
// larger than maxTextureSide on either side and hands it to use, when given;
// when addFonts, the build or use says false, does the same with attempt 1,
// and so on. The attempt that built and was used, or -1 when none was.
int buildFontAtlas(ImFontAtlas* atlas, int maxTextureSide, int attempts,
                   const std::function<bool(int attempt)>& addFonts, const std::function<bool()>& use = {});
