// End-to-end tests of how outputs replace their names: complete, together, durable, through
// symbolic links, respecting permissions, one run at a time, and nothing left after any death.
#include "fixtures.h"
#include "sample_inputs.h"
#include "tool/files/temporary_name.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The user the permission tests run as when the tests run as root.
constexpr uid_t kNobody = 65534;

// Runs every test with the helper thread on (true) and off, through the environment the
// program inherits.
class Publish : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { setenv("UPDATEMAP_BACKGROUND", GetParam() ? "1" : "0", 1); }
    void TearDown() override { unsetenv("UPDATEMAP_BACKGROUND"); }
};

TEST_P(Publish, AnImmutableStaticsFileReplacesNeitherStaticsName) {
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    if (!setImmutable(in.dir.at("statics.mul"), true)) {
        GTEST_SKIP() << "cannot set the immutable flag here";
    }
    const auto before = in.dir.list();
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    setImmutable(in.dir.at("statics.mul"), false);
    EXPECT_EQ(run.exitCode, 1);
    // Found before anything is written, so the map is not written either.
    EXPECT_EQ(run.err, "updatemap: statics.mul: cannot replace: Operation not permitted\n"
                       "updatemap: nothing written: see the problems above\n");
    EXPECT_EQ(in.dir.read("map.mul"), "previous map");
    EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
    EXPECT_EQ(in.dir.list(), before);
}

TEST_P(Publish, ClosedStandardDescriptorsNeverReceiveAnOutput) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, [] {
        close(0);
        close(1);
        close(2);
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
}

// A run of the tool in dir, started while this test holds the directory's lock in the place
// of another run, and seen waiting for it.
class WaitingRun {
public:
    WaitingRun(const ScratchDir &dir, const std::vector<std::string> &args)
        : lock_(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)),
          locked_(flock(lock_, LOCK_EX) == 0),
          pid_(startTool(dir.path(), args, capture_.at("out"), capture_.at("err"))),
          waiting_(waitForText(capture_.at("err"), "waiting for another run")) {}
    WaitingRun(const WaitingRun &) = delete;
    WaitingRun &operator=(const WaitingRun &) = delete;
    // A test that stops early still lets the run end.
    ~WaitingRun() {
        if (lock_ >= 0) {
            (void)finish();
        }
    }

    bool waiting() const { return locked_ && waiting_; }
    // What the run wrote on standard error.
    std::string err() const { return readFile(capture_.at("err")); }
    // Releases the lock and waits for the run; its wait status, or -1.
    int finish() {
        flock(lock_, LOCK_UN);
        close(lock_);
        lock_ = -1;
        int status = 0;
        return waitpid(pid_, &status, 0) == pid_ ? status : -1;
    }

private:
    ScratchDir capture_;
    int lock_;
    bool locked_;
    int pid_;
    bool waiting_;
};

TEST_P(Publish, ARunWaitsForAnotherRunInTheSameDirectory) {
    Inputs in;
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    WaitingRun run(in.dir, {"-q", "cfg.txt"});
    EXPECT_TRUE(run.waiting());
    usleep(100000);
    EXPECT_FALSE(in.dir.exists("map.mul")) << "the run went on without the lock";
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(run.err(), "updatemap: warning: waiting for another run that writes \".\"\n");
    EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData());
}

TEST_P(Publish, AnInputReplacedWhileARunWaitsFailsItWithThatReason) {
    // A run in place waits for another run, which replaces the map this one has opened.
    Inputs in;
    in.dir.write("map.mul", in.map);
    in.dir.write("cfg.txt", "MAP=map.mul\nT:3=4\n");
    WaitingRun run(in.dir, {"-q", "cfg.txt"});
    EXPECT_TRUE(run.waiting());
    in.dir.write("new.mul", "the other run's map");
    ASSERT_EQ(rename(in.dir.at("new.mul").c_str(), in.dir.at("map.mul").c_str()), 0);
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(run.err(),
              "updatemap: warning: waiting for another run that writes \".\"\n"
              "updatemap: MAP input \"map.mul\": changed while this run waited for the other "
              "one\n"
              "updatemap: nothing written: run again to read the files as they are now\n");
    EXPECT_EQ(in.dir.read("map.mul"), "the other run's map");
    EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt", "map.mul"}));
}

TEST_P(Publish, ANumberedBackupIsNumberedOnceTheFolderIsLocked) {
    // A run with numbered backups waits for another, which makes the backup number this one
    // would have taken: it takes the next one, and both backups stay.
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    WaitingRun run(in.dir, {"-q", "--backup=numbered", "cfg.txt"});
    EXPECT_TRUE(run.waiting());
    in.dir.write("map.mul.~1~", "the other run's backup");
    const int status = run.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << run.err();
    EXPECT_EQ(in.dir.read("map.mul.~1~"), "the other run's backup");
    EXPECT_EQ(in.dir.read("map.mul.~2~"), "previous map");
    EXPECT_EQ(in.dir.read("statics.mul.~1~"), "previous data");
}

TEST_P(Publish, ConcurrentRunsNeverMixTheirStaticsPairs) {
    // Two configurations whose statics pairs differ in both files.
    Inputs in;
    std::vector<fixture::Entry> entries;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        entries.push_back({(i % 2) * 7, 7, i});
    }
    in.dir.write("in/staidx.mul", fixture::index(entries));
    in.dir.write("a.cfg", kAllInputs + "H:2000=1\nA:1000=2000\n");
    in.dir.write("b.cfg", kAllInputs + "H:1000=2\n");
    const ToolRun a = runTool(in.dir.path(), {"-q", "a.cfg"});
    const std::string indexA = in.dir.read("staidx.mul");
    const std::string dataA = in.dir.read("statics.mul");
    const ToolRun b = runTool(in.dir.path(), {"-q", "b.cfg"});
    const std::string indexB = in.dir.read("staidx.mul");
    const std::string dataB = in.dir.read("statics.mul");
    ASSERT_EQ(a.exitCode, 0);
    ASSERT_EQ(b.exitCode, 0);
    ASSERT_NE(dataA, dataB);
    for (int round = 0; round < 20; ++round) {
        const int first = startTool(in.dir.path(), {"-q", "a.cfg"});
        const int second = startTool(in.dir.path(), {"-q", "b.cfg"});
        int status = 0;
        waitpid(first, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        waitpid(second, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string index = in.dir.read("staidx.mul");
        const std::string data = in.dir.read("statics.mul");
        EXPECT_TRUE((index == indexA && data == dataA) || (index == indexB && data == dataB))
            << "round " << round << ": the pair is mixed";
    }
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "a.cfg", "b.cfg", "staidx.mul", "statics.mul"}));
}

TEST_P(Publish, ASignalAtAnyPointLeavesNothingBehind) {
    // SIGKILL cannot be caught; the others are caught, clean up and end the run by the signal.
    const std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,
                                      SIGUSR2, SIGALRM, SIGXCPU, SIGKILL};
    for (const int sig : signals) {
        Inputs in;
        ASSERT_EQ(mkfifo(in.dir.at("in/pipe.mul").c_str(), 0600), 0);
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", "MAP=in/pipe.mul\nT:3=4\n");
        const auto before = in.dir.list();
        ScratchDir capture;
        const int pid = startTool(in.dir.path(), {"cfg.txt"}, capture.at("out"), "/dev/null", [] {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        });
        // Opening the pipe's writing end waits for the program to open its reading end.
        const int pipe = open(in.dir.at("in/pipe.mul").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        ASSERT_EQ(write(pipe, in.map.data(), in.map.size()), static_cast<ssize_t>(in.map.size()));
        // The output is being written once the pass has started.
        EXPECT_TRUE(waitForText(capture.at("out"), "Updating map")) << strsignal(sig);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(pipe);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
        EXPECT_EQ(in.dir.list(), before) << strsignal(sig);
        EXPECT_EQ(in.dir.read("map.mul"), "previous map") << strsignal(sig);
    }
}

TEST_P(Publish, TheMapIsPublishedWhenItsPassEnds) {
    Inputs in;
    // The statics pass waits on a pipe, after the map pass has ended.
    ASSERT_EQ(mkfifo(in.dir.at("in/pipe.idx").c_str(), 0600), 0);
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt",
                 Inputs::config("MAP=in/map.mul\nIDX=in/pipe.idx\nSTATIC=in/statics.mul\n"));
    const auto before = in.dir.list();
    const int pid = startTool(in.dir.path(), {"-q", "cfg.txt"});
    // The pipe has a reader once the run opens its inputs, before the map pass.
    int pipe = -1;
    for (int i = 0; i < 1000 && pipe < 0; ++i) {
        pipe = open(in.dir.at("in/pipe.idx").c_str(), O_WRONLY | O_NONBLOCK);
        if (pipe < 0) {
            usleep(10000);
        }
    }
    ASSERT_GE(pipe, 0) << "the run never opened the statics index";
    // The map is published, and its previous file removed, while the statics pass waits for
    // its index. The map's contents are read before the names: a listing taken before the map
    // pass makes its temporary says nothing about whether the swap's leftover is gone.
    for (int i = 0;
         i < 1000 && (in.dir.read("map.mul") != in.expectedMap() || in.dir.list() != before); ++i) {
        usleep(10000);
    }
    EXPECT_EQ(in.dir.list(), before);
    // Stopped now, the run keeps the new map and the previous statics pair.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(pipe);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
    EXPECT_EQ(in.dir.list(), before);
}

TEST_P(Publish, TemporariesOfDeadRunsAreRemovedAtStart) {
    Inputs in;
    in.dir.write("map.mul", "previous map");
    in.dir.write("statics.mul", "previous data");
    // A new file and a second name of the previous data, as a killed run leaves them.
    in.dir.write(temporaryNameFor("map.mul"), "left by a killed run");
    ASSERT_EQ(link(in.dir.at("statics.mul").c_str(),
                   in.dir.at(temporaryNameFor("statics.mul", FreshName::Link)).c_str()),
              0);
    // Names a user may give files, even in the style of temporaries, are never removed.
    in.dir.write(".updatemap-map.mul-Ab3xY9", "a file of the user's");
    in.dir.write(".updatemap-map.mul-Ab3xY9nQQ", "a file of the user's");
    in.dir.write("map.mul.tmp.Ab3xY9", "a file of the user's");
    in.dir.write("statics.mul.tmp.2024v1", "a file of the user's");
    in.dir.write("map.mul.tmp.backup", "a file of the user's");
    in.dir.write(".updatemap-map.mul-mine", "a file of the user's");
    in.dir.write(".updatemap-other.mul-Ab3xY9", "not a temporary of an output");
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(
        in.dir.list(),
        (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul",
                               "map.mul.tmp.Ab3xY9", "statics.mul.tmp.2024v1", "map.mul.tmp.backup",
                               ".updatemap-map.mul-mine", ".updatemap-other.mul-Ab3xY9",
                               ".updatemap-map.mul-Ab3xY9", ".updatemap-map.mul-Ab3xY9nQQ"}));
}

TEST_P(Publish, SymbolicLinksAreFollowedAndKept) {
    Inputs in;
    mkdir(in.dir.at("store").c_str(), 0755);
    in.dir.write("store/map0.mul", "previous map");
    ASSERT_EQ(symlink("store/map0.mul", in.dir.at("map.mul").c_str()), 0);
    // A dangling link names the file to create; a link to a link is followed to the end.
    ASSERT_EQ(symlink(in.dir.at("store/index0.mul").c_str(), in.dir.at("staidx.mul").c_str()), 0);
    ASSERT_EQ(symlink("statics.link", in.dir.at("statics.mul").c_str()), 0);
    ASSERT_EQ(symlink("store/statics0.mul", in.dir.at("statics.link").c_str()), 0);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    struct stat st {};
    for (const char *link : {"map.mul", "staidx.mul", "statics.mul", "statics.link"}) {
        ASSERT_EQ(lstat(in.dir.at(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " is no longer a link";
    }
    EXPECT_EQ(in.dir.read("store/map0.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("store/index0.mul"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("store/statics0.mul"), in.expectedData());
}

TEST_P(Publish, AnOutputTheCallerMayNotWriteIsNotReplaced) {
    Inputs in;
    in.dir.write("map.mul", "previous map");
    chmod(in.dir.at("map.mul").c_str(), 0444);
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
    std::function<void()> asUser;
    if (geteuid() == 0) {
        // Root may write anything: run as an ordinary user in a directory it may change.
        chmod(in.dir.path().c_str(), 0777);
        asUser = [] {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(126);
            }
        };
    }
    const auto before = in.dir.list();
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, asUser);
    if (run.exitCode == 126) {
        GTEST_SKIP() << "no unprivileged user to run as";
    }
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: map.mul: cannot replace: Permission denied\n"
                       "updatemap: nothing written: see the problems above\n");
    EXPECT_EQ(in.dir.read("map.mul"), "previous map");
    EXPECT_EQ(in.dir.list(), before);
}

TEST_P(Publish, ModeOwnerAndGroupAreKeptAndOtherLinksAreNamed) {
    Inputs in;
    in.dir.write("map.mul", "previous map");
    ASSERT_EQ(link(in.dir.at("map.mul").c_str(), in.dir.at("backup.mul").c_str()), 0);
    chmod(in.dir.at("map.mul").c_str(), 0640);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(in.dir.at("map.mul").c_str(), kNobody, kNobody), 0);
    }
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "updatemap: warning: map.mul: 1 other hard link(s) to it keep the "
                       "previous contents\n");
    EXPECT_EQ(fixture::cellId(in.dir.read("map.mul"), 0, 0), 4);
    EXPECT_EQ(in.dir.read("backup.mul"), "previous map");
    struct stat st {};
    ASSERT_EQ(stat(in.dir.at("map.mul").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
    }
}

TEST_P(Publish, ANewOutputGetsTheModeOfANewFile) {
    Inputs in;
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, [] { umask(027); });
    EXPECT_EQ(run.exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(in.dir.at("map.mul").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_P(Publish, AStaticsInputThatIsTheMapOutputIsReadAfterTheMapIsPublished) {
    // The map pass writes map.mul, which the statics pass then reads as its data file.
    Inputs in;
    // Its first record spans the first block header and cell, whose terrain id (byte 4) the
    // map pass changes from 3 to 4.
    in.dir.write("in/staidx.mul", fixture::index({{0, 7, 0}}));
    in.dir.write("cfg.txt", "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=map.mul\nT:3=4\nH:1=2\n");
    const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(in.dir.read("statics.mul"), in.expectedMap().substr(0, 7));
}

TEST_P(Publish, HostilePlacesFailBeforeAnythingIsWrittenOrWorkAsTheDryRunSays) {
    // Each row prepares the folder; the dry run and the real run must agree.
    struct Row {
        const char *what;
        std::function<void(const ScratchDir &)> prepare;
        bool asUser;  // run as an ordinary user
        int exitCode; // of both runs
        std::string
            error; // of the real run ("" when none); the dry run's lacks "; ... not written"
    };
    const std::string longName(240, 'n');
    const std::vector<Row> rows = {
        {"the index is a link to the map",
         [](const ScratchDir &d) {
             unlink(d.at("staidx.mul").c_str());
             ASSERT_EQ(symlink("map.mul", d.at("staidx.mul").c_str()), 0);
         },
         false, 1, "updatemap: staidx.mul and map.mul: both lead to ./map.mul\n"},
        {"index and data are links to one file",
         [](const ScratchDir &d) {
             d.write("store.mul", "stored");
             unlink(d.at("staidx.mul").c_str());
             unlink(d.at("statics.mul").c_str());
             ASSERT_EQ(symlink("store.mul", d.at("staidx.mul").c_str()), 0);
             ASSERT_EQ(symlink("./store.mul", d.at("statics.mul").c_str()), 0);
         },
         false, 1, "updatemap: statics.mul and staidx.mul: both lead to ./store.mul\n"},
        {"a file of another user in a sticky folder",
         [](const ScratchDir &d) {
             chmod(d.path().c_str(), 01777);
             for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
                 chmod(d.at(name).c_str(), 0666);
             }
         },
         true, 1,
         "updatemap: map.mul: cannot replace: Operation not permitted\n"
         "updatemap: staidx.mul: cannot replace: Operation not permitted\n"
         "updatemap: statics.mul: cannot replace: Operation not permitted\n"},
        {"a final name of 240 bytes through a link",
         [longName](const ScratchDir &d) {
             ASSERT_EQ(rename(d.at("map.mul").c_str(), d.at(longName).c_str()), 0);
             ASSERT_EQ(symlink(longName.c_str(), d.at("map.mul").c_str()), 0);
         },
         false, 0, ""},
    };
    for (const Row &row : rows) {
        Inputs in;
        writePreviousOutputs(in.dir);
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        ASSERT_NO_FATAL_FAILURE(row.prepare(in.dir));
        std::function<void()> asUser;
        if (row.asUser) {
            if (geteuid() != 0) {
                continue; // the files are this user's own; only root can make them another's
            }
            asUser = [] {
                if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                    _exit(126);
                }
            };
        }
        // Every name, and what it reads as (through links).
        const auto snapshot = [&in] {
            std::map<std::string, std::string> files;
            for (const std::string &name : in.dir.list()) {
                if (name != "in") {
                    files[name] = readFile(in.dir.at(name));
                }
            }
            return files;
        };
        const auto before = snapshot();
        const ToolRun dry = runTool(in.dir.path(), {"-nq", "cfg.txt"}, asUser);
        EXPECT_EQ(dry.exitCode, row.exitCode) << row.what << ": " << dry.err;
        // Both runs report the same problems, then what that means for each.
        const std::string dryError =
            row.error + (row.exitCode != 0 ? "updatemap: the run would write nothing: see the "
                                             "problems above\n"
                                           : "");
        const std::string runError =
            row.error +
            (row.exitCode != 0 ? "updatemap: nothing written: see the problems above\n" : "");
        EXPECT_EQ(dry.err, dryError) << row.what;
        EXPECT_EQ(snapshot(), before) << row.what;
        const ToolRun run = runTool(in.dir.path(), {"-q", "cfg.txt"}, asUser);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.what;
        EXPECT_EQ(run.err, runError) << row.what;
        if (row.exitCode != 0) {
            EXPECT_EQ(snapshot(), before) << row.what;
        } else {
            std::set<std::string> names{"in"};
            for (const auto &entry : before) {
                names.insert(entry.first);
            }
            EXPECT_EQ(in.dir.list(), names) << row.what << ": no temporary left";
            EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << row.what;
        }
    }
}

TEST_P(Publish, BackupsKeepThePreviousOutputsOfEachRun) {
    Inputs in;
    writePreviousOutputs(in.dir);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun first = runTool(in.dir.path(), {"-q", "-b", "cfg.txt"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("map.mul~"), "previous map");
    EXPECT_EQ(in.dir.read("staidx.mul~"), "previous index");
    EXPECT_EQ(in.dir.read("statics.mul~"), "previous data");
    // A second run that changes every output keeps the first one's, under a suffix of its own.
    in.dir.write("in/staidx.mul", fixture::index({{7, 7, 9}, {0xFFFFFFFF, 0, 2}, {0, 7, 3}}));
    in.dir.write("cfg2.txt", Inputs::config(kAllInputs) + "T:9=10\nA:2000=2001\n");
    const ToolRun second = runTool(in.dir.path(), {"-q", "--suffix=.bak", "cfg2.txt"});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(in.dir.read("map.mul.bak"), in.expectedMap());
    EXPECT_EQ(in.dir.read("staidx.mul.bak"), in.expectedIndex());
    EXPECT_EQ(in.dir.read("statics.mul.bak"), in.expectedData());
    EXPECT_EQ(in.dir.read("map.mul~"), "previous map");
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "cfg2.txt", "map.mul", "staidx.mul",
                                     "statics.mul", "map.mul~", "staidx.mul~", "statics.mul~",
                                     "map.mul.bak", "staidx.mul.bak", "statics.mul.bak"}));
    // A suffix that would name another folder, or nothing, is refused before anything runs.
    const std::vector<std::pair<const char *, const char *>> bad = {
        {"--suffix=", "updatemap: option \"--suffix\" needs a non-empty suffix"},
        {"--suffix=/x", "updatemap: option \"--suffix\" needs a suffix without \"/\""}};
    for (const auto &[option, said] : bad) {
        const ToolRun run = runTool(in.dir.path(), {"-q", option, "cfg.txt"});
        EXPECT_EQ(run.exitCode, 2) << option;
        EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
    }
}

TEST_P(Publish, BackupNamesThatCannotTakeThePreviousFilesFailBeforeWriting) {
    // A rename cannot replace a directory, nor a file marked immutable; found only after the
    // swap, the previous contents would stay under a temporary name and the backups would
    // mix two runs.
    for (const bool immutable : {false, true}) {
        for (const bool dryRun : {false, true}) {
            Inputs in;
            writePreviousOutputs(in.dir);
            in.dir.write("staidx.mul~", "older index");
            in.dir.write("cfg.txt", Inputs::config(kAllInputs));
            std::string why = "Is a directory";
            if (immutable) {
                in.dir.write("statics.mul~", "older data");
                if (!setImmutable(in.dir.at("statics.mul~"), true)) {
                    continue; // not root, or a filesystem without the flag
                }
                why = "Operation not permitted";
            } else {
                ASSERT_EQ(mkdir(in.dir.at("statics.mul~").c_str(), 0700), 0);
            }
            const auto before = in.dir.list();
            std::vector<std::string> args = {"-q", "-b", "cfg.txt"};
            if (dryRun) {
                args.insert(args.begin(), "-n");
            }
            const ToolRun run = runTool(in.dir.path(), args);
            if (immutable) {
                setImmutable(in.dir.at("statics.mul~"), false);
            }
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err,
                      "updatemap: statics.mul~: cannot keep the previous statics.mul under this "
                      "name: " +
                          why + "\nupdatemap: " +
                          (dryRun ? "the run would write nothing" : "nothing written") +
                          ": see the problems above\n");
            EXPECT_EQ(in.dir.list(), before);
            EXPECT_EQ(in.dir.read("map.mul"), "previous map");
            EXPECT_EQ(in.dir.read("staidx.mul"), "previous index");
            EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
            EXPECT_EQ(in.dir.read("staidx.mul~"), "older index");
        }
    }
}

TEST_P(Publish, ABackupNameLinkedToItsOutputKeepsThePreviousFileAndNoTemporary) {
    // Renaming a file over another name of itself does nothing, which must not leave the
    // previous file's temporary name behind.
    Inputs in;
    writePreviousOutputs(in.dir);
    ASSERT_EQ(link(in.dir.at("map.mul").c_str(), in.dir.at("map.mul~").c_str()), 0);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    const ToolRun run = runTool(in.dir.path(), {"-q", "-b", "cfg.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap());
    EXPECT_EQ(in.dir.read("map.mul~"), "previous map");
    EXPECT_EQ(in.dir.list(),
              (std::set<std::string>{"in", "cfg.txt", "map.mul", "staidx.mul", "statics.mul",
                                     "map.mul~", "staidx.mul~", "statics.mul~"}));
}

TEST_P(Publish, ACatchableSignalAtAnyMomentLeavesOldOrNewOutputsAndNoTemporary) {
    // A map large enough that its sync and swap take a while; the signal comes at a later
    // moment each round, through the passes, the swaps and the removals.
    Inputs in;
    std::string bigMap;
    std::string bigExpected;
    for (int i = 0; i < 20000; ++i) {
        bigMap += in.map;
        bigExpected += in.expectedMap();
    }
    in.dir.write("in/map.mul", bigMap);
    in.dir.write("cfg.txt", Inputs::config(kAllInputs));
    int signalled = 0;
    for (int round = 0; round < 40; ++round) {
        writePreviousOutputs(in.dir);
        const auto before = in.dir.list();
        const int pid = startTool(in.dir.path(), {"-q", "cfg.txt"});
        usleep(static_cast<useconds_t>(round * 1000));
        kill(pid, round % 2 == 0 ? SIGTERM : SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        signalled += WIFSIGNALED(status) ? 1 : 0;
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << round;
        EXPECT_EQ(in.dir.list(), before) << "round " << round << ": a temporary is left";
        const std::string map = in.dir.read("map.mul");
        EXPECT_TRUE(map == "previous map" || map == bigExpected) << round;
        const std::string index = in.dir.read("staidx.mul");
        const std::string data = in.dir.read("statics.mul");
        EXPECT_TRUE((index == "previous index" && data == "previous data") ||
                    (index == in.expectedIndex() && data == in.expectedData()))
            << "round " << round << ": the pair is mixed";
    }
    EXPECT_GT(signalled, 0) << "no round was stopped by its signal";
}

// Makes the calls that some filesystems lack fail in this process as those filesystems make
// them fail: renameat2 with flags (EINVAL), linkat (EPERM) and anonymous files (EOPNOTSUPP).
// False where this cannot be done.
bool forbidExchangeLinksAndAnonymousFiles() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    constexpr std::uint32_t tmpfileBit = 020000000; // O_TMPFILE without O_DIRECTORY
    const auto op = [](unsigned code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
        return sock_filter{static_cast<std::uint16_t>(code), jt, jf, k};
    };
    const auto fail = [&op](int error) {
        return op(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
    };
    const auto field = [](std::size_t offset) { return static_cast<std::uint32_t>(offset); };
    sock_filter program[] = {
        /* 0 */ op(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, arch))),
        /* 1 */ op(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        /* 2 */ op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ op(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, nr))),
        /* 4 */ op(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
        /* 5 */ fail(EPERM),
        /* 6 */ op(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        /* 7 */ op(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, args) + 4 * 8)),
        /* 8 */ op(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0),
        /* 9 */ fail(EINVAL),
        /* 10 */ op(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4),
        /* 11 */ op(BPF_LD | BPF_W | BPF_ABS, field(offsetof(seccomp_data, args) + 2 * 8)),
        /* 12 */ op(BPF_ALU | BPF_AND | BPF_K, tmpfileBit),
        /* 13 */ op(BPF_JMP | BPF_JEQ | BPF_K, tmpfileBit, 0, 1),
        /* 14 */ fail(EOPNOTSUPP),
        /* 15 */ op(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                            program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return false;
#endif
}

TEST_P(Publish, FilesystemsWithoutExchangeLinksOrAnonymousFilesGetRenamedTemporaries) {
    struct Row {
        const char *what;
        bool previous;                 // the outputs exist before the run
        std::vector<std::string> args; // options
        std::set<std::string> added;   // names the run adds
    };
    const std::vector<Row> rows = {
        {"new outputs", false, {}, {"map.mul", "staidx.mul", "statics.mul"}},
        {"over previous outputs", true, {}, {}},
        {"with backups", true, {"-b"}, {"map.mul~", "staidx.mul~", "statics.mul~"}},
    };
    for (const Row &row : rows) {
        Inputs in;
        if (row.previous) {
            writePreviousOutputs(in.dir);
        }
        in.dir.write("cfg.txt", Inputs::config(kAllInputs));
        std::set<std::string> expected = in.dir.list();
        expected.insert(row.added.begin(), row.added.end());
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-q", "cfg.txt"});
        const ToolRun run = runTool(in.dir.path(), args, [] {
            if (!forbidExchangeLinksAndAnonymousFiles()) {
                _exit(125);
            }
        });
        if (run.exitCode == 125) {
            GTEST_SKIP() << "no seccomp filter here";
        }
        EXPECT_EQ(run.exitCode, 0) << row.what << ": " << run.err;
        EXPECT_EQ(run.err, "") << row.what;
        EXPECT_EQ(in.dir.read("map.mul"), in.expectedMap()) << row.what;
        EXPECT_EQ(in.dir.read("staidx.mul"), in.expectedIndex()) << row.what;
        EXPECT_EQ(in.dir.read("statics.mul"), in.expectedData()) << row.what;
        EXPECT_EQ(in.dir.list(), expected) << row.what;
        if (row.added.count("map.mul~") != 0) {
            EXPECT_EQ(in.dir.read("map.mul~"), "previous map");
            EXPECT_EQ(in.dir.read("statics.mul~"), "previous data");
        }
    }
}

// "Helper" or "NoHelper" after the test's name.
std::string helperName(const testing::TestParamInfo<bool> &param) {
    return param.param ? "Helper" : "NoHelper";
}

INSTANTIATE_TEST_SUITE_P(Background, Publish, testing::Bool(), helperName);

} // namespace
