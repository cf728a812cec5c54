// Whole runs in the test's own process, through the library's runUpdate: what a run writes, what
// it plans before writing, how it fails, and that one run leaves nothing behind for the next.
#include "fixtures.h"
#include "in_process_run.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include "tool/base/byte_stream.h"
#include "tool/cli/options.h"
#include "tool/cli/reporter.h"
#include "tool/run/module_state.h"
#include "tool/run/run.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// The input lines of a configuration with absolute paths into dir.
std::string inputsIn(const ScratchDir &dir) {
    return "MAP=" + dir.at("in/map.mul") + "\nIDX=" + dir.at("in/staidx.mul") +
           "\nSTATIC=" + dir.at("in/statics.mul") + "\n";
}

// The number of descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent *entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

} // namespace

TEST(RunInProcess, WritesTheTranslatedFilesAndTheNextRunStartsAfresh) {
    Inputs in;
    ASSERT_EQ(mkdir(in.dir.at("out").c_str(), 0755), 0);
    const InProcessRun first = runInProcess(in.dir, "all.cfg", Inputs::config(inputsIn(in.dir)),
                                            {"-q", "--no-sync", "-o", in.dir.at("out")});
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.errors.empty());
    EXPECT_EQ(in.dir.read("out/map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("out/staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("out/statics.mul"), in.expectedData());

    // A second run in the same process, with only a terrain line: no table, input or output of
    // the first may carry over, so only the map is written, translated by this line alone.
    ASSERT_EQ(mkdir(in.dir.at("out2").c_str(), 0755), 0);
    const InProcessRun second = runInProcess(in.dir, "terrain.cfg", inputsIn(in.dir) + "T:5=6\n",
                                             {"-q", "--no-sync", "-o", in.dir.at("out2")});
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(second.errors.empty());
    EXPECT_EQ(in.dir.read("out2/map.mul"), fixture::mapBlock(0x11, {{3, 1}, {6, 2}, {0x100, 3}}) +
                                               fixture::mapBlock(0x22, {{0x10F, 4}, {9, 3}}));
    EXPECT_EQ(listDirectory(in.dir.at("out2")), std::set<std::string>{"map.mul"});
}

TEST(RunInProcess, PlanningFailuresStopTheRunBeforeAnythingIsWritten) {
    // Each case fails while the run plans, with each of its problems on a line of its own and
    // then what they mean for the run: every input stays as it was and no output folder gets a
    // file.
    struct Case {
        const char *what;
        std::string config;               // the whole configuration
        std::vector<std::string> options; // before the configuration
        std::vector<std::string> errors;  // the start of each problem's line, in order
    };
    Inputs in;
    ASSERT_EQ(mkdir(in.dir.at("out").c_str(), 0755), 0);
    const std::string out = in.dir.at("out");
    const std::vector<Case> cases = {
        {"an output folder that is not there",
         inputsIn(in.dir) + "T:3=4\n",
         {"-q", "-o", in.dir.at("missing")},
         {"output directory \"" + in.dir.at("missing") + "\": cannot open"}},
        {"a map that does not hold the blocks of --map-size",
         inputsIn(in.dir) + "T:3=4\n",
         {"-q", "-o", out, "--map-size", "64x64"},
         {"MAP input \"" + in.dir.at("in/map.mul") + "\""}},
        {"two inputs that are not there",
         "MAP=" + in.dir.at("in/no-map") + "\nIDX=" + in.dir.at("in/staidx.mul") +
             "\nSTATIC=" + in.dir.at("in/no-statics") + "\nT:3=4\nA:1=2\n",
         {"-q", "-o", out},
         {"MAP input \"" + in.dir.at("in/no-map") + "\"",
          "STATIC input \"" + in.dir.at("in/no-statics") + "\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const InProcessRun run = runInProcess(in.dir, "plan.cfg", c.config, c.options);
        EXPECT_EQ(run.status, 1);
        // The closing "nothing written: see the problems above" points at the lines before it
        // and is not kept among them.
        ASSERT_EQ(run.errors.size(), c.errors.size());
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(run.errors[i].rfind(c.errors[i], 0), 0U) << run.errors[i];
        }
        EXPECT_TRUE(listDirectory(out).empty());
        EXPECT_EQ(in.dir.read("in/map.mul"), in.map);
        EXPECT_EQ(in.dir.read("in/staidx.mul"), in.index);
        EXPECT_EQ(in.dir.read("in/statics.mul"), in.data);
    }
}

TEST(RunInProcess, DryRunWritesNothing) {
    Inputs in;
    ASSERT_EQ(mkdir(in.dir.at("out").c_str(), 0755), 0);
    const InProcessRun run = runInProcess(in.dir, "all.cfg", Inputs::config(inputsIn(in.dir)),
                                          {"-q", "-n", "-o", in.dir.at("out")});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_TRUE(listDirectory(in.dir.at("out")).empty());
}

TEST(RunInProcess, ARunThatStopsWhilePlanningLeavesNoInputOpen) {
    // The inputs are opened while the run plans; a run that stops there still closes them, so a
    // process that runs many configurations does not gather descriptors, and the next run reads
    // the files afresh.
    Inputs in;
    ASSERT_EQ(mkdir(in.dir.at("out").c_str(), 0755), 0);
    const std::size_t before = openDescriptors();
    ASSERT_NE(before, 0U);
    const InProcessRun failed = runInProcess(in.dir, "plan.cfg", Inputs::config(inputsIn(in.dir)),
                                             {"-q", "--no-sync", "-o", in.dir.at("missing")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(openDescriptors(), before);

    const InProcessRun next = runInProcess(in.dir, "all.cfg", Inputs::config(inputsIn(in.dir)),
                                           {"-q", "--no-sync", "-o", in.dir.at("out")});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(in.dir.read("out/map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("out/statics.mul"), in.expectedData());
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ModuleLevelState, ParseFileAndTheTwoPassesTranslateAsTheRunDoes) {
    // The module-level names: parse_file sets the paths and tables, and updatemap and updatesta
    // translate the inputs opened on those paths, as a whole run would.
    Inputs in;
    in.dir.write("all.cfg", Inputs::config(inputsIn(in.dir)));
    Reporter reporter;
    reporter.configure(true, false);
    ConfigLines lines;
    Status why;
    ASSERT_TRUE(parse_file(in.dir.at("all.cfg"), reporter, lines, why)) << why.message();
    EXPECT_EQ(lines.mappings.size(), 4U);
    EXPECT_EQ(bmapfile, in.dir.at("in/map.mul"));
    ASSERT_TRUE(mapfile.open(bmapfile, "MAP").ok());
    ASSERT_TRUE(idxfile.open(bidxfile, "IDX").ok());
    ASSERT_TRUE(stafile.open(bstafile, "STATIC").ok());
    MemorySink map;
    MemorySink index;
    MemorySink data;
    MapResult mapResult;
    StaticsResult staticsResult;
    ASSERT_TRUE(updatemap(reporter, map, mapResult, nullptr, nullptr).ok());
    ASSERT_TRUE(updatesta(reporter, index, data, staticsResult, nullptr, nullptr).ok());
    mapfile.close();
    idxfile.close();
    stafile.close();
    EXPECT_EQ(map.bytes(), in.expectedMap());
    EXPECT_EQ(index.bytes(), in.expectedIndex());
    EXPECT_EQ(data.bytes(), in.expectedData());

    // A second configuration replaces the tables whole: nothing of the first is left.
    in.dir.write("terrain.cfg", "T:5=6\n");
    ASSERT_TRUE(parse_file(in.dir.at("terrain.cfg"), reporter, lines, why)) << why.message();
    EXPECT_TRUE(bmapfile.empty());
    EXPECT_EQ(terrainmap.size(), 1U);
    EXPECT_EQ(terrainmap.lookup(5), 6);
    EXPECT_EQ(terrainmap.lookup(3), 3);
    EXPECT_TRUE(artmap.empty());
    EXPECT_TRUE(huemap.empty());

    // A configuration that cannot be read changes nothing.
    EXPECT_FALSE(parse_file(in.dir.at("missing.cfg"), reporter, lines, why));
    EXPECT_FALSE(why.ok());
    EXPECT_EQ(terrainmap.lookup(5), 6);
}

TEST(RunInProcess, EachMappingTypeAsksForThePassThatAppliesItAndNoOther) {
    // A configuration with lines of one type writes the outputs of that type's pass alone; a
    // line whose letter is no type is told and reaches no table and no pass.
    struct Case {
        const char *lines;
        std::set<std::string> written;
    };
    const std::vector<Case> cases = {
        {"T:3=4\n", {"map.mul"}},
        {"A:1000=1\n", {"staidx.mul", "statics.mul"}},
        {"H:1000=1\n", {"staidx.mul", "statics.mul"}},
        {"X:3=4\nQ:1000=1\n", {}},
        {"X:3=4\nH:1000=1\n", {"staidx.mul", "statics.mul"}},
    };
    Inputs in;
    int folder = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string out = in.dir.at("out" + std::to_string(folder++));
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const InProcessRun run = runInProcess(in.dir, "one.cfg", inputsIn(in.dir) + c.lines,
                                              {"-q", "--no-sync", "-o", out});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.errors.empty());
        EXPECT_EQ(listDirectory(out), c.written);
    }
}
