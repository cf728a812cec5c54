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

// A changed share: 128 + 127 x changed / covered, rounded; 0 when nothing changed.
inline std::uint8_t share(std::uint64_t changed, std::uint64_t covered) {
    return changed == 0 ? 0
                        : static_cast<std::uint8_t>(128 + (127 * changed + covered / 2) / covered);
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
        return {share(f.changedCells, f.cells), share(f.changedRecords, f.records), 0};
    }
    std::uint16_t most = 0;
    std::size_t mostCount = 0;
    for (const std::uint16_t id : f.ids) {
        const auto n = static_cast<std::size_t>(std::count(f.ids.begin(), f.ids.end(), id));
        if (n > mostCount || (n == mostCount && id < most)) {
            most = id;
            mostCount = n;
        }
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

// Checks every pixel of png, a picture of width x height map pixels, against colour(px, py).
template <class Colour>
void expectPixels(const std::string &png, std::uint32_t width, std::uint32_t height,
                  const Colour &colour) {
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = decodePng(png, w, h);
    const std::uint32_t zoom = zoomOf(width);
    ASSERT_EQ(w, width * zoom);
    ASSERT_EQ(h, height * zoom);
    for (std::uint32_t py = 0; py < height; ++py) {
        for (std::uint32_t px = 0; px < width; ++px) {
            const std::array<std::uint8_t, 3> want = colour(px, py);
            for (std::uint32_t y = py * zoom; y < (py + 1) * zoom; ++y) {
                for (std::uint32_t x = px * zoom; x < (px + 1) * zoom; ++x) {
                    const std::size_t at = 3 * (std::size_t{y} * w + x);
                    ASSERT_EQ(
                        (std::array<std::uint8_t, 3>{pixels[at], pixels[at + 1], pixels[at + 2]}),
                        want)
                        << "map pixel " << px << "," << py << ", picture pixel " << x << "," << y;
                }
            }
        }
    }
}

} // namespace picture

#endif // UPDATEMAP_TESTS_PICTURE_RULES_H
