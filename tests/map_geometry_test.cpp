// Where blocks and cells lie in a map of a given size, and the sizes a file of a given length
// can have, worked out here by hand for small maps.
#include "tool/map/map_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(MapGeometry, FileSizesMustMatchTheBlocks) {
    MapGeometry g;
    g.width = 24;
    g.height = 16; // 6 blocks
    EXPECT_TRUE(checkFileSize(g, "map.mul", 6 * 196, 196).ok());
    EXPECT_TRUE(checkFileSize(g, "staidx.mul", 6 * 12, 12).ok());
    // What the file holds, and the sizes that would fit it: the given width kept (24 cells, 3
    // block columns), the given height kept (16 cells, 2 block rows), then the shapes nearest
    // to a square, each both ways.
    const std::vector<std::pair<std::uint64_t, std::string>> rows = {
        {0, "; it holds no block"},
        {5 * 196, "; it holds 5 blocks, as a map of 40x8 or 8x40 cells does"},
        {6 * 196 + 1, "; that is no whole number of 196-byte blocks"},
        {12 * 196, "; it holds 12 blocks, as a map of 24x32, 48x16, 32x24 or 16x48 cells does"},
        {7 * 196, "; it holds 7 blocks, as a map of 56x8 or 8x56 cells does"},
        {1 * 196, "; it holds 1 block, as a map of 8x8 cells does"},
    };
    for (const auto &r : rows) {
        const Status s = checkFileSize(g, "map.mul", r.first, 196);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.message(), "map.mul: is " + std::to_string(r.first) +
                                   " bytes, but a map of 24x16 cells needs 6 blocks x 196 = " +
                                   "1176 bytes" + r.second);
    }
    const Status s = checkFileSize(g, "staidx.mul", 71, 12);
    EXPECT_EQ(s.message(), "staidx.mul: is 71 bytes, but a map of 24x16 cells needs 6 blocks x 12 "
                           "= 72 bytes; that is no whole number of 12-byte blocks");
    // The sizes of a full-size map, with the height and width given the wrong way round.
    g.width = 4096;
    g.height = 7168;
    std::string listed;
    for (const MapGeometry &fit : sizesOf(458752, g, 4)) {
        listed += std::to_string(fit.width) + "x" + std::to_string(fit.height) + " ";
    }
    EXPECT_EQ(listed, "4096x7168 7168x4096 8192x3584 3584x8192 ");
}

TEST(MapGeometry, BlocksAndCellsLieColumnByColumn) {
    MapGeometry g;
    g.width = 24;
    g.height = 16;
    EXPECT_EQ(g.blockRows(), 2U);
    EXPECT_EQ(g.blockColumns(), 3U);
    EXPECT_EQ(g.blocks(), 6U);
    const std::uint64_t xs[] = {0, 0, 8, 8, 16, 16};
    const std::uint64_t ys[] = {0, 8, 0, 8, 0, 8};
    for (std::uint64_t b = 0; b < 6; ++b) {
        EXPECT_EQ(g.blockX(b), xs[b]);
        EXPECT_EQ(g.blockY(b), ys[b]);
    }
    EXPECT_TRUE(g.contains(23, 15));
    EXPECT_FALSE(g.contains(24, 0));
    EXPECT_FALSE(g.contains(0, 16));
}

} // namespace

namespace {

TEST(RegionSet, ABlocksMaskHoldsExactlyItsCellsInTheRegions) {
    // Checked cell by cell against the rectangles themselves, for sets of one to many regions
    // whose edges fall anywhere in a block, and blocks all over a small map and at its ends.
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint64_t below) {
        seed = seed * 1103515245U + 12345U;
        return std::uint64_t{seed >> 8} % below;
    };
    const std::uint64_t width = 96, height = 64;
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{40}, std::size_t{300}}) {
        std::vector<CellRect> rects;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t x1 = next(width), y1 = next(height);
            const std::uint64_t side = count > 40 ? 4 : 30;
            rects.push_back(CellRect{x1, y1, std::min(width - 1, x1 + next(side)),
                                     std::min(height - 1, y1 + next(side))});
        }
        const RegionSet set(rects);
        for (std::uint64_t by = 0; by < height; by += 8) {
            for (std::uint64_t bx = 0; bx < width; bx += 8) {
                const std::uint64_t mask = set.blockMask(bx, by);
                for (std::uint64_t k = 0; k < 64; ++k) {
                    const std::uint64_t x = bx + k % 8, y = by + k / 8;
                    bool in = false;
                    for (const CellRect &r : rects) {
                        in = in || (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2);
                    }
                    ASSERT_EQ((mask >> k & 1) != 0, in)
                        << count << " regions, cell " << x << "," << y;
                }
            }
        }
    }
    EXPECT_EQ(RegionSet().blockMask(0, 0), 0U);
    // A single cell, and a block whose cells reach past the last edge.
    EXPECT_EQ(RegionSet({CellRect{9, 10, 9, 10}}).blockMask(8, 8), std::uint64_t{1} << 17);
    EXPECT_EQ(RegionSet({CellRect{0, 0, 3, 0}}).blockMask(0, 0), 0xFU);
}

} // namespace
