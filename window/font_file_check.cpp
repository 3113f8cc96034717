// The font file check. It follows stb_truetype (as Debian ships it, which is
// what Dear ImGui's atlas builder calls) step by step: the same table lookups,
// the same character map searches with the same arithmetic, the same glyph
// decoding; where stb_truetype reads, the check first makes sure the bytes are
// there, and where it would assert, recurse without end or overflow, the
// check refuses the file.
//
// Index of this file:
// [SECTION] Limits and reading
// [SECTION] Table directory and the tables the builder needs
// [SECTION] Character map
// [SECTION] Glyph outlines
// [SECTION] The code points
#include "window/font_file_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

// [SECTION] Limits and reading

constexpr int kMaxComponentDepth = 8;
// The builder copies a composite's outline once per component.
constexpr int kMaxComponents = 256;
constexpr int64_t kMaxGlyphPoints = 1 << 14;
constexpr int64_t kMaxFontPoints = 1 << 18;
constexpr int kMaxBoxLineHeights = 4;
// Outline points are kept as 16-bit integers; a margin for the builder's float rounding.
constexpr double kMaxCoordinate = 32000.0;
// A format 4 search needs at most 15 steps for the 32767 segments a map can hold.
constexpr uint16_t kMaxSearchSteps = 16;
constexpr uint32_t kFirstFaceLimit = 0x7fffffff; // the builder takes the face's offset as an int

constexpr uint16_t kPlatformUnicode = 0, kPlatformMicrosoft = 3;
constexpr uint16_t kMsUnicodeBmp = 1, kMsUnicodeFull = 10;

struct Table {
    uint64_t offset = 0, length = 0;
    bool present() const { return offset != 0; } // stb_truetype takes a table at offset 0 for a missing one
    uint64_t end() const { return offset + length; }
};

// Where a glyph's data lies in the file; empty for a glyph without outline.
struct Slot {
    uint64_t begin = 0, end = 0;
    bool empty() const { return begin == end; }
};

// What the builder makes of one glyph's outline: at most this many points,
// lying in this box (font units; none: empty), with components nested this
// deep below it.
struct Outline {
    bool sound = false;
    bool walking = false; // being walked: a component that leads back here is a cycle
    int64_t points = 0;
    int height = 0;
    bool drawn = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    void add(double x, double y) {
        x0 = drawn ? std::min(x0, x) : x;
        y0 = drawn ? std::min(y0, y) : y;
        x1 = drawn ? std::max(x1, x) : x;
        y1 = drawn ? std::max(y1, y) : y;
        drawn = true;
    }
};

class FontWalk {
  public:
    explicit FontWalk(std::span<const unsigned char> bytes) : data_(bytes) {}

    bool sound(const ImWchar* ranges) {
        if (data_.size() > kFirstFaceLimit || !readTables() || !chooseCharacterMap()) return false;
        // The builder's own loop over the ranges.
        for (const ImWchar* range = ranges; range[0] && range[1]; range += 2)
            for (uint32_t codepoint = range[0]; codepoint <= range[1]; ++codepoint)
                if (!codepointSound(codepoint)) return false;
        return true;
    }

  private:
    bool has(uint64_t at, uint64_t n) const { return at <= data_.size() && n <= data_.size() - at; }
    static bool within(const Table& table, uint64_t at, uint64_t n) {
        return at >= table.offset && at <= table.end() && n <= table.end() - at;
    }
    uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(data_[at] << 8 | data_[at + 1]); }
    int16_t s16(uint64_t at) const { return static_cast<int16_t>(u16(at)); }
    uint32_t u32(uint64_t at) const { return static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2); }
    bool tagIs(uint64_t at, const char* tag) const {
        return std::equal(tag, tag + 4, data_.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char t, unsigned char b) { return static_cast<unsigned char>(t) == b; });
    }

    // [SECTION] Table directory and the tables the builder needs

    // Where face 0 begins: a single font, or the first of a collection.
    std::optional<uint64_t> firstFace() const {
        if (!has(0, 4)) return std::nullopt;
        for (const char* tag : {"1\0\0\0", "typ1", "OTTO", "\0\1\0\0", "true"})
            if (tagIs(0, tag)) return 0;
        if (!tagIs(0, "ttcf") || !has(0, 16)) return std::nullopt;
        const uint32_t version = u32(4);
        if (version != 0x00010000 && version != 0x00020000) return std::nullopt;
        if (static_cast<int32_t>(u32(8)) < 1) return std::nullopt; // no face 0: the builder asserts
        const uint32_t offset = u32(12);
        if (offset > kFirstFaceLimit) return std::nullopt;
        return offset;
    }

    bool readTables() {
        const auto face = firstFace();
        if (!face || !has(*face, 12)) return false;
        const uint64_t count = u16(*face + 4);
        directory_ = *face + 12;
        tableCount_ = count;
        if (!has(directory_, 16 * count)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t record = directory_ + 16 * i;
            if (!has(u32(record + 8), u32(record + 12))) return false;
        }
        cmap_ = find("cmap");
        head_ = find("head");
        hhea_ = find("hhea");
        hmtx_ = find("hmtx");
        loca_ = find("loca");
        glyf_ = find("glyf");
        // No glyf table: CFF outlines, whose reader in the builder does not stop at the file's end.
        if (!cmap_.present() || !head_.present() || !hhea_.present() || !hmtx_.present() ||
            !glyf_.present() || !loca_.present())
            return false;
        if (cmap_.length < 4 || head_.length < 54 || hhea_.length < 36) return false;
        if (const Table maxp = find("maxp"); maxp.present()) {
            if (maxp.length < 6) return false;
            glyphCount_ = u16(maxp.offset + 4);
        }
        locaFormat_ = u16(head_.offset + 50);
        longMetrics_ = u16(hhea_.offset + 34);
        lineHeight_ =
            s16(hhea_.offset + 4) - s16(hhea_.offset + 6); // ascent - descent: the builder divides by it
        return locaFormat_ <= 1 && longMetrics_ >= 1 && lineHeight_ > 0;
    }

    // The first record of the tag, as the builder looks it up.
    Table find(const char* tag) const {
        for (uint64_t i = 0; i < tableCount_; ++i) {
            const uint64_t record = directory_ + 16 * i;
            if (tagIs(record, tag)) return {u32(record + 8), u32(record + 12)};
        }
        return {};
    }

    // [SECTION] Character map

    // The last Unicode subtable of the map wins, as in the builder.
    bool chooseCharacterMap() {
        const uint64_t count = u16(cmap_.offset + 2);
        if (!within(cmap_, cmap_.offset + 4, 8 * count)) return false;
        uint32_t chosen = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t record = cmap_.offset + 4 + 8 * i;
            const uint16_t platform = u16(record), encoding = u16(record + 2);
            if (platform == kPlatformUnicode ||
                (platform == kPlatformMicrosoft && (encoding == kMsUnicodeBmp || encoding == kMsUnicodeFull)))
                chosen = static_cast<uint32_t>(cmap_.offset) + u32(record + 4); // wraps as the builder's does
        }
        if (chosen == 0 || !within(cmap_, chosen, 2)) return false;
        map_ = chosen;
        format_ = u16(map_);
        switch (format_) {
        case 0:
            return within(cmap_, map_, 4);
        case 6:
            return within(cmap_, map_, 10);
        case 4:
            return within(cmap_, map_, 14) && u16(map_ + 10) <= kMaxSearchSteps;
        case 12:
        case 13:
            return within(cmap_, map_, 16) && within(cmap_, map_ + 16, uint64_t{12} * u32(map_ + 12));
        default:
            return false; // the builder asserts on any other format
        }
    }

    // A 16-bit value of the map, when it lies inside the cmap table.
    std::optional<uint16_t> mapU16(uint64_t at) const {
        if (!within(cmap_, at, 2)) return std::nullopt;
        return u16(at);
    }

    // The glyph the builder finds for the code point, computed as it computes
    // it; nullopt when the lookup would read outside the cmap table.
    std::optional<int64_t> glyphFor(uint32_t codepoint) const {
        switch (format_) {
        case 0: {
            const int32_t bytes = u16(map_ + 2);
            if (static_cast<int64_t>(codepoint) >= bytes - 6) return 0;
            if (!within(cmap_, map_ + 6 + codepoint, 1)) return std::nullopt;
            return data_[map_ + 6 + codepoint];
        }
        case 6: {
            const uint32_t first = u16(map_ + 6), count = u16(map_ + 8);
            if (codepoint < first || codepoint >= first + count) return 0;
            return mapU16(map_ + 10 + uint64_t{codepoint - first} * 2);
        }
        case 4:
            return segmentGlyph(codepoint);
        default:
            return groupGlyph(codepoint);
        }
    }

    std::optional<int64_t> segmentGlyph(uint32_t codepoint) const {
        const uint16_t segments = u16(map_ + 6) >> 1;
        uint16_t searchRange = u16(map_ + 8) >> 1;
        uint16_t steps = u16(map_ + 10);
        const uint16_t rangeShift = u16(map_ + 12) >> 1;
        const uint64_t endCount = map_ + 14;
        uint64_t search = endCount;
        if (codepoint > 0xffff) return 0;
        const auto shifted = mapU16(search + rangeShift * 2);
        if (!shifted) return std::nullopt;
        if (codepoint >= *shifted) search += rangeShift * 2;
        search -= 2;
        while (steps) {
            searchRange >>= 1;
            const auto end = mapU16(search + searchRange * 2);
            if (!end) return std::nullopt;
            if (codepoint > *end) search += searchRange * 2;
            --steps;
        }
        search += 2;
        const uint16_t item = static_cast<uint16_t>((search - endCount) >> 1);
        const uint64_t arrays = map_ + 14 + 2 + 2 * uint64_t{item};
        const auto start = mapU16(arrays + segments * 2);
        const auto last = mapU16(endCount + 2 * uint64_t{item});
        if (!start || !last) return std::nullopt;
        if (codepoint < *start || codepoint > *last) return 0;
        const auto offset = mapU16(arrays + segments * 6);
        if (!offset) return std::nullopt;
        if (*offset == 0) {
            const auto delta = mapU16(arrays + segments * 4);
            if (!delta) return std::nullopt;
            return static_cast<uint16_t>(codepoint + static_cast<uint32_t>(static_cast<int16_t>(*delta)));
        }
        return mapU16(*offset + (codepoint - *start) * uint64_t{2} + arrays + segments * 6);
    }

    // Formats 12 and 13: a binary search over groups that all lie in the table (chooseCharacterMap).
    std::optional<int64_t> groupGlyph(uint32_t codepoint) const {
        int64_t low = 0, high = u32(map_ + 12);
        while (low < high) {
            const int64_t mid = low + ((high - low) >> 1);
            const uint64_t group = map_ + 16 + static_cast<uint64_t>(mid) * 12;
            const uint32_t startChar = u32(group), endChar = u32(group + 4);
            if (codepoint < startChar) {
                high = mid;
            } else if (codepoint > endChar) {
                low = mid + 1;
            } else {
                const uint32_t startGlyph = u32(group + 8);
                // The builder returns the 32-bit sum as an int.
                return format_ == 12 ? static_cast<int32_t>(startGlyph + codepoint - startChar)
                                     : static_cast<int32_t>(startGlyph);
            }
        }
        return 0;
    }

    // [SECTION] Glyph outlines

    // The glyph's data as its two loca entries give it; nullopt when the
    // entries are unreadable or give data outside the glyf table.
    std::optional<Slot> slot(uint32_t glyph) const {
        if (glyph >= glyphCount_) return Slot{}; // the builder takes it for a glyph without outline
        const uint64_t entry = locaFormat_ == 0 ? 2 : 4;
        if (!within(loca_, loca_.offset + entry * glyph, 2 * entry)) return std::nullopt;
        const uint64_t at = loca_.offset + entry * glyph;
        const uint64_t begin = glyf_.offset + (locaFormat_ == 0 ? uint64_t{u16(at)} * 2 : u32(at));
        const uint64_t end = glyf_.offset + (locaFormat_ == 0 ? uint64_t{u16(at + 2)} * 2 : u32(at + 4));
        if (begin == end) return Slot{};
        if (begin > end || end > glyf_.end() || end - begin < 10) return std::nullopt;
        return Slot{begin, end};
    }

    // The outline of a glyph used depth levels below a code point's glyph.
    Outline outline(uint32_t glyph, int depth) {
        if (const auto known = outlines_.find(glyph); known != outlines_.end()) {
            Outline result = known->second;
            if (result.walking || depth + result.height > kMaxComponentDepth) result.sound = false;
            return result;
        }
        outlines_[glyph].walking = true;
        Outline result;
        if (const auto where = slot(glyph)) {
            if (where->empty()) {
                result.sound = true;
            } else {
                const int16_t contours = s16(where->begin);
                if (contours > 0)
                    result = simpleOutline(*where, contours);
                else if (contours < 0)
                    result = compositeOutline(*where, depth);
                else
                    result.sound = true;
            }
        }
        outlines_[glyph] = result;
        if (depth + result.height > kMaxComponentDepth) result.sound = false;
        return result;
    }

    Outline simpleOutline(const Slot& where, int contours) {
        Outline result;
        const uint64_t ends = where.begin + 10;
        if (ends + 2 * uint64_t(contours) + 2 > where.end) return result;
        int32_t previous = -1;
        for (int j = 0; j < contours; ++j) {
            const int32_t end = u16(ends + 2 * uint64_t(j));
            if (end <= previous) return result; // the builder's vertex count assumes rising contour ends
            previous = end;
        }
        const int64_t count = previous + 1;
        result.points = count + 2 * int64_t{contours};
        if (result.points > kMaxGlyphPoints) return result;
        uint64_t at = ends + 2 * uint64_t(contours);
        at += 2 + u16(at); // past the instructions
        if (at > where.end) return result;

        std::vector<uint8_t> flags(static_cast<size_t>(count));
        uint8_t flag = 0, repeats = 0;
        for (uint8_t& f : flags) {
            if (repeats == 0) {
                if (at >= where.end) return result;
                flag = data_[at++];
                if (flag & 8) {
                    if (at >= where.end) return result;
                    repeats = data_[at++];
                }
            } else {
                --repeats;
            }
            f = flag;
        }
        std::vector<int16_t> xs(flags.size()), ys(flags.size());
        if (!readCoordinates(flags, 2, 16, at, where.end, xs) ||
            !readCoordinates(flags, 4, 32, at, where.end, ys))
            return result;
        // A last contour of one control point: the builder looks for the point after it, past its array.
        const int64_t lastStart = contours > 1 ? u16(ends + 2 * uint64_t(contours - 2)) + 1 : 0;
        if (lastStart == count - 1 && !(flags.back() & 1)) return result;
        for (size_t i = 0; i < flags.size(); ++i)
            result.add(xs[i], ys[i]);
        result.sound = true;
        return result;
    }

    // One axis of a simple glyph's points: a byte with its sign in the flag, a
    // repeat of the last value, or a 16-bit step; kept as the builder keeps them.
    bool readCoordinates(const std::vector<uint8_t>& flags, uint8_t shortBit, uint8_t sameBit, uint64_t& at,
                         uint64_t end, std::vector<int16_t>& out) const {
        int64_t value = 0;
        for (size_t i = 0; i < flags.size(); ++i) {
            if (flags[i] & shortBit) {
                if (at >= end) return false;
                const int step = data_[at++];
                value += (flags[i] & sameBit) ? step : -step;
            } else if (!(flags[i] & sameBit)) {
                if (at + 2 > end) return false;
                value += s16(at);
                at += 2;
            }
            out[i] = static_cast<int16_t>(value);
        }
        return true;
    }

    Outline compositeOutline(const Slot& where, int depth) {
        Outline result;
        uint64_t at = where.begin + 10;
        for (int components = 1;; ++components) {
            if (components > kMaxComponents || at + 4 > where.end) return Outline{};
            const uint16_t flags = u16(at), component = u16(at + 2);
            at += 4;
            if (!(flags & 2)) return Outline{}; // placed by point numbers: the builder asserts
            float m[6] = {1, 0, 0, 1, 0, 0};
            const uint64_t argBytes = (flags & 1) ? 4 : 2;
            if (at + argBytes > where.end) return Outline{};
            m[4] = (flags & 1) ? s16(at) : static_cast<int8_t>(data_[at]);
            m[5] = (flags & 1) ? s16(at + 2) : static_cast<int8_t>(data_[at + 1]);
            at += argBytes;
            const uint64_t scales = (flags & 8) ? 1 : (flags & 64) ? 2 : (flags & 128) ? 4 : 0;
            if (at + 2 * scales > where.end) return Outline{};
            const auto f2dot14 = [&](uint64_t i) { return s16(at + 2 * i) / 16384.0f; };
            if (scales == 1) m[0] = m[3] = f2dot14(0);
            if (scales == 2) m[0] = f2dot14(0), m[3] = f2dot14(1);
            if (scales == 4) m[0] = f2dot14(0), m[1] = f2dot14(1), m[2] = f2dot14(2), m[3] = f2dot14(3);
            at += 2 * scales;
            const Outline part = outline(component, depth + 1);
            if (!part.sound) return Outline{};
            result.height = std::max(result.height, part.height + 1);
            if (part.points > 0) {
                // The builder scales by the matrix's column lengths once more, and
                // keeps the results as 16-bit integers: the points, and the
                // control points at 0, 0 that lines carry.
                const double sx = std::sqrt(m[0] * m[0] + m[1] * m[1]),
                             sy = std::sqrt(m[2] * m[2] + m[3] * m[3]);
                const auto place = [&](double x, double y, bool drawn) {
                    const double px = std::trunc(sx * (m[0] * x + m[2] * y + m[4]));
                    const double py = std::trunc(sy * (m[1] * x + m[3] * y + m[5]));
                    if (std::fabs(px) > kMaxCoordinate || std::fabs(py) > kMaxCoordinate) return false;
                    if (drawn) result.add(px, py);
                    return true;
                };
                if (!place(0, 0, false)) return Outline{};
                for (const double x : {part.x0, part.x1})
                    for (const double y : {part.y0, part.y1})
                        if (!place(x, y, part.drawn)) return Outline{};
                result.points += part.points;
                if (result.points > kMaxGlyphPoints) return Outline{};
            }
            if (!(flags & 32)) break; // no more components
        }
        result.sound = true;
        return result;
    }

    // [SECTION] The code points

    bool metricsReadable(int64_t glyph) const {
        const uint64_t g = static_cast<uint64_t>(glyph);
        if (g < longMetrics_) return within(hmtx_, hmtx_.offset + 4 * g, 4);
        return within(hmtx_, hmtx_.offset + 4 * (longMetrics_ - 1), 2) &&
               within(hmtx_, hmtx_.offset + 4 * uint64_t{longMetrics_} + 2 * (g - longMetrics_), 2);
    }

    // The builder sizes the glyph's bitmap from the box in its header, and its
    // rasterizer asserts on an outline that leaves the bitmap.
    bool boxSound(const Slot& where, const Outline& shape) const {
        const int32_t x0 = s16(where.begin + 2), y0 = s16(where.begin + 4);
        const int32_t x1 = s16(where.begin + 6), y1 = s16(where.begin + 8);
        const int32_t limit = kMaxBoxLineHeights * lineHeight_;
        if (x0 > x1 || y0 > y1 || x1 - x0 > limit || y1 - y0 > limit) return false;
        return !shape.drawn || (shape.x0 >= x0 && shape.x1 <= x1 && shape.y0 >= y0 && shape.y1 <= y1);
    }

    bool codepointSound(uint32_t codepoint) {
        const auto glyph = glyphFor(codepoint);
        if (!glyph) return false;
        if (*glyph == 0) return true; // the builder skips code points without a glyph
        if (*glyph < 0 || *glyph >= glyphCount_ || !metricsReadable(*glyph)) return false;
        const auto where = slot(static_cast<uint32_t>(*glyph));
        if (!where) return false;
        if (where->empty()) return true;
        const Outline shape = outline(static_cast<uint32_t>(*glyph), 0);
        fontPoints_ += shape.points;
        return shape.sound && boxSound(*where, shape) && fontPoints_ <= kMaxFontPoints;
    }

    std::span<const unsigned char> data_;
    uint64_t directory_ = 0, tableCount_ = 0;
    Table cmap_, head_, hhea_, hmtx_, loca_, glyf_;
    uint32_t glyphCount_ = 0xffff; // without a maxp table the builder takes every index for a glyph
    uint16_t locaFormat_ = 0;
    uint32_t longMetrics_ = 0;
    int32_t lineHeight_ = 0;
    uint64_t map_ = 0;
    uint16_t format_ = 0;
    int64_t fontPoints_ = 0;
    std::unordered_map<uint32_t, Outline> outlines_;
};

} // namespace

bool fontFileIsSound(std::span<const unsigned char> bytes, const ImWchar* ranges) {
    static const ImWchar kLatin1[] = {0x0020, 0x00FF, 0}; // the builder's own default
    return FontWalk(bytes).sound(ranges ? ranges : kLatin1);
}
