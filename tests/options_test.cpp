// The values of the options that describe the map, read strictly: these are typed by hand, and
// a typo must be refused with the option's name and the value as given.
#include "tool/cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Options, ValuesOfTheMapOptionsAreReadStrictly) {
    struct Row {
        const char *text;
        bool ok;
        std::uint32_t width, height;
    };
    // Both sides must be non-zero multiples of 8 in plain decimal, joined by a small x: 16x8
    // passes, while 12x8 and 08x8 do not. The side of twenty nines is above what 64 bits hold, so
    // a reader that wraps around or cuts off would be caught.
    const std::vector<Row> sizes = {
        {"7168x4096", true, 7168, 4096},
        {"8x8", true, 8, 8},
        {"16x8", true, 16, 8},
        {"0x8", false, 0, 0},
        {"4x8", false, 0, 0},
        {"12x8", false, 0, 0},
        {"8x12", false, 0, 0},
        {"8X8", false, 0, 0},
        {"8x", false, 0, 0},
        {"x8", false, 0, 0},
        {"", false, 0, 0},
        {"8x8x8", false, 0, 0},
        {"+8x8", false, 0, 0},
        {"-8x8", false, 0, 0},
        {" 8x8", false, 0, 0},
        {"8x8 ", false, 0, 0},
        {"08x8", false, 0, 0},
        {"8.0x8", false, 0, 0},
        {"99999999999999999999x8", false, 0, 0},
    };
    for (const Row &r : sizes) {
        MapGeometry g;
        const Status s = parseMapSize(r.text, g);
        EXPECT_EQ(s.ok(), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(g.width, r.width);
            EXPECT_EQ(g.height, r.height);
        } else {
            EXPECT_NE(s.message().find(std::string("\"") + r.text + "\""), std::string::npos)
                << s.message();
            // Searching backwards from position 0 can match only at the start, so the message must
            // begin with the option's name.
            EXPECT_EQ(s.message().rfind("option \"--map-size\"", 0), 0U) << s.message();
        }
    }

    // Regions are checked against this 64 by 32 map, whose last cell is 63,31.
    MapGeometry g;
    g.width = 64;
    g.height = 32;
    struct RegionRow {
        const char *text;
        bool ok;
        CellRect rect;
    };
    // Both corners belong to the region: 5,6,5,6 is a single cell and 0,0,63,31 the whole map,
    // while 64 or 32 is one past the edge. Corners need not lie on multiples of 8, but the first
    // may not exceed the second on either axis, as 6 does in 6,0,5,31.
    const std::vector<RegionRow> regions = {
        {"0,0,63,31", true, {0, 0, 63, 31}},
        {"5,6,5,6", true, {5, 6, 5, 6}},
        {"1,2,3,4", true, {1, 2, 3, 4}},
        {"0,0,64,31", false, {}},
        {"0,0,63,32", false, {}},
        {"6,0,5,31", false, {}},
        {"0,7,5,6", false, {}},
        {"1,2,3", false, {}},
        {"1,2,3,4,5", false, {}},
        {"1,2,3,", false, {}},
        {",1,2,3", false, {}},
        {"1;2;3;4", false, {}},
        {"1, 2,3,4", false, {}},
        {"-1,2,3,4", false, {}},
        {"0x1,2,3,4", false, {}},
        {"01,2,3,4", false, {}},
        {"", false, {}},
    };
    for (const RegionRow &r : regions) {
        CellRect rect;
        const Status s = parseRegion(r.text, g, rect);
        EXPECT_EQ(s.ok(), r.ok) << r.text;
        if (r.ok) {
            // The sides are compared one by one; the row 1,2,3,4 has four different values, so
            // sides stored in the wrong order show up.
            EXPECT_EQ(rect.x1, r.rect.x1);
            EXPECT_EQ(rect.y1, r.rect.y1);
            EXPECT_EQ(rect.x2, r.rect.x2);
            EXPECT_EQ(rect.y2, r.rect.y2);
        } else {
            // The quotes are part of the search, so even the empty value must appear, as a bare
            // pair of quotes.
            EXPECT_NE(s.message().find(std::string("\"") + r.text + "\""), std::string::npos)
                << s.message();
            EXPECT_EQ(s.message().rfind("option \"--region\"", 0), 0U) << s.message();
        }
    }

    for (const char *good : {"1", "2", "4", "8"}) {
        std::uint32_t scale = 0;
        EXPECT_TRUE(parsePictureScale(good, scale).ok());
        EXPECT_EQ(scale, static_cast<std::uint32_t>(std::stoul(good)));
    }
    // Converting with std::stoul alone would let "08", "+1", "1 " and "4.0" through as 8, 1, 1 and
    // 4. 3 and 16 are well-formed numbers that are not among the four scales.
    for (const char *bad : {"0", "3", "16", "08", "+1", "1 ", "", "two", "4.0"}) {
        std::uint32_t scale = 0;
        const Status s = parsePictureScale(bad, scale);
        EXPECT_FALSE(s.ok()) << bad;
        EXPECT_EQ(s.message(),
                  std::string("option \"--picture-scale\" needs 1, 2, 4 or 8, not \"") + bad +
                      "\"");
    }
}

} // namespace
