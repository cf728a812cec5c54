// Runs that must change nothing unless they can do the whole job, and the command line's own
// explanations.
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every entry of a directory tree with its kind, inode, modification time and contents, and the
// directory's own times, so that any change to it shows.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    // The keys are paths relative to dir and the values describe one entry each, so comparing two
    // of these maps with == finds added, removed and altered entries at once.
    std::map<std::string, std::string> files;
    struct stat self {};
    EXPECT_EQ(stat(dir.c_str(), &self), 0) << dir;
    // A file that is created and then removed leaves the listing as it was but moves these times,
    // so even a temporary file that was cleaned up makes two snapshots differ.
    files["."] = std::to_string(self.st_mtim.tv_sec) + "." + std::to_string(self.st_mtim.tv_nsec) +
                 " " + std::to_string(self.st_ctim.tv_sec) + "." +
                 std::to_string(self.st_ctim.tv_nsec);
    for (const std::string &name : listDirectory(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat describes a symbolic link itself. With stat, swapping a file for a link to it
        // would go unnoticed.
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        // The inode number tells a file that was rewritten in place from one that a new file was
        // renamed over, even when both hold the same bytes.
        std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            state += " " + readFile(path);
        } else if (S_ISDIR(st.st_mode)) {
            // The recursion gives keys such as "in/map.mul", and "in/." for the subdirectory's own
            // times. The entry set below under the plain name "in" holds its mode, inode and
            // modification time.
            for (const auto &inner : snapshot(path)) {
                files[name + "/" + inner.first] = inner.second;
            }
        }
        files[name] = state;
    }
    return files;
}

// Each row breaks one or more inputs or outputs and is run twice, for real and with -n. Both runs
// must exit with 1, name the same problems and leave the tree as it was; only the closing line of
// standard error differs.
TEST(SafeRun, NothingIsWrittenUnlessTheWholeRunCanBeDone) {
    struct Row {
        const char *what;
        // A trailing "MKDIR" is no configuration text but a mark for the loop below, which cuts it
        // off and makes staidx.mul a directory.
        std::string inputs;              // the input lines of the configuration
        std::vector<std::string> errHas; // texts standard error holds
    };
    const std::string map = "MAP=in/map.mul\n";
    const std::string idx = "IDX=in/staidx.mul\n";
    const std::string sta = "STATIC=in/statics.mul\n";
    const std::vector<Row> rows = {
        {"a typo in a key",
         map + idx + "STATICS=in/statics.mul\n",
         {"cfg.txt:4: warning: unknown key \"STATICS\"",
          "updatemap: STATIC: no input path in the configuration\n"}},
        {"blanks after \"=\" are not part of the path in messages",
         "MAP = in/none.mul\n" + idx + sta,
         {"updatemap: MAP input \"in/none.mul\": cannot open: No such file or directory\n"}},
        {"no map input named", idx + sta, {"updatemap: MAP: no input path in the configuration\n"}},
        {"map input missing",
         "MAP=in/none.mul\n" + idx + sta,
         {"updatemap: MAP input \"in/none.mul\": cannot open: No such file or directory\n"}},
        {"index missing",
         map + "IDX=in/none.idx\n" + sta,
         {"updatemap: IDX input \"in/none.idx\": cannot open: No such file or directory\n"}},
        {"half-named statics",
         map + idx,
         {"updatemap: STATIC: no input path in the configuration\n"}},
        {"every input wrong",
         "MAP=in/none.mul\nIDX=in\nSTATIC=/dev/null\n",
         {"updatemap: MAP input \"in/none.mul\": cannot open: No such file or directory\n",
          "updatemap: IDX input \"in\": cannot open: Is a directory\n",
          "updatemap: STATIC input \"/dev/null\": cannot open: not a regular file"}},
        {"an output that is a directory",
         map + idx + sta + "MKDIR",
         {"updatemap: staidx.mul: cannot replace: Is a directory\n"}},
    };
    for (const bool dry : {false, true}) {
        for (const Row &r : rows) {
            Inputs in;
            in.dir.write("map.mul", "previous map");
            in.dir.write("statics.mul", "previous data");
            std::string inputs = r.inputs;
            // The size test comes first because size() - 5 is unsigned: for a shorter text it
            // would wrap round to a huge position and compare() would throw.
            if (inputs.size() > 5 && inputs.compare(inputs.size() - 5, 5, "MKDIR") == 0) {
                inputs.resize(inputs.size() - 5);
                ASSERT_EQ(mkdir(in.dir.at("staidx.mul").c_str(), 0755), 0);
            } else {
                // Only written when the row does not ask for a directory, since one name cannot be
                // both a file and a directory.
                in.dir.write("staidx.mul", "previous index");
            }
            in.dir.write("cfg.txt", Inputs::config(inputs));
            // Taken after the last write of the setup and right before the run, so that a
            // difference can only come from the run.
            const auto before = snapshot(in.dir.path());
            const ToolRun run =
                runTool(in.dir.path(), dry ? std::vector<std::string>{"-n", "cfg.txt"}
                                           : std::vector<std::string>{"cfg.txt"});
            const std::string what = std::string(r.what) + (dry ? " (dry run)" : "");
            EXPECT_EQ(run.exitCode, 1) << what;
            EXPECT_EQ(run.out, "") << what << ": no pass starts";
            for (const std::string &text : r.errHas) {
                EXPECT_NE(run.err.find(text), std::string::npos) << what << ": " << run.err;
            }
            const std::string last = dry ? "updatemap: the run would write nothing: see the "
                                           "problems above\n"
                                         : "updatemap: nothing written: see the problems above\n";
            // std::min keeps the start position from wrapping when standard error is shorter than
            // the expected line. The whole text is then compared and the check fails with a
            // message instead of substr() throwing.
            EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), last.size())), last)
                << what << ": " << run.err;
            EXPECT_EQ(snapshot(in.dir.path()), before) << what;
        }
    }
}

// The configuration has a terrain line but no art or hue line, so only the map pass has work. The
// missing index file and the absent STATIC line must then neither fail the run nor cause a
// warning.
TEST(SafeRun, APassThatNoLineAsksForNeedsNoInputs) {
    Inputs in;
    in.dir.write("cfg.txt", "MAP=in/map.mul\nIDX=in/none.idx\nT:3=4\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The first cell of the sample map has terrain id 3, which T:3=4 turns into 4.
    EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 4);
    EXPECT_FALSE(in.dir.exists("staidx.mul"));
}

// Makes the configuration at path the child's standard input.
std::function<void()> standardInputFrom(const std::string &path) {
    // The path is captured by value because callers pass a temporary string, which is gone by the
    // time the child runs this.
    return [path] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 0);
        }
    };
}

// Makes a terminal the child's standard input, with a configuration typed on it and then the
// end of file (Ctrl-D at the start of a line).
std::function<void()> standardInputFromATerminal() {
    return [] {
        // O_NOCTTY, here and on the other end, keeps the new terminal from becoming the
        // controlling terminal of the process.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        // The other end of a pseudo-terminal can be opened only after grantpt and unlockpt have
        // succeeded on the master. On failure standard input stays as it was.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        // In a terminal's line mode, byte 4 (Ctrl-D) right after a newline makes the next read
        // return no bytes, which the reader takes as end of file.
        const char typed[] = "MAP=in/none.mul\nT:3=4\n\x04";
        // sizeof counts the closing NUL, which must not be typed, so 23 bytes are sent. A failed
        // write returns -1, which becomes the largest unsigned value here and does not match.
        if (terminal >= 0 && write(master, typed, sizeof typed - 1) == sizeof typed - 1) {
            dup2(terminal, 0);
        }
        // The master stays open in the child, so the terminal does not hang up.
    };
}

// Each row is one command line with the exit code and the texts it must give. Texts are searched
// for anywhere in the output, so a row need not list everything the tool prints.
TEST(SafeRun, TheCommandLineExplainsItself) {
    struct Row {
        const char *what;
        std::vector<std::string> args;
        // The name "TERMINAL" stands for no file: it selects standardInputFromATerminal().
        const char *stdinFile; // the child's standard input, or null
        // In these rows 0 is a run that worked, dry or not, 1 a configuration or input that could
        // not be used, and 2 a mistake on the command line itself.
        int exitCode;
        std::vector<std::string> errHas; // texts standard error holds
        std::vector<std::string> outHas; // texts standard output holds
    };
    // Cells of terrain id 3 in the sample map, and the percentage they make.
    const Inputs sample;
    // Counted from the sample map itself, block by block of 196 bytes and 64 cells, so the
    // expected dry-run messages follow the fixture if its cells change.
    std::uint64_t threes = 0;
    for (std::size_t b = 0; b < sample.map.size() / 196; ++b) {
        for (std::size_t c = 0; c < 64; ++c) {
            threes += fixture::cellId(sample.map, b, c) == 3 ? 1U : 0U;
        }
    }
    char share[64];
    // With 32 matching cells, for example, this gives "32 of 128 cells (25.0 %)". The 128 is the
    // two blocks of the sample, 64 cells each.
    std::snprintf(share, sizeof share, "%u of 128 cells (%.1f %%)", unsigned(threes),
                  100.0 * double(threes) / 128.0);
    const std::vector<Row> rows = {
        {"a configuration from standard input",
         {"-"},
         "cfg.txt",
         0,
         {"standard input:9: warning: unknown key \"Q\"", "updatemap: map: terrain id changed"},
         {"Updating map\nUpdating statics\n"}},
        {"an input path relative to the configuration's folder",
         {"sub/rel.cfg"},
         nullptr,
         1,
         {"updatemap: MAP input \"map.mul\": cannot open: No such file or directory (input paths "
          "are relative to the working directory, not to the configuration's folder: did you "
          "mean \"sub/map.mul\"?)\n"},
         {}},
        {"a configuration in UTF-16",
         {"u16.cfg"},
         nullptr,
         1,
         {"updatemap: u16.cfg: cannot read: the file is in UTF-16; save it as UTF-8 or ASCII\n"},
         {}},
        {"a configuration that is not text",
         {"bin.cfg"},
         nullptr,
         1,
         {"updatemap: bin.cfg: not a text file, yet read as the configuration (which names MAP, "
          "IDX and STATIC)\n"},
         {}},
        {"a configuration typed on a terminal",
         {"-"},
         "TERMINAL",
         1,
         {"updatemap: reading the configuration from standard input until end of file (Ctrl-D "
          "at the start of a line)\n",
          "updatemap: MAP input \"in/none.mul\": cannot open"},
         {}},
        {"a dry run quotes mapping lines as written",
         {"-n", "hex.cfg"},
         nullptr,
         0,
         {"hex.cfg:2: T : 0x3 = 0x4: would change " + std::to_string(threes) + " of the " +
              std::to_string(threes) + " cells it matches\n",
          "updatemap: dry run: map: terrain id would change in " + std::string(share) + "\n"},
         {"Updating map\n"}},
        {"the help explains the configuration",
         {"--help"},
         nullptr,
         0,
         {},
         {"MAP=PATH, IDX=PATH, STATIC=PATH", "T:FIRST-LAST=ID", "\"//\" starts a comment",
          "hexadecimal after \"0x\"", "  A:0x100-0x10F=0x200\n", "-b, --backup", "--suffix SUFFIX",
          "W cells along x", "H cells along y", "\nReporting problems: see the section"}},
        {"a mistyped long option",
         {"--dryrun", "cfg.txt"},
         nullptr,
         2,
         {"updatemap: unknown option \"--dryrun\" (did you mean --dry-run?)\n"},
         {}},
        {"an option that took the configuration as its argument",
         {"--map-size", "64x64", "--picture", "cfg.txt"},
         nullptr,
         2,
         {"updatemap: No configuration file specified (option \"--picture\" took \"cfg.txt\" as "
          "its FILE)\n"},
         {}},
    };
    for (const Row &r : rows) {
        // Each row gets a fresh directory, because a row that succeeds replaces outputs the next
        // one would otherwise find.
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs) + "Q=1\n");
        mkdir(in.dir.at("sub").c_str(), 0755);
        // The map lies beside rel.cfg and not in the working directory, so the path fails to open
        // while the tool still has a file to suggest.
        in.dir.write("sub/map.mul", in.map);
        in.dir.write("sub/rel.cfg", "MAP=map.mul\nT:3=4\n");
        // A byte order mark and six characters of two bytes make 14 bytes. The length is given
        // because the text holds NULs, and the literal is split because "\0" followed by a digit
        // would be read as one octal escape.
        in.dir.write("u16.cfg", std::string("\xFF\xFET\0:\0"
                                            "3\0=\0"
                                            "4\0\n\0",
                                            14));
        in.dir.write("hex.cfg", "MAP=in/map.mul\nT : 0x3 = 0x4\n");
        // Random bytes without NUL: the escape sequences of a terminal among them.
        std::string noise;
        // A fixed seed makes the same bytes on every run, so a failure can be repeated.
        std::uint32_t x = 5;
        for (int i = 0; i < 2000; ++i) {
            x = x * 1103515245U + 12345U;
            // The remainder is 0 to 254, so adding 1 gives 1 to 255: a remainder of 26 becomes 27,
            // the escape character, and NUL never appears.
            noise += static_cast<char>((x >> 16) % 255 + 1);
        }
        in.dir.write("bin.cfg", noise);
        // The null test must come first, as a std::string cannot be made from a null pointer.
        const bool terminal = r.stdinFile != nullptr && std::string(r.stdinFile) == "TERMINAL";
        const ToolRun run =
            runTool(in.dir.path(), r.args,
                    terminal                 ? standardInputFromATerminal()
                    : r.stdinFile != nullptr ? standardInputFrom(in.dir.at(r.stdinFile))
                                             : std::function<void()>());
        // Nothing that could drive a terminal reaches it.
        for (const char c : run.err) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and fail the comparison, though only control characters are meant to.
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << r.what;
        }
        // Every line of help fits a terminal of 80 columns.
        for (std::size_t at = 0; at < run.out.size();) {
            // find() returns npos for a last line without a newline, and std::min turns that into
            // the end of the text, so that line is measured too.
            const std::size_t end = std::min(run.out.find('\n', at), run.out.size());
            EXPECT_LE(end - at, 80U) << r.what << ": " << run.out.substr(at, end - at);
            // Steps over the newline. After an unfinished last line this is one past the size,
            // which ends the loop as well.
            at = end + 1;
        }
        EXPECT_EQ(run.exitCode, r.exitCode) << r.what << ": " << run.err;
        for (const std::string &text : r.errHas) {
            EXPECT_NE(run.err.find(text), std::string::npos) << r.what << ": " << run.err;
        }
        for (const std::string &text : r.outHas) {
            EXPECT_NE(run.out.find(text), std::string::npos) << r.what << ": " << run.out;
        }
    }
}

} // namespace

namespace {

// The tool is run under a growing address space limit until it succeeds once. Each failing run on
// the way must exit cleanly with one of the known messages and leave the old statics pair in
// place.
TEST(SafeRun, RunningOutOfMemoryIsReportedAndChangesNothing) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
    }
    bool outOfMemory = false;
    bool succeeded = false;
    // From too little memory to start at all up to enough for the whole run, every run either
    // succeeds or says it ran out of memory and leaves the previous outputs.
    for (rlim_t megabytes = 2; megabytes <= 64 && !succeeded; megabytes += 2) {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        // snapshot() would be too strict here, since a run that fails in the statics pass may
        // already have replaced map.mul.
        const auto before = in.dir.list();
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, [megabytes] {
            // Shifting by 20 turns MiB into bytes, so 2 becomes 2097152. The limit is set in the
            // child, which leaves the test program's own memory alone.
            const rlimit limit{megabytes << 20, megabytes << 20};
            setrlimit(RLIMIT_AS, &limit);
        });
        const std::string what = std::to_string(megabytes) + " MiB: " + run.err;
        if (run.exitCode == 127 || run.exitCode == 126) {
            continue; // the program could not even be loaded
        }
        // An allocation failure that nobody catches ends a C++ program through abort(), which
        // would show up here as a signal.
        EXPECT_EQ(run.signal, 0) << what;
        if (run.exitCode == 0) {
            succeeded = true;
            EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << what;
            EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData()) << what;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << what;
        // The map is published when its pass ends, so memory running out in the statics pass
        // leaves the new map beside the previous pair, as any failure of that pass does, and
        // the run says so.
        const std::string map = in.dir.read("map.mul");
        // The map is either the old one or the complete new one; a mixture or a cut-off file
        // fails.
        EXPECT_TRUE(map == "previous map" || map == in.expectedMap()) << what;
        const std::string partly =
            "updatemap: out of memory; staidx.mul and statics.mul not written\n"
            "updatemap: the run is only partly done: map.mul replaced (its previous contents "
            "were not kept); staidx.mul and statics.mul not written\n";
        // The text must match in full, so an extra line fails too. The message about a partly done
        // run is accepted only when the new map is really there, because it says that map.mul was
        // replaced.
        EXPECT_TRUE(run.err == "updatemap: out of memory\n" ||
                    run.err == "updatemap: out of memory; map.mul not written\n" ||
                    (map == in.expectedMap() && run.err == partly))
            << what;
        outOfMemory = outOfMemory || run.err.find("out of memory") != std::string::npos;
        // The same listing as before means that no temporary file was left behind.
        EXPECT_EQ(in.dir.list(), before) << what;
        // The index is useless without the data its offsets point into, so both must still be the
        // previous ones after any failure.
        EXPECT_EQ(in.dir.read("staidx.mul"), "previous index") << what;
        EXPECT_EQ(in.dir.read("statics.mul"), "previous data") << what;
    }
    // Without these two checks the test would pass even if no limit ever reached the cases it is
    // about, for example if every run failed to load.
    EXPECT_TRUE(outOfMemory) << "no limit made the run run out of memory";
    EXPECT_TRUE(succeeded) << "no limit let the run succeed";
}

} // namespace
