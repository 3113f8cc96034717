// Checking a font file before Dear ImGui's atlas builder reads it. The builder
// reads fonts with stb_truetype, which follows every offset a file gives
// without looking at the file's size, asserts on table formats it does not
// know and follows composite glyphs into themselves without end: a truncated
// or damaged file would crash the program in the middle of a font rebuild.
// The check walks what the builder will read, the way it reads it, for the
// code points it will bake, and refuses the file when any of that lies outside
// the file or is not what the builder can take. Pure: no I/O, any thread.
#pragma once

#include <span>

#include <imgui.h>

// Whether face 0 of the font file in bytes can go to the atlas builder with
// these glyph ranges (Dear ImGui's zero-terminated list of inclusive pairs).
// Refused: a file that is not a TrueType font or collection, or whose first
// face has CFF outlines; a table directory or a table record that reaches
// past the end of the file; a missing or short cmap, head, hhea, hmtx, loca
// or glyf table; a character map the builder cannot read (formats other than
// 0, 4, 6, 12 and 13) or that sends a lookup outside its table; a glyph index
// beyond the font's glyph count or its metrics; and for every glyph the code
// points reach, directly or as a component: glyph data outside its glyf
// slot, contour ends that do not rise, a last contour of one control point,
// a composite that places components by point numbers, nests deeper than 8
// levels or into itself, or moves points beyond the 16 bits they are kept in,
// outlines of more than 16384 points (or 262144 for all the code points
// together), a glyph box more than four line heights wide or tall, and an
// outline that leaves its glyph's box (the builder's rasterizer asserts).
bool fontFileIsSound(std::span<const unsigned char> bytes, const ImWchar* ranges);
