// The plan of a run's files as the one way the run touches a file: the report and the picture
// are checked against every other file of the run, places that cannot take a temporary are
// found before anything is written, every removal that fails is told, the leftovers of killed
// runs go with the next run, and each output's fate is told.
#include "call_shim.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kInPlace = "MAP=map.mul\nIDX=staidx.mul\nSTATIC=statics.mul\n";

// The inputs where the outputs go (a run in place), with backups of an earlier run.
void prepareInPlace(const Inputs &in) {
    for (const char *name : {"in/map.mul", "in/staidx.mul", "in/statics.mul"}) {
        unlink(in.dir.at(name).c_str());
    }
    in.dir.write("map.mul", in.map);
    // One entry a block of the map (8 x 16 cells).
    in.dir.write("staidx.mul", fixture::index({{7, 7, 1}, {0, 7, 3}}));
    in.dir.write("statics.mul", in.data);
    in.dir.write("map.mul~", "older map");
    in.dir.write("staidx.mul~", "older index");
    in.dir.write("statics.mul~", "older data");
    in.dir.write("cfg.txt", Inputs::config(kInPlace));
}

TEST(RunPlan, NeitherReportNorPictureTakesAnotherFileOfTheRun) {
    // Every other file of a run in place with -b: the configuration, each input (which is its
    // own output), each backup, and the other option's file. Each run fails before writing,
    // with a line that names the option, and leaves every file as it was; so does a run whose
    // plan fails for another reason first (an input missing), which would write the report.
    const std::vector<std::string> others = {"cfg.txt",     "map.mul",  "staidx.mul",
                                             "statics.mul", "map.mul~", "staidx.mul~",
                                             "statics.mul~"};
    for (const char *option : {"--report", "--picture"}) {
        for (const std::string &name : others) {
            for (const bool planFails : {false, true}) {
                if (planFails && std::string(option) == "--picture") {
                    continue; // a failed run writes no picture
                }
                const std::string what =
                    std::string(option) + " " + name + (planFails ? ", with an input missing" : "");
                Inputs in;
                prepareInPlace(in);
                if (planFails) {
                    in.dir.write("cfg.txt", Inputs::config("MAP=map.mul\nIDX=staidx.mul\n"
                                                           "STATIC=missing.mul\n"));
                }
                const auto before = contentsOf(in.dir.path());
                const ToolRun run = runTool(
                    in.dir.path(), {"-q", "-b", "--map-size", "8x16", option, name, "cfg.txt"});
                EXPECT_EQ(run.exitCode, 1) << what;
                EXPECT_NE(run.err.find("updatemap: " + std::string(option) + " \"" + name +
                                       "\": it would replace "),
                          std::string::npos)
                    << what << ": " << run.err;
                EXPECT_EQ(contentsOf(in.dir.path()), before) << what;
            }
        }
    }
    // The report and the picture at one place.
    Inputs in;
    prepareInPlace(in);
    const auto before = contentsOf(in.dir.path());
    const ToolRun run = runTool(
        in.dir.path(), {"-q", "--map-size", "8x16", "--report", "x", "--picture", "x", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("updatemap: --picture \"x\": it would replace the file of --report "
                           "\"x\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(contentsOf(in.dir.path()), before);
}

TEST(RunPlan, NoOptionTakesTheNameOfABackupAnEarlierRunKept) {
    // Backups of earlier runs, of outputs this run replaces or not, simple or numbered: the
    // report and the picture never replace one, in a dry run neither; nor does a report on
    // standard output that is one of them.
    struct Row {
        const char *what;
        std::vector<std::string> args;
        const char *config;  // mapping lines after the in-place paths
        const char *control; // VERSION_CONTROL, or null
    };
    const std::vector<Row> rows = {
        {"a numbered backup", {"--report", "map.mul.~1~"}, "T:3=4\n", nullptr},
        {"a numbered backup, dry run", {"-n", "--report", "map.mul.~1~"}, "T:3=4\n", nullptr},
        {"a simple backup, numbered now", {"--report", "map.mul~"}, "T:3=4\n", "numbered"},
        {"the backup of an output not written", {"--report", "map.mul~"}, "H:2000=33\n", nullptr},
        {"the picture over a numbered backup",
         {"--map-size", "8x16", "--picture", "staidx.mul.~1~"},
         "T:3=4\n",
         nullptr},
    };
    for (const Row &row : rows) {
        Inputs in;
        prepareInPlace(in);
        in.dir.write("map.mul.~1~", "a numbered backup of map.mul");
        in.dir.write("staidx.mul.~1~", "a numbered backup of staidx.mul");
        in.dir.write("cfg.txt", kInPlace + row.config);
        Environment env;
        if (row.control != nullptr) {
            env.set("VERSION_CONTROL", row.control);
        } else {
            env.unset("VERSION_CONTROL");
        }
        const auto before = contentsOf(in.dir.path());
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("cfg.txt");
        const ToolRun run = runTool(in.dir.path(), args);
        EXPECT_EQ(run.exitCode, 1) << row.what;
        EXPECT_NE(run.err.find("it would replace a backup of "), std::string::npos)
            << row.what << ": " << run.err;
        EXPECT_EQ(contentsOf(in.dir.path()), before) << row.what;
    }
    // Standard output appended to a backup.
    Inputs in;
    prepareInPlace(in);
    const ToolRun run = runTool(in.dir.path(), {"-q", "--report", "-", "cfg.txt"}, [&in] {
        const int fd = open(in.dir.at("map.mul~").c_str(), O_WRONLY | O_APPEND);
        dup2(fd, 1);
    });
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(in.dir.read("map.mul~"), "older map");
    EXPECT_EQ(in.dir.read("map.mul"), in.map);
}

TEST(RunPlan, ThePairsBackupsAreOfOneRun) {
    // A run in place replaces the pair; the next keeps the index (identical) and replaces the
    // data: the index's backup then holds the index there too, so that moving both backups
    // back gives the pair as it was before that run, not the index of the run before it.
    Inputs in;
    prepareInPlace(in);
    in.dir.write("staidx.mul", in.index);
    ASSERT_EQ(runTool(in.dir.path(), {"-q", "cfg.txt"}).exitCode, 0);
    const std::string index = in.dir.read("staidx.mul");
    in.dir.write("statics.mul", "other data, 14b");
    const ToolRun run = runTool(in.dir.path(), {"cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("staidx.mul: unchanged (identical"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("updatemap: staidx.mul: unchanged; ./staidx.mul~ now holds it as well"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(in.dir.read("staidx.mul~"), index);
    EXPECT_EQ(in.dir.read("statics.mul~"), "other data, 14b");
}

TEST(RunPlan, PlacesThatCannotTakeATemporaryFailBeforeAnythingIsWritten) {
    // Folders of the kernel's own, and a pipe behind /dev/stdout, take no temporary: found
    // before the outputs are written, in a dry run and a real run alike.
    struct Row {
        std::vector<std::string> args;
        const char *err; // a line of standard error
    };
    const std::vector<Row> rows = {
        {{"--picture", "/proc/p.png"}, "updatemap: folder \"/proc\": not writable"},
        {{"--report", "/proc/r.json"},
         "updatemap: --report \"/proc/r.json\": folder \"/proc\": "
         "not writable"},
        {{"--picture", "/sys/p.png"}, "updatemap: folder \"/sys\": not writable"},
        {{"--picture", "/dev/stdout"},
         "updatemap: --picture \"/dev/stdout\": cannot replace: not a regular file"},
    };
    for (const Row &row : rows) {
        for (const bool dry : {false, true}) {
            Inputs in;
            in.dir.write("cfg.txt", Inputs::config(kAllInputs));
            std::vector<std::string> args = {"-q", "--map-size", "8x16"};
            if (dry) {
                args.push_back("-n");
            }
            args.insert(args.end(), row.args.begin(), row.args.end());
            args.push_back("cfg.txt");
            // Standard output a pipe, as in "updatemap ... | less".
            const ToolRun run = runTool(in.dir.path(), args, [] {
                int fds[2];
                if (pipe(fds) == 0) {
                    dup2(fds[1], 1);
                }
            });
            EXPECT_EQ(run.exitCode, 1) << row.args[1] << (dry ? ", dry run" : "");
            EXPECT_NE(run.err.find(row.err), std::string::npos) << row.args[1] << ": " << run.err;
            EXPECT_EQ(in.dir.list(), (std::set<std::string>{"cfg.txt", "in"})) << row.args[1];
        }
    }
}

TEST(RunPlan, AReportToAPipeOrDeviceIsWrittenStraight) {
    // A report to /dev/stdout where that is a file of the folder names the folder as "." all
    // the same.
    {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        const ToolRun run =
            runTool(in.dir.path(), {"-b", "--report", "/dev/stdout", "cfg.txt"}, [&in] {
                const int fd =
                    open(in.dir.at("r.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 1);
            });
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("the previous file is kept as ./map.mul~"), std::string::npos)
            << run.err;
        EXPECT_EQ(in.dir.read("r.json").rfind("{", 0), 0u);
    }
    for (const char *path : {"/dev/stdout", "/dev/null"}) {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        const ToolRun run = runTool(in.dir.path(), {"-q", "--report", path, "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << path << ": " << run.err;
        EXPECT_EQ(run.out.rfind("{", 0) == 0, std::string(path) == "/dev/stdout") << run.out;
        EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << path;
    }
}

TEST(RunPlan, AReportCutShortSaysHowMuchOfItIsThere) {
    // Standard output takes 1,000 bytes of the report, then refuses more (a full disk).
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-n", "-q", "--report", "-", "cfg.txt"}, [&in] {
        const int fd = open(in.dir.at("r.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("it is cut short after 1000 of "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("report not written"), std::string::npos) << run.err;
    EXPECT_EQ(in.dir.read("r.json").size(), 1000u);
}

TEST(RunPlan, EveryRemovalThatFailsIsToldNamingTheFileLeft) {
    // With -b over previous outputs and older backups, each removal of the publishing fails in
    // turn: the run ends with exit status 1 and a line naming what remains where, the outputs
    // and backups are as a successful run leaves them, and the next run leaves no temporary.
    for (int failing = 1;; ++failing) {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("map.mul~", "older map");
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        Shim shim;
        shim.set("UPDATEMAP_SHIM_FAIL", "unlink:" + std::to_string(failing) + ":5");
        const ToolRun run = runTool(in.dir.path(), {"-q", "-b", "cfg.txt"});
        shim.unset("UPDATEMAP_SHIM_FAIL");
        if (run.exitCode == 0) {
            EXPECT_GT(failing, 2) << "too few removals seen";
            EXPECT_EQ(run.err, "") << failing;
            break;
        }
        const std::string where = "unlink " + std::to_string(failing);
        EXPECT_EQ(run.exitCode, 1) << where;
        EXPECT_NE(run.err.find(": cannot remove ./.updatemap-"), std::string::npos)
            << where << ": " << run.err;
        EXPECT_NE(run.err.find("(the next run removes it): Input/output error"), std::string::npos)
            << where << ": " << run.err;
        EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << where;
        EXPECT_EQ(in.dir.read("map.mul~"), "previous map") << where;
        EXPECT_EQ(in.dir.read("statics.mul~"), "previous data") << where;
        const ToolRun next = runTool(in.dir.path(), {"-q", "-b", "cfg.txt"});
        EXPECT_EQ(next.exitCode, 0) << where << ": " << next.err;
        for (const std::string &name : in.dir.list()) {
            EXPECT_NE(name.rfind(".updatemap-", 0), 0u) << where << ": " << name;
        }
        ASSERT_LT(failing, 40);
    }
}

TEST(RunPlan, AFailureAfterEveryOutputWasPublishedNamesThem) {
    // The folder's sync after the map fails; the pair is published all the same.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    Shim shim;
    shim.set("UPDATEMAP_BACKGROUND", "0");
    shim.set("UPDATEMAP_SHIM_FAIL", "sync:2:5");
    const ToolRun run = runTool(in.dir.path(), {"-q", "-b", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("updatemap: the run failed, but every output was published: map.mul "
                           "replaced (its previous contents are in ./map.mul~), staidx.mul "
                           "replaced"),
              std::string::npos)
        << run.err;
}

TEST(RunPlan, AFailedFolderSyncNamesOnlyWhatWasReplaced) {
    // The map kept (identical), the pair replaced: the folder's sync fails for each.
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    ASSERT_EQ(runTool(in.dir.path(), {"-q", "cfg.txt"}).exitCode, 0);
    in.dir.write("statics.mul", "other data");
    Shim shim;
    // The kept map's data, then the folder after the map.
    shim.set("UPDATEMAP_SHIM_FAIL", "sync:2:5");
    shim.set("UPDATEMAP_BACKGROUND", "0");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.find("map.mul replaced"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("map.mul kept as it was"), std::string::npos) << run.err;
}

TEST(RunPlan, LeftoversOfEveryOutputGoWithTheNextRun) {
    // Killed at each step of a first run (no final files yet) that writes the three outputs,
    // the picture and the report, on a filesystem without anonymous files: the next run
    // leaves no temporary of any of them.
    for (const bool links : {true, false}) {
        Shim shim;
        shim.set("UPDATEMAP_SHIM_NO_LINKS", links ? "0" : "1");
        const std::vector<std::string> args = {"-q",    "--map-size", "8x16",   "--picture",
                                               "p.png", "--report",   "r.json", "cfg.txt"};
        // One index entry a block of the map (8 x 16 cells).
        const std::string index = fixture::index({{7, 7, 1}, {0, 7, 3}});
        std::vector<std::string> calls;
        {
            Inputs in;
            in.dir.write("in/staidx.mul", index);
            in.dir.write("cfg.txt", Inputs::config(kAllInputs));
            ScratchDir logs;
            shim.set("UPDATEMAP_SHIM_LOG", logs.at("calls"));
            const ToolRun run = runTool(in.dir.path(), args);
            shim.unset("UPDATEMAP_SHIM_LOG");
            ASSERT_EQ(run.exitCode, 0) << run.err;
            calls = namedCalls(logs.read("calls"));
        }
        for (const std::string &call : calls) {
            if (kSanitized && call.rfind("rename", 0) != 0) {
                continue;
            }
            const std::string where = std::string(links ? "links" : "no links") + ", " + call;
            Inputs in;
            in.dir.write("in/staidx.mul", index);
            in.dir.write("cfg.txt", Inputs::config(kAllInputs));
            shim.set("UPDATEMAP_SHIM_KILL_AT", call);
            const ToolRun killed = runTool(in.dir.path(), args);
            shim.unset("UPDATEMAP_SHIM_KILL_AT");
            EXPECT_EQ(killed.signal, SIGKILL) << where;
            const ToolRun next = runTool(in.dir.path(), args);
            EXPECT_EQ(next.exitCode, 0) << where << ": " << next.err;
            for (const std::string &name : in.dir.list()) {
                EXPECT_NE(name.rfind(".updatemap-", 0), 0u) << where << ": " << name;
            }
        }
    }
}

TEST(RunPlan, NumberedBackupsAsTheStandardFileToolsMakeThem) {
    struct Row {
        const char *what;
        std::vector<std::string> args;
        const char *control;           // VERSION_CONTROL, or null
        std::set<std::string> backups; // of map.mul after two runs over previous outputs
    };
    const std::vector<Row> rows = {
        {"-b", {"-b"}, nullptr, {"map.mul~"}},
        {"numbered", {"--backup=numbered"}, nullptr, {"map.mul.~1~", "map.mul.~2~"}},
        {"t", {"--backup=t"}, nullptr, {"map.mul.~1~", "map.mul.~2~"}},
        {"existing, none there", {"--backup=existing"}, nullptr, {"map.mul~"}},
        {"simple", {"--backup=simple"}, nullptr, {"map.mul~"}},
        {"never, with a suffix", {"--backup=never", "--suffix", ".old"}, nullptr, {"map.mul.old"}},
        {"-b with VERSION_CONTROL", {"-b"}, "numbered", {"map.mul.~1~", "map.mul.~2~"}},
        {"--suffix with VERSION_CONTROL", {"--suffix", ".bak"}, "simple", {"map.mul.bak"}},
        {"an abbreviation", {"--backup=num"}, nullptr, {"map.mul.~1~", "map.mul.~2~"}},
        {"none", {"--backup=none"}, nullptr, {}},
        {"none, and a suffix", {"--backup=none", "--suffix", ".bak"}, nullptr, {}},
    };
    for (const Row &row : rows) {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        Environment env;
        if (row.control != nullptr) {
            env.set("VERSION_CONTROL", row.control);
        } else {
            env.unset("VERSION_CONTROL");
        }
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("cfg.txt");
        for (int run = 0; run < 2; ++run) {
            const ToolRun r = runTool(in.dir.path(), args);
            ASSERT_EQ(r.exitCode, 0) << row.what << ": " << r.err;
            in.dir.write("map.mul", "previous map " + std::to_string(run));
        }
        std::set<std::string> backups;
        for (const std::string &name : in.dir.list()) {
            if (name.rfind("map.mul", 0) == 0 && name != "map.mul") {
                backups.insert(name);
            }
        }
        EXPECT_EQ(backups, row.backups) << row.what;
        if (row.backups.count("map.mul.~2~") != 0) {
            EXPECT_EQ(in.dir.read("map.mul.~1~"), "previous map") << row.what;
            EXPECT_EQ(in.dir.read("map.mul.~2~"), "previous map 0") << row.what;
        }
    }
    // Existing numbered backups make "existing" (the default) number the next one.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("map.mul.~7~", "a numbered backup");
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    ASSERT_EQ(runTool(in.dir.path(), {"-q", "-b", "cfg.txt"}).exitCode, 0);
    EXPECT_EQ(in.dir.read("map.mul.~8~"), "previous map");
    EXPECT_FALSE(in.dir.exists("map.mul~"));
    EXPECT_EQ(in.dir.read("staidx.mul~"), "previous index");
    // Words it does not know are a wrong command line.
    const ToolRun wrong = runTool(in.dir.path(), {"--backup=sometimes", "cfg.txt"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("updatemap: option \"--backup\" needs one of none, off, numbered, t, "
                             "existing, nil, simple, never, not \"sometimes\""),
              std::string::npos)
        << wrong.err;
    Environment env;
    env.set("VERSION_CONTROL", "sometimes");
    const ToolRun fromEnvironment = runTool(in.dir.path(), {"-b", "cfg.txt"});
    EXPECT_EQ(fromEnvironment.exitCode, 2);
    EXPECT_NE(fromEnvironment.err.find("VERSION_CONTROL needs one of"), std::string::npos)
        << fromEnvironment.err;
}

TEST(RunPlan, EachOutputsFateIsTold) {
    // What became of each output, after the summary lines: written where there was none,
    // replaced with where its previous file is (and whether that took an older backup's place),
    // or with no backup; a dry run says what would become of each.
    struct Row {
        const char *what;
        std::function<void(const Inputs &)> prepare;
        std::vector<std::string> args;
        std::vector<std::string> lines; // each a line of standard error, in order
    };
    const std::vector<Row> rows = {
        {"a first run",
         [](const Inputs &) {},
         {},
         {"updatemap: map.mul: written (a new file)", "updatemap: staidx.mul: written (a new file)",
          "updatemap: statics.mul: written (a new file)"}},
        {"over previous outputs",
         [](const Inputs &in) { writePreviousOutputs(in.dir); },
         {},
         {"updatemap: map.mul: replaced (no backup kept)"}},
        {"with -b",
         [](const Inputs &in) {
             writePreviousOutputs(in.dir);
             in.dir.write("statics.mul~", "older data");
         },
         {"-b"},
         {"updatemap: map.mul: replaced; the previous file is kept as ./map.mul~\n",
          "updatemap: statics.mul: replaced; the previous file is kept as ./statics.mul~ (in "
          "place of an older backup)"}},
        {"a dry run",
         [](const Inputs &in) { in.dir.write("map.mul", "previous map"); },
         {"-n", "-b"},
         {"updatemap: dry run: map.mul: would be replaced; the previous file would be kept as "
          "./map.mul~",
          "updatemap: dry run: staidx.mul: would be written (a new file)"}},
    };
    for (const Row &row : rows) {
        Inputs in;
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        row.prepare(in);
        std::vector<std::string> args = row.args;
        args.push_back("cfg.txt");
        const ToolRun run = runTool(in.dir.path(), args);
        EXPECT_EQ(run.exitCode, 0) << row.what << ": " << run.err;
        std::size_t at = 0;
        for (const std::string &line : row.lines) {
            at = run.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << row.what << ": " << line << " in\n" << run.err;
        }
    }
}

} // namespace
