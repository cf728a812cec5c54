// The dense translation table: first insertion wins, ranges, origins and agreement checks.
#include "tool/config/translation_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(TranslationTable, ClearForgetsEveryEntry) {
    TranslationTable t;
    t.insert(7, 9);
    t.insert(65535, 0);
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_FALSE(t.contains(7));
    EXPECT_EQ(t.lookup(7), 7);
    EXPECT_EQ(t.lookup(65535), 65535);
    t.insert(7, 1); // a cleared key takes a new first value
    EXPECT_EQ(t.lookup(7), 1);
    EXPECT_EQ(t.keys(), std::vector<std::uint16_t>{7});
}

TEST(TranslationTable, RangesInsertOnlyWhatIsNewAndRememberTheirOrigin) {
    TranslationTable t;
    EXPECT_EQ(t.insertRange(10, 19, 100, 1), 10u);
    EXPECT_EQ(t.insertRange(15, 24, 0, 2), 5u); // 15 to 19 keep line 1's values
    EXPECT_EQ(t.insertRange(65530, 65535, 65534, 3), 6u);
    EXPECT_EQ(t.lookup(15), 105);
    EXPECT_EQ(t.lookup(20), 5);
    EXPECT_EQ(t.lookup(65531), 65535);
    EXPECT_EQ(t.lookup(65532), 0); // targets wrap after 65535
    EXPECT_EQ(t.origin(19), 1u);
    EXPECT_EQ(t.origin(20), 2u);
    EXPECT_EQ(t.origin(65535), 3u);
    EXPECT_EQ(t.size(), 21u);
}

TEST(TranslationTable, AgreesTellsWhetherARangeWouldMapAsTheTableDoes) {
    TranslationTable t;
    (void)t.insertRange(100, 299, 1000); // 100 -> 1000 ... 299 -> 1199
    (void)t.insertRange(64, 64, 7);      // one id in a word of its own offset
    struct Row {
        std::uint16_t first, last, target;
        bool agrees;
    };
    const std::vector<Row> rows = {
        {0, 63, 5, true},         // nothing mapped there
        {100, 299, 1000, true},   // the same range
        {150, 160, 1050, true},   // a part of it, inside whole words
        {128, 191, 1028, true},   // exactly one word
        {90, 110, 990, true},     // partly unmapped, the rest the same
        {150, 160, 1051, false},  // one off
        {299, 299, 0, false},     // the last id only
        {0, 65535, 0, false},     // everything
        {64, 64, 7, true},        // the single id
        {64, 100, 7, false},      // 64 agrees, 100 does not
        {300, 65535, 1200, true}, // beyond the range
        {65535, 65535, 1, true},  // the very last id, unmapped
    };
    for (const Row &r : rows) {
        EXPECT_EQ(t.agrees(r.first, r.last, r.target), r.agrees)
            << r.first << "-" << r.last << "=" << r.target;
    }
}

TEST(TranslationTable, IdsMappedToThemselvesTakeTheirPlace) {
    TranslationTable t;
    t.insert(7, 9);
    t.clear(); // 7 had a value; mapped to itself now, it must read as itself again
    EXPECT_EQ(t.insertRange(5, 9, 5, 1), 5u);
    EXPECT_EQ(t.insertRange(7, 7, 100, 2), 0u); // taken by the identity line
    EXPECT_EQ(t.insertRange(0, 65535, 0, 3), 65531u);
    for (const std::uint16_t id : std::vector<std::uint16_t>{0, 5, 7, 9, 10, 65535}) {
        EXPECT_TRUE(t.contains(id)) << id;
        EXPECT_EQ(t.lookup(id), id);
        EXPECT_EQ(t.origin(id), id >= 5 && id <= 9 ? 1u : 3u) << id;
    }
    EXPECT_TRUE(t.agrees(0, 65535, 0));
    EXPECT_FALSE(t.agrees(7, 7, 100));
    EXPECT_EQ(t.size(), 65536u);
}

TEST(TranslationTable, DroppedOriginsComeBackOnceCleared) {
    TranslationTable t;
    EXPECT_EQ(t.insertRange(10, 19, 100, 1), 10u);
    t.dropOrigins();
    // Values still go in and read as before; no origin is recorded.
    EXPECT_EQ(t.insertRange(15, 24, 0, 2), 5u);
    EXPECT_EQ(t.lookup(15), 105);
    EXPECT_EQ(t.lookup(20), 5);
    EXPECT_TRUE(t.agrees(20, 24, 5));
    t.clear();
    EXPECT_EQ(t.insertRange(3, 4, 9, 7), 2u);
    EXPECT_EQ(t.origin(3), 7u);
    EXPECT_EQ(t.origin(4), 7u);
    EXPECT_EQ(t.lookup(15), 15);
}

} // namespace
