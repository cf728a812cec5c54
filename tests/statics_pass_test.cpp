// Tests of the statics pass over byte streams: spans, reading orders, short and missing
// entries, regions, the region fast path over a packed pair.
#include "tests/mapping_tables.h"
#include "tool/passes/statics_pass.h"

#include "tool/map/change_picture.h"
#include "tool/map/map_geometry.h"

#include "fixtures.h"
#include "sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fixture::Entry;
using fixture::Record;

// Outcome of an in-memory statics translation.
struct StaticsRun {
    Status status;
    std::vector<Entry> entries;
    std::string index, data;
    StaticsResult result;
    std::vector<std::uint64_t> shortEntries;
};

// Translates in memory; with inMemory false the data is reached only through reads, as a file
// that cannot be mapped is.
StaticsRun translate(const std::string &index, const std::string &data, const TranslationTable &art,
                     const TranslationTable &hue, std::size_t maxRead = SIZE_MAX,
                     bool inMemory = true) {
    StaticsRun run;
    MemorySource in(index, maxRead);
    MemoryRandomSource records(data, inMemory);
    MemorySink indexOut;
    MemorySink dataOut;
    run.status = translateStatics(
        {in, records, indexOut, dataOut}, staticsTables(art, hue),
        [&](std::uint64_t entry, std::uint32_t, std::uint32_t, std::uint64_t) {
            run.shortEntries.push_back(entry);
        },
        run.result);
    run.index = indexOut.bytes();
    run.data = dataOut.bytes();
    run.entries = fixture::entries(run.index);
    return run;
}

const Record r1{100, 1, 2, 3, 0};
const Record r2{200, 4, 5, 6, 7};
const Record r3{300, 8, 9, 10, 11};

TEST(StaticsPass, TranslatesArtThenHueByTheNewArtId) {
    TranslationTable art;
    TranslationTable hue;
    art.insert(100, 200);
    art.insert(200, 300); // no chaining: 100 becomes 200, not 300
    hue.insert(200, 5);
    const std::string data = fixture::records({r1, r2, {400, 0, 0, 0, 9}});
    const StaticsRun run = translate(fixture::index({{0, 21, 1}}), data, art, hue);
    ASSERT_TRUE(run.status.ok()) << run.status.message();
    ASSERT_EQ(run.data.size(), 21u);
    EXPECT_EQ(fixture::recordAt(run.data, 0), (Record{200, 1, 2, 3, 5}));
    EXPECT_EQ(fixture::recordAt(run.data, 7), (Record{300, 4, 5, 6, 7}));
    EXPECT_EQ(fixture::recordAt(run.data, 14), (Record{400, 0, 0, 0, 9}));

    TranslationTable noArt;
    TranslationTable onlyHue;
    onlyHue.insert(100, 5);
    const StaticsRun hueOnly =
        translate(fixture::index({{0, 7, 0}}), fixture::record(r1), noArt, onlyHue);
    EXPECT_EQ(fixture::recordAt(hueOnly.data, 0), (Record{100, 1, 2, 3, 5}));
}

// The record loop counts art ids and hues in 32-bit working counts that are added to the 64-bit
// ones before they could overflow: added part way through (as after 2^32 records), at the end,
// or both, the counts are those of the records as read, and the hues after those as written.
// The same for tables that leave every record as it is (none, or art ids mapped to
// themselves), whose records are only copied and counted.
TEST(StaticsPass, WorkingCountsAddedPartWayKeepTheTallyExact) {
    TranslationTable swapping;
    TranslationTable hues;
    swapping.insert(3, 9);
    swapping.insert(9, 3);
    hues.insert(9, 77);
    hues.insert(5, 78);
    TranslationTable itself;
    itself.insert(3, 3);
    itself.insert(9, 9);
    const TranslationTable none;
    std::vector<Record> records;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        records.push_back({static_cast<std::uint16_t>(rng() % 12), 1, 2, 3,
                           static_cast<std::uint16_t>(rng() % 5 == 0 ? 77 : 60000 + rng() % 9)});
    }
    const std::string data = fixture::records(records);
    const std::vector<std::pair<const TranslationTable *, const TranslationTable *>> tableSets = {
        {&swapping, &hues}, {&itself, &none}, {&none, &none}};
    for (const auto &[artTable, hueTable] : tableSets) {
        const TranslationTable &art = *artTable;
        const TranslationTable &hue = *hueTable;
        std::map<std::uint16_t, std::uint64_t> artBefore;
        std::map<std::uint16_t, std::uint64_t> hueBefore;
        std::map<std::uint16_t, std::uint64_t> hueAfter;
        std::vector<Record> written;
        for (const Record &r : records) {
            ++artBefore[r.art];
            ++hueBefore[r.hue];
            const std::uint16_t newArt = art.contains(r.art) ? art.lookup(r.art) : r.art;
            const std::uint16_t newHue = hue.contains(newArt) ? hue.lookup(newArt) : r.hue;
            ++hueAfter[newHue];
            written.push_back({newArt, r.x, r.y, r.z, newHue});
        }
        const auto same = [](const std::map<std::uint16_t, std::uint64_t> &expected,
                             const std::uint64_t *counts) {
            std::uint64_t total = 0;
            for (std::size_t id = 0; id < 0x10000; ++id) {
                total += counts[id];
                const auto it = expected.find(static_cast<std::uint16_t>(id));
                if (counts[id] != (it == expected.end() ? 0 : it->second)) {
                    return false;
                }
            }
            return total == 3000;
        };
        const MappingTables tables = staticsTables(art, hue);
        const RecordTable table(tables);
        // Where the working counts are added: never before the end, after the first piece,
        // after every piece.
        for (const int addAfter : {0, 1, 2}) {
            SCOPED_TRACE("added part way: " + std::to_string(addAfter) + ", " +
                         std::to_string(art.keys().size()) + " art ids mapped, " +
                         std::to_string(hue.keys().size()) + " hues");
            StaticsTally tally;
            tally.byArt.assign(0x10000, 0);
            tally.hueChangedByArt.assign(0x10000, 0);
            tally.countHues = true;
            tally.hueBefore.zero();
            tally.hueMoves.zero();
            StaticsResult result;
            std::string out(data.size() + 1, '\0');
            const auto *in = reinterpret_cast<const std::uint8_t *>(data.data());
            auto *to = reinterpret_cast<std::uint8_t *>(&out[0]);
            for (std::size_t first = 0; first < records.size(); first += 1000) {
                if ((addAfter == 1 && first == 1000) || (addAfter == 2 && first != 0)) {
                    // As many records as 32 bits hold are taken to have been counted.
                    tally.workingRecords = (std::uint64_t{1} << 32) - 10;
                }
                table.translate(in + first * 7, to + first * 7, 1000, result, &tally);
            }
            finishTally(tables, tally);
            EXPECT_TRUE(same(artBefore, tally.byArt.data()));
            EXPECT_TRUE(same(hueBefore, tally.hueBefore.data()));
            EXPECT_TRUE(same(hueAfter, tally.hueAfter.data()));
            EXPECT_EQ(result.records, 3000U);
            EXPECT_TRUE(out.substr(0, data.size()) == fixture::records(written));
        }
    }
}

TEST(StaticsPass, ArtIdsMappedToThemselvesKeepTheirRecordsButTakeTheirHues) {
    // A record of art 5 with hue 1 and one of art 6 with hue 2, under each set of lines.
    struct Row {
        const char *what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> art, hue;
        std::vector<Record> expected;
    };
    const std::vector<Row> rows = {
        {"identity only", {{5, 5}, {6, 6}}, {}, {{5, 1, 2, 3, 1}, {6, 4, 5, 6, 2}}},
        {"identity with a hue for it",
         {{5, 5}, {6, 6}},
         {{5, 9}},
         {{5, 1, 2, 3, 9}, {6, 4, 5, 6, 2}}},
        {"identity and a hue for the id another becomes",
         {{5, 6}, {6, 6}},
         {{6, 7}},
         {{6, 1, 2, 3, 7}, {6, 4, 5, 6, 7}}},
        {"a hue without an art line", {}, {{6, 3}}, {{5, 1, 2, 3, 1}, {6, 4, 5, 6, 3}}},
    };
    const std::string data = fixture::records({{5, 1, 2, 3, 1}, {6, 4, 5, 6, 2}});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TranslationTable art;
        TranslationTable hue;
        for (const auto &line : r.art) {
            art.insert(line.first, line.second);
        }
        for (const auto &line : r.hue) {
            hue.insert(line.first, line.second);
        }
        const RecordTable table(staticsTables(art, hue));
        StaticsResult result;
        std::string out(data.size() + 1, '\0');
        table.translate(reinterpret_cast<const std::uint8_t *>(data.data()),
                        reinterpret_cast<std::uint8_t *>(&out[0]), 2, result);
        EXPECT_TRUE(out.substr(0, data.size()) == fixture::records(r.expected));
        EXPECT_EQ(result.records, 2U);
    }
}

TEST(StaticsPass, RepacksEntriesInIndexOrder) {
    TranslationTable art;
    TranslationTable hue;
    art.insert(300, 301);
    // The data file: 21 bytes of r1 r2 r3, then r3 again at byte 21 and junk around.
    const std::string data = fixture::records({r1, r2, r3, r3}) + "junk";
    struct Row {
        const char *what;
        std::vector<Entry> in, out;
        std::string data; // expected new data file
        std::vector<std::uint64_t> shortEntries;
    };
    const std::string t1 = fixture::record(r1), t2 = fixture::record(r2);
    const std::string t3 = fixture::record({301, 8, 9, 10, 11});
    const std::vector<Row> rows = {
        {"empty index", {}, {}, "", {}},
        {"records and an empty entry",
         {{0, 14, 5}, {0xFFFFFFFF, 0, 9}},
         {{0, 14, 5}, {0xFFFFFFFF, 0, 9}},
         t1 + t2,
         {}},
        {"shared records get their own copies",
         {{7, 7, 1}, {7, 7, 2}},
         {{0, 7, 1}, {7, 7, 2}},
         t2 + t2,
         {}},
        {"offsets become write positions",
         {{21, 7, 0}, {0, 7, 0}},
         {{0, 7, 0}, {7, 7, 0}},
         t3 + t1,
         {}},
        {"empty entries keep their fields",
         {{0xFFFFFFFF, 7, 3}, {5, 0, 4}, {14, 7, 0}},
         {{0xFFFFFFFF, 7, 3}, {5, 0, 4}, {0, 7, 0}},
         t3,
         {}},
        {"a partial record is copied untranslated and counted",
         {{14, 10, 0}, {0, 7, 0}},
         {{0, 10, 0}, {10, 7, 0}},
         t3 + fixture::record(r3).substr(0, 3) + t1,
         {}},
        {"an entry running past the end is cut to what exists",
         {{21, 100, 6}, {0, 7, 7}},
         {{0, 11, 6}, {11, 7, 7}},
         t3 + "junk" + t1,
         {0}},
        {"an entry wholly beyond the data becomes empty",
         {{0, 7, 1}, {32, 7, 2}, {4000, 7, 3}, {7, 7, 4}},
         {{0, 7, 1}, {0xFFFFFFFF, 0, 2}, {0xFFFFFFFF, 0, 3}, {7, 7, 4}},
         t1 + t2,
         {1, 2}},
        {"lengths near 4 GiB are bounded by the data",
         {{0xFFFFFFF0, 0xFFFFFFFE, 1}, {28, 0xFFFFFFFE, 2}},
         {{0xFFFFFFFF, 0, 1}, {0, 4, 2}},
         "junk",
         {0, 1}},
    };
    for (const Row &r : rows) {
        const StaticsRun run = translate(fixture::index(r.in), data, art, hue, 5);
        ASSERT_TRUE(run.status.ok()) << r.what << ": " << run.status.message();
        EXPECT_EQ(run.entries, r.out) << r.what;
        EXPECT_EQ(run.index.size(), r.in.size() * 12) << r.what;
        EXPECT_EQ(run.data, r.data) << r.what;
        EXPECT_EQ(run.shortEntries, r.shortEntries) << r.what;
        EXPECT_EQ(run.result.entries, r.in.size()) << r.what;
        EXPECT_EQ(run.result.dataBytes, r.data.size()) << r.what;
    }
}

TEST(StaticsPass, TrailingIndexBytesAreCopiedUnchanged) {
    TranslationTable art;
    TranslationTable hue;
    art.insert(100, 101);
    const std::string index = fixture::index({{0, 7, 0}}) + "\x01\x02\x03\x04\x05";
    const StaticsRun run = translate(index, fixture::record(r1), art, hue);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.index, index);
    EXPECT_EQ(run.result.trailingBytes, 5u);
    EXPECT_EQ(fixture::recordAt(run.data, 0).art, 101);
}

TEST(StaticsPass, LargeAndScatteredEntriesCrossTheReadWindow) {
    // Ten chunks of records and a few more: bigger than any window, so entries are copied in
    // pieces and windows are refilled, both going forward and jumping back.
    TranslationTable art;
    TranslationTable hue;
    for (std::uint32_t id = 0; id < 65536; ++id) {
        art.insert(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id ^ 0x5555));
    }
    hue.insert(0x5555, 42);
    const std::size_t count = 10 * unitsPerChunk(kStaticRecordSize) + 3;
    std::string data;
    data.reserve(count * 7);
    for (std::size_t i = 0; i < count; ++i) {
        data += fixture::record({static_cast<std::uint16_t>(i), 1, 2, 3, 9});
    }
    const auto whole = static_cast<std::uint32_t>(data.size());
    const std::vector<Entry> in = {
        {0, whole, 0},                                             // everything, in pieces
        {whole - 7, 7, 1},                                         // the last record
        {0, 7, 2},                                                 // jump back to the start
        {static_cast<std::uint32_t>(7 * (count / 2)), 7 * 10, 3},  // jump into the middle
        {7 * 1000, static_cast<std::uint32_t>(7 * (count / 3)), 4} // a long run from behind
    };
    for (const bool inMemory : {true, false}) {
        const StaticsRun run = translate(fixture::index(in), data, art, hue, SIZE_MAX, inMemory);
        ASSERT_TRUE(run.status.ok()) << run.status.message();
        std::uint64_t position = 0;
        for (std::size_t e = 0; e < in.size(); ++e) {
            ASSERT_EQ(run.entries[e].offset, position);
            ASSERT_EQ(run.entries[e].length, in[e].length);
            for (std::uint32_t b = 0; b < in[e].length; b += 7) {
                const Record src = fixture::recordAt(data, in[e].offset + b);
                const Record got = fixture::recordAt(run.data, position + b);
                const std::uint16_t newArt = src.art ^ 0x5555;
                ASSERT_EQ(got, (Record{newArt, 1, 2, 3,
                                       newArt == 0x5555 ? std::uint16_t{42} : std::uint16_t{9}}))
                    << "entry " << e << " byte " << b;
            }
            position += in[e].length;
        }
        EXPECT_EQ(run.data.size(), position);
    }
}

TEST(StaticsPass, EntriesInAnyOrderOfTheirRecordsGiveTheSameBytes) {
    // Entries of 1 to 40 records, some with a part of a record after them, placed in the data
    // file in one order and listed by the index in another: reversed, shuffled, or in order.
    // Enough of them that they take several batches of the copier, by count and by size.
    TranslationTable art;
    TranslationTable hue;
    for (std::uint32_t id = 0; id < 65536; ++id) {
        art.insert(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id ^ 0x5555));
    }
    hue.insert(0x5555, 42);
    std::string data;
    std::vector<Entry> placed;
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (std::uint32_t e = 0; e < 140000; ++e) {
        const std::uint32_t count = e % 10 == 0 ? 40 : next(4) + 1;
        const auto offset = static_cast<std::uint32_t>(data.size());
        for (std::uint32_t r = 0; r < count; ++r) {
            data += fixture::record({static_cast<std::uint16_t>(next(65536)), 1, 2, 3,
                                     static_cast<std::uint16_t>(next(3))});
        }
        // Every seventh entry takes 3 bytes of the next record as well.
        placed.push_back({offset, count * 7 + (e % 7 == 0 ? 3 : 0), e});
    }
    data += "tail";
    // What an entry becomes, record by record: art id ^ 0x5555, hue 42 for the new art id
    // 0x5555; a part of a record is copied as it is.
    const auto expected = [&data](const Entry &e) {
        std::string bytes;
        std::uint32_t b = 0;
        for (; b + 7 <= e.length; b += 7) {
            const Record src = fixture::recordAt(data, e.offset + b);
            const auto newArt = static_cast<std::uint16_t>(src.art ^ 0x5555);
            bytes += fixture::record(
                {newArt, src.x, src.y, src.z, newArt == 0x5555 ? std::uint16_t{42} : src.hue});
        }
        return bytes + data.substr(e.offset + b, e.length - b);
    };
    std::vector<Entry> reversed(placed.rbegin(), placed.rend());
    std::vector<Entry> shuffled = placed;
    for (std::size_t i = shuffled.size(); i > 1; --i) {
        std::swap(shuffled[i - 1], shuffled[next(static_cast<std::uint32_t>(i))]);
    }
    const std::vector<const std::vector<Entry> *> orders = {&placed, &reversed, &shuffled};
    for (std::size_t o = 0; o < orders.size(); ++o) {
        const std::vector<Entry> *order = orders[o];
        std::string want;
        std::uint64_t records = 0;
        for (const Entry &e : *order) {
            want += expected(e);
            records += e.length / 7;
        }
        for (const bool inMemory : {true, false}) {
            const StaticsRun run =
                translate(fixture::index(*order), data, art, hue, SIZE_MAX, inMemory);
            ASSERT_TRUE(run.status.ok()) << run.status.message();
            ASSERT_EQ(run.entries.size(), order->size());
            std::uint32_t position = 0;
            for (std::size_t e = 0; e < order->size(); ++e) {
                ASSERT_EQ(run.entries[e], (Entry{position, (*order)[e].length, (*order)[e].extra}));
                position += (*order)[e].length;
            }
            EXPECT_TRUE(run.data == want) << "order " << o << ", in memory " << inMemory;
            EXPECT_EQ(run.result.records, records) << "order " << o << ", in memory " << inMemory;
        }
    }
}

// A data file of any size whose bytes are made up on demand, so no memory backs it.
class VirtualData : public RandomByteSource {
public:
    explicit VirtualData(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    Status readAt(std::uint64_t, std::uint8_t *buffer, std::size_t count) override {
        std::memset(buffer, 0x11, count);
        return Status();
    }

private:
    std::uint64_t size_;
};

TEST(StaticsPass, ManyEntriesSharingRecordsEachGetACopy) {
    TranslationTable art;
    TranslationTable hue;
    art.insert(100, 101);
    const std::vector<Entry> in(5000, Entry{7, 14, 0});
    const StaticsRun run =
        translate(fixture::index(in), fixture::records({r3, r1, r2, r3}), art, hue);
    ASSERT_TRUE(run.status.ok());
    ASSERT_EQ(run.data.size(), 5000u * 14);
    for (std::size_t e = 0; e < in.size(); ++e) {
        ASSERT_EQ(run.entries[e], (Entry{static_cast<std::uint32_t>(e * 14), 14, 0}));
        ASSERT_EQ(fixture::recordAt(run.data, e * 14), (Record{101, 1, 2, 3, 0}));
    }
}

TEST(StaticsPass, DataBeyondThe32BitOffsetRangeIsAnError) {
    if (kSanitized) {
        GTEST_SKIP() << "copies 4 GiB, too slow under the sanitizers";
    }
    // The first three entries fill the new data file to 0xFFFFFFFF bytes or beyond. With
    // 0xFFFFFFFF, the last of them starts at 0xFFFFFFFE, which an offset can hold, but the
    // fourth would have to start at 0xFFFFFFFF, the mark of an empty entry.
    struct Row {
        std::uint32_t third;
        std::string message;
    };
    const std::vector<Row> rows = {
        {1, "index entry 3 would start at offset 0xFFFFFFFF, which marks an entry without "
            "records"},
        {8, "index entry 3 would start beyond the 32-bit offset range"},
    };
    for (const Row &r : rows) {
        TranslationTable art;
        TranslationTable hue;
        VirtualData data(0xFFFFFFFFULL);
        const std::string index =
            fixture::index({{0, 0x7FFFFFFF, 1}, {0, 0x7FFFFFFF, 2}, {0, r.third, 3}, {0, 7, 4}});
        MemorySource in(index);
        CountingSink indexOut;
        CountingSink dataOut;
        StaticsResult result;
        const Status s = translateStatics(
            {in, data, indexOut, dataOut}, staticsTables(art, hue),
            [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) {}, result);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.message(), "statics data output too large: " + r.message);
    }
}

TEST(StaticsPass, AnIndexAskingForTooMuchDataFailsBeforeAnythingIsCopied) {
    // The new data file holds each entry's bytes that exist, back to back; an entry with bytes
    // must start below 0xFFFFFFFF. Expected entry numbers are counted by hand.
    struct Row {
        const char *what;
        std::uint64_t dataSize;
        std::vector<Entry> entries;
        std::string message; // empty when the data fits
    };
    const std::string at = "index entry ";
    const std::string marks =
        " would start at offset 0xFFFFFFFF, which marks an entry without records";
    const std::string beyond = " would start beyond the 32-bit offset range";
    std::vector<Entry> many(30000, Entry{0xFFFFFFFF, 0, 0}); // more than one chunk of entries
    many.insert(many.end(), 4097, Entry{0, 1 << 20, 0});
    // More than two chunks, which two threads read in halves; since the new data file may
    // reach the limit, the index is then read again in order, which names the entry.
    std::vector<Entry> more(50000, Entry{0xFFFFFFFF, 0, 0});
    more.insert(more.end(), 4097, Entry{0, 1 << 20, 0});
    const std::vector<Row> rows = {
        {"ends exactly at the limit",
         0xFFFFFFFF,
         {{0, 0x7FFFFFFF, 1}, {0, 0x7FFFFFFF, 2}, {0, 1, 3}},
         ""},
        {"the next entry would start at the mark",
         0xFFFFFFFF,
         {{0, 0x7FFFFFFF, 1}, {0, 0x7FFFFFFF, 2}, {0, 1, 3}, {0, 7, 4}},
         at + "3" + marks},
        {"the next entry would start beyond",
         0xFFFFFFFF,
         {{0, 0x7FFFFFFF, 1}, {0, 0x7FFFFFFF, 2}, {0, 8, 3}, {0, 7, 4}},
         at + "3" + beyond},
        {"entries without bytes take no room",
         0xFFFFFFFF,
         {{0, 0x7FFFFFFF, 1},
          {0, 0x7FFFFFFF, 2},
          {0, 8, 3},
          {0xFFFFFFFF, 7, 4},
          {9, 0, 5},
          {0xFFFFFFFF, 0, 6}},
         ""},
        {"only the bytes that exist count",
         0x80000000,
         {{0, 0xFFFFFFFF, 1}, {0x90000000, 7, 2}, {0, 0xFFFFFFFF, 3}, {0x7FFFFFF9, 7, 4}},
         at + "3" + beyond},
        {"numbers run on across chunks of the index", 1 << 20, many, at + "34096" + beyond},
        {"and across the halves of a large one", 1 << 20, more, at + "54096" + beyond},
    };
    for (const Row &r : rows) {
        // A trailing part of an entry is never read as one.
        const std::string index = fixture::index(r.entries) + "\xFF\xFF\xFF";
        MemoryRandomSource source(index);
        for (const bool twoThreads : {false, true}) {
            const Status s = checkStaticsDataSize(source, r.dataSize, nullptr, twoThreads);
            EXPECT_EQ(s.message(),
                      r.message.empty() ? "" : "statics data output too large: " + r.message)
                << r.what << (twoThreads ? " (two threads)" : "");
        }
    }
}

// Reads an index from memory, counting the bytes read and the threads that read them; a read
// at or past failAt fails.
class WatchedSource : public RandomByteSource {
public:
    explicit WatchedSource(const std::string &bytes,
                           std::uint64_t failAt = std::numeric_limits<std::uint64_t>::max())
        : source_(bytes, false), failAt_(failAt) {}
    std::uint64_t size() const override { return source_.size(); }
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override {
        {
            const std::lock_guard<std::mutex> hold(guard_);
            bytes_ += count;
            threads_.insert(std::this_thread::get_id());
        }
        if (offset + count > failAt_) {
            return Status::error("IDX in/staidx.mul", "cannot read: Input/output error");
        }
        return source_.readAt(offset, buffer, count);
    }
    std::uint64_t bytes() const { return bytes_; }
    std::size_t threads() const { return threads_.size(); }

private:
    MemoryRandomSource source_;
    std::uint64_t failAt_;
    std::mutex guard_;
    std::uint64_t bytes_ = 0;
    std::set<std::thread::id> threads_;
};

TEST(StaticsPass, APackedIndexIsToldFromTheIndexAlone) {
    const std::uint32_t none = 0xFFFFFFFF;
    struct Row {
        const char *what;
        std::vector<Entry> entries;
        std::uint64_t dataSize;
        bool packed;
    };
    const std::vector<Row> rows = {
        {"entries back to back from 0", {{0, 14, 1}, {14, 7, 2}, {21, 21, 3}}, 42, true},
        {"empty entries between",
         {{0, 7, 1}, {none, 0, 2}, {7, 0, 3}, {none, 9, 4}, {7, 7, 5}},
         14,
         true},
        {"no records at all", {{none, 0, 1}, {none, 0, 2}}, 0, true},
        {"no entries", {}, 0, true},
        {"the first not at 0", {{7, 7, 1}, {14, 7, 2}}, 21, false},
        {"a gap", {{0, 7, 1}, {14, 7, 2}}, 21, false},
        {"a record shared", {{0, 14, 1}, {7, 7, 2}}, 14, false},
        {"out of order", {{7, 7, 1}, {0, 7, 2}}, 14, false},
        {"a part of a record", {{0, 10, 1}, {10, 4, 2}}, 14, false},
        {"past the end of the data", {{0, 7, 1}, {7, 14, 2}}, 14, false},
        {"data left after the last", {{0, 7, 1}, {7, 7, 2}}, 21, false},
        {"data but no records", {{none, 0, 1}}, 7, false},
    };
    for (const Row &r : rows) {
        const std::string index = fixture::index(r.entries);
        MemoryRandomSource source(index);
        bool packed = !r.packed;
        const Status s = staticsPacked(source, r.dataSize, packed);
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(packed, r.packed) << r.what;
        // The size check finds the same from its own read of the index.
        bool checked = !r.packed;
        const Status c = checkStaticsDataSize(source, r.dataSize, &checked);
        EXPECT_TRUE(c.ok()) << c.message();
        EXPECT_EQ(checked, r.packed) << r.what << " (size check)";
    }
    // Across chunks of the index: entry 30000 out of place.
    std::vector<Entry> many;
    for (std::uint32_t i = 0; i < 40000; ++i) {
        many.push_back({i * 7, 7, i});
    }
    const std::uint64_t size = std::uint64_t{7} * many.size();
    for (const bool swapped : {false, true}) {
        std::vector<Entry> entries = many;
        if (swapped) {
            std::swap(entries[30000].offset, entries[30001].offset);
        }
        const std::string index = fixture::index(entries);
        MemoryRandomSource source(index);
        bool packed = swapped;
        ASSERT_TRUE(staticsPacked(source, size, packed).ok());
        EXPECT_EQ(packed, !swapped);
        bool checked = swapped;
        ASSERT_TRUE(checkStaticsDataSize(source, size, &checked).ok());
        EXPECT_EQ(checked, !swapped);
    }
    // An index of 100,000 entries, read in halves (the second from entry 43690 on) with two
    // threads: packed, or not at a place on either side of the cut or right at it, or with
    // records in one half only.
    struct Large {
        const char *what;
        std::function<void(std::vector<Entry> &)> change;
        bool packed;
    };
    const std::vector<Large> large = {
        {"packed", [](std::vector<Entry> &) {}, true},
        {"a gap in the first half", [](std::vector<Entry> &e) { e[1000].offset += 7; }, false},
        {"the second half not where the first ends",
         [](std::vector<Entry> &e) {
             for (std::size_t i = 43690; i < e.size(); ++i) {
                 e[i].offset += 7;
             }
         },
         false},
        {"a gap in the second half", [](std::vector<Entry> &e) { e[90000].offset += 7; }, false},
        {"records in the first half only",
         [](std::vector<Entry> &e) {
             for (std::size_t i = 43690; i < e.size(); ++i) {
                 e[i] = {0xFFFFFFFF, 0, static_cast<std::uint32_t>(i)};
             }
         },
         true},
        {"records in the second half only",
         [](std::vector<Entry> &e) {
             for (std::size_t i = 0; i < 43690; ++i) {
                 e[i] = {0xFFFFFFFF, 0, static_cast<std::uint32_t>(i)};
             }
             for (std::size_t i = 43690; i < e.size(); ++i) {
                 e[i].offset -= 43690 * 7;
             }
         },
         true},
    };
    for (const Large &l : large) {
        std::vector<Entry> entries;
        for (std::uint32_t i = 0; i < 100000; ++i) {
            entries.push_back({i * 7, 7, i});
        }
        l.change(entries);
        std::uint64_t end = 0;
        for (const Entry &e : entries) {
            end = e.offset == 0xFFFFFFFF ? end : std::max<std::uint64_t>(end, e.offset + e.length);
        }
        const std::string index = fixture::index(entries);
        WatchedSource source(index);
        bool checked = !l.packed;
        ASSERT_TRUE(checkStaticsDataSize(source, end, &checked, true).ok()) << l.what;
        EXPECT_EQ(checked, l.packed) << l.what;
        // Read once, by two threads.
        EXPECT_EQ(source.bytes(), index.size()) << l.what;
        EXPECT_EQ(source.threads(), 2u) << l.what;
    }
}

TEST(StaticsPass, AReadThatFailsInEitherHalfOfTheIndexFailsAsTheReadInOrderDoes) {
    // A packed index of 100,000 entries whose read fails in the first half, in the second, or
    // not at all: with two threads the check tells what the check in order tells.
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        entries.push_back({i * 7, 7, i});
    }
    const std::string index = fixture::index(entries);
    for (const std::uint64_t failAt : {std::uint64_t{100000}, std::uint64_t{900000},
                                       std::numeric_limits<std::uint64_t>::max()}) {
        WatchedSource inOrder(index, failAt), inHalves(index, failAt);
        bool packedInOrder = false, packedInHalves = false;
        const Status a = checkStaticsDataSize(inOrder, 700000, &packedInOrder, false);
        const Status b = checkStaticsDataSize(inHalves, 700000, &packedInHalves, true);
        EXPECT_EQ(b.message(), a.message()) << failAt;
        EXPECT_EQ(a.ok(), failAt > index.size()) << failAt << ": " << a.message();
        EXPECT_EQ(packedInHalves, packedInOrder) << failAt;
    }
}

// A random packed pair over a map of 256 x 1024 cells (32 x 128 blocks): up to 120 records a
// block, most on the block's own cells and some up to 255 cells away (none with inBlocks),
// empty entries of both kinds, and one entry of 50,000 records.
void packedPair(std::string &index, std::string &data, bool inBlocks = false) {
    std::mt19937 random(26);
    const auto next = [&random](std::uint32_t below) {
        return static_cast<std::uint32_t>(random() % below);
    };
    std::vector<Entry> entries;
    std::vector<Record> records;
    const std::uint16_t arts[] = {100, 101, 200, 300};
    for (std::uint32_t b = 0; b < 32 * 128; ++b) {
        const auto at = static_cast<std::uint32_t>(records.size() * 7);
        const std::uint32_t count = b == 700 ? 50000 : next(121);
        if (count == 0) {
            entries.push_back({b % 2 == 0 ? 0xFFFFFFFFU : at, 0, b});
            continue;
        }
        entries.push_back({at, count * 7, b});
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t reach = next(8) == 0 && !inBlocks ? 256 : 8;
            records.push_back({arts[next(4)], static_cast<std::uint8_t>(next(reach)),
                               static_cast<std::uint8_t>(next(reach)),
                               static_cast<std::uint8_t>(next(256)),
                               static_cast<std::uint16_t>(next(3))});
        }
    }
    index = fixture::index(entries);
    data = fixture::records(records);
}

// Counts the bytes read from a data file held in memory.
class CountedSource : public MemoryRandomSource {
public:
    explicit CountedSource(std::string_view bytes) : MemoryRandomSource(bytes, false) {}
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override {
        read += count;
        return MemoryRandomSource::readAt(offset, buffer, count);
    }
    std::uint64_t read = 0;
};

TEST(StaticsPass, ARegionTranslationOfAPackedPairWritesOnlyThePagesThatChange) {
    // A pair whose records all lie on their blocks, run as one whose records may not and as one
    // known to lie so, and a pair with records up to 255 cells away.
    std::uint64_t unknownRead = 0; // by the small square, in the round before
    for (const auto &[pairInBlocks, known] :
         {std::make_pair(false, false), std::make_pair(true, false), std::make_pair(true, true)}) {
        SCOPED_TRACE(std::string(pairInBlocks ? "records in their blocks" : "records anywhere") +
                     (known ? ", known" : ""));
        std::string index, data;
        packedPair(index, data, pairInBlocks);
        ASSERT_GT(data.size(), std::size_t{3} << 19); // more than the pages held at once
        TranslationTable art, hue;
        art.insert(100, 150);
        art.insert(200, 201);
        hue.insert(150, 7);
        MapGeometry g;
        g.width = 256;
        g.height = 1024;
        struct Case {
            const char *what;
            std::vector<CellRect> regions;
        };
        const std::vector<Case> cases = {
            {"a small square", {{100, 300, 139, 339}}},
            {"a cell", {{9, 9, 9, 9}}},
            {"a column and the corner", {{0, 0, 7, 1023}, {250, 1020, 255, 1023}}},
            {"the entry of 50,000 records", {{44, 484, 60, 600}}},
            {"the whole map", {{0, 0, 255, 1023}}},
        };
        for (const Case &c : cases) {
            for (const bool drawn : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (drawn ? ", with a picture" : ""));
                const RegionSet regions(c.regions);
                // The full translation.
                ChangePicture fullPicture(g, 2, &regions, false);
                const PassScope fullScope{g, &regions, drawn ? &fullPicture : nullptr};
                MemorySource in(index);
                MemoryRandomSource records(data);
                MemorySink indexOut, dataOut;
                StaticsResult full;
                ASSERT_TRUE(
                    translateStatics(
                        {in, records, indexOut, dataOut}, staticsTables(art, hue),
                        [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) { FAIL(); },
                        full, nullptr, &fullScope)
                        .ok());
                ASSERT_EQ(indexOut.bytes(), index);
                // The same through pages written over a copy of the input.
                ChangePicture picture(g, 2, &regions, false);
                const PassScope scope{g, &regions, drawn ? &picture : nullptr};
                MemoryRandomSource indexIn(index);
                CountedSource dataIn(data);
                std::string out = data;
                std::map<std::uint64_t, int> writes; // by page
                StaticsResult result;
                bool inBlocks = known;
                const Status s = translateStaticsRegions(
                    indexIn, dataIn, staticsTables(art, hue), scope, result,
                    [&](std::uint64_t offset, const std::uint8_t *bytes, std::size_t count) {
                        EXPECT_EQ(offset % 4096, 0u);
                        EXPECT_TRUE(count % 4096 == 0 || offset + count == data.size()) << count;
                        for (std::uint64_t p = offset; p < offset + count; p += 4096) {
                            ++writes[p];
                        }
                        std::memcpy(out.data() + offset, bytes, count);
                        return Status();
                    },
                    inBlocks);
                ASSERT_TRUE(s.ok()) << s.message();
                // Found out only where every record was read: with a picture, or regions that
                // every entry's records can reach.
                const bool readAll = drawn || std::string(c.what) == "the whole map";
                EXPECT_EQ(inBlocks, known || (pairInBlocks && readAll));
                // The full translation looks at the offsets of each record it translates: a pass
                // over this pair finds out what a region run can only find out reading it all.
                if (std::string(c.what) == "the whole map") {
                    const bool seenInBlocks =
                        full.offsetsSeen == full.records && (full.offsetBits & 0xF8F8U) == 0;
                    EXPECT_EQ(seenInBlocks, pairInBlocks) << full.offsetBits;
                }
                EXPECT_TRUE(out == dataOut.bytes());
                for (const auto &[page, times] : writes) {
                    EXPECT_EQ(times, 1) << page;
                    // A page written holds a change.
                    EXPECT_NE(data.compare(page, 4096, out, page, 4096), 0) << page;
                }
                EXPECT_EQ(result.records, full.records);
                EXPECT_EQ(result.artChanged, full.artChanged);
                EXPECT_EQ(result.hueChanged, full.hueChanged);
                EXPECT_EQ(result.entries, full.entries);
                EXPECT_EQ(result.dataBytes, full.dataBytes);
                if (c.regions[0].x1 != c.regions[0].x2) {
                    EXPECT_GT(result.artChanged, 0u);
                }
                if (drawn) {
                    MemorySink fullPng, png;
                    ASSERT_TRUE(fullPicture.write(fullPng).ok());
                    ASSERT_TRUE(picture.write(png).ok());
                    EXPECT_TRUE(png.bytes() == fullPng.bytes());
                } else if (c.regions.size() == 1 && c.regions[0].x1 == c.regions[0].x2) {
                    // A region of a cell reads a small part of the data file.
                    EXPECT_LT(dataIn.read * 4, data.size()) << dataIn.read;
                } else if (c.regions.size() == 1 && c.regions[0].x1 == 100) {
                    // Records known to lie on their blocks are read only from the entries of
                    // the blocks that meet the square, not from all that can reach it.
                    if (known) {
                        EXPECT_LT(dataIn.read * 2, unknownRead) << dataIn.read;
                    }
                    unknownRead = dataIn.read;
                }
            }
        }
    }
}

} // namespace
