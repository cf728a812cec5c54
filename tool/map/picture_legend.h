// The key drawn below a change picture's map, so that the picture explains itself: a band of
// swatches, each with a short label in a small bitmap font of 5 x 8 dots.
//
// Layout, in units of u pixels (u = 2 where the picture is at least kLargeWidth wide, else 1):
// the band is 4 + 11 x rows units high, on black: 2 units, the rows of 11 units each, 2 units.
// An item is a swatch of 7 x 7
// units, 3 units of space and its label, a glyph of 5 x 8 units every 6 units (letters stand on
// the 7th row; the 8th holds the tail of a "g"); items follow
// each other 10 units apart from 4 units in, and one that would pass 4 units before the right
// edge starts the next row (the first of a row is drawn however wide it is, cut at the edge).
// Swatches and glyphs start 2 units below the top of their row.
#ifndef UPDATEMAP_TOOL_PICTURE_LEGEND_H
#define UPDATEMAP_TOOL_PICTURE_LEGEND_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class PictureLegend {
public:
    using Colour = std::array<std::uint8_t, 3>;
    // Width from which each dot is 2 x 2 pixels.
    static constexpr std::uint32_t kLargeWidth = 320;
    static constexpr Colour kBackground{0, 0, 0};
    static constexpr Colour kText{224, 224, 224};
    // The swatches: the colours of the picture's changes, and a region's inside and outline
    // over the gray of no particular terrain.
    static constexpr Colour kTerrain{255, 0, 0};
    static constexpr Colour kStatics{0, 255, 0};
    static constexpr Colour kBoth{255, 255, 0};
    static constexpr Colour kRegion{56, 56, 152};
    static constexpr Colour kOutline{56, 56, 255};

    // The legend of a picture width pixels wide; the region's item only where it has regions.
    PictureLegend(std::uint32_t width, bool regions);

    // Its height in pixels.
    std::uint32_t height() const { return height_; }
    // Writes row y of the band (0 <= y < height()) into rgb, 3 bytes per pixel of the width.
    void drawRow(std::uint32_t y, std::uint8_t *rgb) const;

    // The 8 rows of dots of character c, bit 4 the leftmost of 5; a character without a glyph
    // is blank.
    static std::array<std::uint8_t, 8> glyph(char c);

private:
    struct Item {
        const char *label;
        Colour fill;
        bool outlined; // a region: the outline colour round the fill, a unit wide
        std::uint32_t x;
        std::uint32_t row;
    };
    std::uint32_t width_;
    std::uint32_t unit_;
    std::uint32_t height_;
    std::vector<Item> items_;
};

#endif // UPDATEMAP_TOOL_PICTURE_LEGEND_H
