// A picture of where a run changed the map, one pixel per scale x scale cells, written as an
// 8-bit RGB PNG. Red tells the share of a pixel's cells whose terrain id changed, green the
// share of the statics records on its cells whose art id or hue changed (each 0 when none did,
// else 64 plus up to 191 in proportion), and blue is 96 where a pixel has a cell in a region.
#ifndef UPDATEMAP_TOOL_CHANGE_PICTURE_H
#define UPDATEMAP_TOOL_CHANGE_PICTURE_H

#include "tool/byte_stream.h"
#include "tool/map_geometry.h"
#include "tool/status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

class ChangePicture {
public:
    // A picture of geometry at scale (1, 2, 4 or 8); regions, which may be null, must outlive
    // it. Holds 3 bytes per pixel.
    ChangePicture(const MapGeometry &geometry, std::uint32_t scale, const RegionSet *regions);

    // Size in pixels.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Cells along a side of a pixel.
    std::uint32_t scale() const { return std::uint32_t{1} << shift_; }
    // The pixel of cell (x, y), which lies in the map.
    std::size_t pixelOf(std::uint64_t x, std::uint64_t y) const {
        return static_cast<std::size_t>((y >> shift_) * width_ + (x >> shift_));
    }

    // Counts count more cells of pixel whose terrain id changed.
    void addChangedCells(std::size_t pixel, std::uint32_t count) {
        std::uint8_t &red = pixels_[3 * pixel];
        red = static_cast<std::uint8_t>(red + count);
    }
    // Counts covered more records on cells of pixel, changed of which changed.
    void addRecords(std::size_t pixel, std::uint64_t covered, std::uint64_t changed) {
        std::uint8_t *p = &pixels_[3 * pixel];
        if (covered < kSpilled && p[kCovered] + covered < kSpilled) {
            p[kCovered] = static_cast<std::uint8_t>(p[kCovered] + covered);
            p[kChanged] = static_cast<std::uint8_t>(p[kChanged] + changed);
        } else {
            addSpilled(pixel, covered, changed);
        }
    }

    // Writes the picture as a PNG to out, row 0 at y = 0.
    Status write(ByteSink &out) const;

private:
    // Until the picture is written, each pixel's three bytes hold the number of its cells whose
    // terrain id changed (at most 64), and the numbers of changed records and of all records
    // on its cells while there are fewer than 255; a pixel with more has kSpilled records
    // there and its counts in spilled_. Blue is found when the picture is written.
    static constexpr std::size_t kChanged = 1;
    static constexpr std::size_t kCovered = 2;
    static constexpr std::uint8_t kSpilled = 255;
    struct Counts {
        std::uint64_t changed = 0;
        std::uint64_t covered = 0;
    };
    void addSpilled(std::size_t pixel, std::uint64_t covered, std::uint64_t changed);
    // The record counts of a pixel.
    Counts records(std::size_t pixel) const;
    // Writes into row the colours of pixel row py, blue set where region cells lie.
    void fillRow(std::uint32_t py, std::uint8_t *row) const;

    unsigned shift_;
    std::uint32_t width_;
    std::uint32_t height_;
    const RegionSet *regions_;
    // Zeroed memory from calloc, which the system hands out untouched for large sizes: a
    // picture of a map that turns out far smaller than --map-size said costs the pages its
    // few pixels touch, not the whole picture. Throws std::bad_alloc when it cannot be had.
    struct FreeBytes {
        void operator()(std::uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], FreeBytes> pixels_;
    std::unordered_map<std::size_t, Counts> spilled_;
};

#endif // UPDATEMAP_TOOL_CHANGE_PICTURE_H
