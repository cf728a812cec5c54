// The messages that tell a user what went wrong say what to do about it: each case of the table
// gives one whole line that standard error must hold.
#include "fixtures.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The cells of map whose terrain id is id, counted here.
std::size_t cellsOf(const std::string &map, std::uint16_t id) {
    // A block is 196 bytes: 4 of header, then 64 cells of 3 bytes. The division drops a partial
    // block at the end, so its bytes count as no cell.
    std::size_t n = 0;
    for (std::size_t b = 0; b < map.size() / 196; ++b) {
        for (std::size_t c = 0; c < 64; ++c) {
            n += fixture::cellId(map, b, c) == id ? 1U : 0U;
        }
    }
    return n;
}

// The rows that exit with 0 complain about single mapping lines, which do not fail the run; 1 goes
// with files or streams that cannot be used, and 2 with the options themselves.
TEST(Messages, SayWhatIsWrongAndWhatToDo) {
    const Inputs sample;
    // Counted from the sample rather than written as numbers, so the expected text follows the
    // sample map. The rows run on other instances of Inputs, so each of these must hold the same
    // map.
    const std::string three = std::to_string(cellsOf(sample.map, 3));
    const std::string five = std::to_string(cellsOf(sample.map, 5));
    struct Row {
        const char *what;
        std::string config; // cfg.txt, in a folder with in/ of Inputs
        std::vector<std::string> args;
        std::string line; // a whole line of standard error
        int exit;
        // Empty in every row but the one for help, which needs a standard output that refuses
        // writes.
        std::function<void()> beforeExec = {};
    };
    // Line numbers in the expected text count from the top of cfg.txt: kAllInputs takes three
    // lines, so the A line is 4 and the H line is 5. The last two rows share one configuration
    // because a row checks a single line; in it the value of "5 # for 0x20 tiles" is read as 0x20,
    // which is 32.
    const std::vector<Row> rows = {
        {"an id above 65535",
         "MAP=in/map.mul\nT:70000=1\n",
         {"-q", "cfg.txt"},
         "cfg.txt:2: error converting id number in \"T:70000=1\": \"70000\" is above 65535, the "
         "largest id",
         0},
        {"a range that runs backwards",
         "MAP=in/map.mul\nT:10-5=1\n",
         {"-q", "cfg.txt"},
         "cfg.txt:2: error converting id number in \"T:10-5=1\": the range runs backwards (10 is "
         "above 5)",
         0},
        {"a map given as the configuration",
         "",
         {"in/map.mul"},
         "updatemap: in/map.mul: not a text file, yet read as the configuration (which names MAP, "
         "IDX and STATIC)",
         1},
        {"an output folder that is not there",
         "MAP=in/map.mul\nT:3=4\n",
         {"-o", "newdir", "cfg.txt"},
         "updatemap: output directory \"newdir\": cannot open: No such file or directory (-o makes "
         "no folder: create it first)",
         1},
        {"help that standard output cannot take",
         "",
         {"--help"},
         "updatemap: standard output: cannot write the help: No space left on device",
         1,
         [] {
             // Each write to /dev/full fails with "No space left on device". Only standard output
             // is redirected, so the complaint still reaches standard error.
             const int full = open("/dev/full", O_WRONLY);
             dup2(full, STDOUT_FILENO);
         }},
        {"a configuration named like options",
         "",
         {"-n.cfg"},
         "updatemap: unknown option \"-.\" in \"-n.cfg\" (a file of that name is given as "
         "\"./-n.cfg\")",
         2},
        {"an empty suffix",
         "MAP=in/map.mul\nT:3=4\n",
         {"--suffix", "", "cfg.txt"},
         "updatemap: option \"--suffix\" needs a non-empty suffix, such as \"~\" or \".orig\"",
         2},
        {"a Windows drive path",
         "MAP=C:\\maps\\map.mul\nT:3=4\n",
         {"cfg.txt"},
         "updatemap: MAP input \"C:\\maps\\map.mul\": cannot open: No such file or directory (a "
         "Windows path; here perhaps \"/mnt/c/maps/map.mul\")",
         1},
        {"an H line after the A lines changed its art id",
         kAllInputs + "A:1000=1500\nH:1000=5\n",
         {"-n", "--verbose", "cfg.txt"},
         "cfg.txt:5: H:1000=5: matched nothing: hues are looked up by the art id after the A "
         "lines, which map 1000 to 1500",
         0},
        {"matches outside the regions",
         "MAP=in/map.mul\nT:3=4\n",
         {"-n", "--verbose", "--map-size", "8x16", "--region", "0,8,7,15", "cfg.txt"},
         "cfg.txt:2: T:3=4: matched nothing: inside the regions (--region), where alone it counts",
         0},
        {"a number read from further into its text",
         "MAP=in/map.mul\nT:3=5 # for 0x20 tiles\nT:5=6x\n",
         {"-n", "cfg.txt"},
         "cfg.txt:2: T:3=5 # for 0x20 tiles: read as 3 -> 32: would change " + three + " of the " +
             three + " cells it matches",
         0},
        {"a number read leniently as written",
         "MAP=in/map.mul\nT:3=5 # for 0x20 tiles\nT:5=6x\n",
         {"-n", "cfg.txt"},
         "cfg.txt:3: T:5=6x: would change " + five + " of the " + five + " cells it matches",
         0},
    };
    for (const Row &r : rows) {
        // Made anew for each row, as some rows run without -n and what they write must not reach
        // the next row.
        Inputs in;
        in.dir.write("cfg.txt", r.config);
        const ToolRun run = runTool(in.dir.path(), r.args, r.beforeExec);
        EXPECT_EQ(run.exitCode, r.exit) << r.what << "\n" << run.err;
        // The line breaks on both sides make this a match of a whole line, so text added before or
        // after it fails. The one put before run.err lets the first line match too.
        EXPECT_NE(("\n" + run.err).find("\n" + r.line + "\n"), std::string::npos) << r.what << "\n"
                                                                                  << run.err;
    }
}

// A folder that takes no new name: one line, which says where else the outputs may go.
TEST(Messages, AFolderThatCannotBeWrittenIsOneLineWithAHint) {
    Inputs in;
    mkdir(in.dir.at("ro").c_str(), 0755);
    in.dir.write("ro/cfg.txt", "MAP=../in/map.mul\nT:3=4\n");
    // Set only after cfg.txt is written, as the folder then takes no new file. Permission bits
    // would not do: root passes over them, and they give "Permission denied" instead of the
    // "Operation not permitted" expected below.
    if (!setImmutable(in.dir.at("ro"), true)) {
        GTEST_SKIP() << "the filesystem or user cannot make a folder immutable";
    }
    const ToolRun run = runTool(in.dir.at("ro"), {"cfg.txt"});
    // Cleared before the checks, whatever the run did, since an immutable folder could not be
    // emptied or deleted afterwards.
    setImmutable(in.dir.at("ro"), false);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: folder \".\": not writable: Operation not permitted (for "
                       "map.mul); nothing written: -o DIR writes elsewhere\n");
    // Neither an output nor a temporary file may be left behind.
    EXPECT_EQ(listDirectory(in.dir.at("ro")), (std::set<std::string>{"cfg.txt"}));
}

} // namespace
