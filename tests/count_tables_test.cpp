// The tables of counts per id: exact counts, and memory only for the pages of the ids counted.
#include "tests/mapping_tables.h"
#include "tool/base/little_endian.h"
#include "tool/passes/id_table.h"
#include "tool/passes/map_pass.h"
#include "tool/passes/statics_records.h"
#include "tool/run/run_record.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kIds = IdTable::kIds;

// How many of the whole pages inside counts .. counts + 65536 are in memory; -1 where the
// system cannot tell. A page only read since it was given back counts too (the zero page is
// mapped there), so only tables the code under test writes and does not scan are asked about.
long residentPages(const std::uint64_t *counts) {
#if defined(__linux__)
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = kIds * sizeof(std::uint64_t);
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(counts);
    const std::size_t head = (page - from % page) % page;
    const std::size_t length = (bytes - head) / page * page;
    // mincore asks for a start on a page boundary: the first whole page inside.
    const void *start = reinterpret_cast<const unsigned char *>(counts) + head;
    std::vector<unsigned char> in(length / page);
    if (mincore(const_cast<void *>(start), length, in.data()) != 0) {
        return -1;
    }
    long resident = 0;
    for (const unsigned char c : in) {
        resident += (c & 1) != 0 ? 1 : 0;
    }
    return resident;
#else
    (void)counts;
    return -1;
#endif
}

// The 65536 counts at counts against the few that expected names; every other is zero.
void expectCounts(const std::uint64_t *counts,
                  const std::vector<std::pair<std::uint16_t, std::uint64_t>> &expected) {
    std::vector<std::uint64_t> want(kIds, 0);
    for (const auto &e : expected) {
        want[e.first] = e.second;
    }
    std::size_t wrong = 0;
    for (std::size_t id = 0; id < kIds; ++id) {
        if (counts[id] != want[id]) {
            ADD_FAILURE() << "id " << id << ": " << counts[id] << " counted, " << want[id]
                          << " expected";
            if (++wrong == 5) {
                return;
            }
        }
    }
}

// A full-size table would make all 128 of its pages resident; the ids counted below lie in
// at most two of them.
constexpr long kMostPages = 2;

TEST(CountTables, HoldOnlyThePagesOfTheIdsCounted) {
#if !defined(__linux__)
    GTEST_SKIP() << "residency is read with mincore";
#endif
    // Each case makes a table of counts the way the passes do and returns it with what it
    // must hold; ids 3 and 5 lie in the first page, 40000 and 40001 in one page far from it.
    struct Row {
        const char *what;
        std::function<void(
            std::function<void(const std::uint64_t *,
                               std::vector<std::pair<std::uint16_t, std::uint64_t>>)>)>
            make;
    };
    using Check = std::function<void(const std::uint64_t *,
                                     std::vector<std::pair<std::uint16_t, std::uint64_t>>)>;
    const std::vector<Row> rows = {
        {"a vector zeroed for counting, then counted into",
         [](const Check &check) {
             std::vector<std::uint64_t> counts(kIds, 7); // written whole before
             IdTable::zeroVector(counts);
             counts[40000] = 2;
             check(counts.data(), {{40000, 2}});
         }},
        {"a table copied from counts",
         [](const Check &check) {
             std::vector<std::uint64_t> from(kIds, 0);
             from[3] = 11;
             from[40001] = 1;
             IdTable table;
             table.copy(from.data());
             check(table.data(), {{3, 11}, {40001, 1}});
         }},
        {"a table counted unit by unit",
         [](const Check &check) {
             IdTable table;
             {
                 // Units of 4 bytes with an id at their start: 5, 40000, 5, then half a unit.
                 const std::string units =
                     fixture::u32(5) + fixture::u32(40000) + fixture::u32(5) + "\x05";
                 UnitIdCounter counter(4, 0, 2, 1, table);
                 counter.add(reinterpret_cast<const std::uint8_t *>(units.data()), 6);
                 counter.add(reinterpret_cast<const std::uint8_t *>(units.data()) + 6,
                             units.size() - 6);
             }
             check(table.data(), {{5, 2}, {40000, 1}});
         }},
        {"the map's cells counted by terrain id",
         [](const Check &check) {
             std::vector<fixture::Cell> cells(kMapCellsPerBlock, fixture::Cell{40000, 0});
             cells[0].id = 3;
             const std::string map = fixture::mapBlock(1, cells) + fixture::mapBlock(2, cells);
             TranslationTable terrain;
             terrain.insert(3, 4);
             MemorySource in(map);
             MemorySink out;
             MapResult result;
             std::vector<std::uint64_t> cellsById;
             const Status s = translateMap(in, out, terrainTables(terrain), result, &cellsById);
             ASSERT_TRUE(s.ok()) << s.message();
             check(cellsById.data(), {{3, 2}, {40000, 2 * (kMapCellsPerBlock - 1)}});
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.make([](const std::uint64_t *counts,
                  std::vector<std::pair<std::uint16_t, std::uint64_t>> expected) {
            // Asked before the counts are read, which maps the zero page at every page.
            const long resident = residentPages(counts);
            EXPECT_GE(resident, 0);
            EXPECT_LE(resident, kMostPages);
            expectCounts(counts, expected);
        });
    }
}

TEST(CountTables, StaticsTallyKeepsOnlyThePagesOfTheIdsCounted) {
#if !defined(__linux__)
    GTEST_SKIP() << "residency is read with mincore";
#endif
    // Records of art ids 5 and 40000 with hues 3 and 40001; art 5 becomes 6 and takes hue 5.
    TranslationTable art;
    TranslationTable hue;
    art.insert(5, 6);
    hue.insert(6, 5);
    const std::vector<fixture::Record> records = {
        {5, 0, 0, 0, 3}, {40000, 1, 1, 0, 40001}, {5, 2, 2, 0, 3}, {40000, 3, 3, 0, 3}};
    const std::string data = fixture::records(records);
    const MappingTables tables = staticsTables(art, hue);
    const RecordTable table(tables);
    StaticsTally tally;
    IdTable::zeroVector(tally.byArt);
    IdTable::zeroVector(tally.hueChangedByArt);
    tally.countHues = true;
    tally.hueBefore.zero();
    tally.hueMoves.zero();
    StaticsResult result;
    std::string out(data.size() + 1, '\0');
    table.translate(reinterpret_cast<const std::uint8_t *>(data.data()),
                    reinterpret_cast<std::uint8_t *>(&out[0]), records.size(), result, &tally);
    struct Row {
        const char *what;
        const std::uint64_t *counts;
        std::vector<std::pair<std::uint16_t, std::uint64_t>> expected;
    };
    const auto residentIn = [](const std::vector<Row> &rows) {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            const long resident = residentPages(r.counts);
            EXPECT_GE(resident, 0);
            EXPECT_LE(resident, kMostPages);
        }
    };
    // The counts as read, once the working counts are added to them: asked about before
    // finishTally scans them whole.
    addWorkingCounts(tally);
    const std::vector<Row> read = {
        {"art ids as read", tally.byArt.data(), {{5, 2}, {40000, 2}}},
        {"hues as read", tally.hueBefore.data(), {{3, 3}, {40001, 1}}},
    };
    residentIn(read);
    finishTally(tables, tally);
    const std::vector<Row> written = {
        {"art ids as written", tally.byNewArt.data(), {{6, 2}, {40000, 2}}},
        {"hues as written", tally.hueAfter.data(), {{5, 2}, {3, 1}, {40001, 1}}},
    };
    residentIn(written);
    for (const std::vector<Row> *rows : {&read, &written}) {
        for (const Row &r : *rows) {
            SCOPED_TRACE(r.what);
            expectCounts(r.counts, r.expected);
        }
    }
}

} // namespace
