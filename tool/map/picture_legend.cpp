// Laying out and drawing the key of a change picture, with a font of its own: the picture must
// explain itself without a font library or a font file on the system.
#include "tool/map/picture_legend.h"

#include <cstring>

namespace {

// Every unit of the layout, as the header describes it.
constexpr std::uint32_t kMargin = 4; // from the left and right edges
constexpr std::uint32_t kPad = 2;    // above and below the rows, and above a row's swatch
constexpr std::uint32_t kRowHigh = 11;
constexpr std::uint32_t kSwatch = 7;
constexpr std::uint32_t kAfterSwatch = 3;
constexpr std::uint32_t kAdvance = 6; // a glyph of 5 dots and a space
constexpr std::uint32_t kBetween = 10;
constexpr std::uint32_t kGlyphWide = 5;
constexpr std::uint32_t kGlyphHigh = 8; // the last row for the tail of a "g"

// The letters the labels use, 8 rows of 5 dots each ('#' lit), in the order of kLetters.
constexpr char kLetters[] = "abcdeghilnorst";
constexpr const char *kDots[][kGlyphHigh] = {
    {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."}, // a
    {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", "....."}, // b
    {".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....."}, // c
    {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....."}, // d
    {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."}, // e
    {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}, // g
    {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}, // h
    {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....."}, // i
    {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}, // l
    {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}, // n
    {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."}, // o
    {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."}, // r
    {".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."}, // s
    {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##.", "....."}, // t
};
static_assert(sizeof kDots / sizeof kDots[0] == sizeof kLetters - 1, "a glyph per letter");

std::uint32_t labelWidth(const char *label) {
    const auto length = static_cast<std::uint32_t>(std::strlen(label));
    return length == 0 ? 0 : length * kAdvance - (kAdvance - kGlyphWide);
}

void put(std::uint8_t *rgb, std::uint32_t x, const PictureLegend::Colour &colour) {
    std::memcpy(rgb + std::size_t{3} * x, colour.data(), 3);
}

} // namespace

std::array<std::uint8_t, 8> PictureLegend::glyph(char c) {
    std::array<std::uint8_t, 8> rows{};
    const char *at = std::strchr(kLetters, c);
    if (c == '\0' || at == nullptr) {
        return rows;
    }
    const char *const *dots = kDots[at - kLetters];
    for (std::uint32_t r = 0; r < kGlyphHigh; ++r) {
        for (std::uint32_t d = 0; d < kGlyphWide; ++d) {
            if (dots[r][d] == '#') {
                rows[r] = static_cast<std::uint8_t>(rows[r] | 1U << (kGlyphWide - 1 - d));
            }
        }
    }
    return rows;
}

PictureLegend::PictureLegend(std::uint32_t width, bool regions)
    : width_(width), unit_(width >= kLargeWidth ? 2 : 1) {
    items_ = {{"terrain changed", kTerrain, false, 0, 0},
              {"statics changed", kStatics, false, 0, 0},
              {"both", kBoth, false, 0, 0}};
    if (regions) {
        items_.push_back({"region", kRegion, true, 0, 0});
    }
    std::uint32_t x = kMargin;
    std::uint32_t row = 0;
    for (Item &item : items_) {
        const std::uint32_t wide = kSwatch + kAfterSwatch + labelWidth(item.label);
        if (x != kMargin && (x + wide + kMargin) * unit_ > width_) {
            x = kMargin;
            ++row;
        }
        item.x = x;
        item.row = row;
        x += wide + kBetween;
    }
    height_ = (2 * kPad + kRowHigh * (row + 1)) * unit_;
}

void PictureLegend::drawRow(std::uint32_t y, std::uint8_t *rgb) const {
    for (std::uint32_t x = 0; x < width_; ++x) {
        put(rgb, x, kBackground);
    }
    const std::uint32_t dotY = y / unit_;
    if (dotY < kPad) {
        return;
    }
    const std::uint32_t row = (dotY - kPad) / kRowHigh;
    const std::uint32_t inRow = (dotY - kPad) % kRowHigh;
    if (inRow < kPad || inRow >= kPad + kGlyphHigh) {
        return;
    }
    const std::uint32_t line = inRow - kPad; // of the glyphs' 8, the first 7 the swatch's
    // Sets the pixels of dots [from, to) of this row, cut at the edge.
    const auto fill = [&](std::uint32_t from, std::uint32_t to, const Colour &colour) {
        for (std::uint32_t x = from * unit_; x < to * unit_ && x < width_; ++x) {
            put(rgb, x, colour);
        }
    };
    for (const Item &item : items_) {
        if (item.row != row) {
            continue;
        }
        const std::uint32_t swatchEnd = item.x + kSwatch;
        if (line >= kSwatch) {
            // Below the swatch: only the glyphs' last row.
        } else if (item.outlined && (line == 0 || line + 1 == kSwatch)) {
            fill(item.x, swatchEnd, kOutline);
        } else if (item.outlined) {
            fill(item.x, item.x + 1, kOutline);
            fill(item.x + 1, swatchEnd - 1, item.fill);
            fill(swatchEnd - 1, swatchEnd, kOutline);
        } else {
            fill(item.x, swatchEnd, item.fill);
        }
        std::uint32_t at = swatchEnd + kAfterSwatch;
        for (const char *c = item.label; *c != '\0'; ++c, at += kAdvance) {
            const std::uint8_t dots = glyph(*c)[line];
            for (std::uint32_t d = 0; d < kGlyphWide; ++d) {
                if ((dots >> (kGlyphWide - 1 - d) & 1U) != 0) {
                    fill(at + d, at + d + 1, kText);
                }
            }
        }
    }
}
