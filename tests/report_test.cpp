// The run's report (--report): read back with a JSON parser and checked against counts worked
// out here from the fixture, in a real run, a dry run, a failed run, on standard output, and as
// the inventory of a configuration without mapping lines; and the report's text laid out as the
// JSON library lays it out.
#include "fixtures.h"
#include "tool/run/run_record.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using fixture::Cell;
using fixture::Entry;
using fixture::Record;
using nlohmann::json;
using Counts = std::map<std::uint16_t, std::uint64_t>;

const char *const kPaths = "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n";
// The mapping lines, from line 4.
const char *const kMappings = "T:1-3=20\n"      // 4
                              "T:4=4\n"         // 5: matches, changes nothing
                              "T:2=99\n"        // 6: its id is taken by line 4
                              "T:500=1\n"       // 7: no cell has 500
                              "A:100-102=200\n" // 8
                              "H:200=7\n"       // 9: by the art id after line 8
                              "H:105=5\n";      // 10

// The tables of the lines above, written out by hand, with the line that maps each id.
const std::map<std::uint16_t, std::pair<std::uint16_t, int>> kTerrain = {
    {1, {20, 4}}, {2, {21, 4}}, {3, {22, 4}}, {4, {4, 5}}};
const std::map<std::uint16_t, std::pair<std::uint16_t, int>> kArt = {
    {100, {200, 8}}, {101, {201, 8}}, {102, {202, 8}}};
const std::map<std::uint16_t, std::pair<std::uint16_t, int>> kHue = {{200, {7, 9}}, {105, {5, 10}}};

std::uint16_t through(const std::map<std::uint16_t, std::pair<std::uint16_t, int>> &table,
                      std::uint16_t key) {
    const auto it = table.find(key);
    return it == table.end() ? key : it->second.first;
}

// Varied inputs from a fixed pseudo-random sequence; entries share records and some records
// run past the end of the data file.
struct Varied {
    ScratchDir dir;
    std::string map, index, data;

    Varied() {
        std::uint32_t x = 11;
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
                entries.push_back({next(95) * 7, (1 + next(5)) * 7, e});
            }
        }
        index = fixture::index(entries);
        mkdir(dir.at("in").c_str(), 0755);
        dir.write("in/map.mul", map);
        dir.write("in/staidx.mul", index);
        dir.write("in/statics.mul", data);
    }
};

// What a report must hold, worked out from the fixture and the tables above.
struct Expected {
    std::uint64_t cells = 0, terrainChanged = 0, records = 0, artChanged = 0, hueChanged = 0;
    std::uint64_t dataBytes = 0;
    Counts terrainBefore, terrainAfter, artBefore, artAfter, hueBefore, hueAfter;
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> byLine; // matched, changed

    Expected(const Varied &v, bool translate) {
        for (std::size_t b = 0; b < v.map.size() / 196; ++b) {
            for (std::size_t c = 0; c < 64; ++c) {
                const std::uint16_t id = fixture::cellId(v.map, b, c);
                const std::uint16_t to = translate ? through(kTerrain, id) : id;
                ++cells;
                ++terrainBefore[id];
                ++terrainAfter[to];
                terrainChanged += to != id ? 1 : 0;
                if (translate && kTerrain.count(id) != 0) {
                    auto &line = byLine[kTerrain.at(id).second];
                    ++line.first;
                    line.second += to != id ? 1 : 0;
                }
            }
        }
        for (const Entry &e : fixture::entries(v.index)) {
            if (e.offset == 0xFFFFFFFF) {
                continue;
            }
            const std::uint32_t end = std::min<std::uint32_t>(
                e.offset + e.length, static_cast<std::uint32_t>(v.data.size()));
            dataBytes += end - e.offset;
            for (std::uint32_t at = e.offset; at + 7 <= end; at += 7) {
                const Record r = fixture::recordAt(v.data, at);
                const std::uint16_t art = translate ? through(kArt, r.art) : r.art;
                const std::uint16_t hue =
                    translate && kHue.count(art) != 0 ? kHue.at(art).first : r.hue;
                ++records;
                ++artBefore[r.art];
                ++artAfter[art];
                ++hueBefore[r.hue];
                ++hueAfter[hue];
                artChanged += art != r.art ? 1 : 0;
                hueChanged += hue != r.hue ? 1 : 0;
                if (translate && kArt.count(r.art) != 0) {
                    auto &line = byLine[kArt.at(r.art).second];
                    ++line.first;
                    line.second += art != r.art ? 1 : 0;
                }
                if (translate && kHue.count(art) != 0) {
                    auto &line = byLine[kHue.at(art).second];
                    ++line.first;
                    line.second += hue != r.hue ? 1 : 0;
                }
            }
        }
    }
};

// The inventory list of a kind as the report gives it, [{"id", "before", "after"}, ...],
// rebuilt from counts; ids in neither are left out.
json inventoryOf(const Counts &before, const Counts &after) {
    std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> both;
    for (const auto &[id, n] : before) {
        both[id].first = n;
    }
    for (const auto &[id, n] : after) {
        both[id].second = n;
    }
    json list = json::array();
    for (const auto &[id, n] : both) {
        list.push_back({{"id", id}, {"before", n.first}, {"after", n.second}});
    }
    return list;
}

// Reads the report at path with a real parser (which refuses invalid UTF-8).
json readReport(const std::string &bytes) {
    EXPECT_FALSE(bytes.empty());
    return json::parse(bytes);
}

// Checks what a report of the Varied fixture must say, whatever the run's kind.
void checkCounts(const json &r, const Expected &e, bool translate) {
    EXPECT_EQ(r["format"], 2);
    EXPECT_EQ(r["config"], "cfg.txt");
    const json &map = r["passes"]["map"];
    EXPECT_EQ(map["cells"], e.cells);
    EXPECT_EQ(map["terrain_changed"], e.terrainChanged);
    EXPECT_EQ(map["bytes_in"], 40 * 196);
    const json &statics = r["passes"]["statics"];
    EXPECT_EQ(statics["records"], e.records);
    EXPECT_EQ(statics["art_changed"], e.artChanged);
    EXPECT_EQ(statics["hue_changed"], e.hueChanged);
    EXPECT_EQ(statics["bytes_out"], 60 * 12 + e.dataBytes);
    EXPECT_EQ(r["inventory"]["terrain"], inventoryOf(e.terrainBefore, e.terrainAfter));
    EXPECT_EQ(r["inventory"]["art"], inventoryOf(e.artBefore, e.artAfter));
    EXPECT_EQ(r["inventory"]["hue"], inventoryOf(e.hueBefore, e.hueAfter));
    if (!translate) {
        EXPECT_TRUE(r["mappings"].empty());
        return;
    }
    // Each line's counts, and their sums by type against the passes' totals.
    std::map<std::string, std::uint64_t> changedByType;
    ASSERT_EQ(r["mappings"].size(), 7U);
    for (const json &m : r["mappings"]) {
        const int line = m["line"];
        const auto expected = e.byLine.count(line) != 0 ? e.byLine.at(line)
                                                        : std::pair<std::uint64_t, std::uint64_t>();
        EXPECT_EQ(m["matched"], expected.first) << "line " << line;
        EXPECT_EQ(m["changed"], expected.second) << "line " << line;
        changedByType[m["type"]] += m["changed"].get<std::uint64_t>();
    }
    EXPECT_EQ(changedByType["T"], map["terrain_changed"]);
    EXPECT_EQ(changedByType["A"], statics["art_changed"]);
    EXPECT_EQ(changedByType["H"], statics["hue_changed"]);
    const json &first = r["mappings"][0];
    EXPECT_EQ(first["type"], "T");
    EXPECT_EQ(first["first"], 1);
    EXPECT_EQ(first["last"], 3);
    EXPECT_EQ(first["target"], 20);
    EXPECT_EQ(first["ids"], 3);
    EXPECT_EQ(r["mappings"][2]["ids"], 0); // line 6: every id taken by line 4
}

TEST(Report, RealRunReportsWhatItDidAndWhichIdsTheFilesHold) {
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    const ToolRun run = runTool(v.dir.path(), {"--report", "report.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json r = readReport(v.dir.read("report.json"));
    EXPECT_EQ(r["dry_run"], false);
    EXPECT_EQ(r["exit_status"], 0);
    EXPECT_EQ(r["arguments"], json::array({"--report", "report.json", "cfg.txt"}));
    checkCounts(r, Expected(v, true), true);
    ASSERT_EQ(r["outputs"].size(), 3U);
    for (const json &out : r["outputs"]) {
        EXPECT_EQ(out["outcome"], "written");
        EXPECT_EQ(out["backup"], nullptr);
        EXPECT_EQ(out["size"], v.dir.read(out["name"].get<std::string>()).size());
    }
    ASSERT_EQ(r["inputs"].size(), 3U);
    for (const json &in : r["inputs"]) {
        EXPECT_EQ(in["path"], in["opened"]);
        EXPECT_EQ(in["size"], v.dir.read(in["opened"].get<std::string>()).size());
    }
    // Without --report, the same outputs and no report.
    Varied plain;
    plain.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    const ToolRun without = runTool(plain.dir.path(), {"cfg.txt"});
    ASSERT_EQ(without.exitCode, 0) << without.err;
    for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
        EXPECT_EQ(plain.dir.read(name), v.dir.read(name)) << name;
    }
    EXPECT_EQ(run.err, without.err);
}

TEST(Report, DryRunOnStandardOutputCarriesOnlyTheReport) {
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    const ToolRun run = runTool(v.dir.path(), {"-n", "--report", "-", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The whole of standard output is the report; the progress lines went to standard error.
    const json r = readReport(run.out);
    EXPECT_NE(run.err.find("Updating map"), std::string::npos);
    EXPECT_EQ(r["dry_run"], true);
    checkCounts(r, Expected(v, true), true);
    // No output is there yet: each would be written.
    for (const json &out : r["outputs"]) {
        EXPECT_EQ(out["outcome"], "would be written");
    }
    EXPECT_EQ(v.dir.list(), (std::set<std::string>{"cfg.txt", "in"}));
}

TEST(Report, ConfigurationWithoutMappingsTakesAnInventory) {
    Varied v;
    v.dir.write("cfg.txt", kPaths);
    const ToolRun run = runTool(v.dir.path(), {"-n", "--report", "inv.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json r = readReport(v.dir.read("inv.json"));
    checkCounts(r, Expected(v, false), false);
    EXPECT_TRUE(r["problems"].empty());
    ASSERT_EQ(r["warnings"].size(), 1U);
    EXPECT_EQ(r["warnings"][0]["kind"], "no-mappings");
    EXPECT_EQ(r["warnings"][0]["line"], 0);
    EXPECT_EQ(v.dir.list(), (std::set<std::string>{"cfg.txt", "in", "inv.json"}));
}

// The lines of text that hold a row of the inventory or a mapping line ("{" starts each).
std::size_t rowLines(const std::string &text, const std::string &start) {
    std::size_t rows = 0;
    for (std::size_t at = text.find("\n" + start); at != std::string::npos;
         at = text.find("\n" + start, at + 1)) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1, end - at - 1);
        // A whole row: its object closes on its own line.
        EXPECT_NE(line.find('}'), std::string::npos) << line;
        ++rows;
    }
    return rows;
}

// The inventory's lists and the mapping lines are written as text, not built as values: the
// whole report must still read as JSON of the documented shape, one row a line, rows in id
// order, a kind with no ids (or none counted) as [], mapping lines in line order with the idle
// ones among them, their texts escaped (control characters, quotes, bytes that are not UTF-8),
// counts not made as null, and a text that looks like the report's own lines, inside a
// string, left alone.
TEST(Report, InventoryTextIsLaidOutAsTheLibraryLaysItOut) {
    RunRecord r;
    r.config = "c\n \"inventory\": {\n  \"art\": [],\n  \"hue\": [],\n  \"terrain\": []\n }"
               "\n \"mappings\": []";
    r.arguments = {"-n", r.config};
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    r.inventory.terrain.before.zero();
    r.inventory.terrain.after.zero();
    r.inventory.terrain.before[0] = 5;
    r.inventory.terrain.after[7] = 3;
    r.inventory.terrain.before[65535] = kMost;
    r.inventory.terrain.after[65535] = 1;
    r.inventory.art.before.zero();
    r.inventory.art.after.zero();
    for (const bool oneHue : {false, true}) {
        if (oneHue) {
            r.inventory.hue.before.zero();
            r.inventory.hue.after.zero();
            r.inventory.hue.after[300] = 2;
        }
        const std::string text = reportText(r);
        const json parsed = json::parse(text);
        EXPECT_EQ(parsed["config"], r.config);
        const auto row = [](std::uint64_t id, std::uint64_t before, std::uint64_t after) {
            return json{{"id", id}, {"before", before}, {"after", after}};
        };
        const json terrain = json::array({row(0, 5, 0), row(7, 0, 3), row(65535U, kMost, 1)});
        EXPECT_EQ(parsed["inventory"]["terrain"], terrain);
        EXPECT_EQ(parsed["inventory"]["art"], json::array());
        EXPECT_EQ(parsed["inventory"]["hue"],
                  oneHue ? json::array({row(300, 0, 2)}) : json::array());
        EXPECT_EQ(rowLines(text, "   {\"id\": "), oneHue ? 4U : 3U) << text;
        EXPECT_EQ(parsed["mappings"], json::array());
    }
    MappingLine terrain;
    terrain.number = 4;
    terrain.first = 1;
    terrain.last = 3;
    terrain.target = 65535;
    terrain.text = "T:1-3=0xFFFF";
    terrain.written = "T:1-3=0xFFFF \"\\\t\x01\xFF\xC3\xA9";
    terrain.ids = 3;
    MappingLine idle;
    idle.number = 5;
    idle.type = 'A';
    idle.text = idle.written = "A:9=9";
    MappingLine hue = terrain;
    hue.number = 9;
    hue.type = 'H';
    hue.text = hue.written = "H:1-3=7 \n }";
    r.mappings = {terrain, hue};
    r.idleMappings = {idle};
    for (const bool counted : {true, false}) {
        r.matched = counted ? std::vector<std::uint64_t>{kMost, 0} : std::vector<std::uint64_t>();
        r.changed = counted ? std::vector<std::uint64_t>{12, 0} : std::vector<std::uint64_t>();
        const std::string text = reportText(r);
        const json parsed = json::parse(text);
        EXPECT_EQ(rowLines(text, "  {\"line\": "), 3U) << text;
        const json &m = parsed["mappings"];
        ASSERT_EQ(m.size(), 3U);
        EXPECT_EQ(m[0]["line"], 4);
        EXPECT_EQ(m[0]["type"], "T");
        EXPECT_EQ(m[0]["text"], "T:1-3=0xFFFF \"\\\t\x01\xEF\xBF\xBD\xC3\xA9");
        EXPECT_EQ(m[0]["ids"], 3);
        EXPECT_EQ(m[0]["target"], 65535);
        EXPECT_EQ(m[0]["matched"], counted ? json(kMost) : json(nullptr));
        EXPECT_EQ(m[0]["changed"], counted ? json(12) : json(nullptr));
        EXPECT_EQ(m[1]["line"], 5);
        EXPECT_EQ(m[1]["ids"], 0);
        EXPECT_EQ(m[1]["matched"], 0);
        EXPECT_EQ(m[2]["line"], 9);
        EXPECT_EQ(m[2]["text"], hue.text);
        EXPECT_EQ(parsed["config"], r.config);
    }
}

TEST(Report, FailedRunReportsItsFailureAndProblems) {
    ScratchDir dir;
    // A line with a byte that is no UTF-8, a lenient number, an unknown key, an id mapped
    // twice, and a map input that is not there.
    dir.write("cfg.txt", "MAP=missing.mul\n"
                         "T:\xFF=2\n"
                         "T:3=4x\n"
                         "colour=red\n"
                         "T:3=5\n");
    const ToolRun run = runTool(dir.path(), {"--report", "r.json", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    const json r = readReport(dir.read("r.json"));
    EXPECT_EQ(r["exit_status"], 1);
    EXPECT_TRUE(r["passes"].empty());
    // The line that did not convert is a problem; the configuration's warnings are warnings.
    ASSERT_EQ(r["problems"].size(), 1U);
    EXPECT_EQ(r["problems"][0]["line"], 2);
    EXPECT_EQ(r["problems"][0]["kind"], "not-converted");
    EXPECT_EQ(r["problems"][0]["text"], "T:\xEF\xBF\xBD=2"); // the byte as U+FFFD
    EXPECT_EQ(r["unlisted_problems"], 0);
    const std::vector<std::pair<int, std::string>> kinds = {
        {3, "lenient-number"}, {4, "unknown-key"}, {5, "already-mapped"}};
    ASSERT_EQ(r["warnings"].size(), kinds.size()) << r["warnings"].dump();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(r["warnings"][i]["line"], kinds[i].first);
        EXPECT_EQ(r["warnings"][i]["kind"], kinds[i].second);
    }
    EXPECT_EQ(r["warnings"][0]["text"], "T:3=4x");
    // Each error has a kind; the closing "see the problems above" of standard error is no
    // error of its own.
    ASSERT_EQ(r["errors"].size(), 1U) << r["errors"].dump();
    EXPECT_EQ(r["errors"][0]["kind"], "input");
    EXPECT_NE(r["errors"][0]["message"].get<std::string>().find("missing.mul"), std::string::npos);
    EXPECT_NE(run.err.find("nothing written: see the problems above"), std::string::npos);
    ASSERT_EQ(r["outputs"].size(), 1U);
    EXPECT_EQ(r["outputs"][0]["outcome"], "not written");
    EXPECT_FALSE(dir.exists("map.mul"));
}

TEST(Report, NeverTakesTheNameOfAnInputOrAnOutput) {
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    for (const char *name : {"in/map.mul", "map.mul", "cfg.txt"}) {
        const ToolRun run = runTool(v.dir.path(), {"--report", name, "cfg.txt"});
        EXPECT_EQ(run.exitCode, 1) << name;
        EXPECT_NE(run.err.find("nothing written"), std::string::npos) << run.err;
        EXPECT_FALSE(v.dir.exists("map.mul")) << name;
    }
    EXPECT_EQ(v.dir.read("in/map.mul"), v.map);
    EXPECT_EQ(v.dir.read("cfg.txt"), std::string(kPaths) + kMappings);
}

TEST(Report, WithRegionsTheInventoryCountsTheWholeMap) {
    Varied v;
    v.dir.write("cfg.txt", std::string("MAP=in/map.mul\n") + "T:1-3=20\n");
    // 40 blocks: 8 block columns of 5 blocks each; block b's first cell is at
    // (b / 5 * 8, b % 5 * 8).
    const ToolRun run = runTool(v.dir.path(), {"--map-size", "64x40", "--region", "3,2,20,13",
                                               "--report", "r.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Counts before, after;
    std::uint64_t changed = 0;
    for (std::size_t b = 0; b < 40; ++b) {
        for (std::size_t k = 0; k < 64; ++k) {
            const std::size_t x = b / 5 * 8 + k % 8;
            const std::size_t y = b % 5 * 8 + k / 8;
            const std::uint16_t id = fixture::cellId(v.map, b, k);
            const bool inside = x >= 3 && x <= 20 && y >= 2 && y <= 13;
            const std::uint16_t to = inside ? through(kTerrain, id) : id;
            ++before[id];
            ++after[to];
            changed += to != id ? 1 : 0;
            EXPECT_EQ(fixture::cellId(v.dir.read("map.mul"), b, k), to);
        }
    }
    const json r = readReport(v.dir.read("r.json"));
    EXPECT_EQ(r["inventory"]["terrain"], inventoryOf(before, after));
    EXPECT_EQ(r["passes"]["map"]["terrain_changed"], changed);
    EXPECT_EQ(r["mappings"][0]["changed"], changed);
    EXPECT_EQ(r["map"]["regions"], json::array({json::array({3, 2, 20, 13})}));
    EXPECT_EQ(r["map"]["width"], 64);
}

} // namespace

namespace {

// The ids each line of a table of mapping lines gives a value, worked out here: an id takes
// the value of the first line that names it.
std::vector<std::size_t> idsGiven(const std::vector<std::pair<int, int>> &ranges) {
    std::set<int> taken;
    std::vector<std::size_t> given;
    for (const auto &[first, last] : ranges) {
        std::size_t n = 0;
        for (int id = first; id <= last; ++id) {
            n += taken.insert(id).second ? 1U : 0U;
        }
        given.push_back(n);
    }
    return given;
}

TEST(Report, MappingLinesSayTheIdsTheyGaveAValueAndTheirTextAsWritten) {
    Varied v;
    // Line 4 on: each line's range, and its text with a comment and blanks as written.
    const std::vector<std::pair<int, int>> ranges = {{5, 5}, {5, 6},   {1, 7},
                                                     {3, 4}, {10, 10}, {8, 9}};
    const std::vector<std::string> texts = {"T:5=100",           "T:5-6=200",
                                            "T:1-7=300 // wide", "T:3 -4=400",
                                            "T:10=11x",          "T: 8-9 =500 # for 0x20 tiles"};
    std::string config = std::string(kPaths);
    for (const std::string &t : texts) {
        config += t + "\n";
    }
    v.dir.write("cfg.txt", config);
    const ToolRun run = runTool(v.dir.path(), {"-n", "--report", "r.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json r = readReport(v.dir.read("r.json"));
    const std::vector<std::size_t> given = idsGiven(ranges);
    ASSERT_EQ(given, (std::vector<std::size_t>{1, 1, 5, 0, 1, 2}));
    ASSERT_EQ(r["mappings"].size(), texts.size()) << r["mappings"].dump();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const json &m = r["mappings"][i];
        EXPECT_EQ(m["line"], 4 + i);
        EXPECT_EQ(m["ids"], given[i]) << texts[i];
        EXPECT_EQ(m["text"], texts[i]);
        EXPECT_EQ(m["first"], ranges[i].first) << texts[i];
        EXPECT_EQ(m["last"], ranges[i].second) << texts[i];
        // The last one's target was read leniently: "500 # for 0x20 tiles" reads as 0x20.
        EXPECT_EQ(m["read_as_written"], i + 1 != texts.size()) << texts[i];
    }
    EXPECT_EQ(r["mappings"][4]["target"], 11); // read leniently, as written
    EXPECT_EQ(r["mappings"][5]["target"], 32);
}

TEST(Report, InputPathsAreGivenAsRead) {
    Varied v;
    v.dir.write("cfg.txt", "MAP= in/map.mul\t\nT:1=2\n");
    const ToolRun run = runTool(v.dir.path(), {"-n", "--report", "r.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json r = readReport(v.dir.read("r.json"));
    ASSERT_EQ(r["inputs"].size(), 1U);
    EXPECT_EQ(r["inputs"][0]["path"], "in/map.mul");
    EXPECT_EQ(r["inputs"][0]["opened"], "in/map.mul");
}

// A dry run with a report takes the inventory of the inputs that the configuration names but
// no mapping line asks for; where they cannot be read (a folder, a pipe nobody writes, a file
// that is not there) the run ends as it would without the report, telling the same.
TEST(Report, NeverChangesWhatARunDoes) {
    Varied v;
    mkdir(v.dir.at("somedir").c_str(), 0755);
    ASSERT_EQ(mkfifo(v.dir.at("pipe").c_str(), 0644), 0);
    struct Case {
        const char *config;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"MAP=somedir\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\nH:105=3\n", {"-n"}},
        {"MAP=pipe\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:100=3\n", {"-n"}},
        {"MAP=missing.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:100=3\n", {"-n"}},
        {"MAP=in/map.mul\nIDX=somedir\nSTATIC=in/statics.mul\nT:1=2\n", {"-n"}},
        {"MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=pipe\nT:1=2\n", {"-n", "-q"}},
    };
    for (const Case &c : cases) {
        v.dir.write("cfg.txt", c.config);
        std::vector<std::string> plain = c.options;
        plain.push_back("cfg.txt");
        std::vector<std::string> reporting = c.options;
        reporting.insert(reporting.end(), {"--report", "r.json", "cfg.txt"});
        // A run that waits on the pipe is ended by the alarm, and fails the test.
        const auto limit = [] { alarm(20); };
        const ToolRun without = runTool(v.dir.path(), plain, limit);
        const ToolRun with = runTool(v.dir.path(), reporting, limit);
        EXPECT_EQ(without.exitCode, 0) << c.config << without.err;
        EXPECT_EQ(with.exitCode, without.exitCode) << c.config << with.err;
        EXPECT_EQ(with.err, without.err) << c.config;
        EXPECT_EQ(with.out, without.out) << c.config;
        const json r = readReport(v.dir.read("r.json"));
        EXPECT_EQ(r["exit_status"], 0) << c.config;
        EXPECT_TRUE(r["errors"].empty()) << c.config << r["errors"].dump();
    }
}

// Lines that do not convert are listed up to a bound and counted beyond it.
TEST(Report, ListsOfProblemsAreBounded) {
    Varied v;
    const ScratchDir &dir = v.dir;
    std::string config = "MAP=in/map.mul\n";
    constexpr std::size_t kBad = kListedProblems + 123;
    for (std::size_t i = 0; i < kBad; ++i) {
        config += "T:x" + std::to_string(i) + "=1\n";
    }
    config += "T:1=2\n";
    dir.write("cfg.txt", config);
    const ToolRun run = runTool(dir.path(), {"-n", "-q", "--report", "r.json", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 400);
    const json r = readReport(dir.read("r.json"));
    ASSERT_EQ(r["problems"].size(), kListedProblems);
    EXPECT_EQ(r["unlisted_problems"], kBad - kListedProblems);
    EXPECT_EQ(r["problems"][0]["line"], 2);
    EXPECT_EQ(r["problems"][0]["text"], "T:x0=1");
    EXPECT_EQ(r["problems"][kListedProblems - 1]["line"], kListedProblems + 1);
}

} // namespace

namespace {

// Sets environment variables for the runs started while it lives, and restores them after.
class RunEnvironment {
public:
    ~RunEnvironment() {
        for (const std::string &name : names_) {
            unsetenv(name.c_str());
        }
    }
    void set(const std::string &name, const std::string &value) {
        // None of these is set in the tests' own environment.
        ASSERT_EQ(std::getenv(name.c_str()), nullptr) << name;
        setenv(name.c_str(), value.c_str(), 1);
        names_.push_back(name);
    }
    // The call shim preloaded (see call_shim.cpp).
    void preloadShim() {
        set("LD_PRELOAD", UPDATEMAP_CALL_SHIM);
        if (std::getenv("ASAN_OPTIONS") == nullptr) {
            set("ASAN_OPTIONS", "verify_asan_link_order=0");
        }
    }

private:
    std::vector<std::string> names_;
};

TEST(Report, OnAClosedStandardOutputTheRunFails) {
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    const ToolRun run =
        runTool(v.dir.path(), {"-q", "--report", "-", "cfg.txt"}, [] { close(STDOUT_FILENO); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: --report -: standard output is closed, so the report cannot "
                       "be written; nothing written\n");
    EXPECT_EQ(v.dir.list(), (std::set<std::string>{"cfg.txt", "in"}));
}

// The folder's sync after the report took its name fails: the report there must not say that
// the run succeeded, since it ends with exit status 1.
TEST(Report, AFailedSyncAfterTheReportLeavesAReportOfTheFailure) {
    ScratchDir logs;
    std::size_t syncs = 0;
    {
        Varied v;
        v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
        RunEnvironment env;
        env.preloadShim();
        env.set("UPDATEMAP_BACKGROUND", "0");
        env.set("UPDATEMAP_SHIM_LOG", logs.at("calls"));
        const ToolRun run = runTool(v.dir.path(), {"-q", "--report", "r.json", "cfg.txt"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string calls = logs.read("calls");
        for (std::size_t at = calls.find("sync\n"); at != std::string::npos;
             at = calls.find("sync\n", at + 1)) {
            ++syncs;
        }
        // The report's folder sync is the run's last call.
        ASSERT_GE(calls.size(), 5U);
        ASSERT_EQ(calls.substr(calls.size() - 5), "sync\n") << calls;
    }
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    RunEnvironment env;
    env.preloadShim();
    env.set("UPDATEMAP_BACKGROUND", "0");
    env.set("UPDATEMAP_SHIM_FAIL", "sync:" + std::to_string(syncs) + ":5");
    const ToolRun run = runTool(v.dir.path(), {"-q", "--report", "r.json", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("--report \"r.json\""), std::string::npos) << run.err;
    const json r = readReport(v.dir.read("r.json"));
    EXPECT_EQ(r["exit_status"], 1);
    ASSERT_FALSE(r["errors"].empty());
    EXPECT_EQ(r["errors"].back()["kind"], "report") << r["errors"].dump();
}

// A report on standard output that nobody reads waits with the folders unlocked: another run
// that writes the same folder goes ahead meanwhile.
TEST(Report, AReportThatWaitsForItsReaderHoldsNoLock) {
    Varied v;
    v.dir.write("cfg.txt", std::string(kPaths) + kMappings);
    ScratchDir side;
    const std::string fifo = side.at("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading but never read, and full, so that the report's first write waits.
    const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    const std::string fill(4096, 'x');
    ASSERT_EQ(write(reader, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    const int first = startTool(v.dir.path(), {"--report", "-", "cfg.txt"}, fifo, side.at("err"));
    ASSERT_GT(first, 0);
    // Its last line before the report.
    ASSERT_TRUE(waitForText(side.at("err"), "statics:")) << readFile(side.at("err"));
    usleep(200000);
    const ToolRun second = runTool(v.dir.path(), {"-q", "cfg.txt"}, [] { alarm(20); });
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err.find("waiting for another run"), std::string::npos) << second.err;
    // Read out, the first run ends with its whole report.
    std::string got;
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        char buffer[65536];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (waitpid(first, &status, WNOHANG) == first) {
            break;
        }
        usleep(10000);
    }
    for (ssize_t n = 1; n > 0;) {
        char buffer[65536];
        n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(got.size(), fill.size());
    EXPECT_EQ(json::parse(got.substr(fill.size()))["exit_status"], 0);
}

} // namespace
