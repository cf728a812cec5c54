// The change picture's rules, written out from its documentation for the tests to work out
// expected pixels from the cells and records a pixel covers.
#ifndef UPDATEMAP_TESTS_PICTURE_RULES_H
#define UPDATEMAP_TESTS_PICTURE_RULES_H

#include "png_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// A rectangle of cells, corners included.
struct Rect {
    std::uint32_t x1, y1, x2, y2;
};

inline bool inRects(const std::vector<Rect> &rects, std::uint64_t x, std::uint64_t y) {
    for (const Rect &r : rects) {
        if (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2) {
            return true;
        }
    }
    return false;
}

// The red or green of a pixel where changed of its cells or records changed: full strength
// for any change, 0 for none.
inline std::uint8_t changeLevel(std::uint64_t changed) {
    return changed == 0 ? 0 : 255;
}

// The gray of a terrain id.
inline std::uint8_t grayOf(std::uint16_t id) {
    return static_cast<std::uint8_t>(16 + 5 * ((7 * std::uint32_t{id}) % 17));
}

// Each map pixel is a square of zoom x zoom picture pixels: the smallest whole factor that
// makes the picture at least 512 wide, at most 16.
inline std::uint32_t zoomOf(std::uint32_t width) {
    std::uint32_t zoom = 1;
    while (width * zoom < 512 && zoom < 16) {
        ++zoom;
    }
    return zoom;
}

// A pixel of the map: its changed cells and records, the ids of its cells before the run,
// and whether it covers a cell of a region and one of their outline.
struct PixelFacts {
    std::uint64_t cells = 0, changedCells = 0, records = 0, changedRecords = 0;
    std::vector<std::uint16_t> ids;
    bool region = false, outline = false;
};

// Its colour by the rules: changes bright and pure; else the gray of the id most cells hold
// (the lowest among equals), blue raised in a region and 255 on an outline.
inline std::array<std::uint8_t, 3> colourOf(const PixelFacts &f) {
    if (f.changedCells != 0 || f.changedRecords != 0) {
        return {changeLevel(f.changedCells), changeLevel(f.changedRecords), 0};
    }
    // In ascending order, each id's cells are a run: the longest run wins, the first (lowest)
    // among equals.
    std::vector<std::uint16_t> sorted = f.ids;
    std::sort(sorted.begin(), sorted.end());
    std::uint16_t most = 0;
    std::size_t mostCount = 0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) {
            ++j;
        }
        if (j - i > mostCount) {
            most = sorted[i];
            mostCount = j - i;
        }
        i = j;
    }
    const std::uint8_t gray = f.ids.empty() ? 56 : grayOf(most);
    const std::uint8_t blue = f.outline  ? 255
                              : f.region ? static_cast<std::uint8_t>(gray + 96)
                                         : gray;
    return {gray, gray, blue};
}

// True when cell (x, y), in a region, has a neighbour in no region or off the map.
inline bool onOutline(const std::vector<Rect> &rects, std::uint32_t width, std::uint32_t height,
                      std::uint32_t x, std::uint32_t y) {
    if (!inRects(rects, x, y)) {
        return false;
    }
    return x == 0 || y == 0 || x + 1 == width || y + 1 == height || !inRects(rects, x - 1, y) ||
           !inRects(rects, x + 1, y) || !inRects(rects, x, y - 1) || !inRects(rects, x, y + 1);
}

// The legend below the map, as the documentation lays it out: units of 2 pixels in a picture
// at least 320 wide, else 1; a band of 4 + 11 x rows units on black; items (a swatch of 7 x 7
// units, 3 units, the label, 6 units a letter less the space after the last) 10 units apart
// from 4 units in, a row ending 4 units before the right edge at the latest unless the item is
// its first; swatches and letters 2 units below the top of their row.
struct LegendItem {
    std::string label;
    std::array<std::uint8_t, 3> fill;
    bool outlined;
    std::uint32_t x, row; // in units
};
struct Legend {
    std::uint32_t unit = 1, height = 0;
    std::vector<LegendItem> items;
};
inline Legend legendOf(std::uint32_t width, bool regions) {
    Legend legend;
    legend.unit = width >= 320 ? 2 : 1;
    legend.items = {{"terrain changed", {255, 0, 0}, false, 0, 0},
                    {"statics changed", {0, 255, 0}, false, 0, 0},
                    {"both", {255, 255, 0}, false, 0, 0}};
    if (regions) {
        legend.items.push_back({"region", {56, 56, 152}, true, 0, 0});
    }
    std::uint32_t x = 4, row = 0;
    for (LegendItem &item : legend.items) {
        const auto wide = static_cast<std::uint32_t>(7 + 3 + 6 * item.label.size() - 1);
        if (x > 4 && (x + wide + 4) * legend.unit > width) {
            x = 4;
            ++row;
        }
        item.x = x;
        item.row = row;
        x += wide + 10;
    }
    legend.height = (4 + 11 * (row + 1)) * legend.unit;
    return legend;
}

// The letters of the labels, 5 dots wide, standing on row 6 of 8 (a "g" hangs below), as
// drawn in the legend.
inline const std::vector<std::string> &letterDots(char c) {
    static const std::vector<std::pair<char, std::vector<std::string>>> letters = {
        {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."}},
        {'b', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", "....."}},
        {'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....."}},
        {'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....."}},
        {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."}},
        {'g', {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
        {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},
        {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....."}},
        {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."}},
        {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."}},
        {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."}},
        {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."}},
        {'t', {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##.", "....."}},
    };
    static const std::vector<std::string> blank(8, ".....");
    for (const auto &letter : letters) {
        if (letter.first == c) {
            return letter.second;
        }
    }
    return blank;
}

// The colour of pixel (x, y) of the legend band by the layout: black, a swatch, or a letter's
// dot in light gray.
inline std::array<std::uint8_t, 3> legendColour(const Legend &legend, std::uint32_t x,
                                                std::uint32_t y) {
    const std::uint32_t ux = x / legend.unit, uy = y / legend.unit;
    for (const LegendItem &item : legend.items) {
        const std::uint32_t top = 2 + 11 * item.row + 2;
        if (uy < top || uy >= top + 8) {
            continue;
        }
        const std::uint32_t line = uy - top;
        if (line < 7 && ux >= item.x && ux < item.x + 7) {
            const bool edge = line == 0 || line == 6 || ux == item.x || ux == item.x + 6;
            return item.outlined && edge ? std::array<std::uint8_t, 3>{56, 56, 255} : item.fill;
        }
        const std::uint32_t text = item.x + 10;
        if (ux >= text && ux < text + 6 * item.label.size()) {
            const std::uint32_t letter = (ux - text) / 6, dot = (ux - text) % 6;
            if (dot < 5 && letterDots(item.label[letter])[line][dot] == '#') {
                return {224, 224, 224};
            }
        }
    }
    return {0, 0, 0};
}

// The size of a picture w pixels wide whose map is mapHeight pixels high, with its legend, as
// its description gives it.
inline std::string sizeText(std::uint32_t w, std::uint32_t mapHeight, bool regions) {
    return std::to_string(w) + " x " + std::to_string(mapHeight + legendOf(w, regions).height) +
           " pixels";
}

// Checks the legend band of decoded pixels, w x h, which starts at row top.
inline void expectLegend(const std::vector<std::uint8_t> &pixels, std::uint32_t w, std::uint32_t h,
                         std::uint32_t top, bool regions) {
    const Legend legend = legendOf(w, regions);
    ASSERT_EQ(h, top + legend.height);
    for (std::uint32_t y = top; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t at = 3 * (std::size_t{y} * w + x);
            ASSERT_EQ((std::array<std::uint8_t, 3>{pixels[at], pixels[at + 1], pixels[at + 2]}),
                      legendColour(legend, x, y - top))
                << "legend pixel " << x << "," << y - top;
        }
    }
}

// Checks every pixel of png, a picture of width x height map pixels with its legend (with the
// region's item when regions), against colour(px, py) and the legend's layout.
template <class Colour>
void expectPixels(const std::string &png, std::uint32_t width, std::uint32_t height, bool regions,
                  const Colour &colour) {
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = decodePng(png, w, h);
    const std::uint32_t zoom = zoomOf(width);
    ASSERT_EQ(w, width * zoom);
    expectLegend(pixels, w, h, height * zoom, regions);
    for (std::uint32_t py = 0; py < height; ++py) {
        for (std::uint32_t px = 0; px < width; ++px) {
            const std::array<std::uint8_t, 3> want = colour(px, py);
            for (std::uint32_t y = py * zoom; y < (py + 1) * zoom; ++y) {
                for (std::uint32_t x = px * zoom; x < (px + 1) * zoom; ++x) {
                    const std::size_t at = 3 * (std::size_t{y} * w + x);
                    const std::array<std::uint8_t, 3> got{pixels[at], pixels[at + 1],
                                                          pixels[at + 2]};
                    // Compared before the assertion, which costs far more than the comparison
                    // under the sanitizers, over the million pixels of a large picture.
                    if (got != want) {
                        ASSERT_EQ(got, want) << "map pixel " << px << "," << py
                                             << ", picture pixel " << x << "," << y;
                    }
                }
            }
        }
    }
}

} // namespace picture

#endif // UPDATEMAP_TESTS_PICTURE_RULES_H
