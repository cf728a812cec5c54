// End-to-end tests of a run that writes only what changed: outputs identical to the files there
// are kept and reported, the statics pair swaps only the file that differs, backups are made
// only of replaced files, a run in place keeps what it would not change, and a run killed at
// any moment while it patches leaves the previous map or the new one, never a mix.
#include "fixtures.h"
#include "in_process_run.h"
#include "loop_filesystem.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include "tool/cli/options.h"
#include "tool/cli/reporter.h"
#include "tool/platform/linux_calls.h"
#include "tool/run/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct stat statOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// True when a and b are one file, never written since a was taken.
bool sameUntouched(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

const char *const kOutputs[] = {"map.mul", "staidx.mul", "statics.mul"};

std::string unchangedLine(const std::string &name, bool dry = false) {
    return dry ? "updatemap: dry run: " + name +
                     ": would be unchanged (identical to the file there)\n"
               : "updatemap: " + name + ": unchanged (identical to the file there)\n";
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(Unchanged, ARerunKeepsIdenticalOutputsAndSaysSo) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun first = runTool(in.dir.path(), {"cfg.txt"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_FALSE(has(first.err, "unchanged")) << first.err;
    std::vector<struct stat> before;
    for (const char *name : kOutputs) {
        before.push_back(statOf(in.dir.at(name)));
    }
    usleep(20000); // so that a rewrite would show in the times
    const ToolRun again = runTool(in.dir.path(), {"-b", "cfg.txt"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(has(again.err, unchangedLine(kOutputs[i]))) << again.err;
        EXPECT_TRUE(sameUntouched(before[i], statOf(in.dir.at(kOutputs[i])))) << kOutputs[i];
    }
    // Kept, not replaced: no backups.
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul"}));
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    const ToolRun dry = runTool(in.dir.path(), {"-n", "cfg.txt"});
    EXPECT_EQ(dry.exitCode, 0) << dry.err;
    for (const char *name : kOutputs) {
        EXPECT_TRUE(has(dry.err, unchangedLine(name, true))) << dry.err;
    }
    const ToolRun quiet = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
    // With another folder, the message names the output as the user knows it.
    mkdir(in.dir.at("out").c_str(), 0755);
    ASSERT_EQ(runTool(in.dir.path(), {"-q", "-o", "out", "cfg.txt"}).exitCode, 0);
    const ToolRun there = runTool(in.dir.path(), {"-o", "out", "cfg.txt"});
    EXPECT_TRUE(has(there.err, unchangedLine("out/map.mul"))) << there.err;
}

TEST(Unchanged, OnlyTheFileOfThePairThatDiffersIsSwappedAndBackedUp) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    in.dir.write("map.mul", "previous map");
    in.dir.write("staidx.mul", in.expectedIndex());
    in.dir.write("statics.mul", in.expectedData());
    const struct stat index = statOf(in.dir.at("staidx.mul"));
    const struct stat data = statOf(in.dir.at("statics.mul"));
    usleep(20000);
    const ToolRun run = runTool(in.dir.path(), {"-b", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(has(run.err, "map.mul: unchanged")) << run.err;
    EXPECT_TRUE(has(run.err, unchangedLine("staidx.mul"))) << run.err;
    EXPECT_TRUE(has(run.err, unchangedLine("statics.mul"))) << run.err;
    EXPECT_TRUE(sameUntouched(index, statOf(in.dir.at("staidx.mul"))));
    EXPECT_TRUE(sameUntouched(data, statOf(in.dir.at("statics.mul"))));
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("map.mul~"), "previous map");
    EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt", "map.mul", "map.mul~",
                                                    "staidx.mul", "statics.mul"}));

    // One file of the pair differs: only it is swapped, and only it gets a backup.
    in.dir.write("statics.mul", "previous data");
    const struct stat indexNow = statOf(in.dir.at("staidx.mul"));
    const ToolRun second = runTool(in.dir.path(), {"--suffix=.bak", "cfg.txt"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(has(second.err, unchangedLine("staidx.mul"))) << second.err;
    EXPECT_FALSE(has(second.err, "statics.mul: unchanged")) << second.err;
    EXPECT_TRUE(sameUntouched(indexNow, statOf(in.dir.at("staidx.mul"))));
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
    EXPECT_EQ(in.dir.read("statics.mul.bak"), "previous data");
    EXPECT_FALSE(in.dir.exists("staidx.mul.bak"));
    EXPECT_FALSE(in.dir.exists("map.mul.bak"));
}

TEST(Unchanged, ARunInPlaceKeepsWhatItWouldNotChange) {
    Inputs in;
    in.dir.write("map.mul", in.map);
    in.dir.write("staidx.mul", in.index);
    in.dir.write("statics.mul", in.data);
    in.dir.write("cfg.txt", Inputs::config("MAP=map.mul\nIDX=staidx.mul\nSTATIC=statics.mul\n"));
    const ToolRun first = runTool(in.dir.path(), {"cfg.txt"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_FALSE(has(first.err, "unchanged")) << first.err;
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    // The mappings' targets map to nothing: the second run changes no byte.
    std::vector<struct stat> before;
    for (const char *name : kOutputs) {
        before.push_back(statOf(in.dir.at(name)));
    }
    usleep(20000);
    const ToolRun second = runTool(in.dir.path(), {"cfg.txt"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(has(second.err, unchangedLine(kOutputs[i]))) << second.err;
        EXPECT_TRUE(sameUntouched(before[i], statOf(in.dir.at(kOutputs[i])))) << kOutputs[i];
    }
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
    // The first run replaced its own inputs and kept them; the second, which replaced
    // nothing, left those backups alone.
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul",
                                     "map.mul~", "staidx.mul~", "statics.mul~"}));
    EXPECT_EQ(in.dir.read("map.mul~"), in.map);
    EXPECT_EQ(in.dir.read("staidx.mul~"), in.index);
    EXPECT_EQ(in.dir.read("statics.mul~"), in.data);
}

// A map of blocks blocks whose cells are all terrain 1, but for terrain 5 in a few blocks
// spread over it.
std::string bigMap(std::size_t blocks) {
    std::string map;
    map.reserve(blocks * 196);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::vector<fixture::Cell> cells(64, {1, 0});
        if (b % 7919 == 100) {
            cells[10] = {5, 0};
        }
        map += fixture::mapBlock(static_cast<std::uint32_t>(b), cells);
    }
    return map;
}

// Kills runs of the tool with args in dir at random moments, up to maxDelay after their start,
// each over the previous map old, checking after each kill that the map is old or next; then
// checks that a whole run ends with next and nothing else.
void killRunsOfTheMap(const ScratchDir &dir, const std::vector<std::string> &args,
                      const std::string &old, const std::string &next, useconds_t maxDelay) {
    std::mt19937 random(26);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 16; ++round) {
        dir.write("map.mul", old);
        const int pid = startTool(dir.path(), args);
        usleep(std::uniform_int_distribution<useconds_t>(0, maxDelay)(random));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string there = dir.read("map.mul");
        EXPECT_TRUE(there == old || there == next) << "round " << round << ": a mix";
        sawOld += there == old ? 1 : 0;
        sawNew += there == next ? 1 : 0;
    }
    // Whatever a kill left, the next run ends with the new map and nothing else.
    dir.write("map.mul", old);
    const ToolRun last = runTool(dir.path(), args);
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(dir.read("map.mul") == next);
    EXPECT_EQ(dir.list(), (std::set<std::string>{"in", "cfg.txt", "map.mul"}));
    testing::Test::RecordProperty("old", sawOld);
    testing::Test::RecordProperty("new", sawNew);
}

// Runs kills of a patched run of the map at random moments in dir, checking after each that
// the map is the previous one or the new one.
void killPatchedRunsIn(const ScratchDir &dir) {
    const std::string map = bigMap(40000); // 7.8 MB
    mkdir(dir.at("in").c_str(), 0755);
    dir.write("in/map.mul", map);
    dir.write("cfg.txt", "MAP=in/map.mul\nT:5=6\n");
    const ToolRun full = runTool(dir.path(), {"-q", "cfg.txt"});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const std::string next = dir.read("map.mul");
    ASSERT_NE(next, map);
    // The previous map: the input as it is.
    killRunsOfTheMap(dir, {"-q", "cfg.txt"}, map, next, 30000);
}

TEST(Unchanged, SIGKILLDuringAPatchedRunLeavesTheOldMapOrTheNew) {
    {
        ScratchDir dir;
        killPatchedRunsIn(dir);
    }
    onSharingFilesystems([](const char *, const ScratchDir &dir) { killPatchedRunsIn(dir); });
}

// True when some block of the file at path is shared with another file (FIEMAP).
bool sharesBlocks(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    constexpr unsigned kExtents = 64;
    std::vector<std::uint8_t> room(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto *map = reinterpret_cast<fiemap *>(room.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    bool shared = false;
    if (ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            shared = shared || (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
        }
    }
    close(fd);
    return shared;
}

TEST(Unchanged, ARegionRunClonesTheInputWhereBlocksAreShared) {
    // 64 block columns of 512 blocks: 512 x 4096 cells; regions through whole blocks, part of a
    // block, and whole columns.
    // The picture, at a pixel per cell and at one per block, is the one the full path draws.
    const std::string map = bigMap(64 * 512);
    for (const char *scale : {"1", "8"}) {
        const std::vector<std::string> args = {
            "-q",       "--map-size",      "512x4096", "--region",       "0,700,40,900",
            "--region", "9,9,9,9",         "--region", "200,0,300,4095", "--picture",
            "p.png",    "--picture-scale", scale,      "cfg.txt"};
        const auto runIn = [&](const ScratchDir &dir) {
            mkdir(dir.at("in").c_str(), 0755);
            dir.write("in/map.mul", map);
            dir.write("cfg.txt", "MAP=in/map.mul\nT:5=6\nT:1=2\n");
            const ToolRun run = runTool(dir.path(), args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
        };
        ScratchDir here;
        runIn(here);
        const std::string expected = here.read("map.mul");
        // Cells outside the regions keep terrain 1; inside they became 2.
        ASSERT_EQ(fixture::cellId(expected, 0, 0), 1);
        ASSERT_EQ(fixture::cellId(expected, 100, 0), 2);
        onSharingFilesystems([&](const char *type, const ScratchDir &dir) {
            runIn(dir);
            EXPECT_TRUE(dir.read("map.mul") == expected) << type;
            EXPECT_EQ(dir.read("p.png"), here.read("p.png")) << type;
            // Outside the regions the output is the input's blocks themselves.
            EXPECT_TRUE(sharesBlocks(dir.at("map.mul"))) << type;
            // Run again over that output: the same bytes, and so the file there is kept.
            const struct stat before = statOf(dir.at("map.mul"));
            usleep(20000);
            const ToolRun again = runTool(dir.path(), args);
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_TRUE(dir.read("map.mul") == expected) << type;
            EXPECT_TRUE(sameUntouched(before, statOf(dir.at("map.mul")))) << type;
            // Over the output of another configuration, the pages of the region differ.
            dir.write("cfg.txt", "MAP=in/map.mul\nT:1=3\n");
            ASSERT_EQ(runTool(dir.path(), args).exitCode, 0);
            dir.write("cfg.txt", "MAP=in/map.mul\nT:5=6\nT:1=2\n");
            const struct stat other = statOf(dir.at("map.mul"));
            ASSERT_EQ(runTool(dir.path(), args).exitCode, 0);
            EXPECT_TRUE(dir.read("map.mul") == expected) << type;
            EXPECT_NE(other.st_ino, statOf(dir.at("map.mul")).st_ino) << type;
        });
    }
}

TEST(Unchanged, ARegionRunWithoutAPictureChangesExactlyTheCellsOfItsRegions) {
    // Without a picture only the pages of the blocks that meet a region are read: regions
    // through parts of blocks, one cell, whole columns and the map's last block, against the
    // cells worked out here. Each cell's terrain follows from where it is.
    constexpr std::uint32_t kColumns = 64, kRows = 512;
    struct Rect {
        std::uint32_t x1, y1, x2, y2;
    };
    const std::vector<Rect> regions = {
        {0, 700, 40, 900}, {9, 9, 9, 9}, {200, 0, 300, 4095}, {505, 4090, 511, 4095}};
    const auto idAt = [](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint16_t>(1 + (x * 7 + y * 3) % 5);
    };
    std::string map, expected;
    for (std::uint32_t b = 0; b < kColumns * kRows; ++b) {
        std::vector<fixture::Cell> cells, translated;
        for (std::uint32_t i = 0; i < 64; ++i) {
            const std::uint32_t x = b / kRows * 8 + i % 8, y = b % kRows * 8 + i / 8;
            const std::uint16_t id = idAt(x, y);
            bool inside = false;
            for (const Rect &r : regions) {
                inside = inside || (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2);
            }
            const auto z = static_cast<std::uint8_t>(i);
            cells.push_back({id, z});
            translated.push_back({static_cast<std::uint16_t>(inside ? id + 10 : id), z});
        }
        map += fixture::mapBlock(b, cells);
        expected += fixture::mapBlock(b, translated);
    }
    std::vector<std::string> args = {"-q", "--map-size", "512x4096"};
    for (const Rect &r : regions) {
        args.push_back("--region");
        args.push_back(std::to_string(r.x1) + "," + std::to_string(r.y1) + "," +
                       std::to_string(r.x2) + "," + std::to_string(r.y2));
    }
    args.push_back("cfg.txt");
    const auto runIn = [&](const ScratchDir &dir, const char *where) {
        mkdir(dir.at("in").c_str(), 0755);
        dir.write("in/map.mul", map);
        // A first run, then one over the output of another configuration.
        const char *const plus10 = "MAP=in/map.mul\nT:1=11\nT:2=12\nT:3=13\nT:4=14\nT:5=15\n";
        for (const char *config : {plus10, "MAP=in/map.mul\nT:1-5=1\n", plus10}) {
            dir.write("cfg.txt", config);
            const ToolRun run = runTool(dir.path(), args);
            EXPECT_EQ(run.exitCode, 0) << where << ": " << run.err;
        }
        EXPECT_TRUE(dir.read("map.mul") == expected) << where;
    };
    ScratchDir here;
    runIn(here, "here");
    onSharingFilesystems([&](const char *type, const ScratchDir &dir) { runIn(dir, type); });
}

// A region in cells, corners included.
struct CellRect {
    std::uint32_t x1, y1, x2, y2;
};

// 12 block columns of 512 blocks: 96 x 4096 cells, 1.2 MB, which an in-kernel copy takes in
// two pieces of kCopyPiece.
constexpr std::uint32_t kCopyColumns = 12, kCopyRows = 512;
constexpr std::uint32_t kCopyBlocks = kCopyColumns * kCopyRows;
constexpr const char *kCopyPiece = "1048576";

// Sets the bytes of one in-kernel copy of the runs (in this process and the tool's) to
// kCopyPiece while it lives, so that a small map is copied in more than one piece.
class SmallCopyPieces {
public:
    SmallCopyPieces() { setenv("UPDATEMAP_COPY_PIECE", kCopyPiece, 1); }
    ~SmallCopyPieces() { unsetenv("UPDATEMAP_COPY_PIECE"); }
    SmallCopyPieces(const SmallCopyPieces &) = delete;
    SmallCopyPieces &operator=(const SmallCopyPieces &) = delete;
};

// The map of kCopyColumns x kCopyRows blocks whose cells hold terrain 1 to 5 as their place
// gives, with each cell inside regions changed by change: what a region run must make of it,
// worked out cell by cell from where each cell is. Without regions, the input.
std::string regionModel(const std::vector<CellRect> &regions,
                        const std::function<std::uint16_t(std::uint16_t)> &change) {
    std::string map;
    map.reserve(std::size_t{kCopyBlocks} * 196);
    for (std::uint32_t b = 0; b < kCopyBlocks; ++b) {
        std::vector<fixture::Cell> cells;
        for (std::uint32_t i = 0; i < 64; ++i) {
            const std::uint32_t x = b / kCopyRows * 8 + i % 8, y = b % kCopyRows * 8 + i / 8;
            // Neighbours along x agree within 16 cells, as terrain does (so that the map's
            // size does not look swapped), and differ along y.
            const auto id = static_cast<std::uint16_t>(1 + (x / 16 * 3 + y) % 5);
            bool inside = false;
            for (const CellRect &r : regions) {
                inside = inside || (x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2);
            }
            cells.push_back({inside ? change(id) : id, static_cast<std::uint8_t>(i)});
        }
        map += fixture::mapBlock(b, cells);
    }
    return map;
}

// The two configurations of the region runs below, and what each does to a cell's terrain.
const char *const kPlusTen = "T:1=11\nT:2=12\nT:3=13\nT:4=14\nT:5=15\n";
const char *const kAllToOne = "T:2=1\nT:3=1\nT:4=1\nT:5=1\n";
std::uint16_t plusTen(std::uint16_t id) {
    return static_cast<std::uint16_t>(id + 10);
}
std::uint16_t allToOne(std::uint16_t) {
    return 1;
}

// The arguments of a region run of the map of regionModel over regions.
std::vector<std::string> regionArgs(const std::vector<CellRect> &regions) {
    std::vector<std::string> args = {
        "-q", "--map-size", std::to_string(kCopyColumns * 8) + "x" + std::to_string(kCopyRows * 8)};
    for (const CellRect &r : regions) {
        args.push_back("--region");
        args.push_back(std::to_string(r.x1) + "," + std::to_string(r.y1) + "," +
                       std::to_string(r.x2) + "," + std::to_string(r.y2));
    }
    return args;
}

// A run in this process of the map dir/in/map.mul with mappings into dir/out.
InProcessRun runHere(const ScratchDir &dir, const std::string &mappings,
                     std::vector<std::string> args) {
    args.insert(args.end(), {"-o", dir.at("out")});
    return runInProcess(dir, "cfg.txt", "MAP=" + dir.at("in/map.mul") + "\n" + mappings, args);
}

// Bytes this process has read so far (rchar of /proc/self/io: reads and in-kernel copies), or
// -1 where that is not told.
long long bytesRead() {
    std::FILE *f = std::fopen("/proc/self/io", "r");
    long long n = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "rchar: %lld", &n) != 1) {
            n = -1;
        }
        std::fclose(f);
    }
    return n;
}

// True when the folder at path can clone a file into another (FICLONE).
bool folderClones(const std::string &path) {
    const std::string a = path + "/clone-a", b = path + "/clone-b";
    const int from = open(a.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int to = open(b.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool clones =
        from >= 0 && to >= 0 && write(from, "x", 1) == 1 && ioctl(to, FICLONE, from) == 0;
    close(from);
    close(to);
    unlink(a.c_str());
    unlink(b.c_str());
    return clones;
}

// A region run over the output of another configuration, where the input's blocks cannot be
// shared: a page of the regions differs from the file there, so the output is the input copied
// inside the kernel with the regions' pages written over it. The map's first page, one in the
// middle and its last page, against the cells worked out here; then copies refused at the
// first call and midway (the run writes the map as ever) and failing copies (the run fails,
// the file there stays); an identical re-run keeps the file, and a file there that differs
// only outside the regions is replaced.
TEST(Unchanged, ARegionRerunOverAnotherConfigurationsMapIsTheInputWithTheRegionsPages) {
    const SmallCopyPieces pieces;
    ScratchDir dir;
    if (folderClones(dir.path())) {
        GTEST_SKIP() << "the scratch folder shares blocks: region runs clone there";
    }
    const std::string input = regionModel({}, {});
    const struct {
        const char *where;
        std::vector<CellRect> regions;
    } places[] = {
        {"the first page", {{0, 0, 5, 5}}},
        {"the middle", {{48, 2048, 54, 2052}, {64, 2100, 65, 2101}}},
        {"the last page", {{91, 4090, 95, 4095}}},
    };
    mkdir(dir.at("in").c_str(), 0755);
    mkdir(dir.at("out").c_str(), 0755);
    dir.write("in/map.mul", input);
    const std::string outMap = "out/map.mul";
    for (const auto &place : places) {
        SCOPED_TRACE(place.where);
        const std::vector<std::string> args = regionArgs(place.regions);
        const std::string other = regionModel(place.regions, allToOne);
        const std::string next = regionModel(place.regions, plusTen);
        ASSERT_NE(other, next);
        unlink(dir.at(outMap).c_str());
        // A first run, then the re-run over its output.
        ASSERT_EQ(runHere(dir, kAllToOne, args).status, 0);
        EXPECT_TRUE(dir.read(outMap) == other);
        const ino_t before = statOf(dir.at(outMap)).st_ino;
        const long long readBefore = bytesRead();
        InProcessRun run = runHere(dir, kPlusTen, args);
        const long long read = bytesRead() - readBefore;
        ASSERT_EQ(run.status, 0);
        EXPECT_TRUE(dir.read(outMap) == next);
        EXPECT_NE(statOf(dir.at(outMap)).st_ino, before);
        // Neither file is read to where they part: the copy and the regions' pages (reading the
        // input and comparing the file there up to the middle would be twice the map).
        if (readBefore >= 0) {
            EXPECT_LT(read, static_cast<long long>(input.size() * 5 / 4));
        }
        // Again: identical, kept untouched.
        const struct stat same = statOf(dir.at(outMap));
        usleep(20000); // so that a rewrite would show in the times
        ASSERT_EQ(runHere(dir, kPlusTen, args).status, 0);
        EXPECT_TRUE(sameUntouched(same, statOf(dir.at(outMap))));
        // A file there that differs only in a block far from the regions, or only in its
        // length: every page of the regions matches, and the map is written as ever.
        const std::size_t far = (std::size_t{kCopyBlocks} / 2 + 1000) * 196 + 10;
        for (const std::string &there :
             {next.substr(0, far) + static_cast<char>(next[far] ^ 1) + next.substr(far + 1),
              next + "longer"}) {
            dir.write(outMap, there);
            const ino_t was = statOf(dir.at(outMap)).st_ino;
            ASSERT_EQ(runHere(dir, kPlusTen, args).status, 0);
            EXPECT_TRUE(dir.read(outMap) == next);
            EXPECT_NE(statOf(dir.at(outMap)).st_ino, was);
        }
        // Call 1 is the clone, which this folder refuses; calls 2 and 3 the copy's pieces.
        const struct {
            int first;
            int error;
            const char *failure; // "" when the run succeeds
        } copies[] = {{2, EXDEV, ""},
                      {2, EINVAL, ""},
                      {3, EOPNOTSUPP, ""},
                      {2, ENOSPC, "No space left on device"},
                      {3, EIO, "Input/output error"}};
        for (const auto &c : copies) {
            SCOPED_TRACE("copy " + std::to_string(c.first) + " fails with " +
                         std::to_string(c.error));
            dir.write(outMap, other);
            const struct stat was = statOf(dir.at(outMap));
            failCopies(c.first, c.error);
            run = runHere(dir, kPlusTen, args);
            failCopies(0, 0);
            EXPECT_EQ(dir.list(), (std::set<std::string>{"in", "out", "cfg.txt"}));
            EXPECT_EQ(listDirectory(dir.at("out")), (std::set<std::string>{"map.mul"}));
            if (*c.failure == '\0') {
                EXPECT_EQ(run.status, 0);
                EXPECT_TRUE(dir.read(outMap) == next);
            } else {
                EXPECT_NE(run.status, 0);
                ASSERT_EQ(run.errors.size(), 1u);
                EXPECT_TRUE(has(run.errors[0], "map.mul: cannot write: " + std::string(c.failure)))
                    << run.errors[0];
                EXPECT_TRUE(dir.read(outMap) == other);
                EXPECT_TRUE(sameUntouched(was, statOf(dir.at(outMap))));
            }
        }
    }
    EXPECT_TRUE(dir.read("in/map.mul") == input);
}

// Kills region re-runs that copy the input under the regions' pages at random moments,
// checking after each that the map is the previous one or the new one.
TEST(Unchanged, SIGKILLDuringARegionRerunThatCopiesTheInputLeavesTheOldMapOrTheNew) {
    const SmallCopyPieces pieces;
    ScratchDir dir;
    if (folderClones(dir.path())) {
        GTEST_SKIP() << "the scratch folder shares blocks: region runs clone there";
    }
    const std::vector<CellRect> regions = {{30, 1000, 60, 1200}};
    mkdir(dir.at("in").c_str(), 0755);
    dir.write("in/map.mul", regionModel({}, {}));
    dir.write("cfg.txt", std::string("MAP=in/map.mul\n") + kPlusTen);
    std::vector<std::string> args = regionArgs(regions);
    args.push_back("cfg.txt");
    const std::string old = regionModel(regions, allToOne);
    const std::string next = regionModel(regions, plusTen);
    killRunsOfTheMap(dir, args, old, next, 40000);
}

// A statics pair for a map of 512 x 4096 cells (64 x 512 blocks): block b has b % 5 records,
// of art 100 or 200, most on the block's own cells and every seventh up to 255 cells away.
// Packed (each entry's records right after the one before), or not: entry 1000 then shares
// the records of entry 999.
void staticsPair(bool packed, std::string &index, std::string &data) {
    std::vector<fixture::Entry> entries;
    std::vector<fixture::Record> records;
    for (std::uint32_t b = 0; b < 64 * 512; ++b) {
        const std::uint32_t count = b % 5;
        const auto at = static_cast<std::uint32_t>(records.size() * 7);
        entries.push_back({count == 0 ? 0xFFFFFFFFU : at, count * 7, b});
        for (std::uint32_t i = 0; i < count; ++i) {
            const bool far = (b + i) % 7 == 0;
            records.push_back({static_cast<std::uint16_t>(b % 3 == 0 ? 100 : 200),
                               static_cast<std::uint8_t>(far ? 200 + i : (b + i) % 8),
                               static_cast<std::uint8_t>(far ? 100 : i), 0, 1});
        }
    }
    if (!packed) {
        entries[1000].offset = entries[999].offset;
        entries[1000].length = entries[999].length;
    }
    index = fixture::index(entries);
    data = fixture::records(records);
}

TEST(Unchanged, ARegionRunClonesAPackedStaticsPairWhereBlocksAreShared) {
    const std::string config = "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:100=150\nH:150=7\n";
    struct Case {
        const char *what;
        bool packed;
        std::vector<std::string> args;
    };
    const std::vector<std::string> regions = {"--map-size",   "512x4096",      "--region",
                                              "0,700,40,900", "--region",      "9,9,9,9",
                                              "--region",     "200,0,300,4095"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = regions;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("cfg.txt");
        return args;
    };
    const std::vector<Case> cases = {
        {"packed", true, with({"-q"})},
        {"packed, with a picture", true, with({"-q", "--picture", "p.png"})},
        {"not packed", false, with({"-q"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string index, data;
        staticsPair(c.packed, index, data);
        const auto runIn = [&](const ScratchDir &dir) {
            mkdir(dir.at("in").c_str(), 0755);
            dir.write("in/staidx.mul", index);
            dir.write("in/statics.mul", data);
            dir.write("cfg.txt", config);
            const ToolRun run = runTool(dir.path(), c.args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
        };
        ScratchDir here;
        runIn(here);
        const std::string expectedIndex = here.read("staidx.mul");
        const std::string expectedData = here.read("statics.mul");
        if (c.packed) {
            // Each record on a cell of a region became art 150 with hue 7; the rest, those
            // beyond the map's edge too, are as they were.
            EXPECT_EQ(expectedIndex, index);
            ASSERT_EQ(expectedData.size(), data.size());
            const auto inRegion = [](std::uint64_t x, std::uint64_t y) {
                return (x <= 40 && y >= 700 && y <= 900) || (x == 9 && y == 9) ||
                       (x >= 200 && x <= 300 && y < 4096);
            };
            std::size_t changed = 0;
            for (std::uint32_t b = 0; b < 64 * 512; ++b) {
                const fixture::Entry e = fixture::entries(index.substr(b * 12, 12))[0];
                for (std::uint32_t at = 0; at < e.length; at += 7) {
                    fixture::Record r = fixture::recordAt(data, e.offset + at);
                    if (r.art == 100 && inRegion(b / 512 * 8 + r.x, b % 512 * 8 + r.y)) {
                        r.art = 150;
                        r.hue = 7;
                        ++changed;
                    }
                    EXPECT_EQ(fixture::recordAt(expectedData, e.offset + at), r) << b;
                }
            }
            EXPECT_GT(changed, 1000u);
        }
        onSharingFilesystems([&](const char *type, const ScratchDir &dir) {
            runIn(dir);
            EXPECT_TRUE(dir.read("staidx.mul") == expectedIndex) << type;
            EXPECT_TRUE(dir.read("statics.mul") == expectedData) << type;
            if (has(c.what, "picture")) {
                EXPECT_EQ(dir.read("p.png"), here.read("p.png")) << type;
            }
            // Outside the regions the outputs are the inputs' blocks themselves; a pair that is
            // not packed is written as it always was.
            EXPECT_EQ(sharesBlocks(dir.at("statics.mul")), c.packed) << type;
            EXPECT_EQ(sharesBlocks(dir.at("staidx.mul")), c.packed) << type;
            // Run again over those outputs: the same bytes, and so the files there are kept
            // (a pair that is not packed is compared as it is written).
            const struct stat indexThere = statOf(dir.at("staidx.mul"));
            const struct stat dataThere = statOf(dir.at("statics.mul"));
            usleep(20000);
            const ToolRun again = runTool(dir.path(), c.args);
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_TRUE(dir.read("staidx.mul") == expectedIndex) << type;
            EXPECT_TRUE(dir.read("statics.mul") == expectedData) << type;
            EXPECT_TRUE(sameUntouched(indexThere, statOf(dir.at("staidx.mul")))) << type;
            EXPECT_TRUE(sameUntouched(dataThere, statOf(dir.at("statics.mul")))) << type;
            // A data file there that differs in one record outside the regions is replaced.
            std::string changed = expectedData;
            changed[3] = static_cast<char>(changed[3] ^ 1);
            dir.write("statics.mul", changed);
            ASSERT_EQ(runTool(dir.path(), c.args).exitCode, 0);
            EXPECT_TRUE(dir.read("statics.mul") == expectedData) << type;
            EXPECT_TRUE(sameUntouched(indexThere, statOf(dir.at("staidx.mul")))) << type;
        });
    }
}

// Kills region runs of a packed statics pair at random moments in dir, checking after each
// that the pair is the previous one or the new one, both files together.
void killPatchedPairRunsIn(const ScratchDir &dir) {
    std::string index, data;
    staticsPair(true, index, data);
    mkdir(dir.at("in").c_str(), 0755);
    dir.write("in/staidx.mul", index);
    dir.write("in/statics.mul", data);
    dir.write("cfg.txt", "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:200=201\n");
    const std::vector<std::string> args = {"-q",       "--map-size",   "512x4096",
                                           "--region", "0,0,300,4095", "cfg.txt"};
    const ToolRun full = runTool(dir.path(), args);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const std::string next = dir.read("statics.mul");
    ASSERT_NE(next, data);
    // The previous pair: other bytes of the same sizes in both files.
    const std::string oldIndex(index.size(), 'i');
    const std::string oldData(data.size(), 'd');
    std::mt19937 random(26);
    for (int round = 0; round < 12; ++round) {
        dir.write("staidx.mul", oldIndex);
        dir.write("statics.mul", oldData);
        const int pid = startTool(dir.path(), args);
        usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string thereIndex = dir.read("staidx.mul");
        const std::string thereData = dir.read("statics.mul");
        const bool old = thereIndex == oldIndex && thereData == oldData;
        EXPECT_TRUE(old || (thereIndex == index && thereData == next))
            << "round " << round << ": a mix";
    }
}

TEST(Unchanged, SIGKILLDuringAPatchedRegionRunLeavesTheOldPairOrTheNew) {
    for (const char *type : {"xfs", "btrfs"}) {
        LoopFilesystem fs(type);
        if (!fs.ready()) {
            GTEST_SKIP() << fs.why();
        }
        killPatchedPairRunsIn(*scratchIn(fs.path()));
    }
}

} // namespace
