// End-to-end tests of the remembered run: a re-run over files as the last run left them says so
// without reading them, and every change that can alter what a run writes makes the next run
// the ordinary one, whose outputs are then exact.
#include "fixtures.h"
#include "loop_filesystem.h"
#include "sample_inputs.h"
#include "tool/files/temporary_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kRemembered[] = "updatemap: map.mul, staidx.mul, statics.mul: unchanged since the "
                           "last run\n";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The runs of a test remember into a cache folder of their own, which goes with the test.
class RememberingFolder {
public:
    RememberingFolder() { setenv("XDG_CACHE_HOME", cache.path().c_str(), 1); }
    ~RememberingFolder() { setenv("XDG_CACHE_HOME", kNoCacheFolder, 1); }
    RememberingFolder(const RememberingFolder &) = delete;
    RememberingFolder &operator=(const RememberingFolder &) = delete;
    // The records there, one per output folder.
    std::set<std::string> records() const { return listDirectory(cache.path() + "/updatemap"); }
    std::string recordPath() const { return cache.path() + "/updatemap/" + *records().begin(); }
    ScratchDir cache;
};

// Longer than the window within which the record trusts no time it holds.
void outlastRacyWindow() {
    usleep(80'000);
}

// The three outputs as the sample configuration makes them, and what it printed.
struct Outputs {
    std::string map, index, data;
};

Outputs outputsIn(const ScratchDir &dir, const std::string &folder = "") {
    const std::string at = folder.empty() ? "" : folder + "/";
    return {dir.read(at + "map.mul"), dir.read(at + "staidx.mul"), dir.read(at + "statics.mul")};
}

// Runs the sample twice, so that the second run (over outputs older than the racy window)
// records a run the third then trusts; fails the test when the third read the files.
void runUntilRemembered(const ScratchDir &dir, const std::string &folder,
                        const std::vector<std::string> &args) {
    const std::string work = folder.empty() ? dir.path() : dir.at(folder);
    const ToolRun first = runTool(work, args);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    outlastRacyWindow();
    const ToolRun second = runTool(work, args);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_FALSE(has(second.err, "since the last run")) << second.err;
    outlastRacyWindow();
    const ToolRun third = runTool(work, args);
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(has(third.err, kRemembered)) << third.err;
    EXPECT_EQ(third.out, "") << "no pass ran, so no progress line";
}

// Puts the modification and access times of path back to those of st.
void putTimesBack(const std::string &path, const struct stat &st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat statOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

// Writes bytes at offset of the file at path in place, keeping its inode.
void patch(const std::string &path, std::size_t offset, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
}

// A change made after a remembered run, and what the next run must write.
struct Change {
    const char *name;
    std::function<void(Inputs &in, Outputs &expected, std::vector<std::string> &args)> make;
};

TEST(RememberedRun, EveryChangeThatCanAlterTheOutputsMakesTheNextRunReadEverything) {
    // Each change leaves sizes and modification times as they were where it can, so that only
    // the change time, the inode or the bytes of a record's key tell it.
    const Change changes[] = {
        {"an output patched in place with its times put back",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             const struct stat st = statOf(in.dir.at("map.mul"));
             patch(in.dir.at("map.mul"), 4, fixture::u16(7));
             putTimesBack(in.dir.at("map.mul"), st);
         }},
        {"the statics data patched in place with its times put back",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             const struct stat st = statOf(in.dir.at("statics.mul"));
             patch(in.dir.at("statics.mul"), 0, fixture::u16(1));
             putTimesBack(in.dir.at("statics.mul"), st);
         }},
        {"an input rewritten with the same size and modification time",
         [](Inputs &in, Outputs &expected, std::vector<std::string> &) {
             const struct stat st = statOf(in.dir.at("in/map.mul"));
             // The second block's cell of terrain 9 now holds 3, which T:3=4 maps.
             in.dir.write("in/map.mul", fixture::mapBlock(0x11, {{3, 1}, {5, 2}, {0x100, 3}}) +
                                            fixture::mapBlock(0x22, {{0x10F, 4}, {3, 3}}));
             putTimesBack(in.dir.at("in/map.mul"), st);
             expected.map = fixture::mapBlock(0x11, {{4, 1}, {5, 2}, {0x200, 3}}) +
                            fixture::mapBlock(0x22, {{0x20F, 4}, {4, 3}});
         }},
        {"the configuration edited",
         [](Inputs &in, Outputs &expected, std::vector<std::string> &) {
             in.dir.write("cfg.txt", Inputs::config(kAllInputs) + "T:5=6\n");
             expected.map = fixture::mapBlock(0x11, {{4, 1}, {6, 2}, {0x200, 3}}) +
                            fixture::mapBlock(0x22, {{0x20F, 4}, {9, 3}});
         }},
        {"the configuration edited with its size and times kept",
         [](Inputs &in, Outputs &expected, std::vector<std::string> &) {
             const struct stat st = statOf(in.dir.at("cfg.txt"));
             std::string text = Inputs::config(kAllInputs);
             text.replace(text.find("T:3=4"), 5, "T:3=5");
             in.dir.write("cfg.txt", text);
             putTimesBack(in.dir.at("cfg.txt"), st);
             expected.map = fixture::mapBlock(0x11, {{5, 1}, {5, 2}, {0x200, 3}}) +
                            fixture::mapBlock(0x22, {{0x20F, 4}, {9, 3}});
         }},
        {"other options", [](Inputs &, Outputs &,
                             std::vector<std::string> &args) { args.insert(args.begin(), "-b"); }},
        {"an output truncated",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             ASSERT_EQ(truncate(in.dir.at("staidx.mul").c_str(), 12), 0);
         }},
        {"an output's mode changed",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             ASSERT_EQ(chmod(in.dir.at("statics.mul").c_str(), 0600), 0);
         }},
        {"an input touched",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             ASSERT_EQ(utimensat(AT_FDCWD, in.dir.at("in/staidx.mul").c_str(), nullptr, 0), 0);
         }},
        {"an output replaced by a copy moved over it",
         [](Inputs &in, Outputs &, std::vector<std::string> &) {
             in.dir.write("copy", "previous map");
             ASSERT_EQ(rename(in.dir.at("copy").c_str(), in.dir.at("map.mul").c_str()), 0);
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        RememberingFolder cache;
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        std::vector<std::string> args{"cfg.txt"};
        runUntilRemembered(in.dir, "", args);
        Outputs expected{in.expectedMap(), in.expectedIndex(), in.expectedData()};
        outlastRacyWindow();
        change.make(in, expected, args);
        const ToolRun after = runTool(in.dir.path(), args);
        EXPECT_EQ(after.exitCode, 0) << after.err;
        EXPECT_FALSE(has(after.err, "since the last run")) << after.err;
        EXPECT_EQ(after.out, "Updating map\nUpdating statics\n");
        const Outputs got = outputsIn(in.dir);
        EXPECT_EQ(got.map, expected.map);
        EXPECT_EQ(got.index, expected.index);
        EXPECT_EQ(got.data, expected.data);
    }
}

TEST(RememberedRun, AMovedFolderHasNoRecord) {
    RememberingFolder cache;
    Inputs in;
    mkdir(in.dir.at("work").c_str(), 0755);
    mkdir(in.dir.at("work/in").c_str(), 0755);
    for (const char *name : {"in/map.mul", "in/staidx.mul", "in/statics.mul"}) {
        in.dir.write(std::string("work/") + name, in.dir.read(name));
    }
    in.dir.write("work/cfg.txt", Inputs::config(kAllInputs));
    runUntilRemembered(in.dir, "work", {"cfg.txt"});
    ASSERT_EQ(rename(in.dir.at("work").c_str(), in.dir.at("moved").c_str()), 0);
    // A record of a map.mul elsewhere says nothing of this one.
    patch(in.dir.at("moved/map.mul"), 4, fixture::u16(7));
    const ToolRun moved = runTool(in.dir.at("moved"), {"cfg.txt"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_FALSE(has(moved.err, "since the last run")) << moved.err;
    EXPECT_EQ(in.dir.read("moved/map.mul"), in.expectedMap());
    EXPECT_EQ(cache.records().size(), 2U) << "one record per folder";
}

TEST(RememberedRun, RunsThatDoMoreThanWriteTheOutputsAreNeverCutShort) {
    RememberingFolder cache;
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    // The map alone, two blocks: a map of 16 x 8 cells, for the picture.
    in.dir.write("map.cfg", "MAP=in/map.mul\nT:3=4\n");
    const std::vector<std::vector<std::string>> never = {
        {"--no-remember", "cfg.txt"},
        {"-n", "cfg.txt"},
        {"--report", "r.json", "cfg.txt"},
        {"--map-size", "16x8", "--picture", "p.png", "map.cfg"},
    };
    for (const std::vector<std::string> &args : never) {
        SCOPED_TRACE(args.front());
        // What would be remembered by now, as runUntilRemembered shows, is read again.
        for (int run = 0; run < 3; ++run) {
            const ToolRun r = runTool(in.dir.path(), args);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_FALSE(has(r.err, "since the last run")) << r.err;
            if (run > 0) {
                EXPECT_TRUE(
                    has(r.err, "map.mul: " + std::string(args.front() == "-n" ? "would be unchanged"
                                                                              : "unchanged")))
                    << r.err;
            }
            outlastRacyWindow();
        }
        EXPECT_TRUE(cache.records().empty()) << "no record is made";
    }
    // A configuration on standard input cannot be read twice, so it is never remembered.
    const auto piped = [text = Inputs::config(kAllInputs)] {
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], text.data(), text.size()) < 0) {
            _exit(99);
        }
        close(fds[1]);
        dup2(fds[0], 0);
    };
    for (int run = 0; run < 3; ++run) {
        const ToolRun r = runTool(in.dir.path(), {"-"}, piped);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(has(r.err, "since the last run")) << r.err;
        outlastRacyWindow();
    }
    EXPECT_TRUE(cache.records().empty());
    // The same files with the configuration named: the outputs are older than the racy
    // window, so the first such run is recorded and the next one trusts it.
    const ToolRun named = runTool(in.dir.path(), {"cfg.txt"});
    EXPECT_FALSE(has(named.err, "since the last run")) << named.err;
    EXPECT_TRUE(has(runTool(in.dir.path(), {"cfg.txt"}).err, kRemembered));
}

TEST(RememberedRun, ADamagedOrMissingRecordGivesTheOrdinaryRun) {
    RememberingFolder cache;
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    runUntilRemembered(in.dir, "", {"cfg.txt"});
    ASSERT_EQ(cache.records().size(), 1U);
    const std::string path = cache.recordPath();
    const std::string good = readFile(path);
    // Cut short, a byte of its version changed, emptied, removed.
    const std::vector<std::string> damaged = {good.substr(0, good.size() / 2),
                                              std::string(good).replace(30, 1, "9"), "", "-"};
    for (const std::string &text : damaged) {
        if (text == "-") {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        const ToolRun run = runTool(in.dir.path(), {"cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(has(run.err, "since the last run")) << run.err;
        EXPECT_TRUE(has(run.err, "map.mul: unchanged (identical to the file there)")) << run.err;
        EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    }
}

TEST(RememberedRun, ARunInPlaceThatReplacedItsInputIsNotRecorded) {
    // The outputs of a run in place are its next run's inputs: that run translates anew.
    RememberingFolder cache;
    Inputs in;
    in.dir.write("map.mul", in.map);
    in.dir.write("cfg.txt", "MAP=map.mul\nT:3=4\nT:4=5\n");
    const ToolRun first = runTool(in.dir.path(), {"--no-backup", "cfg.txt"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(cache.records().empty()) << "the input it read is gone";
    outlastRacyWindow();
    const ToolRun second = runTool(in.dir.path(), {"--no-backup", "cfg.txt"});
    EXPECT_FALSE(has(second.err, "since the last run")) << second.err;
    // 3 became 4 in the first run, and 4 becomes 5 in the second.
    EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 5);
}

} // namespace

namespace {

TEST(RememberedRun, ARecordTakenRightAfterItsFilesChangedIsNotTrusted) {
    // The run replaces the three outputs and records them at once: a file changed again within
    // the clock's granularity could keep those times, so the next run compares everything.
    RememberingFolder cache;
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    writePreviousOutputs(in.dir);
    outlastRacyWindow();
    const ToolRun first = runTool(in.dir.path(), {"--no-sync", "cfg.txt"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(cache.records().size(), 1U) << "recorded, though not to be trusted";
    outlastRacyWindow(); // the record is judged by the times it holds, not by its age
    const ToolRun second = runTool(in.dir.path(), {"--no-sync", "cfg.txt"});
    EXPECT_FALSE(has(second.err, "since the last run")) << second.err;
    EXPECT_TRUE(has(second.err, "map.mul: unchanged (identical to the file there)")) << second.err;
    // That run found the outputs older than the window, and its record is trusted.
    outlastRacyWindow();
    const ToolRun third = runTool(in.dir.path(), {"--no-sync", "cfg.txt"});
    EXPECT_TRUE(has(third.err, kRemembered)) << third.err;
}

} // namespace

namespace {

TEST(RememberedRun, WhatARunFoundOfAStaticsPairHoldsOnlyWhileThePairIsUnchanged) {
    // A packed pair over a map of 2 x 2 blocks, every record on its own block: a region run
    // that reads every record finds that out, and a later region run over the same pair then
    // reads only the blocks that meet its region. Rewritten with a record of block 0 moved onto
    // the region's cells (its size and times put back), the pair is another: that record is
    // translated.
    // Every record is read by a region run over the whole map, and by a run without regions.
    const std::vector<std::string> learners[] = {{"--map-size", "16x16", "--region", "0,0,15,15"},
                                                 {}};
    for (const std::vector<std::string> &learner : learners)
        onSharingFilesystems([&learner](const char *type, const ScratchDir &dir) {
            SCOPED_TRACE(std::string(type) + (learner.empty() ? ", learnt without regions" : ""));
            RememberingFolder cache;
            mkdir(dir.at("in").c_str(), 0755);
            std::vector<fixture::Entry> entries;
            std::vector<fixture::Record> records;
            for (std::uint32_t b = 0; b < 4; ++b) {
                entries.push_back({b * 14, 14, 0});
                records.push_back({100, 1, 1, 0, 0});
                records.push_back({100, 2, 2, 0, 0});
            }
            dir.write("in/staidx.mul", fixture::index(entries));
            dir.write("in/statics.mul", fixture::records(records));
            dir.write("cfg.txt", "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:100=150\n");
            outlastRacyWindow();
            std::vector<std::string> whole = learner;
            for (const char *a : {"-q", "-o", "whole", "cfg.txt"}) {
                whole.emplace_back(a);
            }
            mkdir(dir.at("whole").c_str(), 0755);
            const ToolRun learn = runTool(dir.path(), whole);
            ASSERT_EQ(learn.exitCode, 0) << learn.err;
            ASSERT_EQ(cache.records().count("statics-pairs"), 1U) << "what it found is noted";
            // The pair's line: packed, and every record on its block.
            EXPECT_NE(readFile(cache.cache.path() + "/updatemap/statics-pairs").find(" 1 1\n"),
                      std::string::npos);
            // Block 0's first record moves to cell (9, 9), in block 3, which the region holds.
            const struct stat st = statOf(dir.at("in/statics.mul"));
            patch(dir.at("in/statics.mul"), 2, std::string("\x09\x09", 2));
            putTimesBack(dir.at("in/statics.mul"), st);
            outlastRacyWindow();
            mkdir(dir.at("part").c_str(), 0755);
            const ToolRun part = runTool(dir.path(), {"-q", "--map-size", "16x16", "--region",
                                                      "8,8,15,15", "-o", "part", "cfg.txt"});
            ASSERT_EQ(part.exitCode, 0) << part.err;
            const std::string data = dir.read("part/statics.mul");
            ASSERT_EQ(data.size(), 8U * std::size_t{7});
            const std::uint16_t expected[] = {150, 100, 100, 100, 100, 100, 150, 150};
            for (std::size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(fixture::recordAt(data, i * std::size_t{7}).art, expected[i]) << i;
            }
        });
}

} // namespace

namespace {

TEST(RememberedRun, TheOutputsAreNamedAsMessagesNameThemAndQuietSaysNothing) {
    RememberingFolder cache;
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    mkdir(in.dir.at("out").c_str(), 0755);
    const std::vector<std::string> args = {"-o", "out", "cfg.txt"};
    ASSERT_EQ(runTool(in.dir.path(), args).exitCode, 0);
    outlastRacyWindow();
    ASSERT_EQ(runTool(in.dir.path(), args).exitCode, 0);
    outlastRacyWindow();
    const ToolRun there = runTool(in.dir.path(), args);
    EXPECT_EQ(there.exitCode, 0);
    EXPECT_NE(there.err.find("updatemap: out/map.mul, out/staidx.mul, out/statics.mul: unchanged "
                             "since the last run\n"),
              std::string::npos)
        << there.err;
    // Only the map: one output named.
    in.dir.write("map.cfg", "MAP=in/map.mul\nT:3=4\n");
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(runTool(in.dir.path(), {"map.cfg"}).exitCode, 0);
        outlastRacyWindow();
    }
    EXPECT_EQ(runTool(in.dir.path(), {"map.cfg"}).err,
              "updatemap: map.mul: unchanged since the last run\n");
    // Quiet: the line is a summary line, which -q leaves out (once remembered, a quiet run
    // prints nothing at all).
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(runTool(in.dir.path(), {"-q", "map.cfg"}).exitCode, 0);
        outlastRacyWindow();
    }
    const ToolRun quiet = runTool(in.dir.path(), {"-q", "map.cfg"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST(RememberedRun, TimesOfWholeSecondsAreNeverTrusted) {
    // ext4 with 128-byte inodes (as ext2 and ext3) keeps whole seconds, under ext4's own magic
    // number: a file changed within the second keeps its times, so no record is trusted there.
    LoopFilesystem fs("ext4-128");
    if (!fs.ready()) {
        GTEST_SKIP() << fs.why();
    }
    RememberingFolder remembering;
    const std::unique_ptr<ScratchDir> dir = scratchIn(fs.path());
    Inputs in;
    for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
        dir->write(name, readFile(in.dir.at(std::string("in/") + name)));
    }
    dir->write("cfg.txt", Inputs::config("MAP=map.mul\nIDX=staidx.mul\nSTATIC=statics.mul\n"));
    mkdir(dir->at("out").c_str(), 0755);
    for (int run = 0; run < 3; ++run) {
        const ToolRun r = runTool(dir->path(), {"-o", "out", "cfg.txt"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(has(r.err, "since the last run")) << "run " << run << ": " << r.err;
        outlastRacyWindow();
    }
}

TEST(RememberedRun, WhatARunWouldStillTellOrDoIsNotCutShort) {
    RememberingFolder remembering;
    // Leftovers of a killed run beside an output: only the ordinary run deals with them.
    {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        runUntilRemembered(in.dir, "", {"cfg.txt"});
        const std::string leftover = temporaryNameFor("map.mul");
        in.dir.write(leftover, "left by a killed run");
        const ToolRun run = runTool(in.dir.path(), {"cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(has(run.err, "since the last run")) << run.err;
        EXPECT_FALSE(in.dir.exists(leftover));
    }
    // A line that does not convert is told all the same.
    {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs) + "T:12=99999\n");
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(runTool(in.dir.path(), {"cfg.txt"}).exitCode, 0);
            outlastRacyWindow();
        }
        const ToolRun run = runTool(in.dir.path(), {"cfg.txt"});
        EXPECT_TRUE(has(run.err, kRemembered)) << run.err;
        EXPECT_TRUE(has(run.err, "warning: 1 mapping line of cfg.txt did not convert and was "
                                 "skipped"))
            << run.err;
    }
    // The configuration touched: its identity is part of the record.
    {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        runUntilRemembered(in.dir, "", {"cfg.txt"});
        ASSERT_EQ(utimensat(AT_FDCWD, in.dir.at("cfg.txt").c_str(), nullptr, 0), 0);
        outlastRacyWindow();
        const ToolRun run = runTool(in.dir.path(), {"cfg.txt"});
        EXPECT_FALSE(has(run.err, "since the last run")) << run.err;
    }
}

} // namespace
