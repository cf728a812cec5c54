// Opening inputs by kind, and inputs that change or report no size while they are read.
#include "tool/files/input_file.h"

#include "fixtures.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A block device under /dev, or "" when there is none to stat.
std::string someBlockDevice() {
    // A folder that cannot be opened gives the same empty result as one without a block device, so
    // the caller has a single case to handle.
    DIR *dev = opendir("/dev");
    std::string found;
    if (dev == nullptr) {
        return found;
    }
    while (const dirent *e = readdir(dev)) {
        struct stat st {};
        const std::string path = std::string("/dev/") + e->d_name;
        // stat follows symbolic links, so a link to a block device counts too. An entry that
        // cannot be stat'ed is passed over, and the search ends at the first match.
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            found = path;
            break;
        }
    }
    closedir(dev);
    return found;
}

// What InputFile::open gives for path and kind, run in a child that is killed if it waits for
// more than five seconds, so that an open that blocks fails the test instead of hanging it.
std::string openMessage(const std::string &path, InputKind kind) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // SIGALRM ends the child by default, so a blocked open shows up below as a child that did
        // not exit normally. The limit covers the child alone; the parent is released when the
        // pipe closes.
        alarm(5);
        InputFile file;
        const std::string message = file.open(path, "input", kind).message();
        (void)!write(pipeFds[1], message.data(), message.size());
        // _exit skips the exit handlers and stdio flushing inherited from the test process, so
        // buffered test output is not printed a second time.
        _exit(0);
    }
    // The parent's copy of the write end has to go before reading: while it is open, read would
    // wait for more data and not return 0 at the child's end.
    close(pipeFds[1]);
    std::string message;
    char buffer[256];
    ssize_t n = 0;
    // The message may come in pieces, so reading goes on to end of file. Draining the pipe before
    // waitpid also means the child cannot be stuck on a full pipe while the parent waits for it.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An empty message means that the open succeeded, and a killed child leaves an empty message
    // as well. The exit status is what tells the two apart.
    return WIFEXITED(status) ? message : "blocked or crashed";
}

// A table of path, kind and expected refusal. The same path appears under several kinds because
// the answer depends on both: /dev/zero opens as Anything but is refused as Stream. The empty
// regular file opens as Regular while /proc/self/status does not, although both report a size of
// 0, so size alone must not decide.
TEST(InputFile, EachKindRefusesWhatItCannotReadWithoutWaiting) {
    ScratchDir dir;
    dir.write("file", "bytes");
    dir.write("empty", "");
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
    const std::string character = "a character device, which this input cannot be";
    const std::string block = "a block device, which this input cannot be";
    const std::string notRegular = "not a regular file, which this input must be";
    const std::string noSize = "the file reports no size (as files under /proc do), so it cannot "
                               "be read at any position as this input must be";
    const std::string blockDevice = someBlockDevice();
    struct Row {
        std::string path;
        InputKind kind;
        std::string why; // empty when the file opens
    };
    std::vector<Row> rows = {
        {dir.at("file"), InputKind::Anything, ""},
        {dir.at("file"), InputKind::Stream, ""},
        {dir.at("file"), InputKind::Regular, ""},
        {dir.at("empty"), InputKind::Regular, ""},
        {dir.path(), InputKind::Anything, "Is a directory"},
        {dir.path(), InputKind::Stream, "Is a directory"},
        {dir.path(), InputKind::Regular, "Is a directory"},
        {dir.at("none"), InputKind::Stream, "No such file or directory"},
        {dir.at("file/x"), InputKind::Regular, "Not a directory"},
        {"/dev/zero", InputKind::Anything, ""},
        {"/dev/zero", InputKind::Stream, character},
        {"/dev/null", InputKind::Regular, notRegular},
        // Nobody writes to the pipe: opening it for reading would wait for ever.
        {dir.at("fifo"), InputKind::Regular, notRegular},
        {"/proc/self/status", InputKind::Stream, ""},
        {"/proc/self/status", InputKind::Regular, noSize},
    };
    // These rows depend on the machine, so they are added only where a device was found. Finding
    // it with stat needs no read permission on it, yet the rows expect the refusal by kind and not
    // a permission error.
    if (!blockDevice.empty()) {
        rows.push_back({blockDevice, InputKind::Stream, block});
        rows.push_back({blockDevice, InputKind::Regular, notRegular});
    }
    for (const Row &r : rows) {
        // The second argument of open leads the message, as in "input: cannot open: Is a
        // directory". An EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(openMessage(r.path, r.kind), r.why.empty() ? "" : "input: cannot open: " + r.why)
            << r.path << " as kind " << static_cast<int>(r.kind);
    }
}

// The reported size must not be taken as the amount to read: size() is 0 here, yet text arrives.
// The end is a successful read that gives 0 bytes, and having read more than the reported size
// must not count as a change.
TEST(InputFile, AFileThatReportsNoSizeIsReadAsAStream) {
    InputFile file;
    ASSERT_TRUE(file.open("/proc/self/status", "MAP input", InputKind::Stream).ok());
    EXPECT_EQ(file.size(), 0u);
    std::string text;
    std::uint8_t buffer[100];
    std::size_t got = 0;
    do {
        const Status s = file.read(buffer, sizeof buffer, got);
        ASSERT_TRUE(s.ok()) << s.message();
        text.append(reinterpret_cast<const char *>(buffer), got);
    } while (got != 0);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // "Name:".
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
    EXPECT_TRUE(file.checkUnchanged().ok()) << file.checkUnchanged().message();
}

// Waits until the clock that stamps file times has moved past the times of path, so that a
// change made next gives it new times even where they are kept in coarse steps.
void waitForTheClockToPass(const std::string &path) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    for (;;) {
        timespec now{};
        // The coarse clock moves in ticks and can lag behind the precise one. Waiting on the
        // precise clock could end too early, with the next change still stamped with the old tick.
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // The comparison is strict because an equal time would give the change the same stamp.
        // With a change time of 100 s + 4 ms, a clock at 100 s + 4 ms sleeps again and one at 100
        // s + 8 ms returns.
        if (now.tv_sec > st.st_ctim.tv_sec ||
            (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
            return;
        }
        usleep(1000);
    }
}

// None of these changes alters the size, so the times are the evidence. Reads carry on to the end
// without an error, and checkUnchanged is what reports the change; a caller that skips it after
// the last read would miss it.
TEST(InputFile, AFileChangedInPlaceBetweenTwoReadsIsAnError) {
    struct Row {
        const char *what;
        std::function<void(const std::string &)> change;
        std::string why; // empty when nothing changed
    };
    const std::string modified = "its modification time is not the one it had when opened";
    const std::vector<Row> rows = {
        {"rewritten in place, same size",
         [](const std::string &path) {
             // Four bytes written at offset 4 turn "12345678" into "1234ABCD", leaving the length
             // at 8.
             const int fd = open(path.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "ABCD", 4, 4), 4);
             close(fd);
         },
         modified},
        {"copied over, same size",
         [](const std::string &path) {
             // The same eight bytes are written back, so comparing contents would find nothing;
             // the new modification time still counts as a change.
             std::FILE *f = std::fopen(path.c_str(), "wb");
             std::fputs("12345678", f);
             std::fclose(f);
         },
         modified},
        {"modification time set back", // as a copy that keeps times does
         [](const std::string &path) {
             // UTIME_OMIT leaves the access time alone, and the modification time becomes one
             // second after the epoch. It is now older than at opening, so the check has to be for
             // a different time, not a later one.
             const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
             utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         modified},
        {"permissions changed", [](const std::string &path) { chmod(path.c_str(), 0600); },
         "its change time is not the one it had when opened"},
        {"only read", [](const std::string &) {}, ""},
    };
    for (const Row &r : rows) {
        ScratchDir dir;
        dir.write("map.mul", "12345678");
        // Sets a known mode whatever the umask, before the file is opened, so that this chmod is
        // not itself seen as a change.
        chmod(dir.at("map.mul").c_str(), 0644);
        InputFile in;
        ASSERT_TRUE(in.open(dir.at("map.mul"), "MAP input", InputKind::Stream).ok());
        std::uint8_t buffer[64];
        std::size_t got = 0;
        ASSERT_TRUE(in.read(buffer, 4, got).ok());
        // Has to stand between the file's last setup step and the change. Without it both could
        // fall in one clock tick and leave equal times.
        waitForTheClockToPass(dir.at("map.mul"));
        r.change(dir.at("map.mul"));
        Status s;
        do {
            s = in.read(buffer, sizeof buffer, got);
        } while (s.ok() && got != 0);
        EXPECT_TRUE(s.ok()) << r.what << ": the size is the same, so reading goes on";
        EXPECT_EQ(in.checkUnchanged().message(),
                  r.why.empty() ? "" : "MAP input: changed while it was read: " + r.why)
            << r.what;
    }
}

// Runs the program with a limit on how long it may wait, so that a run that blocks ends by
// SIGALRM instead of hanging the test.
ToolRun runBounded(const std::string &dir, const std::vector<std::string> &args) {
    return runTool(dir, args, [] { alarm(20); });
}

// Each refusal must come with exit code 1, the exact error text, nothing on standard output and an
// unchanged folder listing.
TEST(UpdateMap, DevicesAndPipesThatCannotBeInputsAreRefusedAtOnce) {
    struct Row {
        const char *what;
        std::string config;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"MAP a character device", "MAP=/dev/zero\nT:3=4\n",
         "updatemap: MAP input \"/dev/zero\": cannot open: a character device, which this input "
         "cannot be\nupdatemap: nothing written: see the problems above\n"},
        {"IDX a character device", "IDX=/dev/zero\nSTATIC=in/statics.mul\nA:1=2\n",
         "updatemap: IDX input \"/dev/zero\": cannot open: a character device, which this input "
         "cannot be\nupdatemap: nothing written: see the problems above\n"},
        {"STATIC a pipe nobody writes", "IDX=in/staidx.mul\nSTATIC=in/pipe\nA:1=2\n",
         "updatemap: STATIC input \"in/pipe\": cannot open: not a regular file, which this input "
         "must be\nupdatemap: nothing written: see the problems above\n"},
    };
    for (const Row &r : rows) {
        Inputs in;
        ASSERT_EQ(mkfifo(in.dir.at("in/pipe").c_str(), 0600), 0);
        in.dir.write("cfg.txt", r.config);
        // Taken after the pipe and the configuration are made, so that a difference later can come
        // only from the run.
        const auto before = in.dir.list();
        const ToolRun run = runBounded(in.dir.path(), {"-q", "cfg.txt"});
        EXPECT_EQ(run.exitCode, 1) << r.what << ": signal " << run.signal;
        EXPECT_EQ(run.err, r.err) << r.what;
        EXPECT_EQ(run.out, "") << r.what;
        EXPECT_EQ(in.dir.list(), before) << r.what;
    }
}

// The index pipe serves as the brake: the program has one entry and must wait for the next while
// the data file is changed. The run must then fail, leaving the earlier output as it was and
// making no new index.
TEST(UpdateMap, AnInputChangedDuringThePassFailsIt) {
    struct Row {
        const char *what;
        std::function<void(const ScratchDir &, const std::string &)> change;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"cut short",
         [](const ScratchDir &dir, const std::string &name) {
             // The file holds two records of 7 bytes, hence "14 bytes when opened, 0 now" in the
             // expected message.
             ASSERT_EQ(truncate(dir.at(name).c_str(), 0), 0);
         },
         "14 bytes when opened, 0 now"},
        {"rewritten in place with the same size",
         [](const ScratchDir &dir, const std::string &name) {
             waitForTheClockToPass(dir.at(name));
             dir.write(name, fixture::records({{3000, 0, 0, 0, 0}, {3000, 0, 0, 0, 0}}));
         },
         "its modification time is not the one it had when opened"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The index comes through a pipe, so that the data file can be changed between two
        // entries.
        Inputs in;
        ASSERT_EQ(mkfifo(in.dir.at("in/index.pipe").c_str(), 0600), 0);
        in.dir.write("statics.mul", "previous data");
        in.dir.write("cfg.txt", "IDX=in/index.pipe\nSTATIC=in/statics.mul\nA:1000=1\n");
        ScratchDir capture;
        const int pid = startTool(in.dir.path(), {"cfg.txt"}, capture.at("out"), capture.at("err"));
        // Opening a pipe for writing waits until a reader has it open, so this line also waits for
        // the program to reach its index.
        const int pipe = open(in.dir.at("in/index.pipe").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        const std::string first = fixture::index({{0, 7, 0}});
        ASSERT_EQ(write(pipe, first.data(), first.size()), 12);
        // Changing the file before the program had opened it would make the changed state the one
        // it compares against, and no change would be seen.
        ASSERT_TRUE(waitForText(capture.at("out"), "Updating statics"));
        r.change(in.dir, "in/statics.mul");
        // The second entry points at offset 7, length 7: the record after the one named by the
        // first entry.
        const std::string rest = fixture::index({{7, 7, 1}});
        ASSERT_EQ(write(pipe, rest.data(), rest.size()), 12);
        // Closing the last write end gives the program its end of file. This must come before
        // waitpid, or both sides could wait for each other.
        close(pipe);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(readFile(capture.at("err")),
                  "updatemap: STATIC input \"in/statics.mul\": changed while it was read: " +
                      r.why + "; staidx.mul and statics.mul not written\n");
        EXPECT_EQ(in.dir.read("statics.mul"), "previous data");
        EXPECT_FALSE(in.dir.exists("staidx.mul"));
    }
}

// Unlike a change that keeps the size, a different size is reported by read itself, and
// checkUnchanged must then give the same message. Appending 4 bytes to 8 gives 12; cutting to 2
// puts the end before the 4 bytes already read.
TEST(InputFile, AFileThatChangesSizeWhileReadIsAnError) {
    struct Row {
        const char *what;
        std::function<void(const std::string &)> change;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"grows",
         [](const std::string &path) {
             std::FILE *f = std::fopen(path.c_str(), "ab");
             std::fputs("more", f);
             std::fclose(f);
         },
         "MAP input: changed while it was read: 8 bytes when opened, 12 now"},
        {"shrinks", [](const std::string &path) { truncate(path.c_str(), 2); },
         "MAP input: changed while it was read: 8 bytes when opened, 2 now"},
        {"stays", [](const std::string &) {}, ""},
    };
    for (const Row &r : rows) {
        ScratchDir dir;
        dir.write("map.mul", "12345678");
        InputFile in;
        ASSERT_TRUE(in.open(dir.at("map.mul"), "MAP input").ok());
        std::uint8_t buffer[64];
        std::size_t got = 0;
        ASSERT_TRUE(in.read(buffer, 4, got).ok());
        r.change(dir.at("map.mul"));
        Status s;
        // Ends at the first error or at a successful read of 0 bytes, so s holds the outcome of
        // the last read.
        do {
            s = in.read(buffer, sizeof buffer, got);
        } while (s.ok() && got != 0);
        EXPECT_EQ(s.message(), r.message) << r.what;
        EXPECT_EQ(in.checkUnchanged().message(), r.message) << r.what;
    }
}

} // namespace
