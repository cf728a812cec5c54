// The summary of what a run changed, and the dry run, checked against counts worked out here
// from the fixture.
#include "fixtures.h"
#include "sample_inputs.h"
#include "tool/cli/reporter.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using fixture::Cell;
using fixture::Entry;
using fixture::Record;

// The mapping lines, numbered from line 4 of the configuration (after the three paths).
const char *const kMappings = "T:1-3=20\n"      // 4
                              "T:4=4\n"         // 5: matches, changes nothing
                              "T:2=99\n"        // 6: its id is taken by line 4
                              "T:500=1\n"       // 7: no cell has 500
                              "A:100-102=200\n" // 8
                              "H:200=7\n"       // 9: by the art id after line 8
                              "H:105=5\n";      // 10

// The tables the mapping lines give, written out by hand.
const std::map<std::uint16_t, std::uint16_t> kTerrain = {{1, 20}, {2, 21}, {3, 22}, {4, 4}};
const std::map<std::uint16_t, std::uint16_t> kArt = {{100, 200}, {101, 201}, {102, 202}};
const std::map<std::uint16_t, std::uint16_t> kHue = {{200, 7}, {105, 5}};

// A value through a table, or the key itself.
std::uint16_t through(const std::map<std::uint16_t, std::uint16_t> &table, std::uint16_t key) {
    const auto it = table.find(key);
    return it == table.end() ? key : it->second;
}

// A fixture of varied inputs, made from a fixed pseudo-random sequence.
struct Varied {
    ScratchDir dir;
    std::string map, index, data;

    Varied() {
        std::uint32_t x = 7;
        const auto next = [&x](std::uint32_t n) {
            x = x * 1103515245 + 12345;
            return (x >> 16) % n;
        };
        for (std::uint32_t b = 0; b < 40; ++b) {
            std::vector<Cell> cells;
            for (int c = 0; c < 64; ++c) {
                cells.push_back({static_cast<std::uint16_t>(1 + next(12)),
                                 static_cast<std::uint8_t>(next(256))});
            }
            map += fixture::mapBlock(b, cells);
        }
        std::vector<Record> records;
        const std::uint16_t hues[] = {0, 5, 7};
        for (int r = 0; r < 100; ++r) {
            records.push_back({static_cast<std::uint16_t>(100 + next(11)), 1, 2, 3, hues[next(3)]});
        }
        data = fixture::records(records);
        std::vector<Entry> entries;
        for (std::uint32_t e = 0; e < 60; ++e) {
            if (next(5) == 0) {
                entries.push_back({0xFFFFFFFF, 0, e});
            } else {
                // Entries may share records, which the new data file copies for each.
                const std::uint32_t first = next(95);
                entries.push_back({first * 7, (1 + next(5)) * 7, e});
            }
        }
        index = fixture::index(entries);
        mkdir(dir.at("in").c_str(), 0755);
        dir.write("in/map.mul", map);
        dir.write("in/staidx.mul", index);
        dir.write("in/statics.mul", data);
        dir.write("cfg.txt", kAllInputs + kMappings);
    }
};

// What the runs must report, worked out from the fixture and the tables above.
struct Expected {
    std::uint64_t cells = 0, cellsChanged = 0;
    std::map<std::uint16_t, std::uint64_t> cellsById;
    std::uint64_t records = 0, artChanged = 0, hueChanged = 0, dataBytes = 0;
    std::map<std::uint16_t, std::uint64_t> recordsByArt, recordsByNewArt, hueChangedByNewArt;

    explicit Expected(const Varied &v) {
        for (std::size_t b = 0; b < v.map.size() / 196; ++b) {
            for (std::size_t c = 0; c < 64; ++c) {
                const std::uint16_t id = fixture::cellId(v.map, b, c);
                ++cells;
                ++cellsById[id];
                cellsChanged += through(kTerrain, id) != id ? 1U : 0U;
            }
        }
        for (const Entry &e : fixture::entries(v.index)) {
            if (e.offset == 0xFFFFFFFF) {
                continue;
            }
            dataBytes += e.length;
            for (std::uint32_t at = e.offset; at < e.offset + e.length; at += 7) {
                const Record r = fixture::recordAt(v.data, at);
                const std::uint16_t art = through(kArt, r.art);
                const std::uint16_t hue = kHue.count(art) != 0 ? kHue.at(art) : r.hue;
                ++records;
                ++recordsByArt[r.art];
                ++recordsByNewArt[art];
                artChanged += art != r.art ? 1 : 0;
                hueChanged += hue != r.hue ? 1 : 0;
                hueChangedByNewArt[art] += hue != r.hue ? 1 : 0;
            }
        }
    }

    // Sum of counts over the ids first to last.
    static std::uint64_t sum(const std::map<std::uint16_t, std::uint64_t> &counts, int first,
                             int last) {
        std::uint64_t total = 0;
        for (int id = first; id <= last; ++id) {
            const auto it = counts.find(static_cast<std::uint16_t>(id));
            total += it == counts.end() ? 0 : it->second;
        }
        return total;
    }

    // A count with its digits grouped in threes by commas.
    static std::string grouped(std::uint64_t n) {
        const std::string digits = std::to_string(n);
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i != 0 && (digits.size() - i) % 3 == 0) {
                out += ',';
            }
            out += digits[i];
        }
        return out;
    }
    // " (p %)" with one decimal.
    static std::string percent(std::uint64_t part, std::uint64_t whole) {
        char text[32];
        std::snprintf(text, sizeof text, " (%.1f %%)", 100.0 * double(part) / double(whole));
        return text;
    }
    std::string mapLine(const char *verb) const {
        return "map: terrain id " + std::string(verb) + " in " + grouped(cellsChanged) + " of " +
               grouped(cells) + " cells" + percent(cellsChanged, cells) + "\n";
    }
    std::string staticsLine(const char *verb, std::uint64_t inputBytes) const {
        return "statics: art id " + std::string(verb) + " in " + grouped(artChanged) + " of " +
               grouped(records) + " records" + percent(artChanged, records) + ", hue in " +
               grouped(hueChanged) + percent(hueChanged, records) + "; data " + grouped(dataBytes) +
               " bytes (input " + grouped(inputBytes) + " bytes" +
               (dataBytes > inputBytes ? "; larger because records that several index entries "
                                         "share are copied for each)\n"
                                       : ")\n");
    }
};

// Lines of a kind listed one by one.
constexpr std::size_t kShown = 20;

const std::string kOverlapWarning = "cfg.txt:6: warning: 1 id of \"T:2=99\" already mapped to "
                                    "other targets by line 4, which wins\n";

TEST(Summary, CountsWhatEachPassChanged) {
    const Varied v;
    const Expected e(v);
    // The fixture exercises every count.
    ASSERT_GT(e.cellsChanged, 0u);
    ASSERT_LT(e.cellsChanged, e.cells);
    ASSERT_GT(e.artChanged, 0u);
    ASSERT_GT(e.hueChanged, 0u);
    ASSERT_GT(e.dataBytes, v.data.size());
    const ToolRun run = runTool(v.dir.path(), {"cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Updating map\nUpdating statics\n");
    // Then what became of each output: the map, published while the statics pass ran, first.
    EXPECT_EQ(run.err, kOverlapWarning + "updatemap: " + e.mapLine("changed") +
                           "updatemap: " + e.staticsLine("changed", v.data.size()) +
                           "updatemap: map.mul: written (a new file)\n"
                           "updatemap: staidx.mul: written (a new file)\n"
                           "updatemap: statics.mul: written (a new file)\n");
    EXPECT_EQ(v.dir.read("statics.mul").size(), e.dataBytes);
}

TEST(Summary, ADryRunReportsEachLineAndLeavesTheDirectoryAsItWas) {
    const Varied v;
    const Expected e(v);
    // Outputs of an earlier run, which a dry run must not touch.
    v.dir.write("map.mul", "old map");
    v.dir.write("statics.mul", "old statics");
    v.dir.write("staidx.old", "old index");
    ASSERT_EQ(symlink("staidx.old", v.dir.at("staidx.mul").c_str()), 0);
    const auto snapshot = [&v] {
        std::map<std::string, std::string> files;
        // The directory's own times too: probing it must make no name in it.
        struct stat self {};
        EXPECT_EQ(stat(v.dir.path().c_str(), &self), 0);
        files["."] = std::to_string(self.st_mtim.tv_sec) + "." +
                     std::to_string(self.st_mtim.tv_nsec) + " " +
                     std::to_string(self.st_ctim.tv_nsec);
        for (const std::string &name : v.dir.list()) {
            struct stat st {};
            EXPECT_EQ(lstat(v.dir.at(name).c_str(), &st), 0);
            files[name] = std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_nsec) +
                          " " + (S_ISREG(st.st_mode) ? v.dir.read(name) : "");
        }
        return files;
    };
    const auto before = snapshot();

    const ToolRun run = runTool(v.dir.path(), {"--dry-run", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Updating map\nUpdating statics\n");
    using E = Expected;
    const auto cells = [&](int first, int last) { return E::sum(e.cellsById, first, last); };
    const std::string expected =
        kOverlapWarning + "updatemap: dry run: " + e.mapLine("would change") +
        "updatemap: dry run: map.mul: would be replaced (no backup would be kept)\n" +
        "cfg.txt:4: T:1-3=20: would change " + std::to_string(cells(1, 3)) + " of the " +
        std::to_string(cells(1, 3)) + " cells it matches\n" +
        "cfg.txt:5: T:4=4: would change 0 of the " + std::to_string(cells(4, 4)) +
        " cells it matches\n" + "@6,7@" +
        "updatemap: dry run: " + e.staticsLine("would change", v.data.size()) +
        "updatemap: dry run: staidx.mul: would be replaced (no backup would be kept)\n" +
        "updatemap: dry run: statics.mul: would be replaced (no backup would be kept)\n" +
        "cfg.txt:8: A:100-102=200: would change " +
        std::to_string(E::sum(e.recordsByArt, 100, 102)) + " of the " +
        std::to_string(E::sum(e.recordsByArt, 100, 102)) + " records it matches\n" +
        "cfg.txt:9: H:200=7: would change " +
        std::to_string(E::sum(e.hueChangedByNewArt, 200, 200)) + " of the " +
        std::to_string(E::sum(e.recordsByNewArt, 200, 200)) + " records it matches\n" +
        "cfg.txt:10: H:105=5: would change " +
        std::to_string(E::sum(e.hueChangedByNewArt, 105, 105)) + " of the " +
        std::to_string(E::sum(e.recordsByNewArt, 105, 105)) + " records it matches\n";
    // Lines that matched nothing are named on one line, or each with why under --verbose.
    const auto with = [&expected](const std::string &at, const std::string &end,
                                  const std::string &lines) {
        std::string text = expected;
        text.replace(text.find(at), at.size(), lines);
        return text + end;
    };
    EXPECT_EQ(run.err, with("@6,7@",
                            "cfg.txt: 2 mapping lines matched nothing: lines 6 and 7 "
                            "(--verbose lists each, with why)\n",
                            ""));
    EXPECT_EQ(snapshot(), before);
    const ToolRun verbose = runTool(v.dir.path(), {"--dry-run", "--verbose", "cfg.txt"});
    EXPECT_EQ(verbose.exitCode, 0);
    EXPECT_EQ(verbose.err,
              with("@6,7@", "",
                   "cfg.txt:6: T:2=99: matched nothing: every id was mapped by earlier lines\n"
                   "cfg.txt:7: T:500=1: matched nothing\n"));
    EXPECT_EQ(snapshot(), before);

    // Quiet leaves only the warnings.
    const ToolRun quiet = runTool(v.dir.path(), {"-nq", "cfg.txt"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, kOverlapWarning);
    EXPECT_EQ(snapshot(), before);
}

TEST(Summary, ADryRunCountsTheLinesItCannotList) {
    const Varied v;
    std::string config = kAllInputs + "T:0-65535=0\n";
    for (int i = 1; i <= 25; ++i) {
        config += "T:" + std::to_string(i) + "=" + std::to_string(i) + "\n"; // all taken
    }
    v.dir.write("idle.cfg", config);
    // One line names the first 20 and counts the rest.
    const ToolRun brief = runTool(v.dir.path(), {"-n", "idle.cfg"});
    EXPECT_EQ(brief.exitCode, 0);
    // The summary, the map it would write, line 4, the lines that matched nothing.
    EXPECT_EQ(lines(brief.err), 4U) << brief.err;
    EXPECT_NE(brief.err.find("idle.cfg: 25 mapping lines matched nothing: lines 5, 6, 7, 8, 9, 10, "
                             "11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 and 5 more "
                             "(--verbose lists each, with why)\n"),
              std::string::npos)
        << brief.err;
    // With --verbose, each with why, up to a limit.
    const ToolRun run = runTool(v.dir.path(), {"-nv", "idle.cfg"});
    EXPECT_EQ(run.exitCode, 0);
    // The summary, the map it would write, line 4, 20 listed, the total.
    EXPECT_EQ(lines(run.err), 1 + 1 + 1 + kShown + 1) << run.err;
    EXPECT_NE(run.err.find("idle.cfg:24: T:20=20: matched nothing: every id was mapped by "
                           "earlier lines\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("idle.cfg:25:"), std::string::npos) << run.err;
    const std::string total = "idle.cfg: 25 mapping lines in all matched nothing because earlier "
                              "lines had mapped all their ids; the first 20 are listed\n";
    EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), total.size())), total);
}

TEST(Summary, ADryRunReportsAnOutputThatCouldNotBeReplaced) {
    const Varied v;
    ASSERT_EQ(mkdir(v.dir.at("map.mul").c_str(), 0755), 0);
    const auto before = v.dir.list();
    const ToolRun run = runTool(v.dir.path(), {"-nq", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    // Found before any pass runs, as a real run would.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kOverlapWarning + "updatemap: map.mul: cannot replace: Is a directory\n" +
                           "updatemap: the run would write nothing: see the problems above\n");
    EXPECT_EQ(v.dir.list(), before);
}

TEST(Summary, PercentagesNeverHideAChange) {
    // 13,581 of a full-size map's 29,360,128 cells are 0.046 %: shown as a change, not 0.0 %.
    EXPECT_EQ(percentOf(13581, 29360128), " (< 0.1 %)");
    EXPECT_EQ(percentOf(0, 29360128), " (0.0 %)");
    EXPECT_EQ(percentOf(14680, 29360128), " (< 0.1 %)"); // 0.049999 %
    EXPECT_EQ(percentOf(14681, 29360128), " (0.1 %)");   // 0.050003 %, rounded half up
    EXPECT_EQ(percentOf(1, 1), " (100.0 %)");
    EXPECT_EQ(percentOf(1, 0), "");
}

} // namespace
