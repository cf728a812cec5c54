// Regions and the change picture, checked against a model of the map written here from the
// file layout: cells in a plain width x height grid, records with their cells, and the
// expected pixels worked out cell by cell.
#include "tests/mapping_tables.h"
#include "tool/map/change_picture.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/map_pass.h"
#include "tool/passes/statics_pass.h"

#include "fixtures.h"
#include "picture_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using fixture::Record;
using picture::changeLevel;
using picture::colourOf;
using picture::expectPixels;
using picture::inRects;
using picture::onOutline;
using picture::PixelFacts;
using picture::Rect;
using picture::zoomOf;

// A record placed on the map: the block whose entry holds it and the record's bytes.
struct Placed {
    std::uint32_t block;
    Record record;
};

// One case: a small map, its regions, and records placed by hand.
struct Case {
    const char *name;
    std::uint32_t width, height;
    std::vector<Rect> regions;
    std::vector<Placed> records;
    std::vector<std::uint32_t> emptyBlocks; // entries written as 0xFFFFFFFF even if not empty
};

// The model of a map: terrain id of each cell, row by row.
struct Model {
    std::uint32_t width, height;
    std::vector<std::uint16_t> ids;
    std::uint16_t &at(std::uint32_t x, std::uint32_t y) { return ids[y * width + x]; }
};

// Terrain ids that make a pattern across block edges: 1 to 5.
Model modelOf(std::uint32_t width, std::uint32_t height) {
    Model m{width, height, std::vector<std::uint16_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            m.at(x, y) = static_cast<std::uint16_t>((x * 7 + y * 3) % 5 + 1);
        }
    }
    return m;
}

// The map file of a model: blocks column by column, cells row by row in a block.
std::string mapFile(Model &m) {
    std::string bytes;
    const std::uint32_t rows = m.height / 8;
    for (std::uint32_t b = 0; b < m.width / 8 * rows; ++b) {
        const std::uint32_t x0 = b / rows * 8;
        const std::uint32_t y0 = b % rows * 8;
        bytes += fixture::u32(0xA0000000 + b);
        for (std::uint32_t k = 0; k < 64; ++k) {
            bytes += fixture::u16(m.at(x0 + k % 8, y0 + k / 8)) + static_cast<char>(k);
        }
    }
    return bytes;
}

// Cell of a record of block.
std::array<std::uint64_t, 2> cellOf(const Case &c, const Placed &p) {
    const std::uint32_t rows = c.height / 8;
    return {std::uint64_t{p.block / rows * 8} + p.record.x,
            std::uint64_t{p.block % rows * 8} + p.record.y};
}

// Index and data of the records, entry by entry, each entry's records in the order given.
void staticsFiles(const Case &c, std::string &index, std::string &data) {
    const std::uint32_t blocks = c.width / 8 * (c.height / 8);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::string bytes;
        for (const Placed &p : c.records) {
            if (p.block == b) {
                bytes += fixture::record(p.record);
            }
        }
        bool empty = bytes.empty();
        for (const std::uint32_t e : c.emptyBlocks) {
            empty = empty || e == b;
        }
        index += fixture::entry({empty ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()),
                                 empty ? 0 : static_cast<std::uint32_t>(bytes.size()), b});
        if (!empty) {
            data += bytes;
        }
    }
}

// The translation every case uses: terrain 1 -> 10, 2 -> 20 and 3 -> 3 (named but unchanged);
// art 100 -> 101 and 102 -> 102; hues set for art 101 and 103.
struct Tables {
    TranslationTable terrain, art, hue;
    Tables() {
        terrain.insert(1, 10);
        terrain.insert(2, 20);
        terrain.insert(3, 3);
        art.insert(100, 101);
        art.insert(102, 102);
        hue.insert(101, 7);
        hue.insert(103, 9);
    }
};

std::uint16_t newHue(std::uint16_t newArt, std::uint16_t hue) {
    return newArt == 101 ? 7 : newArt == 103 ? 9 : hue;
}

// Records placed on and around the edges of the region 5,3..12,9 of a 16x16 map (blocks 0
// and 1 in column 0, 2 and 3 in column 1), at offsets of 8 or more, and off the map.
const std::vector<Placed> kEdgeRecords = {
    {0, {100, 5, 3, 0, 1}},      // corner of the region
    {0, {100, 4, 3, 1, 2}},      // just left of it
    {0, {100, 5, 2, 2, 3}},      // just above it
    {0, {102, 6, 4, 3, 4}},      // mapped to itself: hue unchanged, not changed
    {0, {103, 7, 7, 4, 5}},      // hue only, by art 103
    {0, {100, 12, 9, 5, 6}},     // offset 12: the far corner, in block 3
    {0, {100, 13, 9, 6, 6}},     // just right of it
    {0, {100, 12, 10, 7, 6}},    // just below it
    {0, {100, 200, 3, 8, 6}},    // off the map
    {1, {100, 0, 0, 9, 8}},      // (0, 8): outside
    {1, {100, 5, 1, 10, 8}},     // (5, 9): region's bottom edge
    {1, {104, 5, 1, 11, 8}},     // unmapped art
    {2, {100, 0, 3, 12, 0}},     // (8, 3): region's top edge
    {2, {100, 4, 0, 13, 0}},     // (12, 0): above
    {2, {100, 255, 255, 14, 0}}, // off the map
    {3, {100, 7, 7, 15, 0}},     // (15, 15): outside
    {3, {101, 0, 0, 16, 3}},     // (8, 8): inside, hue only
};

const std::vector<Case> kCases = {
    {"one region across four blocks", 16, 16, {{5, 3, 12, 9}}, kEdgeRecords, {}},
    {"no region", 16, 16, {}, kEdgeRecords, {}},
    {"whole map", 16, 16, {{0, 0, 15, 15}}, kEdgeRecords, {}},
    // A region one cell wide on the map's left edge and one that is exactly block 3.
    {"block edges", 16, 16, {{0, 0, 0, 15}, {8, 8, 15, 15}}, kEdgeRecords, {}},
    {"empty entries", 16, 16, {{5, 3, 12, 9}}, kEdgeRecords, {1, 3}},
    // Block 2 is covered by two regions together but by neither alone; block 4 (x 16..23,
    // y 0..7) wholly by one.
    {"regions that meet",
     24,
     16,
     {{8, 0, 11, 7}, {12, 0, 23, 7}, {0, 15, 0, 15}, {3, 9, 3, 9}},
     {{2, {100, 3, 3, 0, 0}},
      {2, {100, 4, 3, 0, 0}},
      {4, {101, 7, 7, 0, 1}},
      {4, {100, 0, 8, 0, 1}},
      {1, {100, 0, 7, 0, 0}},
      {1, {100, 3, 1, 0, 0}},
      {0, {100, 3, 9, 0, 0}},
      {0, {100, 17, 3, 0, 0}},
      {5, {100, 0, 0, 0, 0}}},
     {}},
    {"one cell", 8, 8, {{7, 7, 7, 7}}, {{0, {100, 7, 7, 0, 0}}, {0, {100, 7, 6, 0, 0}}}, {}},
    // A pixel that a region's edge cuts (block 1's, up to scale 2) with a changed record of
    // block 0's entry on it, in the region, and the one record of block 1's, just outside it:
    // the pixel covers both.
    {"an entry beside a region's edge",
     16,
     16,
     {{5, 3, 12, 9}},
     {{0, {100, 5, 9, 0, 0}}, {1, {100, 4, 1, 0, 0}}},
     {}},
};

// Everything the passes produce for a case at one scale.
struct Outcome {
    std::string map, index, data;
    MapResult mapResult;
    StaticsResult staticsResult;
    std::vector<std::uint64_t> cellsById;
    StaticsTally tally;
    std::string png;
    std::string description; // the picture's
};

Outcome run(const Case &c, const std::string &map, const std::string &index,
            const std::string &data, std::uint32_t scale, bool picture, bool inMemory,
            bool runMap = true, bool runStatics = true) {
    // The terrain is drawn on the helper thread, except when the data is read in pieces.
    const Tables t;
    MapGeometry g;
    g.width = c.width;
    g.height = c.height;
    std::vector<CellRect> rects;
    for (const Rect &r : c.regions) {
        rects.push_back({r.x1, r.y1, r.x2, r.y2});
    }
    const RegionSet regions(rects);
    ChangePicture image(g, scale, &regions, inMemory);
    const PassScope scope{g, &regions, picture ? &image : nullptr};
    Outcome o;
    if (runMap) {
        MemorySource in(map, 100);
        MemorySink out;
        const Status s =
            translateMap(in, out, terrainTables(t.terrain), o.mapResult, &o.cellsById, &scope);
        EXPECT_TRUE(s.ok()) << s.message();
        o.map = out.bytes();
    }
    if (runStatics) {
        MemorySource in(index, 30);
        MemoryRandomSource records(data, inMemory);
        MemorySink indexOut, dataOut;
        const Status s = translateStatics(
            {in, records, indexOut, dataOut}, staticsTables(t.art, t.hue),
            [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) {}, o.staticsResult,
            &o.tally, &scope);
        EXPECT_TRUE(s.ok()) << s.message();
        o.index = indexOut.bytes();
        o.data = dataOut.bytes();
    }
    if (picture) {
        MemorySink out;
        const Status s = image.write(out);
        EXPECT_TRUE(s.ok()) << s.message();
        o.png = out.bytes();
        o.description = image.description();
    }
    return o;
}

TEST(Regions, PassesTranslateOnlyInRegionsAndDrawWhatChanged) {
    for (const Case &c : kCases) {
        Model before = modelOf(c.width, c.height);
        const std::string map = mapFile(before);
        std::string index, data;
        staticsFiles(c, index, data);

        // The expected map and counts, cell by cell.
        Model after = before;
        std::vector<std::uint64_t> cellsById(65536, 0);
        std::uint64_t cellsChanged = 0;
        std::vector<bool> cellChanged(std::size_t{c.width} * c.height, false);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                if (!c.regions.empty() && !inRects(c.regions, x, y)) {
                    continue;
                }
                std::uint16_t &id = after.at(x, y);
                ++cellsById[id];
                const std::uint16_t to = id == 1 ? 10 : id == 2 ? 20 : id;
                cellChanged[y * c.width + x] = to != id;
                cellsChanged += to != id ? 1U : 0U;
                id = to;
            }
        }
        // The expected records, in index order, and their counts.
        std::vector<Record> records;
        std::vector<bool> recordChanged;
        std::vector<std::uint64_t> byArt(65536, 0);
        std::uint64_t artChanged = 0, hueChanged = 0;
        Case ordered = c;
        ordered.records.clear();
        for (std::uint32_t b = 0; b < c.width / 8 * (c.height / 8); ++b) {
            bool empty = false;
            for (const std::uint32_t e : c.emptyBlocks) {
                empty = empty || e == b;
            }
            for (const Placed &p : c.records) {
                if (p.block == b && !empty) {
                    ordered.records.push_back(p);
                }
            }
        }
        for (const Placed &p : ordered.records) {
            const auto cell = cellOf(c, p);
            Record r = p.record;
            if (c.regions.empty() || inRects(c.regions, cell[0], cell[1])) {
                ++byArt[r.art];
                const std::uint16_t art = r.art == 100 ? 101 : r.art;
                const std::uint16_t hue = newHue(art, r.hue);
                artChanged += art != r.art ? 1U : 0U;
                hueChanged += hue != r.hue ? 1U : 0U;
                r.art = art;
                r.hue = hue;
            }
            recordChanged.push_back(!(r == p.record));
            records.push_back(r);
        }

        for (const bool inMemory : {true, false}) {
            for (const std::uint32_t scale : {1U, 2U, 4U, 8U}) {
                SCOPED_TRACE(std::string(c.name) + ", scale " + std::to_string(scale) +
                             (inMemory ? "" : ", data read in pieces"));
                const Outcome o = run(c, map, index, data, scale, true, inMemory);
                EXPECT_EQ(o.map, mapFile(after));
                EXPECT_EQ(o.mapResult.cellsChanged, cellsChanged);
                EXPECT_EQ(o.cellsById, cellsById);
                ASSERT_EQ(o.staticsResult.records, records.size());
                EXPECT_EQ(o.data, fixture::records(records));
                EXPECT_EQ(o.index.size(), index.size());
                EXPECT_EQ(o.staticsResult.artChanged, artChanged);
                EXPECT_EQ(o.staticsResult.hueChanged, hueChanged);
                EXPECT_EQ(o.tally.byArt, byArt);

                // The expected picture, pixel by pixel from the cells each covers.
                expectPixels(o.png, c.width / scale, c.height / scale, !c.regions.empty(),
                             [&](std::uint32_t px, std::uint32_t py) {
                                 PixelFacts f;
                                 for (std::uint32_t y = py * scale; y < (py + 1) * scale; ++y) {
                                     for (std::uint32_t x = px * scale; x < (px + 1) * scale; ++x) {
                                         ++f.cells;
                                         f.changedCells += cellChanged[y * c.width + x] ? 1U : 0U;
                                         f.ids.push_back(before.at(x, y));
                                         f.region = f.region || inRects(c.regions, x, y);
                                         f.outline = f.outline ||
                                                     onOutline(c.regions, c.width, c.height, x, y);
                                     }
                                 }
                                 for (std::size_t i = 0; i < ordered.records.size(); ++i) {
                                     const auto cell = cellOf(c, ordered.records[i]);
                                     if (cell[0] / scale == px && cell[1] / scale == py &&
                                         cell[0] < c.width && cell[1] < c.height) {
                                         ++f.records;
                                         f.changedRecords += recordChanged[i] ? 1U : 0U;
                                     }
                                 }
                                 return colourOf(f);
                             });
            }
            // Without a picture the outputs are the same.
            const Outcome plain = run(c, map, index, data, 8, false, inMemory);
            EXPECT_EQ(plain.map, mapFile(after));
            EXPECT_EQ(plain.data, fixture::records(records));
            EXPECT_EQ(plain.tally.byArt, byArt);
        }
    }
}

TEST(Regions, PictureOfPassesThatDidNotRunHasNoRedOrGreen) {
    const Case &c = kCases.front();
    Model before = modelOf(c.width, c.height);
    const std::string map = mapFile(before);
    std::string index, data;
    staticsFiles(c, index, data);
    for (const bool mapRuns : {false, true}) {
        const Outcome o = run(c, map, index, data, 1, true, true, mapRuns, !mapRuns);
        std::uint32_t w = 0, h = 0;
        const std::vector<std::uint8_t> pixels = decodePng(o.png, w, h);
        ASSERT_EQ(w, 16U * 16);
        // The map's rows, above its legend.
        const std::uint32_t mapRows = 16U * 16;
        picture::expectLegend(pixels, w, h, mapRows, true);
        std::size_t red = 0, green = 0, unreadGray = 0;
        for (std::uint32_t y = 0; y < mapRows; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t *p = &pixels[3 * (std::size_t{y} * w + x)];
                red += p[0] > p[1] ? 1U : 0U;
                green += p[1] > p[0] ? 1U : 0U;
                unreadGray += p[0] == 56 && p[1] == 56 ? 1U : 0U;
                // Nothing outside the region is blue, nor is a change.
                if (!inRects(c.regions, x / 16, y / 16) || p[0] != p[1]) {
                    EXPECT_EQ(p[2], p[0] != p[1] ? 0 : p[0]) << x << "," << y;
                }
            }
        }
        EXPECT_EQ(red != 0, mapRuns);
        EXPECT_EQ(green != 0, !mapRuns);
        // Without the map pass, the map is one gray, and the legend says why.
        EXPECT_EQ(unreadGray + green, mapRuns ? 0 : std::size_t{w} * mapRows);
        EXPECT_EQ(o.description,
                  picture::sizeText(256, 256, true) +
                      ", 16 x 16 pixels per cell, a legend below; red: terrain changed, green: "
                      "statics changed, yellow: both, blue: regions, gray: " +
                      (mapRuns ? "the map before" : "the map (not read)"));
    }
}

TEST(Regions, GreenCountsManyRecordsOnOnePixel) {
    // 300 records on one cell, 100 changed: more than a pixel holds before it spills.
    Case c{"crowded", 8, 8, {}, {}, {}};
    for (int i = 0; i < 300; ++i) {
        c.records.push_back({0, {static_cast<std::uint16_t>(i % 3 == 0 ? 100 : 104), 2, 2, 0, 0}});
    }
    c.records.push_back({0, {104, 3, 2, 0, 0}});
    Model before = modelOf(c.width, c.height);
    std::string index, data;
    staticsFiles(c, index, data);
    for (const std::uint32_t scale : {1U, 8U}) {
        const Outcome o = run(c, mapFile(before), index, data, scale, true, true, false, true);
        std::uint32_t w = 0, h = 0;
        const std::vector<std::uint8_t> pixels = decodePng(o.png, w, h);
        const std::size_t zoom = zoomOf(8 / scale);
        const std::size_t at = 3 * zoom * (2 / scale * w + 2 / scale);
        EXPECT_EQ(pixels[at], 0);
        EXPECT_EQ(pixels[at + 1], changeLevel(100));
        EXPECT_EQ(pixels[at + 1], 255);
        EXPECT_EQ(pixels[at + 2], 0);
    }
}

TEST(Regions, RegionSetAnswersAsItsRectanglesDo) {
    std::mt19937 random(12345);
    const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int round = 0; round < 200; ++round) {
        std::vector<Rect> rects;
        std::vector<CellRect> cellRects;
        for (std::uint32_t n = below(5); n > 0; --n) {
            const std::uint32_t x1 = below(40), y1 = below(40);
            const Rect r{x1, y1, x1 + below(40 - x1), y1 + below(40 - y1)};
            rects.push_back(r);
            cellRects.push_back({r.x1, r.y1, r.x2, r.y2});
        }
        const RegionSet set(cellRects);
        EXPECT_EQ(set.empty(), rects.empty());
        for (std::uint32_t y = 0; y < 45; ++y) {
            for (std::uint32_t x = 0; x < 45; ++x) {
                ASSERT_EQ(set.contains(x, y), inRects(rects, x, y)) << x << "," << y;
            }
        }
        // Rectangles of any shape, some reaching past every region.
        const auto expected = [&](std::uint64_t x1, std::uint64_t y1, std::uint64_t x2,
                                  std::uint64_t y2) {
            bool in = false, out = false;
            for (std::uint64_t y = y1; y <= y2; ++y) {
                for (std::uint64_t x = x1; x <= x2; ++x) {
                    (inRects(rects, x, y) ? in : out) = true;
                }
            }
            return !in   ? RegionSet::Overlap::kOutside
                   : out ? RegionSet::Overlap::kPartial
                         : RegionSet::Overlap::kInside;
        };
        for (int q = 0; q < 20; ++q) {
            const std::uint64_t x1 = below(50), y1 = below(50);
            const std::uint64_t x2 = x1 + below(20), y2 = y1 + below(20);
            EXPECT_EQ(set.overlap({x1, y1, x2, y2}, 1000), expected(x1, y1, x2, y2));
        }
        for (const std::uint64_t extent : {1U, 8U, 13U}) {
            const std::uint64_t x1 = below(45);
            const std::uint64_t x2 = x1 + extent - 1;
            std::vector<RegionSet::Overlap> column;
            set.overlapColumn(x1, x2, 4, extent, 12, column);
            ASSERT_EQ(column.size(), 12U);
            for (std::uint64_t r = 0; r < 12; ++r) {
                EXPECT_EQ(column[r], expected(x1, 4 * r, x2, 4 * r + extent - 1))
                    << "column " << x1 << " row " << r << " extent " << extent;
            }
        }
    }
}

TEST(Regions, BlockOverlapsFindTheFirstAndLastBlocksThatMeetTheRegions) {
    // A map of 6 by 5 blocks, regions anywhere in it, spans of blocks across columns, and
    // extents of a block and of more than one, each against the blocks' cells one by one.
    MapGeometry g;
    g.width = 48;
    g.height = 40;
    const std::uint64_t rows = g.blockRows(), blocks = g.blocks();
    std::mt19937 random(2718);
    const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int round = 0; round < 100; ++round) {
        std::vector<Rect> rects;
        std::vector<CellRect> cellRects;
        for (std::uint32_t n = 1 + below(3); n > 0; --n) {
            const std::uint32_t x1 = below(48), y1 = below(40);
            const Rect r{x1, y1, x1 + below(std::min(48 - x1, 6U)),
                         y1 + below(std::min(40 - y1, 6U))};
            rects.push_back(r);
            cellRects.push_back({r.x1, r.y1, r.x2, r.y2});
        }
        const RegionSet set(cellRects);
        for (const std::uint64_t extent : {8U, 13U}) {
            const auto meets = [&](std::uint64_t b) {
                const std::uint64_t x = b / rows * 8, y = b % rows * 8;
                for (std::uint64_t cy = y; cy < y + extent; ++cy) {
                    for (std::uint64_t cx = x; cx < x + extent; ++cx) {
                        if (inRects(rects, static_cast<std::uint32_t>(cx),
                                    static_cast<std::uint32_t>(cy))) {
                            return true;
                        }
                    }
                }
                return false;
            };
            BlockOverlaps overlaps(set, g, extent);
            for (int q = 0; q < 10; ++q) {
                const std::uint64_t from = below(static_cast<std::uint32_t>(blocks));
                const std::uint64_t to =
                    from + below(static_cast<std::uint32_t>(blocks - from) + 1);
                std::uint64_t first = 0, last = 0;
                overlaps.meetingSpan(from, to, first, last);
                std::uint64_t wantFirst = to, wantLast = from;
                for (std::uint64_t b = from; b < to; ++b) {
                    if (meets(b)) {
                        wantFirst = std::min(wantFirst, b);
                        wantLast = b;
                    }
                }
                EXPECT_EQ(first, wantFirst) << from << ".." << to << " extent " << extent;
                EXPECT_EQ(last, wantLast) << from << ".." << to << " extent " << extent;
            }
        }
    }
}

// A sink that fails on its first write.
class RefusingSink : public ByteSink {
public:
    Status write(const std::uint8_t *, std::size_t) override {
        return Status::error("picture.png", "cannot write: No space left on device");
    }
};

TEST(ChangePicture, TheLegendBelowTheMapNamesEachColour) {
    // A map of 64 x 64 cells at scale 1 with a region: 512 x 512 pixels of map, then the legend
    // in dots of 2 x 2 pixels. Worked out by hand from the layout: row 0 holds "terrain changed"
    // (swatch at x 8..21) and "statics changed" (4 + 99 + 10 units in: x 226..239), row 1
    // "both" (x 8..21) and "region" (4 + 33 + 10 units in: x 94..107); swatches are 14 pixels
    // square, 8 pixels below the top of row 0's band and 30 below it for row 1; the band is
    // (4 + 2 x 11) x 2 = 52 high.
    MapGeometry g;
    g.width = 64;
    g.height = 64;
    const RegionSet regions(std::vector<CellRect>{{0, 0, 7, 7}});
    const ChangePicture image(g, 1, &regions);
    MemorySink out;
    ASSERT_TRUE(image.write(out).ok());
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = decodePng(out.bytes(), w, h);
    ASSERT_EQ(w, 512U);
    ASSERT_EQ(h, 512U + 52);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = 3 * (std::size_t{512 + y} * w + x);
        return std::array<std::uint8_t, 3>{pixels[i], pixels[i + 1], pixels[i + 2]};
    };
    using C = std::array<std::uint8_t, 3>;
    struct Swatch {
        std::uint32_t x, y;
        C inside, edge;
    };
    for (const Swatch &s :
         {Swatch{8, 8, {255, 0, 0}, {255, 0, 0}}, Swatch{226, 8, {0, 255, 0}, {0, 255, 0}},
          Swatch{8, 30, {255, 255, 0}, {255, 255, 0}},
          Swatch{94, 30, {56, 56, 152}, {56, 56, 255}}}) {
        SCOPED_TRACE("swatch at " + std::to_string(s.x) + "," + std::to_string(s.y));
        EXPECT_EQ(at(s.x - 1, s.y + 7), (C{0, 0, 0}));
        EXPECT_EQ(at(s.x + 14, s.y + 7), (C{0, 0, 0}));
        EXPECT_EQ(at(s.x + 7, s.y - 1), (C{0, 0, 0}));
        EXPECT_EQ(at(s.x + 7, s.y + 14), (C{0, 0, 0}));
        EXPECT_EQ(at(s.x, s.y), s.edge);
        EXPECT_EQ(at(s.x + 1, s.y + 7), s.edge);
        EXPECT_EQ(at(s.x + 13, s.y + 13), s.edge);
        EXPECT_EQ(at(s.x + 2, s.y + 2), s.inside);
        EXPECT_EQ(at(s.x + 7, s.y + 7), s.inside);
    }
    // The "t" of "terrain", from x 28: a stem at dot 1 of its first row, a bar over dots 0 to
    // 3 of its third, and dot 4 dark there.
    const C text{224, 224, 224};
    EXPECT_EQ(at(28, 8), (C{0, 0, 0}));
    EXPECT_EQ(at(30, 8), text);
    EXPECT_EQ(at(31, 9), text);
    for (std::uint32_t x = 28; x < 36; ++x) {
        EXPECT_EQ(at(x, 12), text) << x;
    }
    EXPECT_EQ(at(36, 12), (C{0, 0, 0}));
    // Each label is as many letters as it says: the lit dots of "both" (x 28 to 50, row 1) are
    // those of b, o, t and h.
    std::size_t lit = 0;
    for (std::uint32_t y = 30; y < 46; y += 2) {
        for (std::uint32_t x = 28; x < 28 + 4 * 12; x += 2) {
            lit += at(x, y) == text ? 1U : 0U;
        }
    }
    EXPECT_EQ(lit, 16U + 12 + 12 + 14);
}

TEST(ChangePicture, WriteErrorsAreReturned) {
    MapGeometry g;
    g.width = 64;
    g.height = 64;
    const ChangePicture picture(g, 1, nullptr);
    RefusingSink out;
    const Status s = picture.write(out);
    EXPECT_EQ(s.message(), "picture.png: cannot write: No space left on device");
}

} // namespace

namespace {

TEST(ChangePicture, GraysSpreadOverSixteenLevelsAndIdsNextToEachOtherDiffer) {
    std::vector<bool> levels(256, false);
    for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
        const std::uint8_t gray = ChangePicture::grayOf(static_cast<std::uint16_t>(id));
        ASSERT_EQ(gray, picture::grayOf(static_cast<std::uint16_t>(id))) << id;
        ASSERT_GE(gray, 16) << id;
        ASSERT_LE(gray, 100) << id;
        levels[gray] = true;
        if (id > 0) {
            EXPECT_NE(gray, ChangePicture::grayOf(static_cast<std::uint16_t>(id - 1))) << id;
        }
    }
    EXPECT_GE(std::count(levels.begin(), levels.end(), true), 16);
}

TEST(ChangePicture, AnyShareOfChangeIsDrawnAtFullStrength) {
    // Every share of up to 600 cells or records, past the 254 records that a pixel counts in
    // its own bytes: one changed record of 600 shows as much as all of them.
    for (std::uint64_t covered = 0; covered <= 600; ++covered) {
        for (std::uint64_t changed = 0; changed <= covered; ++changed) {
            ASSERT_EQ(ChangePicture::shareColour(changed, covered), changeLevel(changed))
                << changed << " of " << covered;
        }
    }
}

TEST(ChangePicture, TheHelperThreadDrawsTheTerrainAsTheMapPassWouldItself) {
    // A map of 64 x 64 cells with ids in patches, handed over a block at a time, so that the
    // helper's ring of chunks goes round many times.
    MapGeometry g;
    g.width = 64;
    g.height = 64;
    std::mt19937 random(7);
    std::vector<std::uint16_t> ids(64 * 64);
    std::uint16_t id = 0;
    for (std::uint16_t &cell : ids) {
        id = random() % 4 == 0 ? static_cast<std::uint16_t>(random() % 40) : id;
        cell = id;
    }
    std::string map;
    for (std::uint32_t b = 0; b < 64; ++b) {
        map += fixture::u32(b);
        for (std::uint32_t k = 0; k < 64; ++k) {
            map += fixture::u16(ids[(b % 8 * 8 + k / 8) * 64 + b / 8 * 8 + k % 8]) + '\0';
        }
    }
    // Drawn where the blocks are handed over, on the helper thread, and read by the picture
    // itself from the map (with a block past the map, left out, and a few bytes more).
    const std::string longer = map + map.substr(0, 196 + 5);
    for (const std::uint32_t scale : {1U, 2U, 4U, 8U}) {
        std::string pngs[3];
        for (const int way : {0, 1, 2}) {
            ChangePicture image(g, scale, nullptr, way != 0);
            MemoryRandomSource whole(longer, false);
            if (way == 2) {
                ASSERT_TRUE(image.drawMapFrom(whole));
                ASSERT_TRUE(image.drawsMapItself());
            }
            for (std::uint32_t b = 0; b < 65; ++b) { // one block past the map, left out
                image.addMapBlocks(reinterpret_cast<const std::uint8_t *>(map.data()) +
                                       std::size_t{b % 64} * 196,
                                   1, b);
            }
            ASSERT_TRUE(image.finishMap().ok());
            MemorySink out;
            ASSERT_TRUE(image.write(out).ok());
            pngs[way] = out.bytes();
        }
        EXPECT_EQ(pngs[0], pngs[1]) << "scale " << scale;
        EXPECT_EQ(pngs[0], pngs[2]) << "scale " << scale;
        expectPixels(pngs[1], 64 / scale, 64 / scale, false,
                     [&](std::uint32_t px, std::uint32_t py) {
                         PixelFacts f;
                         for (std::uint32_t y = py * scale; y < (py + 1) * scale; ++y) {
                             for (std::uint32_t x = px * scale; x < (px + 1) * scale; ++x) {
                                 ++f.cells;
                                 f.ids.push_back(ids[y * 64 + x]);
                             }
                         }
                         return colourOf(f);
                     });
    }
}

TEST(ChangePicture, AMapThePictureCannotReadFailsTheDrawing) {
    // A map that fails to read past its first chunk: finishMap says so, and a picture with no
    // thread to spare does not read on its own.
    class FailingMap : public RandomByteSource {
    public:
        std::uint64_t size() const override { return 4096 * 196; }
        Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override {
            if (offset != 0) {
                return Status::error("MAP input", "cannot read: Input/output error");
            }
            std::memset(buffer, 0, count);
            return Status();
        }
    };
    MapGeometry g;
    g.width = 512;
    g.height = 512;
    FailingMap map;
    ChangePicture image(g, 8, nullptr, true);
    ASSERT_TRUE(image.drawMapFrom(map));
    const Status s = image.finishMap();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "MAP input: cannot read: Input/output error");
    ChangePicture inline_(g, 8, nullptr, false);
    EXPECT_FALSE(inline_.drawMapFrom(map));
    EXPECT_FALSE(inline_.drawsMapItself());
}

TEST(ChangePicture, TheMapPassDrawsALargeMapAsItsCellsSay) {
    // A map of 5600 blocks, more than the picture's ring of buffers holds four times over, so
    // that the pass's chunks go round it, with blocks of one id, blocks split evenly between
    // two ids (the lower one's gray wins) and blocks of many short runs, some of which the
    // translation changes. Every pixel is worked out from the cells, at every scale, whichever
    // thread draws, and the translated map must be as a plain pass makes it.
    Model m{560, 640, std::vector<std::uint16_t>(560 * 640)};
    std::mt19937 random(11);
    for (std::uint32_t by = 0; by < m.height / 8; ++by) {
        for (std::uint32_t bx = 0; bx < m.width / 8; ++bx) {
            const std::uint32_t kind = (bx + 3 * by) % 4;
            const auto low = static_cast<std::uint16_t>(4 + random() % 300);
            const auto high = static_cast<std::uint16_t>(low + 1 + random() % 17);
            std::uint16_t id = low;
            for (std::uint32_t k = 0; k < 64; ++k) {
                if (kind == 1) {
                    id = (k % 8 + k / 8) % 2 == 0 ? high : low; // a checkerboard: 32 each
                } else if (kind == 2) {
                    id = k < 32 ? high : low; // 32 each in two runs
                } else if (kind == 3 && random() % 4 == 0) {
                    id = static_cast<std::uint16_t>(1 + random() % 8);
                }
                m.at(bx * 8 + k % 8, by * 8 + k / 8) = id;
            }
        }
    }
    const std::string map = mapFile(m);
    const Tables t;
    MapGeometry g;
    g.width = m.width;
    g.height = m.height;
    std::string plain;
    {
        MemorySource in(map, 4096);
        MemorySink out;
        MapResult result;
        ASSERT_TRUE(translateMap(in, out, terrainTables(t.terrain), result).ok());
        plain = out.bytes();
    }
    // Drawn on the pass's thread, on the helper from the pass's chunks, and read again from the
    // map by the picture (whose thread and the pass's share the chunks left when it ends).
    for (const std::uint32_t scale : {1U, 2U, 4U, 8U}) {
        std::string pngs[3];
        for (const int way : {0, 1, 2}) {
            ChangePicture image(g, scale, nullptr, way != 0);
            MemoryRandomSource whole(map, false);
            if (way == 2) {
                ASSERT_TRUE(image.drawMapFrom(whole));
            }
            const PassScope scope{g, nullptr, &image};
            MemorySource in(map, 4096);
            MemorySink out;
            MapResult result;
            ASSERT_TRUE(
                translateMap(in, out, terrainTables(t.terrain), result, nullptr, &scope).ok());
            EXPECT_EQ(out.bytes(), plain) << "scale " << scale;
            MemorySink png;
            ASSERT_TRUE(image.write(png).ok());
            pngs[way] = png.bytes();
        }
        EXPECT_EQ(pngs[0], pngs[1]) << "scale " << scale;
        EXPECT_EQ(pngs[0], pngs[2]) << "scale " << scale;
        expectPixels(pngs[1], m.width / scale, m.height / scale, false,
                     [&](std::uint32_t px, std::uint32_t py) {
                         PixelFacts f;
                         for (std::uint32_t y = py * scale; y < (py + 1) * scale; ++y) {
                             for (std::uint32_t x = px * scale; x < (px + 1) * scale; ++x) {
                                 const std::uint16_t id = m.at(x, y);
                                 ++f.cells;
                                 f.changedCells += id == 1 || id == 2 ? 1 : 0;
                                 f.ids.push_back(id);
                             }
                         }
                         return colourOf(f);
                     });
    }
}

TEST(ChangePicture, MajoritiesStayExactOverMorePixelsThanTheCountsTableTakesAtOnce) {
    // The picture counts ids in a table that it starts over after about a million cells of
    // pixels with more than one id; a map of 18432 blocks, each with some of the same eight
    // ids, goes past that point at every scale that counts, so that a count left from before
    // it would pick the wrong id.
    Model m{1024, 1152, std::vector<std::uint16_t>(std::size_t{1024} * 1152)};
    std::mt19937 random(5);
    for (std::uint32_t y = 0; y < m.height; ++y) {
        std::uint16_t id = 1;
        for (std::uint32_t x = 0; x < m.width; ++x) {
            id = random() % 3 == 0 ? static_cast<std::uint16_t>(1 + random() % 8) : id;
            m.at(x, y) = id;
        }
    }
    const std::string map = mapFile(m);
    MapGeometry g;
    g.width = m.width;
    g.height = m.height;
    for (const std::uint32_t scale : {2U, 4U, 8U}) {
        std::string pngs[2];
        for (const bool helper : {false, true}) {
            ChangePicture image(g, scale, nullptr, helper);
            const std::size_t blocks = map.size() / 196;
            for (std::size_t b = 0; b < blocks; b += 100) {
                image.addMapBlocks(reinterpret_cast<const std::uint8_t *>(map.data()) + b * 196,
                                   std::min<std::size_t>(100, blocks - b), b);
            }
            ASSERT_TRUE(image.finishMap().ok());
            MemorySink png;
            ASSERT_TRUE(image.write(png).ok());
            pngs[helper ? 1 : 0] = png.bytes();
        }
        EXPECT_EQ(pngs[0], pngs[1]) << "scale " << scale;
        expectPixels(pngs[1], m.width / scale, m.height / scale, false,
                     [&](std::uint32_t px, std::uint32_t py) {
                         PixelFacts f;
                         for (std::uint32_t y = py * scale; y < (py + 1) * scale; ++y) {
                             for (std::uint32_t x = px * scale; x < (px + 1) * scale; ++x) {
                                 ++f.cells;
                                 f.ids.push_back(m.at(x, y));
                             }
                         }
                         return colourOf(f);
                     });
    }
}

TEST(ChangePicture, NarrowPicturesAreEnlargedByAWholeFactor) {
    struct Row {
        std::uint32_t width, scale; // the map's width in cells, and the scale
        std::uint32_t pictureWidth; // the picture's width in pixels
    };
    const std::vector<Row> rows = {
        {8, 8, 16},      // one pixel: 16 at most
        {64, 8, 128},    // the example map: 8 pixels, 16 x 16 each
        {64, 1, 512},    // 64 pixels, 8 x 8 each
        {264, 8, 528},   // 33 pixels: 16 x 16 each, since 15 would stay below 512
        {520, 8, 520},   // 65 pixels: 8 x 8 each, since 7 would stay below 512
        {4088, 8, 1022}, // 511 pixels: 2 x 2 each
        {4096, 8, 512},  // 512 pixels: as they are
        {7168, 8, 896},  // a full-size map
        {7168, 1, 7168},
    };
    for (const Row &r : rows) {
        MapGeometry g;
        g.width = r.width;
        g.height = 8;
        const ChangePicture image(g, r.scale, nullptr);
        const std::uint32_t zoom = r.pictureWidth / (r.width / r.scale);
        EXPECT_EQ(image.zoom(), zoom) << r.width << " at scale " << r.scale;
        EXPECT_EQ(zoom, zoomOf(r.width / r.scale));
        MemorySink out;
        ASSERT_TRUE(image.write(out).ok());
        std::uint32_t w = 0, h = 0;
        decodePng(out.bytes(), w, h);
        EXPECT_EQ(w, r.pictureWidth) << r.width << " at scale " << r.scale;
        // The map, and its legend below.
        EXPECT_EQ(h, 8 / r.scale * zoom + picture::legendOf(w, false).height)
            << r.width << " at scale " << r.scale;
    }
}

} // namespace
