// End-to-end runs of the program in a scratch working directory.
#include "fixtures.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using fixture::Entry;
using fixture::Record;

// The baseline run: both passes with their three inputs, and each output compared in full with
// what the fixture expects. The messages and the directory listing are checked as well, so a stray
// temporary or backup file fails the test even when the translated contents are right.
TEST(UpdateMap, TranslatesAllFilesOfAFullConfiguration) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, ""); // quiet: no progress lines either
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
    // The listing names top-level entries without descending, so the input folder shows up as
    // plain "in" and its files have to be checked separately.
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul"}));
    // Inputs are never touched.
    EXPECT_EQ(in.dir.read("in/map.mul"), in.map);
    EXPECT_EQ(in.dir.read("in/staidx.mul"), in.index);
}

// One table drives the option parser and the reporting of a run. Exit code 2 goes with a command
// line that cannot be used, 1 with a run that fails, and 0 with help, version and completed runs.
// Each row gets its own scratch directory, so rows can be added or reordered freely.
TEST(UpdateMap, CommandLines) {
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        // An empty list is a demand too: standard output must then be empty.
        std::vector<std::string> outHas; // texts standard output holds, in this order
        // Being a prefix, it lets a row stop before the part of a message it does not want to pin
        // down; errLines still bounds how much may follow.
        std::string errStart;            // what standard error starts with
        std::size_t errLines;
        // An empty set means that the run must add no file, which the failing rows rely on.
        std::set<std::string> outputs; // files the run adds, with their directory
    };
    // The leading newline ends the error line it is appended to, so a message plus this text makes
    // the two lines that the usage rows count.
    const std::string usage = "\nusage: updatemap [OPTIONS] CONFIG (see updatemap --help)\n";
    const std::set<std::string> all = {"map.mul", "staidx.mul", "statics.mul"};
    const std::vector<Row> rows = {
        {{}, 2, {}, "updatemap: No configuration file specified" + usage, 2, {}},
        {{"a", "b"}, 2, {}, "updatemap: one CONFIG expected, 2 given" + usage, 2, {}},
        {{"a", "b", "c"}, 2, {}, "updatemap: one CONFIG expected, 3 given" + usage, 2, {}},
        {{"--suffix=", "cfg.txt"},
         2,
         {},
         "updatemap: option \"--suffix\" needs a non-empty suffix, such as \"~\" or \".orig\"" +
             usage,
         2,
         {}},
        {{"--bogus", "cfg.txt"}, 2, {}, "updatemap: unknown option \"--bogus\"" + usage, 2, {}},
        {{"--s", "x", "cfg.txt"},
         2,
         {},
         "updatemap: option \"--s\" is ambiguous: --suffix, --strict" + usage,
         2,
         {}},
        {{"-x", "cfg.txt"}, 2, {}, "updatemap: unknown option \"-x\"" + usage, 2, {}},
        {{"-nx", "cfg.txt"},
         2,
         {},
         "updatemap: unknown option \"-x\" in \"-nx\" (a file of that name is given as "
         "\"./-nx\")" +
             usage,
         2,
         {}},
        {{"cfg.txt", "-o"}, 2, {}, "updatemap: option \"-o\" needs an argument" + usage, 2, {}},
        {{"cfg.txt", "--output-dir"},
         2,
         {},
         "updatemap: option \"--output-dir\" needs an argument" + usage,
         2,
         {}},
        {{"--output-dir=", "cfg.txt"},
         2,
         {},
         "updatemap: option \"--output-dir\" needs a directory, not \"\"" + usage,
         2,
         {}},
        {{"--quiet=yes", "cfg.txt"},
         2,
         {},
         "updatemap: option \"--quiet\" takes no argument" + usage,
         2,
         {}},
        {{"-h"},
         0,
         {"usage: updatemap [OPTIONS] CONFIG\n", "-o, --output-dir DIR", "-n, --dry-run",
          "-q, --quiet", "--strict", "--no-sync", "-h, --help", "-V, --version", "Exit status"},
         "",
         0,
         {}},
        {{"cfg.txt", "--help"}, 0, {"usage: updatemap [OPTIONS] CONFIG\n"}, "", 0, {}},
        {{"-V"}, 0, {"updatemap " UPDATEMAP_VERSION "\n"}, "", 0, {}},
        {{"--version", "--bogus"}, 0, {"updatemap " UPDATEMAP_VERSION "\n"}, "", 0, {}},
        {{"missing.txt"},
         1,
         {},
         "updatemap: configuration file \"missing.txt\": cannot open: No such file",
         1,
         {}},
        {{"in"}, 1, {}, "updatemap: configuration file \"in\": cannot open: Is a directory", 1, {}},
        // Options may follow the configuration; "--" ends them.
        {{"cfg.txt", "-q"}, 0, {}, "", 0, all},
        {{"-q", "--", "-c.cfg"}, 0, {}, "", 0, all},
        {{"-q", "./-c.cfg"}, 0, {}, "", 0, all},
        // The two passes' lines, then a line for each output written.
        {{"./-c.cfg"}, 0, {"Updating map\nUpdating statics\n"}, "updatemap: map:", 5, all},
        {{"cfg.txt"}, 0, {"Updating map\n"}, "updatemap: map: terrain id changed in", 5, all},
        {{"-q", "-o", "out", "cfg.txt"},
         0,
         {},
         "",
         0,
         {"out/map.mul", "out/staidx.mul", "out/statics.mul"}},
        {{"-q", "--output-dir=out/", "cfg.txt"},
         0,
         {},
         "",
         0,
         {"out/map.mul", "out/staidx.mul", "out/statics.mul"}},
        {{"-q", "-o", "none", "cfg.txt"},
         1,
         {},
         "updatemap: output directory \"none\": cannot open: No such file or directory (-o "
         "makes no folder: create it first)\n"
         "updatemap: nothing written: see the problems above\n",
         2,
         {}},
        {{"--strict", "warn.cfg"}, 1, {}, "warn.cfg:5: warning: unknown key \"STATICS\"", 2, {}},
        {{"--strict", "bad.cfg"},
         1,
         {"Error converting id number\n"},
         "bad.cfg:5: error converting id number in \"T:x=1\": \"x\" is not a number\n"
         "updatemap: bad.cfg: 1 mapping line that did not convert; nothing written "
         "(--strict)\n",
         2,
         {}},
        {{"--strict", "-q", "cfg.txt"}, 0, {}, "", 0, all},
    };
    // The same files are laid out for each row, whether or not it uses them, so a row differs from
    // its neighbours in its arguments alone.
    for (const Row &r : rows) {
        Inputs in;
        const std::string config = Inputs::config(kAllInputs);
        in.dir.write("cfg.txt", config);
        // The name starts with a dash, so it reads as an option unless it follows "--" or is
        // written as "./-c.cfg"; the rows use both ways.
        in.dir.write("-c.cfg", config);
        // The misspelt key gives just a warning in a normal run. With --strict the same line makes
        // the run fail without outputs.
        in.dir.write("warn.cfg", Inputs::config(kAllInputs + "STATICS=in/statics.mul\n"));
        in.dir.write("bad.cfg", Inputs::config(kAllInputs + "T:x=1\n"));
        // The tool makes no output folder itself, so "out" has to exist for the -o rows to
        // succeed, while "none" is left absent for the row that must fail.
        mkdir(in.dir.at("out").c_str(), 0755);
        // Taken after the setup, so that the configurations and "out" do not count as files the
        // run added.
        const auto before = in.dir.list();
        std::string what;
        for (const std::string &arg : r.args) {
            what += " " + arg;
        }
        const ToolRun run = runTool(in.dir.path(), r.args);
        EXPECT_EQ(run.exitCode, r.exitCode) << what;
        // Each search starts where the previous text was found, which is what enforces the order.
        // Once a text is missing, the position becomes npos and the searches after it fail as
        // well.
        std::size_t at = 0;
        for (const std::string &text : r.outHas) {
            at = run.out.find(text, at);
            EXPECT_NE(at, std::string::npos) << what << ": " << text << " in " << run.out;
        }
        if (r.outHas.empty()) {
            EXPECT_EQ(run.out, "") << what;
        }
        // A reverse search limited to position 0 is a "starts with" test. It holds for any output
        // when errStart is empty, so the line count below is what catches unexpected messages in
        // those rows.
        EXPECT_EQ(run.err.rfind(r.errStart, 0), 0u) << what << ": " << run.err;
        EXPECT_EQ(lines(run.err), r.errLines) << what << ": " << run.err;
        std::set<std::string> added;
        for (const std::string &name : in.dir.list()) {
            if (before.count(name) == 0) {
                added.insert(name);
            }
        }
        // The top-level listing does not show what is inside "out", so its files are added here
        // with the folder as prefix, in the form the rows use.
        for (const std::string &name : listDirectory(in.dir.at("out"))) {
            added.insert("out/" + name);
        }
        EXPECT_EQ(added, r.outputs) << what;
    }
}

// T mappings call for the map pass, A or H mappings for the statics pass with its index and data.
// An input problem in one pass stops the other too: with the MAP key missing, the usable statics
// inputs still produce no output. Paths without mappings are not an error, just a warning and an
// empty result.
TEST(UpdateMap, EachPassRunsOnlyWhenAskedAndReportsMissingInputs) {
    struct Row {
        const char *what;
        std::string config;
        int exitCode;
        std::string out;
        std::vector<std::string> errHas; // one stderr line per entry, holding this text
        std::set<std::string> outputs;
    };
    // Where both statics inputs are absent, both must be reported in one run instead of stopping
    // at the first. The device row covers a path that exists but is refused because it is not a
    // regular file.
    const std::vector<Row> rows = {
        {"terrain only", "MAP=in/map.mul\nT:3=4\n", 0, "", {}, {"map.mul"}},
        {"art only",
         "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:1=2\n",
         0,
         "",
         {},
         {"staidx.mul", "statics.mul"}},
        {"hue only",
         "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nH:1=2\n",
         0,
         "",
         {},
         {"staidx.mul", "statics.mul"}},
        {"paths but no mappings",
         kAllInputs,
         0,
         "",
         {"cfg.txt: warning: no T, A or H mapping: nothing to do"},
         {}},
        {"STATIC key missing",
         "MAP=in/map.mul\nIDX=in/staidx.mul\nT:3=4\nA:1=2\n",
         1,
         "",
         {"updatemap: STATIC: no input path", "updatemap: nothing written"},
         {}},
        {"MAP key missing",
         "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nT:3=4\nA:1=2\n",
         1,
         "",
         {"updatemap: MAP: no input path", "updatemap: nothing written"},
         {}},
        {"map input missing",
         "MAP=in/nothing.mul\nT:1=2\n",
         1,
         "",
         {"updatemap: MAP input \"in/nothing.mul\": cannot open: No such file or directory",
          "updatemap: nothing written"},
         {}},
        {"map input is a directory",
         "MAP=in\nT:1=2\n",
         1,
         "",
         {"updatemap: MAP input \"in\": cannot open: Is a directory", "updatemap: nothing written"},
         {}},
        {"data input is not a regular file",
         "IDX=in/staidx.mul\nSTATIC=/dev/null\nA:1=2\n",
         1,
         "",
         {"updatemap: STATIC input \"/dev/null\": cannot open: not a regular file",
          "updatemap: nothing written"},
         {}},
        {"both statics inputs missing",
         "IDX=in/none.idx\nSTATIC=in/none.mul\nA:1=2\n",
         1,
         "",
         {"updatemap: IDX input \"in/none.idx\": cannot open: No such file or directory\n",
          "updatemap: STATIC input \"in/none.mul\": cannot open: No such file or directory\n",
          "updatemap: nothing written: see the problems above\n"},
         {}},
        {"data input missing",
         "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/none.mul\nT:3=4\nH:1=2\n",
         1,
         "",
         {"updatemap: STATIC input \"in/none.mul\": cannot open", "updatemap: nothing written"},
         {}},
    };
    for (const Row &r : rows) {
        Inputs in;
        in.dir.write("cfg.txt", r.config);
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
        EXPECT_EQ(run.exitCode, r.exitCode) << r.what;
        EXPECT_EQ(run.out, r.out) << r.what;
        // The count matches the number of expected texts, so an extra message fails the row. The
        // texts are then searched for anywhere in the output, which leaves their order unchecked.
        EXPECT_EQ(lines(run.err), r.errHas.size()) << r.what << ": " << run.err;
        for (const std::string &text : r.errHas) {
            EXPECT_NE(run.err.find(text), std::string::npos) << r.what << ": " << run.err;
        }
        std::set<std::string> outputs;
        // What remains after leaving out the two names that the test itself put there is the run's
        // own output, including any leftover.
        for (const std::string &name : in.dir.list()) {
            if (name != "in" && name != "cfg.txt") {
                outputs.insert(name);
            }
        }
        EXPECT_EQ(outputs, r.outputs) << r.what;
    }
}

TEST(UpdateMap, BadMappingLinesAreReportedOnBothStreams) {
    Inputs in;
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\nT:abc=1\r\n\nT:3-1=10\nX:1=2\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    // Conversion errors are shown even when quiet, and counted again at the end.
    EXPECT_EQ(run.out, "Error converting id number\nError converting id number\n");
    // The full comparison fixes the order of the messages as well. The closing count is 2, not 3,
    // because the unknown type X is an ignored line with its own warning and not a failed
    // conversion.
    EXPECT_EQ(run.err,
              "cfg.txt:3: error converting id number in \"T:abc=1\": \"abc\" is not a number\n"
              "cfg.txt:5: error converting id number in \"T:3-1=10\": the range runs "
              "backwards (3 is above 1)\n"
              "cfg.txt:6: warning: unknown mapping type \"X\" (the types are T, A and H); "
              "line ignored: \"X:1=2\"\n"
              "updatemap: warning: 2 mapping lines of cfg.txt did not convert and were "
              "skipped (--strict makes that an error)\n");
    // The good line T:3=4 still takes effect among the bad ones: the cell holds 4.
    EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 4);
}

TEST(UpdateMap, WarningsBeyondTheLimitAreCountedInOneLine) {
    Inputs in;
    std::string config = Inputs::config(kAllInputs);
    for (int i = 0; i < 25; ++i) {
        config += "Q=" + std::to_string(i) + "\n";
    }
    in.dir.write("cfg.txt", config);
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    // Of the 25 warnings 20 are shown, and one summary line follows, which makes 21.
    EXPECT_EQ(lines(run.err), 21u) << run.err;
    EXPECT_EQ(run.err.rfind("cfg.txt:9: warning: unknown key \"Q\"", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\ncfg.txt: warning: 25 unknown keys in all; the first 20 are shown "
                           "above\n"),
              std::string::npos)
        << run.err;
    // Lines that are ignored must not disturb the mappings around them.
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
}

// The configuration names the very files that the run will replace. The tool must therefore finish
// reading an input before its replacement takes over the name, and must keep the old contents
// unless told otherwise.
TEST(UpdateMap, UpdatesItsOwnOutputsInPlace) {
    Inputs in;
    in.dir.write("map.mul", in.map);
    in.dir.write("staidx.mul", in.index);
    in.dir.write("statics.mul", in.data);
    // A mode that a newly created file would not normally get, so that the check after the run can
    // tell a preserved mode from a default one.
    chmod(in.dir.at("map.mul").c_str(), 0640);
    in.dir.write("cfg.txt", Inputs::config("MAP=map.mul\nIDX=staidx.mul\nSTATIC=statics.mul\n"));
    ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
    struct stat st {};
    ASSERT_EQ(stat(in.dir.at("map.mul").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits,
    // including set-id and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its permissions";
    // The originals are inputs, kept as backups without -b, and the run says so.
    EXPECT_EQ(in.dir.read("map.mul~"), in.map);
    EXPECT_EQ(in.dir.read("staidx.mul~"), in.index);
    EXPECT_EQ(in.dir.read("statics.mul~"), in.data);
    EXPECT_EQ(run.err, "updatemap: warning: this run replaced its own inputs; the previous files "
                       "are kept as ./map.mul~ (the MAP input), ./staidx.mul~ (the IDX input) "
                       "and ./statics.mul~ (the STATIC input) (--no-backup keeps none)\n");
    // --no-backup keeps none: the previous outputs (this run's inputs) are gone.
    for (const char *name : {"map.mul~", "staidx.mul~", "statics.mul~"}) {
        // The first run's backups have to go, or the listing after the second run could not show
        // whether --no-backup had made new ones.
        ASSERT_EQ(unlink(in.dir.at(name).c_str()), 0);
    }
    // This run reads the already translated files, so its contents are not compared with the
    // fixture; what counts is that it is silent and leaves no backup.
    run = runTool(in.dir.path(), {"-q", "--no-backup", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul"}));
}

// Backslashes and carriage returns are legal in POSIX file names, so such a path names a different
// file from the one meant. The run can succeed only if the tool goes on to try the path with its
// ends trimmed and its backslashes turned into slashes.
TEST(UpdateMap, PathsThatDoNotOpenAsWrittenFallBackToTrimmedSlashes) {
    const std::vector<std::string> configs = {
        // Backslashes, and a blank after "=".
        "MAP = in\\map.mul\nIDX=in\\staidx.mul\nSTATIC=in\\statics.mul\nT:3=4\nA:1000=2000\n",
        // Line ends converted twice (CR CR LF), and a CR ending the last line.
        "MAP=in/map.mul\r\r\nIDX=in/staidx.mul\r\r\nT:3=4\r\r\nA:1000=2000\n"
        "STATIC=in/statics.mul\r",
    };
    for (const std::string &config : configs) {
        Inputs in;
        in.dir.write("cfg.txt", config);
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 4);
        // A record takes 7 bytes, so offset 7 is the second one; it must carry the art id that
        // A:1000=2000 gives.
        EXPECT_EQ(fixture::recordAt(in.dir.read("statics.mul"), 7).art, 2000);
    }
}

// Index entries may repeat, overlap, run backwards or claim too much. The expected result is
// computed independently below: each entry is cut to the data that exists, and the pieces are laid
// end to end in entry order.
TEST(UpdateMap, HostileIndexes) {
    struct Row {
        const char *what;
        std::vector<Entry> index;
        std::vector<std::string> errHas; // stderr holds these texts
        std::size_t errLines;
    };
    // Entries that jump back and forth between two places of the data file.
    std::vector<Entry> alternating{{7, 7, 0}};
    for (std::uint32_t i = 0; i < 2000; ++i) {
        // The offsets run 7, 0, 7, 0 and so on, so no entry continues where the one before it
        // ended. The counter in the extra field shows whether that field stays with its own entry.
        alternating.push_back({(i % 2) * 7, 7, i});
    }
    // The data is 14 bytes long, so offset 10 leaves 4 bytes, less than one record. With 25 such
    // entries the listing stops at 20 and a summary line makes 21.
    const std::vector<Entry> cut(25, Entry{10, 70, 0});
    const std::vector<Row> rows = {
        {"alternating offsets", alternating, {}, 0},
        {"more cut entries than are listed",
         cut,
         {"statics index entry 19 (offset 10, length 70): cut to the 4 bytes",
          "updatemap: warning: statics index: 25 entries in all run past the end of STATIC input; "
          "the first 20 are listed above"},
         21},
    };
    for (const Row &r : rows) {
        Inputs in;
        in.dir.write("in/staidx.mul", fixture::index(r.index));
        // Both rules select by art id: A changes art 1000 to 1, while H sets the hue to 5 where
        // the art is 2000. They meet different records, so each can be checked by itself.
        in.dir.write("cfg.txt", kAllInputs + "A:1000=1\nH:2000=5\n");
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << r.what;
        EXPECT_EQ(lines(run.err), r.errLines) << r.what << run.err;
        for (const std::string &text : r.errHas) {
            EXPECT_NE(run.err.find(text), std::string::npos) << r.what << run.err;
        }
        // Every entry gets its own translated copy of what it points at.
        const std::string data = in.dir.read("statics.mul");
        const std::vector<Entry> out = fixture::entries(in.dir.read("staidx.mul"));
        ASSERT_EQ(out.size(), r.index.size()) << r.what;
        // The running end of the output data, which is also where the next entry must start.
        std::uint32_t position = 0;
        for (std::size_t e = 0; e < out.size(); ++e) {
            // The bytes that really exist behind the entry: for offset 10 and length 70 that is
            // min(70, 14 - 10) = 4. The subtraction is unsigned, so a new row must keep its
            // offsets at 14 or below, or the difference wraps to a huge number.
            const std::uint32_t present =
                std::min<std::uint32_t>(r.index[e].length, 14 - r.index[e].offset);
            ASSERT_EQ(out[e], (Entry{position, present, r.index[e].extra})) << r.what << e;
            // Fewer than 7 bytes hold no whole record to decode, so for those entries just the
            // position, the length and the total size are checked.
            if (present >= 7) {
                const fixture::Record old = fixture::recordAt(in.data, r.index[e].offset);
                const fixture::Record got = fixture::recordAt(data, position);
                EXPECT_EQ(got.art, old.art == 1000 ? 1 : old.art) << r.what << e;
                EXPECT_EQ(got.hue, old.art == 2000 ? 5 : old.hue) << r.what << e;
            }
            position += present;
        }
        // The sum of the pieces equals the file size, so there are no gaps between them and
        // nothing after the last one.
        EXPECT_EQ(data.size(), position) << r.what;
    }
}

TEST(UpdateMap, AnIndexAskingForMoreThan4GiBFailsBeforeWriting) {
    // 4097 entries each naming the whole 1 MiB data file: entry 4096 would start at 4 GiB.
    Inputs in;
    const std::string data(std::size_t{1} << 20, '\x01');
    in.dir.write("in/statics.mul", data);
    // Entry 4095 would start at 4 GiB less 1 MiB, which still fits in 32 bits; entry 4096 would
    // start at exactly 2^32, which does not. So 4097 is the smallest count that has to fail here.
    in.dir.write("in/staidx.mul", fixture::index(std::vector<Entry>(4097, {0, 1 << 20, 0})));
    // Recognisable old contents, so that a replaced or truncated output shows up at the end of the
    // test.
    in.dir.write("staidx.mul", "previous index");
    in.dir.write("statics.mul", "previous data");
    in.dir.write("cfg.txt", "IDX=in/staidx.mul\nSTATIC=in/statics.mul\nA:1=2\n");
    const auto before = in.dir.list();
    // Bounded, so that a run that blocks ends by SIGALRM instead of hanging the test.
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, [] { alarm(20); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: statics data output too large: index entry 4096 would start "
                       "beyond the 32-bit offset range\n"
                       "updatemap: nothing written: see the problems above\n");
    // An unchanged listing shows that the refused run left no temporary or partial file behind.
    EXPECT_EQ(in.dir.list(), before);
    EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
}

// Damaged inputs are carried over as far as they go and reported, and the run still succeeds.
// Bytes that form no whole unit are copied unchanged to the end of their output.
TEST(UpdateMap, OddSizesAndShortEntriesAreCopiedWithAWarning) {
    Inputs in;
    // Three bytes too few to make up a unit of the map; they must come out untranslated.
    in.dir.write("in/map.mul", in.map + "xyz");
    // Entry 1 runs past the end of the data, entry 2 lies wholly beyond it.
    in.dir.write("in/staidx.mul",
                 fixture::index({{0, 7, 1}, {7, 70, 2}, {500, 7, 3}}) + "\x01\x02");
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    // One line each for the map's tail, the cut entry, the entry without data and the index's
    // tail.
    EXPECT_EQ(lines(run.err), 4u) << run.err;
    EXPECT_NE(run.err.find("updatemap: warning: MAP input \"in/map.mul\": 3 bytes"),
              std::string::npos);
    EXPECT_NE(run.err.find("statics index entry 1 (offset 7, length 70): cut to the 7 bytes"),
              std::string::npos);
    EXPECT_NE(run.err.find("statics index entry 2 (offset 500, length 7): no record"),
              std::string::npos);
    EXPECT_NE(run.err.find("2 bytes after the last whole 12-byte entry"), std::string::npos);
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap() + "xyz");
    // Entry 1 keeps the 7 bytes that exist of its claimed 70. Entry 2 points past the 14 bytes of
    // data, so it becomes an empty entry with offset 0xFFFFFFFF and length 0, and still keeps its
    // extra value 3.
    EXPECT_EQ(fixture::entries(in.dir.read("staidx.mul")),
              (std::vector<Entry>{{0, 7, 1}, {7, 7, 2}, {0xFFFFFFFF, 0, 3}}));
    // Three entries of 12 bytes and the 2 stray bytes: 36 + 2 = 38.
    EXPECT_EQ(in.dir.read("staidx.mul").size(), 38u);
}

// Sets a file size limit in the child and lets writes past it fail instead of killing.
std::function<void()> fileSizeLimit(rlim_t bytes) {
    // The size is captured by value because the function runs later in the child, after this call
    // has returned.
    return [bytes] {
        // Soft and hard limit are set alike, so an unprivileged child cannot raise the limit
        // again.
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
}

// The two passes succeed or fail separately, and the closing message has to say which outputs were
// replaced. The two statics files count as one unit, because the index holds offsets into the data
// and a new one beside an old one would not match.
TEST(UpdateMap, FailedWritesLeaveThePreviousOutputsAndNoTemporary) {
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const auto before = in.dir.list();

    // A map too large for the file size limit; the small statics still fit, so that pass
    // completes.
    std::string bigMap;
    for (int i = 0; i < 4000; ++i) {
        // Repeating a whole map leaves no odd bytes at the end, which would add a warning to the
        // exact error text compared below.
        bigMap += in.map;
    }
    in.dir.write("in/map.mul", bigMap);
    ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, fileSizeLimit(100000));
    EXPECT_EQ(run.exitCode, 1);
    // Writing past the file size limit raises SIGXFSZ, which ends a process by default. Zero here
    // shows that the run met the failed write as an error and ended by itself.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, "updatemap: map.mul: cannot write: File too large; map.mul not written\n"
                       "updatemap: the run is only partly done: staidx.mul replaced (its "
                       "previous contents were not kept) and statics.mul replaced (its previous "
                       "contents were not kept); map.mul not written\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(in.dir.read("map.mul"), "previous map");
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.list(), before);

    // Statics data too large: the index was complete, but neither statics output is replaced.
    in.dir.write("staidx.mul", "previous index");
    // The first run replaced both statics files, so the old contents are put back before the
    // second case.
    in.dir.write("statics.mul", "previous data");
    in.dir.write("in/map.mul", in.map);
    // The sizes straddle the limit of 40000: the index takes 3000 * 12 = 36000 bytes and fits,
    // while the data takes 3000 * 14 = 42000 and does not.
    std::vector<Entry> entries(3000, Entry{0, 14, 0});
    in.dir.write("in/staidx.mul", fixture::index(entries));
    run = runTool(in.dir.path(), {"-q", "cfg.txt"}, fileSizeLimit(40000));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: statics.mul: cannot write: File too large; staidx.mul and "
                       "statics.mul not written\n"
                       "updatemap: the run is only partly done: map.mul replaced (its previous "
                       "contents were not kept); staidx.mul and statics.mul not written\n");
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
    EXPECT_EQ(in.dir.list(), before);
}

TEST(UpdateMap, AWorkingDirectoryThatIsGoneFailsCleanly) {
    Inputs in;
    // The input path is absolute, since a relative one would have nothing to resolve against once
    // the working directory is gone.
    in.dir.write("cfg.txt", "MAP=" + in.dir.at("in/map.mul") + "\nT:3=4\n");
    // The child removes its own working directory, so nothing can be created there.
    const std::string gone = in.dir.at("gone");
    mkdir(gone.c_str(), 0755);
    const ToolRun run = runTool(gone, {in.dir.at("cfg.txt")}, [gone] { rmdir(gone.c_str()); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    // One line, that says where else the outputs may go.
    EXPECT_EQ(run.err, "updatemap: folder \".\": not writable: No such file or directory (for "
                       "map.mul); nothing written: -o DIR writes elsewhere\n");
}

// A folder that cannot take the outputs is refused before anything is read, in a dry run as
// in a real one, with one line for all the outputs it was to take.
TEST(UpdateMap, AFolderThatCannotTakeTheOutputsIsRefusedAndLeftAsItWas) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const std::string out = in.dir.at("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // A configuration for the map alone, so that the picture row's refusal names the map and the
    // picture but no statics files.
    in.dir.write("cfg-map.txt", "MAP=in/map.mul\nT:3=4\n");
    in.dir.write("out/notes.txt", "kept");
    // Root writes anywhere its permissions allow: a read-only mount refuses it too.
    std::string why = "Permission denied";
    // The destructor undoes the mount even when an ASSERT leaves the test early. The object is
    // declared after "in" and so is destroyed before it, which means the folder is unmounted
    // before the fixture is torn down.
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (!path.empty()) {
                EXPECT_EQ(std::system(("umount " + path).c_str()), 0);
            }
        }
    } unmount;
    if (geteuid() == 0) {
        // Binding the folder onto itself turns it into a mount point of its own, so it can be made
        // read-only without touching the rest of the file system.
        if (std::system(("mount --bind " + out + " " + out + " 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a folder read-only here";
        }
        // Set as soon as the first mount succeeds, so that a failing remount on the next line is
        // still cleaned up.
        unmount.path = out;
        ASSERT_EQ(std::system(("mount -o remount,ro,bind " + out + " " + out).c_str()), 0);
        why = "Read-only file system";
    } else {
        ASSERT_EQ(chmod(out.c_str(), 0555), 0);
    }
    // The start that the expected messages share; the reason depends on which of the two ways made
    // the folder unwritable.
    const std::string refusal = "updatemap: folder \"out\": not writable: " + why + " (for ";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    };
    // The dry run and the real run must refuse alike and differ just in the wording, "would write
    // nothing" against "nothing written". The last row shows that a picture asked for in the same
    // folder joins the one message.
    const std::vector<Case> cases = {
        {"a dry run",
         {"--dry-run", "-o", "out", "cfg.txt"},
         refusal + "out/map.mul, out/staidx.mul and out/statics.mul); the run would write " +
             "nothing: -o DIR writes elsewhere\n"},
        {"a real run",
         {"-o", "out", "cfg.txt"},
         refusal + "out/map.mul, out/staidx.mul and out/statics.mul); nothing written: -o " +
             "DIR writes elsewhere\n"},
        {"a dry run that would draw a picture there",
         {"-n", "-o", "out", "--picture", "out/p.png", "--map-size", "8x16", "cfg-map.txt"},
         refusal + "out/map.mul and out/p.png); the run would write nothing: -o DIR writes " +
             "elsewhere\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runTool(in.dir.path(), c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "out", "cfg.txt", "cfg-map.txt"}));
    }
    // An empty path means that the permissions were changed instead of a mount made. They are
    // restored because removing a file from a folder needs write permission on that folder.
    if (unmount.path.empty()) {
        EXPECT_EQ(chmod(out.c_str(), 0755), 0);
    }
}

TEST(UpdateMap, UnreadableInputIsReportedWhenNotRoot) {
    // Permission bits do not stop root from reading, so the failure this test needs could not be
    // produced.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    Inputs in;
    chmod(in.dir.at("in/map.mul").c_str(), 0);
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:1=2\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("MAP input \"in/map.mul\": cannot open: Permission denied"),
              std::string::npos);
    EXPECT_FALSE(in.dir.exists("map.mul"));
}

TEST(UpdateMapHostile, ClaimedLengthsDoNotDriveMemory) {
    // The same 700 bytes of records behind a few entries, and behind 20,000 entries that each
    // claim nearly 4 GiB: memory must not follow the claims or the number of entries.
    const auto peakMemory = [](std::size_t entries, std::uint32_t length) {
        Inputs in;
        // The entries share offset 0, so each yields its own copy of the same 700 bytes: 100
        // records of 7 bytes.
        std::vector<Entry> index(entries, Entry{0, length, 0});
        in.dir.write("in/staidx.mul", fixture::index(index));
        in.dir.write("in/statics.mul", fixture::records(std::vector<Record>(100, {1, 2, 3, 4, 5})));
        in.dir.write("cfg.txt", kAllInputs + "A:1=9\n");
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0);
        const std::string data = in.dir.read("statics.mul");
        EXPECT_EQ(data.size(), entries * 700);
        // The last record written proves that translation reached the end: art 1 has become 9 and
        // the other fields are as before.
        EXPECT_EQ(fixture::recordAt(data, data.size() - 7), (Record{9, 2, 3, 4, 5}));
        EXPECT_EQ(fixture::entries(in.dir.read("staidx.mul")).back(),
                  (Entry{static_cast<std::uint32_t>((entries - 1) * 700), 700, 0}));
        return run.maxRssKb;
    };
    // A small run with true lengths gives the baseline, so that the memory the program needs
    // anyway drops out of the difference.
    const long small = peakMemory(3, 700);
    const long hostile = peakMemory(20000, 0xFFFFFFF0);
    // Sanitizers add memory overhead of their own, so the growth is not judged in such builds; the
    // outputs were still checked above. The large run writes 20000 * 700 = 14,000,000 bytes, about
    // 13,672 KiB, so holding the whole output in memory would break the limit of 8,192 KiB.
    if (!kSanitized) {
        EXPECT_LT(hostile - small, 8 * 1024)
            << "peak memory grew from " << small << " KiB to " << hostile << " KiB";
    }
}

// The files matter more than the progress text: they must be complete even though standard output
// cannot be written, and the exit code must still tell the caller that something was lost.
TEST(UpdateMap, AStandardOutputThatFailsIsReportedAfterTheFilesAreDone) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        std::string errHas;
    };
    const std::vector<Row> rows = {
        {"full device",
         [] {
             // Linux makes each write to this device fail with ENOSPC, as if a disk were full.
             const int full = open("/dev/full", O_WRONLY);
             dup2(full, 1);
         },
         "No space left on device"},
        {"closed pipe",
         [] {
             int fds[2];
             if (pipe(fds) == 0) {
                 // With its reading end closed, the pipe has no reader, so a write to it fails
                 // with EPIPE.
                 close(fds[0]);
                 dup2(fds[1], 1);
             }
         },
         "Broken pipe"},
    };
    for (const Row &r : rows) {
        Inputs in;
        in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
        // Run without -q, since a quiet run would have no progress lines to lose.
        const ToolRun run = runTool(in.dir.path(), {"cfg.txt"}, r.setup);
        // Writing to a pipe without a reader also raises SIGPIPE, which ends a process by default;
        // the run must survive it to report the error.
        EXPECT_EQ(run.signal, 0) << r.what;
        EXPECT_EQ(run.exitCode, 1) << r.what;
        // After the summary and the output written, the last line.
        EXPECT_EQ(run.err.rfind("updatemap: map: terrain id changed in ", 0), 0u) << run.err;
        const std::string last = "\nupdatemap: map.mul: written (a new file)\n"
                                 "updatemap: standard output: cannot write: " +
                                 r.errHas + "\n";
        // Compared from the first newline on: the summary line before it goes on past the start
        // checked above, and the rest of that line is left open.
        EXPECT_EQ(run.err.substr(run.err.find('\n')), last) << r.what;
        EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 4) << r.what;
        EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt", "map.mul"})) << r.what;
    }
}

} // namespace
