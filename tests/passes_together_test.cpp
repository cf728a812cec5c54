// The statics pass runs on a thread of its own alongside the map pass: a run tells, writes and
// reports the same as when the passes run one after the other (UPDATEMAP_BACKGROUND=0), and
// its statics pass does not wait for the map pass.
#include "fixtures.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a run left: its exit status, messages, outputs and report.
struct Outcome {
    int exitCode = -1;
    std::string out, err;
    std::vector<std::string> files; // the three outputs' bytes, or "-" where missing
    nlohmann::json report;          // without the seconds each pass took
};

// Runs args in dir with the passes alongside each other or not, then removes what it wrote.
Outcome runWith(const ScratchDir &dir, const std::vector<std::string> &args, bool alongside) {
    setenv("UPDATEMAP_BACKGROUND", alongside ? "1" : "0", 1);
    // An empty pipe on standard input, for a map read from it.
    const ToolRun run = runTool(dir.path(), args, [] {
        int ends[2];
        if (pipe(ends) != 0 || close(ends[1]) != 0 || dup2(ends[0], 0) < 0) {
            _exit(126);
        }
    });
    unsetenv("UPDATEMAP_BACKGROUND");
    Outcome o{run.exitCode, run.out, run.err, {}, {}};
    for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
        o.files.push_back(dir.exists(name) ? dir.read(name) : "-");
        std::remove(dir.at(name).c_str());
    }
    if (dir.exists("r.json")) {
        o.report = nlohmann::json::parse(dir.read("r.json"));
        for (auto &pass : o.report["passes"]) {
            pass.erase("seconds");
        }
        std::remove(dir.at("r.json").c_str());
    }
    return o;
}

TEST(PassesTogether, ARunTellsWritesAndReportsWhatItDoesWithThePassesOneAfterTheOther) {
    // Both passes warn (bytes after the last block, after the last index entry) and the
    // configuration has lines that match nothing, so that each pass has lines of its own to
    // tell, in order; a map read from an empty pipe fails its pass (it holds none of the
    // blocks of --map-size) once the statics pass is under way, which is then published alone.
    struct Row {
        const char *what;
        const char *inputs;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"a run", "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n", {"cfg.txt"}},
        {"a dry run",
         "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n",
         {"-n", "cfg.txt"}},
        {"a run with a report",
         "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n",
         {"--report", "r.json", "cfg.txt"}},
        {"a dry run with a report",
         "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n",
         {"-n", "--verbose", "--report", "r.json", "cfg.txt"}},
        {"a failed map pass",
         "MAP=/dev/stdin\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n",
         {"--map-size", "8x24", "--report", "r.json", "cfg.txt"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const bool mapFails = std::string(row.what) == "a failed map pass";
        Inputs in;
        in.dir.write("in/map.mul", in.map + "12345");
        if (!mapFails) {
            in.dir.write("in/staidx.mul", in.index + "123");
        }
        in.dir.write("cfg.txt", Inputs::config(row.inputs) + "T:77=78\nA:77=78\nH:77=78\n");
        const Outcome together = runWith(in.dir, row.args, true);
        const Outcome inTurn = runWith(in.dir, row.args, false);
        EXPECT_EQ(together.exitCode, inTurn.exitCode);
        EXPECT_EQ(together.out, inTurn.out);
        EXPECT_EQ(together.err, inTurn.err);
        EXPECT_TRUE(together.files == inTurn.files);
        EXPECT_EQ(together.report, inTurn.report);
        // The lines each pass tells are there, so that the comparison compares something.
        if (mapFails) {
            EXPECT_EQ(together.exitCode, 1);
            EXPECT_NE(together.err.find("the run is only partly done"), std::string::npos)
                << together.err;
            EXPECT_TRUE(together.files ==
                        (std::vector<std::string>{"-", in.expectedIndex(), in.expectedData()}));
        } else {
            EXPECT_EQ(together.exitCode, 0) << together.err;
            EXPECT_NE(together.err.find("MAP input \"in/map.mul\": 5 bytes"), std::string::npos)
                << together.err;
            EXPECT_NE(together.err.find("IDX input \"in/staidx.mul\": 3 bytes"), std::string::npos)
                << together.err;
        }
        if (row.args.front() != "-n" && !mapFails) {
            // The bytes after the last block and entry are kept as they are.
            EXPECT_TRUE(together.files ==
                        (std::vector<std::string>{in.expectedMap() + "12345",
                                                  in.expectedIndex() + "123", in.expectedData()}));
        }
    }
}

// True while the process pid has a descriptor open on the file at path.
bool holdsOpen(int pid, const std::string &path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : listDirectory(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            return true;
        }
    }
    return false;
}

TEST(PassesTogether, TheStaticsPassEndsWhileTheMapPassStillWaitsForItsInput) {
    // The map comes through a pipe that stays empty until the statics pass has closed its
    // inputs, which it does once it has translated them; then the map is given and the run
    // ends as usual.
    Inputs in;
    ASSERT_EQ(mkfifo(in.dir.at("in/map.pipe").c_str(), 0600), 0);
    in.dir.write("cfg.txt", Inputs::config("MAP=in/map.pipe\nIDX=in/staidx.mul\n"
                                           "STATIC=in/statics.mul\n"));
    unsetenv("UPDATEMAP_BACKGROUND");
    ScratchDir capture;
    const int pid = startTool(in.dir.path(), {"cfg.txt"}, capture.at("out"), capture.at("err"));
    const int pipe = open(in.dir.at("in/map.pipe").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    // Told once every input is open and the outputs are made, just before the passes start.
    ASSERT_TRUE(waitForText(capture.at("out"), "Updating map\n"));
    bool closed = false;
    for (int tries = 0; tries < 1000 && !closed; ++tries) {
        closed = !holdsOpen(pid, in.dir.at("in/statics.mul")) &&
                 !holdsOpen(pid, in.dir.at("in/staidx.mul"));
        if (!closed) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(closed) << "the statics pass waited for the map";
    ASSERT_EQ(write(pipe, in.map.data(), in.map.size()), static_cast<ssize_t>(in.map.size()));
    close(pipe);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(capture.at("err"));
    EXPECT_EQ(readFile(capture.at("out")), "Updating map\nUpdating statics\n");
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
}

} // namespace
