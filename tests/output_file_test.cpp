// The steps of publishing outputs, driven in process: a group replaces all its names or none,
// named temporaries where anonymous ones are not used, and every failure reported.
#include "tool/background_io.h"
#include "tool/input_file.h"
#include "tool/output_file.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes bytes to out and finishes it.
void fill(OutputFile &out, const std::string &bytes) {
    ASSERT_TRUE(out.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()).ok());
    ASSERT_TRUE(out.finish(true).ok());
}

// Two outputs in a scratch directory, "a.mul" and "b.mul", each with previous contents.
struct Pair {
    Pair() {
        dir.write("a.mul", "old a");
        dir.write("b.mul", "old b");
        EXPECT_TRUE(plan.add(dir.path(), "a.mul", a).ok());
        EXPECT_TRUE(plan.add(dir.path(), "b.mul", b).ok());
        EXPECT_TRUE(plan.lockAll({}).ok());
    }
    // Creates both outputs (anonymous or named) and writes their new contents.
    void start(bool anonymous = true) {
        ASSERT_TRUE(outA.create(a, {}, anonymous).ok());
        ASSERT_TRUE(outB.create(b, {}, anonymous).ok());
        fill(outA, "new a");
        fill(outB, "new b");
    }
    ScratchDir dir;
    OutputPlan plan;
    OutputPlace a, b;
    OutputFile outA, outB;
};

TEST(OutputFile, ASecondSwapThatFailsRestoresTheFirst) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // Made unchangeable after the checks of create, as another program might.
    if (!setImmutable(p.dir.at("b.mul"), true)) {
        GTEST_SKIP() << "cannot set the immutable flag here";
    }
    const std::vector<PublishResult> results = publishOutputs({{&p.outA, &p.outB}}, true);
    setImmutable(p.dir.at("b.mul"), false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].state, Published::Kept);
    EXPECT_EQ(results[0].status.message(), p.dir.path() +
                                               "/b.mul: cannot replace: Operation not permitted; " +
                                               p.dir.path() + "/a.mul restored");
    EXPECT_EQ(p.dir.read("a.mul"), "old a");
    EXPECT_EQ(p.dir.read("b.mul"), "old b");
    EXPECT_EQ(p.dir.list(), (std::set<std::string>{"a.mul", "b.mul"}));
}

TEST(OutputFile, NamedTemporariesAreUsedWhereAnonymousOnesAreNot) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(false));
    EXPECT_EQ(p.outA.temporaryName().rfind("a.mul.tmp.", 0), 0u) << p.outA.temporaryName();
    EXPECT_EQ(p.dir.list().size(), 4u);
    p.outB.discard();
    EXPECT_EQ(p.dir.list().size(), 3u) << "a discarded temporary is removed";
    const std::vector<PublishResult> results = publishOutputs({{&p.outA}}, true);
    EXPECT_EQ(results[0].state, Published::Replaced);
    EXPECT_TRUE(results[0].status.ok()) << results[0].status.message();
    EXPECT_EQ(p.dir.read("a.mul"), "new a");
    EXPECT_EQ(p.dir.read("b.mul"), "old b");
    // The previous file goes in the background; once that ends, nothing is left.
    EXPECT_TRUE(p.outA.awaitRemoval().ok());
    EXPECT_EQ(p.dir.list(), (std::set<std::string>{"a.mul", "b.mul"}));
}

TEST(OutputFile, AFailedDirectorySyncIsReported) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    p.a.directory->replaceSyncCall([](int) {
        errno = EIO;
        return -1;
    });
    const std::vector<PublishResult> results = publishOutputs({{&p.outA}}, true);
    EXPECT_EQ(results[0].state, Published::Replaced);
    EXPECT_EQ(results[0].status.message(),
              p.dir.path() + ": cannot sync the directory: Input/output error; " + p.dir.path() +
                  "/a.mul replaced, but a crash now could undo that");
    EXPECT_EQ(p.dir.read("a.mul"), "new a");
    EXPECT_TRUE(p.outA.awaitRemoval().ok());
    EXPECT_EQ(p.dir.list(), (std::set<std::string>{"a.mul", "b.mul"}));
}

TEST(OutputFile, GroupsArePublishedIndependently) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // A directory made where b's file was: b's group fails, a's group still goes in.
    ASSERT_EQ(unlink(p.dir.at("b.mul").c_str()), 0);
    ASSERT_EQ(mkdir(p.dir.at("b.mul").c_str(), 0755), 0);
    p.dir.write("b.mul/inside", "x");
    const std::vector<PublishResult> results = publishOutputs({{&p.outA}, {&p.outB}}, true);
    EXPECT_EQ(results[0].state, Published::Replaced);
    EXPECT_TRUE(results[0].status.ok());
    EXPECT_EQ(p.dir.read("a.mul"), "new a");
    EXPECT_EQ(results[1].state, Published::Kept);
    EXPECT_EQ(results[1].status.message(), p.dir.path() + "/b.mul: cannot replace: Is a directory");
    EXPECT_EQ(p.dir.read("b.mul/inside"), "x");
    EXPECT_TRUE(p.outA.awaitRemoval().ok());
    EXPECT_TRUE(p.outB.awaitRemoval().ok());
    EXPECT_EQ(p.dir.list(), (std::set<std::string>{"a.mul", "b.mul"}));
}

TEST(BackgroundIo, RemovesInTheBackgroundAndReportsEachOutcome) {
    ScratchDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    dir.write("file", "bytes");
    ASSERT_EQ(mkdir(dir.at("full").c_str(), 0755), 0);
    dir.write("full/inside", "x");
    struct Row {
        std::string name;
        int error;
    };
    const std::vector<Row> rows = {{"file", 0}, {"missing", ENOENT}, {"full", EISDIR}};
    {
        BackgroundIo removals;
        std::vector<int> handles;
        for (const Row &row : rows) {
            // A name that is gone once submitted: the kernel must have taken a copy.
            std::string name = row.name;
            handles.push_back(removals.unlink(fd, name));
            name.assign(name.size(), 'x');
        }
        if (handles[0] < 0) {
            close(fd);
            GTEST_SKIP() << "no removal in the background here (io_uring missing or refused)";
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_GE(handles[i], 0) << rows[i].name;
            EXPECT_EQ(removals.wait(handles[i]), rows[i].error) << rows[i].name;
        }
        // Many at once: what cannot start (too many in flight) the caller removes itself, as
        // outputs do, and the destructor waits for the rest.
        for (int i = 0; i < 100; ++i) {
            const std::string name = "many" + std::to_string(i);
            dir.write(name, "x");
            if (removals.unlink(fd, name) < 0) {
                ASSERT_EQ(unlinkat(fd, name.c_str(), 0), 0);
            }
        }
    }
    EXPECT_EQ(dir.list(), (std::set<std::string>{"full"}));
    close(fd);
}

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
        do {
            s = in.read(buffer, sizeof buffer, got);
        } while (s.ok() && got != 0);
        EXPECT_EQ(s.message(), r.message) << r.what;
        EXPECT_EQ(in.checkUnchanged().message(), r.message) << r.what;
    }
}

} // namespace
