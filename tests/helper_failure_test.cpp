// A failure on any of the run's helper threads (here: running out of memory the moment the work
// starts, which UPDATEMAP_FAIL_HELPER asks of one kind of them) ends the run as any failure
// does: one error line that says so, exit status 1, and no temporary left in the folder, where
// the temporaries are anonymous files and where they have names (under the call shim, as on a
// filesystem without anonymous files), which only the run's own clean-up removes.
#include "call_shim.h"
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 64 x 704 blocks: enough index entries (45,056) that the index is checked in two halves at
// once. A record on every 64th block.
constexpr std::uint32_t kColumns = 64, kRows = 704;
const char *const kMapSize = "512x5632";

struct Inputs {
    std::string map, index, data;
};

Inputs inputs() {
    Inputs in;
    std::vector<fixture::Entry> entries;
    std::vector<fixture::Record> records;
    for (std::uint32_t b = 0; b < kColumns * kRows; ++b) {
        in.map += fixture::mapBlock(b, {{static_cast<std::uint16_t>(1 + b % 3), 0}});
        if (b % 64 == 0) {
            entries.push_back({static_cast<std::uint32_t>(records.size() * 7), 7, 0});
            records.push_back({100, static_cast<std::uint8_t>(b % 8), 0, 0, 0});
        } else {
            entries.push_back({0xFFFFFFFFU, 0, 0});
        }
    }
    in.index = fixture::index(entries);
    in.data = fixture::records(records);
    return in;
}

struct Case {
    const char *kind;              // the helper that fails
    bool mapFromPipe;              // the map is read through a FIFO, so that the pass reads it
    std::vector<std::string> args; // before the configuration
};

TEST(HelperFailure, EachKindOfHelperThreadFailsTheRunCleanly) {
    const Inputs in = inputs();
    const std::vector<Case> cases = {
        {"statics-pass", false, {}},
        {"publish", false, {}},
        {"id-count", false, {"--report", "r.json"}},
        {"picture-reader", false, {"--map-size", kMapSize, "--picture", "p.png"}},
        {"picture-terrain", true, {"--map-size", kMapSize, "--picture", "p.png"}},
        {"index-check", false, {}},
    };
    // A reader of the FIFO that goes early must not end this process.
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    for (const bool named : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (named ? ", named temporaries" : ""));
            ScratchDir dir;
            mkdir(dir.at("in").c_str(), 0755);
            dir.write("in/staidx.mul", in.index);
            dir.write("in/statics.mul", in.data);
            if (c.mapFromPipe) {
                ASSERT_EQ(mkfifo(dir.at("in/map.mul").c_str(), 0644), 0);
            } else {
                dir.write("in/map.mul", in.map);
            }
            dir.write(
                "cfg.txt",
                "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\nT:1=7\nA:100=101\n");
            // The outputs of an earlier run, which a run that fails before publishing them keeps.
            for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
                dir.write(name, std::string("previous ") + name);
            }
            std::thread feeder;
            if (c.mapFromPipe) {
                feeder = std::thread([&] {
                    const int fd = open(dir.at("in/map.mul").c_str(), O_WRONLY | O_CLOEXEC);
                    for (std::size_t at = 0; fd >= 0 && at < in.map.size();) {
                        const ssize_t n = write(fd, in.map.data() + at, in.map.size() - at);
                        if (n <= 0) {
                            break;
                        }
                        at += static_cast<std::size_t>(n);
                    }
                    close(fd);
                });
            }
            std::vector<std::string> args = c.args;
            args.push_back("cfg.txt");
            const ToolRun run = runTool(dir.path(), args, [&] {
                setenv("UPDATEMAP_FAIL_HELPER", c.kind, 1);
                if (named) {
                    setenv("LD_PRELOAD", UPDATEMAP_CALL_SHIM, 1);
                    setenv("UPDATEMAP_SHIM_NO_LINKS", "1", 1);
                    // The sanitizers' runtime wants to come first; the shim only forwards calls.
                    const char *asan = std::getenv("ASAN_OPTIONS");
                    setenv("ASAN_OPTIONS",
                           (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0")
                               .c_str(),
                           1);
                }
            });
            if (feeder.joinable()) {
                // Unblocks a feeder still waiting for a reader.
                close(open(dir.at("in/map.mul").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                feeder.join();
            }
            EXPECT_EQ(run.exitCode, 1) << run.err;
            bool told = false;
            for (const std::string &line : linesOf(run.err)) {
                EXPECT_EQ(line.rfind("updatemap: ", 0), 0u) << line;
                told = told || line.rfind("updatemap: out of memory", 0) == 0;
            }
            EXPECT_TRUE(told) << run.err;
            for (const std::string &name : dir.list()) {
                EXPECT_NE(name[0], '.') << name << " left behind";
            }
            // What was not published is the earlier run's.
            EXPECT_TRUE(run.err.find("map.mul not written") == std::string::npos ||
                        dir.read("map.mul") == "previous map.mul");
        }
    }
    std::signal(SIGPIPE, previousPipe);
}

} // namespace
