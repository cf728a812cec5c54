// Inputs that are plainly not the kind of file their key names are refused before anything is
// written, with one line saying what looks wrong; damaged files of the right kind still run
// with their warnings.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using fixture::Cell;
using fixture::Entry;
using fixture::Record;

// A small world from a fixed pseudo-random sequence: 100 map blocks of a dozen terrain ids,
// 500 records and an index of 100 entries, one in five empty, each other one 5 records.
struct World {
    std::string map, index, data;

    World() {
        std::uint32_t x = 7;
        const auto next = [&x](std::uint32_t n) {
            x = x * 1103515245 + 12345;
            return (x >> 16) % n;
        };
        for (std::uint32_t b = 0; b < 100; ++b) {
            std::vector<Cell> cells;
            for (int c = 0; c < 64; ++c) {
                cells.push_back({static_cast<std::uint16_t>(1 + next(12)),
                                 static_cast<std::uint8_t>(next(256))});
            }
            map += fixture::mapBlock(next(65536), cells);
        }
        std::vector<Record> records;
        const std::uint16_t hues[] = {0, 5, 7};
        for (int r = 0; r < 500; ++r) {
            records.push_back({static_cast<std::uint16_t>(100 + next(50)),
                               static_cast<std::uint8_t>(next(8)),
                               static_cast<std::uint8_t>(next(8)),
                               static_cast<std::uint8_t>(next(20)), hues[next(3)]});
        }
        data = fixture::records(records);
        std::vector<Entry> entries;
        for (std::uint32_t e = 0; e < 100; ++e) {
            entries.push_back(e % 5 == 4 ? Entry{0xFFFFFFFF, 0, e} : Entry{e * 35, 35, e});
        }
        index = fixture::index(entries);
    }
};

TEST(WrongInputs, PlainlyWrongKindsAreRefusedAndDamagedFilesRun) {
    const World w;
    // The index with two of its entries past the end of the data: damaged, not swapped.
    std::vector<Entry> damaged = fixture::entries(w.index);
    damaged[3].offset = static_cast<std::uint32_t>(w.data.size());
    damaged[7].offset = static_cast<std::uint32_t>(w.data.size() + 70);
    struct Row {
        const char *what;
        std::string config;
        std::vector<std::string> options;
        int exit;
        std::string said; // a line of standard error, whole
    };
    const std::string paths = "IDX=staidx.in\nSTATIC=statics.in\nA:100=1\n";
    const std::vector<Row> rows = {
        {"the statics pair swapped",
         "IDX=statics.in\nSTATIC=staidx.in\nA:100=1\n",
         {},
         1,
         // "N of M": most of the entries, which the data's art ids and offsets make.
         " entries start past the end of STATIC input \"staidx.in\": are IDX and STATIC "
         "swapped?\n"},
        {"the statics data as the map",
         "MAP=statics.in\nT:1=2\n",
         {},
         1,
         "updatemap: MAP input \"statics.in\": not a map: no whole number of 196-byte blocks, and "
         "laid out as statics data is; check MAP=\n"},
        {"the index as the map",
         "MAP=staidx.in\nT:1=2\n",
         {},
         1,
         "updatemap: MAP input \"staidx.in\": not a map: no whole number of 196-byte blocks, and "
         "laid out as a statics index is; check MAP=\n"},
        {"a map of another size",
         "MAP=map.in\nT:1=2\n",
         {"--map-size", "64x64"},
         1,
         "(--map-size)"},
        {"a map cut short", "MAP=cut.in\nT:1=2\n", {}, 0, "were copied unchanged\n"},
        {"an index with two entries past the end",
         "IDX=damaged.in\nSTATIC=statics.in\nA:100=1\n",
         {},
         0,
         "no record lies inside STATIC input; written as empty\n"},
        {"the right files", "MAP=map.in\nT:1=2\n" + paths, {}, 0, ""},
    };
    for (const Row &r : rows) {
        ScratchDir dir;
        dir.write("map.in", w.map);
        dir.write("cut.in", w.map.substr(0, w.map.size() - 50));
        dir.write("staidx.in", w.index);
        dir.write("statics.in", w.data);
        dir.write("damaged.in", fixture::index(damaged));
        dir.write("cfg.txt", r.config);
        std::vector<std::string> args = r.options;
        args.push_back("-q");
        args.push_back("cfg.txt");
        const ToolRun run = runTool(dir.path(), args);
        EXPECT_EQ(run.exitCode, r.exit) << r.what << "\n" << run.err;
        EXPECT_NE(run.err.find(r.said), std::string::npos) << r.what << "\n" << run.err;
        const std::set<std::string> inputs = {"map.in",     "cut.in",     "staidx.in",
                                              "statics.in", "damaged.in", "cfg.txt"};
        if (r.exit != 0) {
            // Refused before anything was written, in one line and the closing one.
            EXPECT_EQ(dir.list(), inputs) << r.what;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << r.what << run.err;
        } else {
            EXPECT_NE(dir.list(), inputs) << r.what;
        }
        EXPECT_EQ(dir.read("statics.in"), w.data) << r.what;
    }
}

} // namespace
