#!/usr/bin/python3
"""Writes the font fixtures of the window's tests into this folder, and a seed
of the font file fuzz target.

Run by hand when a fixture has to change (it needs fontTools: Debian's
python3-fonttools); the build and the tests only read the files it writes.

cff-collection.ttc  a collection of two faces with CFF (PostScript) outlines,
                    as Noto CJK and other OpenType collections are made: ASCII,
                    the degree, micro and ohm signs of DejaVu Sans (face 0) and
                    DejaVu Sans Mono (face 1), renamed as their licence asks.
cff-damaged-charstrings.ttc
                    the same with the glyph programs of face 0 overwritten
                    (0xff bytes: numbers without end): its tables are sound,
                    no glyph can be drawn.
oversized.ttf       a sound font of a few hundred bytes whose one glyph, named
                    by every Latin-1 code point, spans about 1.3 line heights:
                    at the readout's sizes its atlas is some 4096 x 20000
                    pixels, more than GPUs take (16384).
fuzz/seeds/font-file/cff-collection.ttc
                    a small collection of two CFF faces with a few simple
                    glyphs of its own (boxes, a triangle, a curved C).
"""
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection

HERE = os.path.dirname(os.path.abspath(__file__))
DEJAVU = "/usr/share/fonts/truetype/dejavu/"
CODEPOINTS = list(range(0x20, 0x7F)) + [0xB0, 0xB5, 0x3A9, 0x2126]
FIXED_TIME = 0x7C259DC0  # 2020-01-01, so the files do not change from run to run


def finished(builder, for_collection=False):
    """The builder's font, dated FIXED_TIME; for a collection, compiled and read
    back, so that the collection writes it as a font file holds it."""
    font = builder.font
    font.recalcTimestamp = False
    font["head"].created = font["head"].modified = FIXED_TIME
    if not for_collection:
        return font
    path = os.path.join(HERE, ".face.otf")
    font.save(path)
    face = TTFont(path, recalcTimestamp=False)
    os.remove(path)
    return face


def cff_face(source_file, family):
    source = TTFont(os.path.join(DEJAVU, source_file))
    cmap = source.getBestCmap()
    glyph_set = source.getGlyphSet()
    names = [".notdef"] + sorted({cmap[c] for c in CODEPOINTS if c in cmap} - {".notdef"})
    charstrings, metrics = {}, {}
    for name in names:
        width, lsb = source["hmtx"][name]
        pen = T2CharStringPen(width, glyph_set)
        glyph_set[name].draw(pen)
        charstrings[name] = pen.getCharString()
        metrics[name] = (width, lsb)
    head, hhea = source["head"], source["hhea"]
    ps_name = family.replace(" ", "")
    builder = FontBuilder(head.unitsPerEm, isTTF=False)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({c: cmap[c] for c in CODEPOINTS if c in cmap})
    builder.setupCFF(ps_name, {"FullName": family}, charstrings, {})
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=hhea.ascent, descent=hhea.descent)
    names_table = source["name"]
    builder.setupNameTable({
        "copyright": str(names_table.getName(0, 3, 1, 0x409)),
        "familyName": family,
        "styleName": "Regular",
        "uniqueFontIdentifier": ps_name,
        "fullName": family,
        "psName": ps_name,
        "licenseDescription": str(names_table.getName(13, 3, 1, 0x409)),
    }, mac=False)
    builder.setupOS2(sTypoAscender=hhea.ascent, sTypoDescender=hhea.descent, usWinAscent=hhea.ascent,
                     usWinDescent=-hhea.descent)
    builder.setupPost()
    return finished(builder, for_collection=True)


def oversized_font():
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder([".notdef", "box"])
    builder.setupCharacterMap({c: "box" for c in range(0x20, 0x100)})
    # Two small triangles in opposite corners: a glyph box of 1300 x 1300 units
    # (1.3 line heights) that is cheap to draw.
    pen = TTGlyphPen(None)
    for (x, y, d) in ((0, -300, 40), (1300, 1000, -40)):
        pen.moveTo((x, y))
        pen.lineTo((x + d, y))
        pen.lineTo((x, y + d))
        pen.closePath()
    builder.setupGlyf({".notdef": TTGlyphPen(None).glyph(), "box": pen.glyph()})
    builder.setupHorizontalMetrics({".notdef": (500, 0), "box": (1300, 0)})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": "Oversized", "styleName": "Regular"})
    builder.setupPost(keepGlyphNames=False)
    return finished(builder)


def damage_charstrings(path, damaged_path):
    data = bytearray(open(path, "rb").read())
    face = struct.unpack(">I", data[12:16])[0]
    tables = struct.unpack(">H", data[face + 4:face + 6])[0]
    for i in range(tables):
        record = face + 12 + 16 * i
        if data[record:record + 4] == b"CFF ":
            cff = struct.unpack(">I", data[record + 8:record + 12])[0]
    index = cff + TTFont(path, fontNumber=0)["CFF "].cff.topDictIndex[0].rawDict["CharStrings"]
    count, size = struct.unpack(">H", data[index:index + 2])[0], data[index + 2]
    offset = lambda i: int.from_bytes(data[index + 3 + i * size:index + 3 + (i + 1) * size], "big")
    start = index + 3 + (count + 1) * size - 1
    data[start + offset(0):start + offset(count)] = b"\xff" * (offset(count) - offset(0))
    open(damaged_path, "wb").write(data)


def seed_face(family, scale):
    """A CFF face of simple shapes: boxes for the digits, a triangle for A, a curved C."""
    charstrings, metrics = {}, {}
    for name in [".notdef", "zero", "one", "two", "A", "C"]:
        pen = T2CharStringPen(600, None)
        if name in ("zero", "one", "two"):
            pen.moveTo((50, 0))
            pen.lineTo((550, 0))
            pen.lineTo((550, 700 * scale))
            pen.lineTo((50, 700))
            pen.closePath()
        elif name == "C":
            pen.moveTo((550, 100))
            pen.curveTo((300, -50), (50, 100), (50, 350))
            pen.curveTo((50, 600), (300, 750), (550, 600))
            pen.lineTo((550, 500))
            pen.curveTo((300, 650), (150, 550), (150, 350))
            pen.curveTo((150, 150), (300, 50), (550, 200))
            pen.closePath()
        elif name == "A":
            pen.moveTo((0, 0))
            pen.lineTo((300, 700))
            pen.lineTo((600, 0))
            pen.closePath()
        charstrings[name] = pen.getCharString()
        metrics[name] = (600, 0)
    builder = FontBuilder(1000, isTTF=False)
    builder.setupGlyphOrder(list(charstrings))
    builder.setupCharacterMap({0x30: "zero", 0x31: "one", 0x32: "two", 0x41: "A", 0x43: "C"})
    builder.setupCFF(family.replace(" ", ""), {"FullName": family}, charstrings, {})
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": family, "styleName": "Regular"}, mac=False)
    builder.setupOS2()
    builder.setupPost(keepGlyphNames=False)
    return finished(builder, for_collection=True)


def main():
    collection = TTCollection()
    collection.fonts = [cff_face("DejaVuSans.ttf", "Mervane Test CFF"),
                        cff_face("DejaVuSansMono.ttf", "Mervane Test CFF Mono")]
    collection.save(os.path.join(HERE, "cff-collection.ttc"))
    damage_charstrings(os.path.join(HERE, "cff-collection.ttc"), os.path.join(HERE, "cff-damaged-charstrings.ttc"))
    oversized_font().save(os.path.join(HERE, "oversized.ttf"))
    seeds = TTCollection()
    seeds.fonts = [seed_face("Seed Sans", 1.0), seed_face("Seed Tall", 1.2)]
    seeds.save(os.path.join(HERE, "..", "..", "..", "fuzz", "seeds", "font-file", "cff-collection.ttc"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
