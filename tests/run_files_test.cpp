// The run's files as one list: no output, backup or picture takes the name of another file of
// the run, names compared as the directory compares them; inputs are never removed as
// leftovers and are kept when a run replaces them; and a run stopped or failed at any of its
// calls that change names leaves the previous files, or the new ones with the previous as
// backups. Calls are stopped and failed through a library preloaded into the program
// (call_shim.cpp).
#include "call_shim.h"
#include "sample_inputs.h"
#include "tool/files/temporary_name.h"
#include "tool/run/run_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(RunFiles, NoOutputBackupOrPictureTakesTheNameOfAnotherFileOfTheRun) {
    // Each row: the directory made ready, the command line, and the first line of standard
    // error. Every run must fail before anything is written.
    struct Row {
        const char *what;
        std::function<void(const Inputs &)> prepare;
        std::vector<std::string> args;
        bool configOnStandardInput;
        std::string err;
    };
    const auto previous = [](const Inputs &in) { writePreviousOutputs(in.dir); };
    const std::vector<Row> rows = {
        {"the picture as a backup",
         previous,
         {"-b", "--map-size", "8x16", "--picture", "map.mul~", "cfg.txt"},
         false,
         "updatemap: --picture \"map.mul~\": it would replace the backup of map.mul, ./map.mul~"},
        {"the picture's backup as an output",
         [](const Inputs &in) {
             writePreviousOutputs(in.dir);
             in.dir.write("staidx", "an older picture");
         },
         {"--map-size", "8x16", "--picture", "staidx", "--suffix=.mul", "cfg.txt"},
         false,
         "updatemap: backup of the picture: it would replace staidx.mul, ./staidx.mul"},
        {"a backup as an input",
         [](const Inputs &in) {
             in.dir.write("map.mul", "previous map");
             in.dir.write("map.mul~", in.map);
             in.dir.write("cfg.txt", "MAP=map.mul~\nT:3=4\n");
         },
         {"-b", "cfg.txt"},
         false,
         "updatemap: backup of map.mul: it would replace the MAP input, ./map.mul~"},
        {"a backup as another output",
         [](const Inputs &in) {
             in.dir.write("map.mul", "previous map");
             in.dir.write("staidx.mul", "previous index");
             in.dir.write("map.mul~", "previous data");
             EXPECT_EQ(symlink("map.mul~", in.dir.at("statics.mul").c_str()), 0);
         },
         {"-b", "cfg.txt"},
         false,
         "updatemap: backup of map.mul: it would replace statics.mul, ./map.mul~"},
        {"a backup as the configuration",
         [](const Inputs &in) {
             in.dir.write("map.mul", "previous map");
             in.dir.write("map.mul~", Inputs::config(kAllInputs));
         },
         {"-b", "map.mul~"},
         false,
         "updatemap: backup of map.mul: it would replace the configuration, ./map.mul~"},
        {"an output as the configuration",
         [](const Inputs &in) { in.dir.write("staidx.mul", Inputs::config(kAllInputs)); },
         {"staidx.mul"},
         false,
         "updatemap: staidx.mul: it would replace the configuration, ./staidx.mul"},
        {"the picture as the configuration on standard input",
         previous,
         {"--map-size", "8x16", "--picture", "cfg.txt", "-"},
         true,
         "updatemap: --picture \"cfg.txt\": it would replace the configuration, ./cfg.txt"},
        {"the picture as standard input itself",
         previous,
         {"--map-size", "8x16", "--picture", "/dev/stdin", "-"},
         true,
         "updatemap: --picture \"/dev/stdin\": it would replace the configuration, ./cfg.txt"},
    };
    for (const Row &row : rows) {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        // An index of the map's two blocks, as --map-size asks.
        in.dir.write("in/staidx.mul", fixture::index({{7, 7, 1}, {0, 7, 3}}));
        row.prepare(in);
        const auto before = contentsOf(in.dir.path());
        const ToolRun run =
            runTool(in.dir.path(), row.args,
                    row.configOnStandardInput ? standardInputFrom(in.dir.at("cfg.txt"))
                                              : std::function<void()>());
        EXPECT_EQ(run.exitCode, 1) << row.what << ": " << run.err;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), row.err) << row.what;
        EXPECT_NE(run.err.find("updatemap: nothing written: see the problems above\n"),
                  std::string::npos)
            << row.what;
        EXPECT_EQ(contentsOf(in.dir.path()), before) << row.what;
    }
}

TEST(RunFiles, NamesAreComparedAsTheirDirectoryComparesThem) {
    // A filesystem that folds case (exFAT through FUSE, which also reports another inode for
    // each spelling) is stood in for by the seam: every directory is taken to fold case.
    struct Row {
        const char *first;
        FileRole firstRole;
        const char *second;
        FileRole secondRole;
        bool folding;
        bool conflict;
    };
    const std::vector<Row> rows = {
        {"map.mul", FileRole::Output, "MAP.MUL", FileRole::Picture, false, false},
        {"map.mul", FileRole::Output, "MAP.MUL", FileRole::Picture, true, true},
        {"c.cfg", FileRole::Configuration, "C.CFG", FileRole::Picture, true, true},
        {"map.mul", FileRole::Input, "MAP.MUL", FileRole::Picture, true, true},
        {"map.mul~", FileRole::Input, "Map.Mul~", FileRole::Backup, true, true},
        {"map.mul", FileRole::Input, "MAP.MUL", FileRole::Output, true, false}, // in place
        {"map.mul", FileRole::Input, "MAP.MUL", FileRole::Configuration, true, false},
        {"map.mul", FileRole::Output, "map.mul2", FileRole::Picture, true, false},
    };
    for (const Row &row : rows) {
        ScratchDir dir;
        // The names exist as this filesystem spells them, each its own file.
        dir.write(row.first, "one");
        const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        pretendCaseFolding(row.folding);
        std::vector<RunFile> files = {
            fileInDirectory(row.firstRole, fd, dir.path(), row.first),
            fileInDirectory(row.secondRole, fd, dir.path(), row.second),
        };
        pretendCaseFolding(false);
        close(fd);
        files[0].label = files[0].what = "first";
        files[1].label = files[1].what = "second";
        const std::vector<Status> conflicts = conflictsOf(files);
        EXPECT_EQ(conflicts.size(), row.conflict ? 1u : 0u)
            << row.first << " and " << row.second << (row.folding ? ", folding" : "");
    }
    // This directory is not taken to fold case though it holds a name whose other spelling
    // exists: that spelling is a file of its own, listed as such.
    ScratchDir dir;
    dir.write("map.mul", "lower");
    dir.write("MAP.MUL", "upper");
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(foldsCase(fd));
    close(fd);
}

TEST(RunFiles, AnInputNamedLikeALeftoverIsNeverRemoved) {
    // A user recovering after a killed run may name the previous file left under a
    // temporary's name as an input; a real leftover beside it is still removed.
    Inputs in;
    in.dir.write("map.mul", "previous map");
    const std::string input = temporaryNameFor("map.mul");
    const std::string leftover = temporaryNameFor("map.mul");
    const std::string config = temporaryNameFor("map.mul");
    const std::string text = "MAP=" + input + "\nT:3=4\n";
    in.dir.write(input, in.map);
    for (const std::string &name : {std::string("cfg.txt"), config}) {
        in.dir.write("cfg.txt", text);
        in.dir.write(config, text);
        in.dir.write(leftover, "left by a killed run");
        const ToolRun run = runTool(in.dir.path(), {"-q", name});
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        EXPECT_EQ(in.dir.read(input), in.map) << name;
        // Named like a leftover, the configuration stays; a file of that name that is not the
        // run's configuration is a leftover like any other.
        EXPECT_EQ(in.dir.exists(config), name == config) << name;
        EXPECT_FALSE(in.dir.exists(leftover)) << name;
        EXPECT_EQ(in.dir.read("map.mul").size(), in.map.size()) << name;
    }
}

TEST(RunFiles, ARunInPlaceKeepsTheInputsItReplaces) {
    // Each row: the directory made ready (inputs in in/), the command line, the files expected
    // after the run, and its standard error.
    struct Row {
        const char *what;
        std::function<void(const Inputs &)> prepare;
        std::vector<std::string> args;
        std::map<std::string, std::string> expected; // name -> "map", "new map", ... or text
        std::string err;
    };
    const std::vector<Row> rows = {
        {"an output that is a symbolic link to the input",
         [](const Inputs &in) {
             EXPECT_EQ(symlink("in/map.mul", in.dir.at("map.mul").c_str()), 0);
             in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
         },
         {"cfg.txt"},
         {{"in/map.mul", "new map"}, {"in/map.mul~", "map"}, {"map.mul", "-> in/map.mul"}},
         "updatemap: warning: this run replaced its own input; the previous file is kept as "
         "./in/map.mul~ (the MAP input) (--no-backup keeps none)\n"},
        {"an output that is a hard link to the input: the input keeps its name",
         [](const Inputs &in) {
             EXPECT_EQ(link(in.dir.at("in/map.mul").c_str(), in.dir.at("map.mul").c_str()), 0);
             in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
         },
         {"cfg.txt"},
         {{"in/map.mul", "map"}, {"map.mul", "new map"}},
         "updatemap: warning: map.mul: 1 other hard link(s) to it keep the previous contents\n"},
        {"outputs written into the inputs' folder (-o)",
         [](const Inputs &in) { in.dir.write("cfg.txt", Inputs::config(kAllInputs)); },
         {"-o", "in", "cfg.txt"},
         {{"in/map.mul", "new map"},
          {"in/map.mul~", "map"},
          {"in/staidx.mul", "new index"},
          {"in/staidx.mul~", "index"},
          {"in/statics.mul", "new data"},
          {"in/statics.mul~", "data"}},
         "updatemap: warning: this run replaced its own inputs; the previous files are kept as "
         "in/map.mul~ (the MAP input), in/staidx.mul~ (the IDX input) and in/statics.mul~ (the "
         "STATIC input) (--no-backup keeps none)\n"},
        {"--no-backup",
         [](const Inputs &in) { in.dir.write("cfg.txt", Inputs::config(kAllInputs)); },
         {"--no-backup", "-o", "in", "cfg.txt"},
         {{"in/map.mul", "new map"},
          {"in/staidx.mul", "new index"},
          {"in/statics.mul", "new data"}},
         ""},
        {"-b keeps them as it keeps every output, and says nothing more",
         [](const Inputs &in) { in.dir.write("cfg.txt", Inputs::config(kAllInputs)); },
         {"-b", "-o", "in", "cfg.txt"},
         {{"in/map.mul", "new map"},
          {"in/map.mul~", "map"},
          {"in/staidx.mul", "new index"},
          {"in/staidx.mul~", "index"},
          {"in/statics.mul", "new data"},
          {"in/statics.mul~", "data"}},
         ""},
    };
    for (const Row &row : rows) {
        Inputs in;
        row.prepare(in);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolRun run = runTool(in.dir.path(), args);
        EXPECT_EQ(run.exitCode, 0) << row.what << ": " << run.err;
        EXPECT_EQ(run.err, row.err) << row.what;
        // "new map" after T:3=4 alone, or after the full configuration.
        const bool full = readFile(in.dir.at("cfg.txt")).find("a:") != std::string::npos;
        const std::map<std::string, std::string> named = {
            {"map", in.map},
            {"index", in.index},
            {"data", in.data},
            {"new map", full ? in.expectedMap()
                             : fixture::mapBlock(0x11, {{4, 1}, {5, 2}, {0x100, 3}}) +
                                   fixture::mapBlock(0x22, {{0x10F, 4}, {9, 3}})},
            {"new index", in.expectedIndex()},
            {"new data", in.expectedData()}};
        std::map<std::string, std::string> expected = {{"in/map.mul", in.map},
                                                       {"in/staidx.mul", in.index},
                                                       {"in/statics.mul", in.data},
                                                       {"cfg.txt", readFile(in.dir.at("cfg.txt"))}};
        for (const auto &[name, what] : row.expected) {
            expected[name] = named.count(what) != 0 ? named.at(what) : what;
        }
        const std::map<std::string, std::string> found = contentsOf(in.dir.path());
        EXPECT_EQ(found, expected) << row.what;
    }
}

} // namespace

namespace {

// The outputs' previous files and, with backups, older backups from an earlier run.
void prepareKilledRun(const Inputs &in, bool backups) {
    writePreviousOutputs(in.dir);
    if (backups) {
        in.dir.write("map.mul~", "older map");
        in.dir.write("staidx.mul~", "older index");
        in.dir.write("statics.mul~", "older data");
    }
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
}

// How a killed run left one output: its previous file, no file at all (between the two renames
// of a swap where there is no exchange), or its new file.
enum class Left { Previous, Missing, New, Wrong };

TEST(RunFiles, AKillAtAnyCallLeavesOldFilesOrNewOnesWithThePreviousAsBackups) {
    // SIGKILL at each call that changes a name or makes data durable, in turn, with and
    // without backups and the helper thread, on a filesystem with hard links and exchange and
    // on one without (the shim refuses those calls as exFAT through FUSE does). Whatever is
    // killed, every output holds its previous file, or its new one with (-b) the previous as
    // its backup: with -b the previous file always has its own name or its backup name. With
    // links, only a kill between the pair's two swaps can mix the pair, and one between its
    // two backups the backups: each is one call wide, and at most one kill lands there.
    // Without them, an output's name is missing between the two renames of its swap, its
    // previous file then under its backup name (-b) or a temporary's. The next run (with -b)
    // cleans up and succeeds.
    for (const bool links : {true, false}) {
        for (const bool background : {false, true}) {
            for (const bool backups : {false, true}) {
                // A hundred runs each way: without links the helper thread stands for both
                // ways, and under the sanitizers, which cost tens of milliseconds a run, the
                // way with the most steps for all.
                if ((!links && !background) || (kSanitized && !(links && background && backups))) {
                    continue;
                }
                const std::string way = std::string(links ? "links" : "no links") +
                                        (background ? ", helper" : ", no helper") +
                                        (backups ? ", -b" : ", no backups");
                Shim shim;
                shim.set("UPDATEMAP_BACKGROUND", background ? "1" : "0");
                // Hundreds of durable runs: in memory where there is a place for that, so
                // that the syncs cost nothing.
                if (access("/dev/shm", W_OK) == 0) {
                    shim.set("TMPDIR", "/dev/shm");
                }
                if (!links) {
                    shim.set("UPDATEMAP_SHIM_NO_LINKS", "1");
                }
                const std::vector<std::string> args =
                    backups ? std::vector<std::string>{"-q", "-b", "cfg.txt"}
                            : std::vector<std::string>{"-q", "cfg.txt"};
                ScratchDir logs;
                int calls = 0;
                {
                    Inputs in;
                    prepareKilledRun(in, backups);
                    shim.set("UPDATEMAP_SHIM_LOG", logs.at("calls"));
                    const ToolRun run = runTool(in.dir.path(), args);
                    shim.unset("UPDATEMAP_SHIM_LOG");
                    ASSERT_EQ(run.exitCode, 0) << way << ": " << run.err;
                    calls = static_cast<int>(linesOf(logs.read("calls")).size());
                }
                ASSERT_GT(calls, 4) << way << ": the shim saw too few calls";
                int mixedPairs = 0;
                int mixedBackups = 0;
                for (int at = 1; at <= calls; ++at) {
                    const std::string where = way + ", killed at call " + std::to_string(at);
                    Inputs in;
                    prepareKilledRun(in, backups);
                    shim.set("UPDATEMAP_SHIM_KILL_AT", std::to_string(at));
                    const ToolRun killed = runTool(in.dir.path(), args);
                    shim.unset("UPDATEMAP_SHIM_KILL_AT");
                    EXPECT_EQ(killed.signal, SIGKILL) << where;
                    const std::map<std::string, std::string> files = contentsOf(in.dir.path());
                    const auto has = [&files](const std::string &name, const std::string &bytes) {
                        return files.count(name) != 0 && files.at(name) == bytes;
                    };
                    // How output name was left; previous and older are its previous file and
                    // older backup.
                    const auto left = [&](const std::string &name, const std::string &previous,
                                          const std::string &fresh, const std::string &older) {
                        const std::string backup = name + "~";
                        if (has(name, previous)) {
                            // The older backup, or where there are links, a link to the
                            // previous file made before the swap; without links the older
                            // backup may be aside for the moment.
                            return !backups || has(backup, older) || has(backup, previous) ||
                                           (!links && files.count(backup) == 0)
                                       ? Left::Previous
                                       : Left::Wrong;
                        }
                        if (has(name, fresh)) {
                            return !backups || has(backup, previous) ? Left::New : Left::Wrong;
                        }
                        if (links || files.count(name) != 0) {
                            return Left::Wrong;
                        }
                        if (backups) {
                            return has(backup, previous) ? Left::Missing : Left::Wrong;
                        }
                        for (const auto &[other, bytes] : files) {
                            if (bytes == previous && other.rfind(".updatemap-" + name, 0) == 0) {
                                return Left::Missing;
                            }
                        }
                        return Left::Wrong;
                    };
                    const Left map = left("map.mul", "previous map", in.expectedMap(), "older map");
                    const Left index =
                        left("staidx.mul", "previous index", in.expectedIndex(), "older index");
                    const Left data =
                        left("statics.mul", "previous data", in.expectedData(), "older data");
                    EXPECT_NE(map, Left::Wrong) << where;
                    EXPECT_NE(index, Left::Wrong) << where;
                    EXPECT_NE(data, Left::Wrong) << where;
                    mixedPairs += index != data ? 1 : 0;
                    if (backups && index == Left::Previous && data == Left::Previous) {
                        // The pair's backups are from one run.
                        const bool previousBackups = has("staidx.mul~", "previous index") &&
                                                     has("statics.mul~", "previous data");
                        const bool olderBackups =
                            has("staidx.mul~", "older index") && has("statics.mul~", "older data");
                        mixedBackups += previousBackups || olderBackups ? 0 : 1;
                    }
                    // Nothing else but leftovers the next run removes; the inputs untouched.
                    for (const auto &[name, bytes] : files) {
                        const bool known = name == "cfg.txt" || name.rfind("in/", 0) == 0 ||
                                           name.rfind(".updatemap-", 0) == 0 ||
                                           (name.find(".mul") != std::string::npos &&
                                            name.find('/') == std::string::npos &&
                                            name.find(".previous-") == std::string::npos);
                        EXPECT_TRUE(known) << where << ": " << name;
                    }
                    EXPECT_EQ(files.at("in/map.mul"), in.map) << where;
                    EXPECT_EQ(files.at("in/staidx.mul"), in.index) << where;
                    EXPECT_EQ(files.at("in/statics.mul"), in.data) << where;
                    if (!backups) {
                        continue; // the next run is the same with backups, and more
                    }
                    const ToolRun next = runTool(in.dir.path(), args);
                    EXPECT_EQ(next.exitCode, 0) << where << ": " << next.err;
                    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << where;
                    if (links) {
                        for (const std::string &name : in.dir.list()) {
                            EXPECT_NE(name.rfind(".updatemap-", 0), 0u) << where << ": " << name;
                        }
                    }
                }
                if (links) {
                    EXPECT_LE(mixedPairs, 1) << way;
                    EXPECT_LE(mixedBackups, 1) << way;
                }
            }
        }
    }
}

TEST(RunFiles, AKillAtAnyStepOfARunInPlaceLeavesEveryPreviousFileUnderAUserName) {
    // A run in place (MAP=map.mul, ...) killed at each of its steps by the step's name, with the
    // backups it keeps of its inputs by itself, with -b, and numbered: the file each name held
    // before the run is then under a name the user sees (its own, its backup's, or a kept
    // one), never under a temporary's alone; so it is after the next run, which must succeed,
    // and after the one after it. With numbered backups, nothing any of the three runs
    // replaced is lost.
    const std::string config = "MAP=map.mul\nIDX=staidx.mul\nSTATIC=statics.mul\n"
                               "T:3=4\nT:0x100-0x10F=0x200\na:1000-1009=2000\nH:2000=33\n";
    const char *const names[] = {"map.mul", "staidx.mul", "statics.mul"};
    struct Way {
        const char *what;
        std::vector<std::string> args;
        bool numbered;
    };
    const std::vector<Way> ways = {
        {"in place", {"-q", "cfg.txt"}, false},
        {"in place, -b", {"-q", "-b", "cfg.txt"}, false},
        {"in place, numbered", {"-q", "--backup=numbered", "cfg.txt"}, true},
    };
    for (const bool links : {true, false}) {
        for (const Way &way : ways) {
            if (kSanitized && !(links && way.numbered)) {
                continue; // the sanitizers' runs cost tens of milliseconds each
            }
            const std::string how = std::string(way.what) + (links ? ", links" : ", no links");
            Shim shim;
            if (access("/dev/shm", W_OK) == 0) {
                shim.set("TMPDIR", "/dev/shm");
            }
            if (!links) {
                shim.set("UPDATEMAP_SHIM_NO_LINKS", "1");
            }
            const auto prepare = [&](const Inputs &in) {
                in.dir.write("map.mul", in.map);
                in.dir.write("staidx.mul", in.index);
                in.dir.write("statics.mul", in.data);
                // The only copies are the ones in place.
                for (const char *name : {"in/map.mul", "in/staidx.mul", "in/statics.mul"}) {
                    unlink(in.dir.at(name).c_str());
                }
                // The backups of an earlier run in place.
                in.dir.write("map.mul~", "older map");
                in.dir.write("staidx.mul~", "older index");
                in.dir.write("statics.mul~", "older data");
                in.dir.write("cfg.txt", config);
            };
            std::vector<std::string> calls;
            {
                Inputs in;
                prepare(in);
                ScratchDir logs;
                shim.set("UPDATEMAP_SHIM_LOG", logs.at("calls"));
                const ToolRun run = runTool(in.dir.path(), way.args);
                shim.unset("UPDATEMAP_SHIM_LOG");
                ASSERT_EQ(run.exitCode, 0) << how << ": " << run.err;
                calls = namedCalls(logs.read("calls"));
            }
            ASSERT_GT(calls.size(), 4u) << how;
            for (const std::string &call : calls) {
                const std::string where = how + ", killed at " + call;
                Inputs in;
                prepare(in);
                // Every version of each file seen so far: with numbered backups none may go.
                std::vector<std::string> versions = {in.map, in.index, in.data};
                shim.set("UPDATEMAP_SHIM_KILL_AT", call);
                const ToolRun killed = runTool(in.dir.path(), way.args);
                shim.unset("UPDATEMAP_SHIM_KILL_AT");
                EXPECT_EQ(killed.signal, SIGKILL) << where;
                const std::string before[] = {in.map, in.index, in.data};
                for (std::size_t i = 0; i < 3; ++i) {
                    EXPECT_FALSE(userNamesHolding(contentsOf(in.dir.path()), before[i]).empty())
                        << where << ": " << names[i];
                }
                for (int next = 1; next <= 2; ++next) {
                    const std::map<std::string, std::string> was = contentsOf(in.dir.path());
                    const ToolRun run = runTool(in.dir.path(), way.args);
                    const std::string then = where + ", run " + std::to_string(next) + " after";
                    EXPECT_EQ(run.exitCode, 0) << then << ": " << run.err;
                    const std::map<std::string, std::string> now = contentsOf(in.dir.path());
                    for (const char *name : names) {
                        if (was.count(name) != 0) {
                            versions.push_back(was.at(name));
                            EXPECT_FALSE(userNamesHolding(now, was.at(name)).empty())
                                << then << ": the previous " << name;
                        }
                    }
                    if (way.numbered) {
                        for (const std::string &bytes : versions) {
                            EXPECT_FALSE(userNamesHolding(now, bytes).empty()) << then;
                        }
                    }
                    for (const auto &[name, bytes] : now) {
                        EXPECT_NE(name.rfind(".updatemap-", 0), 0u) << then << ": " << name;
                    }
                }
            }
        }
    }
}

TEST(RunFiles, APictureIsNeverPublishedAfterAFailedPublish) {
    // The map's sync fails (T lines only), or the statics pair's sync or one of its renames:
    // that pass's outputs are not written, and neither is the picture, which would show a
    // part of the job as all of it.
    struct Row {
        const char *what;
        const char *config;
        const char *fail; // UPDATEMAP_SHIM_FAIL
        const char *err;  // the line that says what was not written
    };
    const std::vector<Row> rows = {
        {"the map's sync", "MAP=in/map.mul\nT:3=4\n", "sync:1:5",
         "updatemap: map.mul: cannot write: Input/output error; map.mul not written\n"},
        {"the pair's sync", "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:1000=2000\n", "sync:2:5",
         "updatemap: statics.mul: cannot write: Input/output error; staidx.mul and statics.mul "
         "not written\n"},
        {"the pair's rename", "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:1000=2000\n",
         "rename:2:5", "staidx.mul restored; staidx.mul and statics.mul not written\n"},
    };
    for (const bool background : {false, true}) {
        for (const Row &row : rows) {
            Inputs in;
            writePreviousOutputs(in.dir);
            in.dir.write("in/staidx.mul", fixture::index({{7, 7, 1}, {0, 7, 3}}));
            in.dir.write("cfg.txt", row.config);
            const auto before = contentsOf(in.dir.path());
            Shim shim;
            shim.set("UPDATEMAP_BACKGROUND", background ? "1" : "0");
            shim.set("UPDATEMAP_SHIM_FAIL", row.fail);
            const ToolRun run = runTool(
                in.dir.path(), {"-q", "--map-size", "8x16", "--picture", "p.png", "cfg.txt"});
            EXPECT_EQ(run.exitCode, 1) << row.what;
            EXPECT_NE(run.err.find(row.err), std::string::npos) << row.what << ": " << run.err;
            EXPECT_NE(run.err.find("updatemap: p.png: not written, since a pass failed\n"),
                      std::string::npos)
                << row.what << ": " << run.err;
            EXPECT_EQ(contentsOf(in.dir.path()), before) << row.what;
        }
    }
}

TEST(RunFiles, AFailedSyncOfThePairWhileTheMapIsPublishedKeepsThePairFromItsNames) {
    // The pair's data goes to disk while the map is still being published; when that sync
    // fails (the fourth: the map's data, its folder, the index's data, then the data file's),
    // the failure stands when the pair is published, though a second sync of the same file
    // would pass: the system reports a lost write once.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    ScratchDir logs;
    Shim shim;
    shim.set("UPDATEMAP_BACKGROUND", "0");
    shim.set("UPDATEMAP_SHIM_FAIL", "sync:4:5");
    shim.set("UPDATEMAP_SHIM_LOG", logs.at("calls"));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    shim.unset("UPDATEMAP_SHIM_LOG");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("updatemap: statics.mul: cannot write: Input/output error; staidx.mul "
                           "and statics.mul not written\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
    // The pair's data was not synced again, nor its names changed: after the map's publishing
    // (its data, link, rename, folder, removal of the previous file) only the pair's two syncs.
    EXPECT_EQ(
        linesOf(logs.read("calls")),
        (std::vector<std::string>{"sync", "link", "rename", "sync", "unlink", "sync", "sync"}));
}

TEST(RunFiles, ThePairMadeAlongsideTheMapIsSyncedAsSoonAsItsPassEnds) {
    // The map comes through a pipe that stays empty until the statics pass, on its own thread,
    // has synced both its outputs; the second of those syncs fails. Given the map, the run
    // publishes it, and the failure stands when the pair is published.
    Inputs in;
    ASSERT_EQ(mkfifo(in.dir.at("in/map.pipe").c_str(), 0600), 0);
    in.dir.write("cfg.txt", Inputs::config("MAP=in/map.pipe\nIDX=in/staidx.mul\n"
                                           "STATIC=in/statics.mul\n"));
    ScratchDir logs;
    Shim shim;
    shim.set("UPDATEMAP_BACKGROUND", "1");
    shim.set("UPDATEMAP_SHIM_FAIL", "sync:2:5");
    shim.set("UPDATEMAP_SHIM_TRACE", logs.at("calls"));
    const int pid = startTool(in.dir.path(), {"-q", "cfg.txt"}, "/dev/null", logs.at("err"));
    const int pipe = open(in.dir.at("in/map.pipe").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    EXPECT_TRUE(waitForText(logs.at("calls"), "sync\nsync\n"))
        << "the pair was not synced while the map pass waited for its input";
    ASSERT_EQ(write(pipe, in.map.data(), in.map.size()), static_cast<ssize_t>(in.map.size()));
    close(pipe);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << readFile(logs.at("err"));
    EXPECT_NE(readFile(logs.at("err"))
                  .find("updatemap: statics.mul: cannot write: Input/output error; staidx.mul and "
                        "statics.mul not written\n"),
              std::string::npos)
        << readFile(logs.at("err"));
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_FALSE(in.dir.exists("staidx.mul"));
    EXPECT_FALSE(in.dir.exists("statics.mul"));
    // The pair's two syncs, then the map's publishing (its data, link, an exchange that finds
    // no file there and a rename, folder); the pair is not synced again.
    EXPECT_EQ(linesOf(logs.read("calls")), (std::vector<std::string>{"sync", "sync", "sync", "link",
                                                                     "rename", "rename", "sync"}));
}

TEST(RunFiles, AFilesystemWithoutPermissionsToSetIsWarnedOfOnce) {
    // fusefat answers fchmod with ENOSYS: the outputs are written with a warning, once.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    Shim shim;
    shim.set("UPDATEMAP_SHIM_FAIL", "fchmod:0:38");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "updatemap: warning: map.mul: cannot set permissions: Function not "
                       "implemented; the outputs get the permissions of new files\n");
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
}

// The names in a folder with the times of each and of the folder itself, to the nanosecond,
// so that a name made and removed again still shows.
std::map<std::string, std::string> folderState(const std::string &path) {
    std::map<std::string, std::string> state;
    const auto times = [](const struct stat &st) {
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    };
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    state["."] = times(st);
    DIR *dir = opendir(path.c_str());
    EXPECT_NE(dir, nullptr);
    while (const dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && lstat((path + "/" + name).c_str(), &st) == 0) {
            state[name] = std::to_string(st.st_ino) + " " + times(st);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return state;
}

TEST(RunFiles, ADryRunLeavesTheFolderAndItsTimesAsTheyWereWithoutAnonymousFiles) {
    // Where the filesystem makes no file without a name, the check of the folder makes no
    // named one instead: a name made and removed again would show in the folder's times.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    in.dir.write("cfg-map.txt", "MAP=in/map.mul\nT:3=4\n");
    Shim shim;
    shim.set("UPDATEMAP_SHIM_NO_LINKS", "1");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-n", "cfg.txt"},
          std::vector<std::string>{"-n", "-b", "--picture", "p.png", "--map-size", "8x16",
                                   "cfg-map.txt"}}) {
        const auto before = folderState(in.dir.path());
        const ToolRun run = runTool(in.dir.path(), args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto after = folderState(in.dir.path());
        if (args.size() > 2) {
            // The picture is the one file a dry run writes: its name, and only it, comes.
            EXPECT_EQ(after.count("p.png"), 1u);
            auto without = after;
            without.erase("p.png");
            without["."] = before.at(".");
            EXPECT_EQ(without, before);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

} // namespace

namespace {

TEST(RunFiles, EveryInputIsCheckedBeforeTheFirstOutputIsPublished) {
    // The statics data is the map output (a run in place), so it is read only after the map
    // is published; the index is checked against --map-size before that all the same.
    Inputs in;
    in.dir.write("map.mul", in.map);
    in.dir.write("cfg.txt", Inputs::config("MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=map.mul\n"));
    const auto before = contentsOf(in.dir.path());
    const ToolRun run = runTool(in.dir.path(), {"-q", "--map-size", "8x16", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: IDX input \"in/staidx.mul\": is 36 bytes, but a map of 8x16 "
                       "cells needs 2 blocks x 12 = 24 bytes; it holds 3 blocks, as a map "
                       "of 8x24 or 24x8 cells does (--map-size)\n"
                       "updatemap: nothing written: see the problems above\n");
    EXPECT_EQ(contentsOf(in.dir.path()), before);
}

TEST(RunFiles, TooFewDescriptorsFailTheRunBeforeAnythingIsWritten) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' checks need descriptors of their own, and report "
                        "objects as broken when they get none";
    }
    // From too few descriptors to open the inputs up to enough for the whole run, each run
    // either writes everything or nothing.
    bool failed = false;
    bool succeeded = false;
    for (rlim_t limit = 4; limit <= 24 && !succeeded; ++limit) {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        const auto before = contentsOf(in.dir.path());
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, [limit] {
            const rlimit files{limit, limit};
            setrlimit(RLIMIT_NOFILE, &files);
        });
        const std::string what = "ulimit -n " + std::to_string(limit) + ": " + run.err;
        if (run.exitCode == 127) {
            continue; // too few to load the program's libraries
        }
        if (run.exitCode == 0) {
            succeeded = true;
            EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << what;
            EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData()) << what;
            continue;
        }
        failed = true;
        EXPECT_EQ(run.exitCode, 1) << what;
        EXPECT_EQ(contentsOf(in.dir.path()), before) << what;
        EXPECT_EQ(run.err.find("partly done"), std::string::npos) << what;
    }
    EXPECT_TRUE(failed) << "no limit was too low";
    EXPECT_TRUE(succeeded) << "no limit let the run succeed";
}

TEST(RunFiles, ACommandLineOfHugeSizesCostsOnlyWhatTheInputHolds) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' allocator touches what it hands out";
    }
    // One block of map from a pipe, for a map said to be 16384 x 16384 cells with a picture of
    // a pixel per cell (805 MB): the run fails on the short map at the cost of what it read.
    Inputs in;
    in.dir.write("cfg.txt", "MAP=/dev/stdin\nT:3=4\n");
    const std::string block = fixture::mapBlock(0x11, {{3, 1}});
    const ToolRun run =
        runTool(in.dir.path(),
                {"-q", "--map-size", "16384x16384", "--picture-scale", "1", "--picture", "p.png",
                 "cfg.txt"},
                [block] {
                    int ends[2];
                    if (pipe(ends) == 0 && write(ends[1], block.data(), block.size()) ==
                                               static_cast<ssize_t>(block.size())) {
                        close(ends[1]);
                        dup2(ends[0], 0);
                    }
                });
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_LT(run.maxRssKb, 100 * 1024) << "peak memory in KiB";
    EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt"}));
}

TEST(RunFiles, RegionsAreBoundedInNumberSoTheirCostIs) {
    // One-cell regions along the diagonal of the largest map: every one cuts the map at new
    // edges, the worst case for the grid of parts the regions make.
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config("MAP=in/map.mul\n"));
    for (const std::size_t count : {std::size_t{1024}, std::size_t{1025}}) {
        std::vector<std::string> args = {"-q", "--map-size", "65528x65528"};
        for (std::size_t i = 0; i < count; ++i) {
            const std::string at = std::to_string(i * 64);
            args.push_back("--region");
            args.push_back(at + "," + at + "," + at + "," + at);
        }
        args.push_back("cfg.txt");
        const ToolRun run = runTool(in.dir.path(), args);
        if (count == 1024) {
            // Taken; the run then fails on the map, which is not of that size.
            EXPECT_EQ(run.exitCode, 1) << run.err;
            EXPECT_TRUE(run.err.find("--map-size") != std::string::npos) << run.err;
            if (!kSanitized) {
                EXPECT_LT(run.maxRssKb, 32 * 1024) << "peak memory in KiB";
            }
        } else {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_TRUE(run.err.find("\"--region\" is given 1025 times; at most 1024") !=
                        std::string::npos)
                << run.err;
        }
        EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt"}));
    }
}

TEST(RunFiles, SmallerFaults) {
    // A closed standard input is no configuration at all.
    {
        Inputs in;
        const ToolRun run = runTool(in.dir.path(), {"-q", "-"}, [] { close(0); });
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "updatemap: standard input: cannot read: Bad file descriptor\n");
    }
    // A dry run writes the picture and nothing else, backups included.
    {
        Inputs in;
        in.dir.write("p.png", "an older picture");
        in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
        const ToolRun run = runTool(in.dir.path(), {"-q", "-n", "-b", "--map-size", "8x16",
                                                    "--picture", "p.png", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt", "p.png"}));
        EXPECT_EQ(in.dir.read("p.png").rfind("\x89PNG", 0), 0u);
    }
    // The dry run's report of each line shows control bytes escaped, as warnings do.
    {
        Inputs in;
        in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\x1b]0;title\x07\n");
        const ToolRun run = runTool(in.dir.path(), {"-n", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("cfg.txt:2: T:3=4\\x1B]0;title\\x07: would change"),
                  std::string::npos)
            << run.err;
    }
    // Every error about the picture's place names the option.
    {
        Inputs in;
        ASSERT_EQ(mkdir(in.dir.at("adir").c_str(), 0755), 0);
        in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
        const ToolRun run =
            runTool(in.dir.path(), {"-q", "--map-size", "8x16", "--picture", "adir", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "updatemap: --picture \"adir\": cannot replace: Is a directory\n"
                           "updatemap: nothing written: see the problems above\n");
    }
}

} // namespace
