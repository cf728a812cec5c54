// Whether an output is kept or replaced, decided by its bytes on every path that makes it: a
// run compared as it is written, a region run that clones its input (over its own outputs, over
// those of a run over the whole map, in place), and the clone patched where a page differs; on
// the working folder's filesystem and on XFS and btrfs, with files large and small (btrfs keeps
// files of about 2 KiB or less inline in its metadata, where no block is shared). A kept output
// keeps its inode and its backup; a replaced one leaves the previous bytes as its backup.
#include "fixtures.h"
#include "loop_filesystem.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kNames[] = {"map.mul", "staidx.mul", "statics.mul"};

// Mappings whose targets map to nothing, so that a run over its own outputs changes no byte.
const char *const kMappings = "T:1=11\nA:100=150\n";

// A map of w x h cells, given as a rectangle of cells.
struct Area {
    std::uint32_t w, h;
};
struct Rect {
    std::uint32_t x1, y1, x2, y2;
    bool holds(std::uint32_t x, std::uint32_t y) const {
        return x >= x1 && x <= x2 && y >= y1 && y <= y2;
    }
};

// The inputs of a map of area: cells of terrain 1 to 4 by turns; block b has b % 3 records,
// of art 100 on odd blocks and 200 on even ones, on cells of the block. The pair is packed.
struct World {
    Area area;
    std::string map, index, data;
};

World worldOf(Area area) {
    World w{area, "", "", ""};
    const std::uint32_t blocks = area.w / 8 * (area.h / 8);
    std::vector<fixture::Entry> entries;
    std::vector<fixture::Record> records;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::vector<fixture::Cell> cells;
        for (std::uint32_t c = 0; c < 64; ++c) {
            cells.push_back({static_cast<std::uint16_t>(1 + (b + c) % 4), 0});
        }
        w.map += fixture::mapBlock(b, cells);
        const std::uint32_t count = b % 3;
        entries.push_back(
            {count == 0 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(records.size() * 7), count * 7,
             0});
        for (std::uint32_t i = 0; i < count; ++i) {
            records.push_back({static_cast<std::uint16_t>(b % 2 == 1 ? 100 : 200),
                               static_cast<std::uint8_t>((b + i) % 8), static_cast<std::uint8_t>(i),
                               0, 1});
        }
    }
    w.index = fixture::index(entries);
    w.data = fixture::records(records);
    return w;
}

// world translated by kMappings within region (every cell when null), worked out here: blocks
// go down the columns, a block's cells along its rows.
World translated(const World &in, const Rect *region) {
    World out = in;
    const std::uint32_t columnBlocks = in.area.h / 8;
    const auto inside = [&](std::uint32_t block, std::uint32_t x, std::uint32_t y) {
        return region == nullptr ||
               region->holds(block / columnBlocks * 8 + x, block % columnBlocks * 8 + y);
    };
    for (std::size_t b = 0; b * 196 < in.map.size(); ++b) {
        for (std::uint32_t c = 0; c < 64; ++c) {
            const std::size_t at = b * 196 + 4 + c * 3;
            if (fixture::get16(in.map, at) == 1 &&
                inside(static_cast<std::uint32_t>(b), c % 8, c / 8)) {
                out.map.replace(at, 2, fixture::u16(11));
            }
        }
    }
    const std::vector<fixture::Entry> entries = fixture::entries(in.index);
    for (std::size_t b = 0; b < entries.size(); ++b) {
        for (std::uint32_t r = 0; r < entries[b].length; r += 7) {
            fixture::Record record = fixture::recordAt(in.data, entries[b].offset + r);
            if (record.art == 100 && inside(static_cast<std::uint32_t>(b), record.x, record.y)) {
                record.art = 150;
                out.data.replace(entries[b].offset + r, 7, fixture::record(record));
            }
        }
    }
    return out;
}

std::string regionOption(const Rect &r) {
    return std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
           std::to_string(r.y2);
}

ino_t inodeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The paths, by how the files there were made and what the second run is.
struct Case {
    const char *what;
    bool inPlace;         // the inputs are the outputs' own names
    bool firstHasRegion;  // the first run is a region run
    bool secondHasRegion; // the second is
    bool wholeMapRegion;  // the region is the whole map (else a part of it)
    bool changeMapThere;  // between the runs, a byte of the map there is changed
    bool kept[3];         // which outputs the second run keeps
};

void runCase(const Case &c, const World &world, const ScratchDir &dir, const char *where) {
    SCOPED_TRACE(std::string(c.what) + " on " + where + ", map of " +
                 std::to_string(world.map.size()) + " bytes, statics data of " +
                 std::to_string(world.data.size()));
    const Rect whole{0, 0, world.area.w - 1, world.area.h - 1};
    const Rect part{0, 0, 7, world.area.h / 2 - 1};
    const Rect region = c.wholeMapRegion ? whole : part;
    const std::string prefix = c.inPlace ? "" : "in/";
    mkdir(dir.at("in").c_str(), 0755);
    dir.write(prefix + "map.mul", world.map);
    dir.write(prefix + "staidx.mul", world.index);
    dir.write(prefix + "statics.mul", world.data);
    dir.write("cfg.txt", "MAP=" + prefix + "map.mul\nIDX=" + prefix +
                             "staidx.mul\nSTATIC=" + prefix + "statics.mul\n" + kMappings);
    const std::string size = std::to_string(world.area.w) + "x" + std::to_string(world.area.h);
    const auto args = [&](bool withRegion) {
        std::vector<std::string> a = {"-b", "--map-size", size};
        if (withRegion) {
            a.insert(a.end(), {"--region", regionOption(region)});
        }
        a.push_back("cfg.txt");
        return a;
    };
    const ToolRun first = runTool(dir.path(), args(c.firstHasRegion));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    if (c.changeMapThere) {
        std::string map = dir.read("map.mul");
        map[map.size() / 2] = static_cast<char>(map[map.size() / 2] ^ 0x40);
        dir.write("map.mul", map);
    }
    // Backups of the files there, which a kept output must leave as they are.
    std::vector<std::string> previous;
    std::vector<ino_t> inodes;
    for (const char *name : kNames) {
        previous.push_back(dir.read(name));
        inodes.push_back(inodeOf(dir.at(name)));
        dir.write(std::string(name) + "~", std::string("the backup of ") + name);
    }
    const ToolRun second = runTool(dir.path(), args(c.secondHasRegion));
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const World expected =
        translated(world, c.secondHasRegion && !c.wholeMapRegion ? &part : nullptr);
    const std::string *wanted[] = {&expected.map, &expected.index, &expected.data};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = kNames[i];
        SCOPED_TRACE(name);
        EXPECT_TRUE(dir.read(name) == *wanted[i]);
        EXPECT_EQ(
            has(second.err, "updatemap: " + name + ": unchanged (identical to the file there)"),
            c.kept[i])
            << second.err;
        // A kept file of the statics pair whose other file was replaced has its backup name
        // too, so that the pair's backups are of one run: the file there, as it was.
        const bool pairMixed = i > 0 && c.kept[1] != c.kept[2];
        if (c.kept[i]) {
            EXPECT_EQ(inodeOf(dir.at(name)), inodes[i]);
            if (pairMixed) {
                EXPECT_TRUE(dir.read(name + "~") == previous[i]);
            } else {
                EXPECT_EQ(dir.read(name + "~"), "the backup of " + name);
            }
        } else {
            EXPECT_NE(inodeOf(dir.at(name)), inodes[i]);
            EXPECT_TRUE(dir.read(name + "~") == previous[i]);
        }
    }
}

TEST(KeptOrReplaced, EveryPathKeepsAnIdenticalOutputWithItsBackupOnEveryFilesystem) {
    const std::vector<Case> cases = {
        // A run compared as it is written.
        {"a whole run over its own outputs", false, false, false, true, false, {true, true, true}},
        // The clone of the input, sharing its blocks with the file there.
        {"a region run over its own outputs", false, true, true, false, false, {true, true, true}},
        // The clone of the input, sharing none with the file there, written in full.
        {"a region run of the whole map over a whole run's outputs",
         false,
         false,
         true,
         true,
         false,
         {true, true, true}},
        // Over its own outputs, made in place from the inputs they replaced.
        {"a region run in place over its own outputs",
         true,
         true,
         true,
         false,
         false,
         {true, true, true}},
        // Outside the region the file there is translated and the clone of the input is not:
        // the map and the data differ, the index (packed alike) does not.
        {"a region run of a part over a whole run's outputs",
         false,
         false,
         true,
         false,
         false,
         {false, true, false}},
        // The map there differs in one byte: the clone of it is patched.
        {"a whole run over a map changed in one byte",
         false,
         false,
         false,
         true,
         true,
         {false, true, true}},
        {"a region run of the whole map over a map changed in one byte",
         false,
         true,
         true,
         true,
         true,
         {false, true, true}},
    };
    // 8 blocks: files btrfs keeps inline; 256 blocks: a statics data file of about 1.8 KB,
    // inline, beside a map and an index on blocks; 4,096 blocks: files on blocks of their own.
    const World small = worldOf({16, 32});
    const World middle = worldOf({128, 128});
    const World large = worldOf({512, 512});
    ASSERT_LT(small.map.size(), 2048u);
    ASSERT_LT(small.data.size(), 2048u);
    ASSERT_GT(middle.data.size(), 1700u);
    ASSERT_LT(middle.data.size(), 2048u);
    ASSERT_GT(middle.index.size(), 2048u);
    ASSERT_GT(large.data.size(), 8192u);
    const auto everywhere = [&](const char *where,
                                const std::function<std::unique_ptr<ScratchDir>()> &folder) {
        for (const World *world : {&small, &middle, &large}) {
            for (const Case &c : cases) {
                runCase(c, *world, *folder(), where);
            }
        }
    };
    everywhere("the working folder", [] { return std::make_unique<ScratchDir>(); });
    for (const char *type : {"xfs", "btrfs"}) {
        LoopFilesystem fs(type);
        if (!fs.ready()) {
            std::printf("skipped on %s\n", fs.why().c_str());
            continue;
        }
        everywhere(type, [&] { return scratchIn(fs.path()); });
    }
}

} // namespace
