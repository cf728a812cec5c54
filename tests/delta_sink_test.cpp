// Writing only what changed, driven in process: an output compared with the file there is kept
// when identical, and otherwise made from the shared or copied prefix and the differing pages,
// always ending byte for byte what was written. Every case runs in the scratch folder (in-kernel
// copy, or by hand) and, as root where they can be made, on XFS and btrfs loop filesystems
// (clone and patch).
#include "loop_filesystem.h"
#include "tool/files/delta_sink.h"
#include "tool/files/group_swap.h"
#include "tool/files/output_file.h"
#include "tool/platform/linux_calls.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// n bytes that no shift of themselves repeats, from seed.
std::string bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// An input that a copy inside the kernel takes in two pieces, and an output made of it: the
// input with a run of pages written over and its short last page written over, each part from
// its own seed (seed, seed + 1, seed + 2).
struct PatchedInput {
    static constexpr std::size_t kInput = (std::size_t{9} << 20) + 4096 + 77;
    static constexpr std::size_t kLastPage = kInput / 4096 * 4096;
    PatchedInput(unsigned seed, std::size_t firstPage, std::size_t pages)
        : first(firstPage * 4096), input(bytes(kInput, seed)), patch(bytes(pages * 4096, seed + 1)),
          tail(bytes(kInput - kLastPage, seed + 2)), next(input) {
        next.replace(first, patch.size(), patch);
        next.replace(kLastPage, tail.size(), tail);
    }
    std::size_t first; // where the run of pages starts
    std::string input, patch, tail, next;
};

// s with the byte at offset changed.
std::string flipped(std::string s, std::size_t offset) {
    s[offset] = static_cast<char>(s[offset] ^ 0x5A);
    return s;
}

struct stat statOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

bool sameTimes(const struct stat &a, const struct stat &b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// How one output through a DeltaSink ended.
struct Outcome {
    std::string error; // "" when it was published
    bool unchanged = false;
    DeltaSink::Way way = DeltaSink::Way::Written;
};

// Writes next as the output "map.mul" of dir (whose final file the caller has made, or not),
// through a DeltaSink, in pieces of an odd size, calling during(bytes so far) after each;
// publishes it durably with backups "~".
Outcome writeThrough(const ScratchDir &dir, const std::string &next,
                     const std::function<void(std::size_t)> &during = {}) {
    Outcome outcome;
    OutputPlan plan;
    OutputPlace place;
    EXPECT_TRUE(plan.add(dir.path(), "map.mul", place).ok());
    EXPECT_TRUE(plan.lockAll({}).ok());
    OutputFile out;
    Status s = out.create(place, {});
    EXPECT_TRUE(s.ok()) << s.message();
    {
        DeltaSink sink(&out, place, true);
        constexpr std::size_t kPiece = 100003;
        for (std::size_t at = 0; s.ok() && at < next.size(); at += kPiece) {
            const std::size_t n = std::min(kPiece, next.size() - at);
            s = sink.write(reinterpret_cast<const std::uint8_t *>(next.data() + at), n);
            if (during) {
                during(at + n);
            }
        }
        if (s.ok()) {
            s = sink.finish();
        }
        outcome.unchanged = sink.unchanged();
        outcome.way = sink.way();
    }
    if (s.ok()) {
        s = out.finish(true);
    }
    if (s.ok()) {
        PublishOptions options;
        options.backupSuffix = "~";
        s = publishGroup({&out}, options).status;
    }
    out.discard();
    outcome.error = s.ok() ? "" : s.message();
    return outcome;
}

class DeltaSinkTest : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        const std::string type = GetParam();
        if (type != "here") {
            fs_ = std::make_unique<LoopFilesystem>(type);
            if (!fs_->ready()) {
                GTEST_SKIP() << fs_->why();
            }
        }
    }
    void TearDown() override { failCopies(0, 0); }
    std::unique_ptr<ScratchDir> scratch() const { return scratchIn(fs_ ? fs_->path() : ""); }
    // The way an output that differs is made here when nothing is refused.
    DeltaSink::Way sharedWay() const {
        return fs_ ? DeltaSink::Way::Cloned : DeltaSink::Way::Copied;
    }
    std::unique_ptr<LoopFilesystem> fs_;
};

constexpr std::size_t kSize = (std::size_t{3} << 20) + 123;

TEST_P(DeltaSinkTest, AnIdenticalOutputKeepsTheFileThereWithItsInodeAndTimes) {
    const auto dir = scratch();
    const std::string old = bytes(kSize, 1);
    dir->write("map.mul", old);
    const struct stat before = statOf(dir->at("map.mul"));
    usleep(20000); // so that a rewrite would show in the times
    const Outcome o = writeThrough(*dir, old);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.unchanged);
    EXPECT_EQ(o.way, DeltaSink::Way::Compared);
    const struct stat after = statOf(dir->at("map.mul"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(sameTimes(before, after));
    // No backup: nothing was replaced.
    EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul"}));
    EXPECT_EQ(dir->read("map.mul"), old);
}

TEST_P(DeltaSinkTest, EveryDifferenceGivesExactlyTheNewBytes) {
    const std::string old = bytes(kSize, 2);
    std::string everyPage = old;
    for (char &c : everyPage) {
        c = static_cast<char>(~c);
    }
    const struct {
        const char *what;
        std::string next;
    } cases[] = {
        {"first byte", flipped(old, 0)},
        {"a middle byte", flipped(old, kSize / 2)},
        {"the last byte", flipped(old, kSize - 1)},
        {"a byte at a page's end", flipped(old, 5 * 4096 - 1)},
        {"longer", old + bytes(5000, 3)},
        {"shorter", old.substr(0, kSize - 5000)},
        {"shorter, within the last page", old.substr(0, kSize - 7)},
        {"empty", ""},
        {"every page", everyPage},
        {"scattered pages", flipped(flipped(flipped(old, 100000), 1500000), 3000000)},
    };
    for (const auto &c : cases) {
        const auto dir = scratch();
        dir->write("map.mul", old);
        const ino_t before = statOf(dir->at("map.mul")).st_ino;
        const Outcome o = writeThrough(*dir, c.next);
        EXPECT_EQ(o.error, "") << c.what;
        EXPECT_FALSE(o.unchanged) << c.what;
        EXPECT_EQ(o.way, sharedWay()) << c.what;
        EXPECT_TRUE(dir->read("map.mul") == c.next) << c.what;
        EXPECT_NE(statOf(dir->at("map.mul")).st_ino, before) << c.what;
        // The previous file, kept as the backup, never saw the patching.
        EXPECT_TRUE(dir->read("map.mul~") == old) << c.what;
        EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul", "map.mul~"})) << c.what;
    }
    // With nothing there, the output is written as it comes.
    const auto dir = scratch();
    const Outcome o = writeThrough(*dir, old);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.way, DeltaSink::Way::Written);
    EXPECT_TRUE(dir->read("map.mul") == old);
}

TEST_P(DeltaSinkTest, RefusedClonesAndCopiesFallBackAtAnyCall) {
    // 20 MiB: the prefix of 17 MiB takes the clone's call, then in-kernel copies of 8 MiB.
    const std::size_t size = std::size_t{20} << 20;
    const std::string old = bytes(size, 4);
    const std::string next = flipped(old, std::size_t{17} << 20);
    const struct {
        const char *what;
        int first;
        int error;
    } cases[] = {
        {"the clone refused", 1, EOPNOTSUPP},     {"the clone across filesystems", 1, EXDEV},
        {"the clone of a busy file", 1, ETXTBSY}, {"the first copy refused", 2, EINVAL},
        {"a copy refused midway", 3, EXDEV},
    };
    for (const auto &c : cases) {
        const auto dir = scratch();
        dir->write("map.mul", old);
        failCopies(c.first, c.error);
        const Outcome o = writeThrough(*dir, next);
        failCopies(0, 0);
        EXPECT_EQ(o.error, "") << c.what;
        // Where the clone works, only its refusal changes the way.
        EXPECT_EQ(o.way, c.first == 1 ? DeltaSink::Way::Copied : sharedWay()) << c.what;
        EXPECT_TRUE(dir->read("map.mul") == next) << c.what;
        EXPECT_TRUE(dir->read("map.mul~") == old) << c.what;
    }
    // A full disk is a failure to write, not a refusal: the file there stays. (Where the clone
    // works, the copies are not made.)
    for (const int first : {1, 2}) {
        if (first == 2 && fs_ != nullptr) {
            continue;
        }
        const auto dir = scratch();
        dir->write("map.mul", old);
        failCopies(first, ENOSPC);
        const Outcome o = writeThrough(*dir, next);
        failCopies(0, 0);
        EXPECT_EQ(o.error, dir->path() + "/map.mul: cannot write: No space left on device")
            << first;
        EXPECT_TRUE(dir->read("map.mul") == old);
        EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul"}));
    }
}

TEST_P(DeltaSinkTest, AFullDiskWhilePatchingIsAFailureToWrite) {
    if (fs_ == nullptr) {
        GTEST_SKIP() << "patching needs a filesystem that shares blocks";
    }
    const auto dir = scratch();
    const std::string old = bytes(kSize, 8);
    dir->write("map.mul", old);
    // One page in four differs: patched to the end, each patch taking a block of its own.
    std::string next = old;
    for (std::size_t page = 0; page < kSize / 4096; page += 4) {
        next = flipped(std::move(next), page * 4096 + 17);
    }
    // The free space taken but for 128 KiB: filled until nothing more fits (free space as
    // statvfs tells it is not exact on btrfs), then given back.
    const int filler = open(dir->at("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    off_t filled = 0;
    for (const off_t step : {off_t{1} << 20, off_t{64} << 10, off_t{4} << 10}) {
        while (posix_fallocate(filler, filled, step) == 0) {
            filled += step;
        }
    }
    const bool room = ftruncate(filler, std::max<off_t>(0, filled - (off_t{128} << 10))) == 0;
    close(filler);
    ASSERT_TRUE(room);
    sync();
    const Outcome o = writeThrough(*dir, next);
    unlink(dir->at("filler").c_str());
    EXPECT_NE(o.error.find("No space left on device"), std::string::npos) << o.error;
    EXPECT_TRUE(dir->read("map.mul") == old);
    EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul"}));
}

TEST_P(DeltaSinkTest, AFileChangedWhileComparedIsNeverKeptNorCopiedFrom) {
    const std::string old = bytes(kSize, 5);
    const std::string other = bytes(kSize, 6);
    const struct {
        const char *what;
        std::function<void(const ScratchDir &)> change;
        std::string there; // what the final name holds afterwards, unless published
    } changes[] = {
        {"written in place",
         [](const ScratchDir &dir) {
             const int fd = open(dir.at("map.mul").c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "x", 1, 10), 1);
             close(fd);
         },
         [&] {
             std::string s = old;
             s[10] = 'x';
             return s;
         }()},
        {"cut short",
         [](const ScratchDir &dir) { ASSERT_EQ(truncate(dir.at("map.mul").c_str(), 1000), 0); },
         old.substr(0, 1000)},
        {"replaced",
         [&other](const ScratchDir &dir) {
             dir.write("other", other);
             ASSERT_EQ(rename(dir.at("other").c_str(), dir.at("map.mul").c_str()), 0);
         },
         other},
    };
    for (const auto &c : changes) {
        for (const bool differs : {false, true}) {
            const std::string next = differs ? flipped(old, kSize - 1) : old;
            const auto dir = scratch();
            dir->write("map.mul", old);
            bool changed = false;
            const Outcome o = writeThrough(*dir, next, [&](std::size_t written) {
                if (!changed && written > kSize / 2) {
                    usleep(20000); // so that the change shows in the times
                    c.change(*dir);
                    changed = true;
                }
            });
            const std::string what = std::string(c.what) + (differs ? ", output differs" : "");
            EXPECT_EQ(o.error, dir->path() +
                                   "/map.mul: the file there changed while this run compared "
                                   "it with its new contents; run again")
                << what;
            EXPECT_FALSE(o.unchanged) << what;
            EXPECT_TRUE(dir->read("map.mul") == c.there) << what;
            EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul"})) << what;
        }
    }
}

TEST_P(DeltaSinkTest, ADryRunOnlyCompares) {
    const auto dir = scratch();
    const std::string old = bytes(kSize, 7);
    dir->write("map.mul", old);
    OutputPlan plan;
    OutputPlace place;
    ASSERT_TRUE(plan.add(dir->path(), "map.mul", place).ok());
    for (const bool same : {true, false}) {
        const std::string next = same ? old : flipped(old, 12345);
        DeltaSink sink(nullptr, place, false);
        ASSERT_TRUE(
            sink.write(reinterpret_cast<const std::uint8_t *>(next.data()), next.size()).ok());
        ASSERT_TRUE(sink.finish().ok());
        EXPECT_EQ(sink.unchanged(), same);
    }
    EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul"}));
}

// A pass that clones its inputs into a pair of outputs and cannot clone the second undoes the
// first: that output is compared and written as if it had never been cloned.
TEST_P(DeltaSinkTest, AnUndoneCloneOfTheInputLeavesTheOutputComparedAsBefore) {
    const auto dir = scratch();
    dir->write("map.mul", bytes(kSize, 8));
    dir->write("input", bytes(kSize, 9));
    struct Case {
        bool refused; // the clone refused at its first call
        bool same;    // the output is the file there
    };
    for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.refused ? "refused" : "cloned") + (c.same ? ", same" : ""));
        const std::string there = dir->read("map.mul");
        const std::string next = c.same ? there : flipped(there, 2345678);
        OutputPlan plan;
        OutputPlace place;
        ASSERT_TRUE(plan.add(dir->path(), "map.mul", place).ok());
        ASSERT_TRUE(plan.lockAll({}).ok());
        OutputFile out;
        ASSERT_TRUE(out.create(place, {}).ok());
        const int input = open(dir->at("input").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        if (c.refused) {
            failCopies(1, EOPNOTSUPP);
        }
        Status s;
        {
            DeltaSink sink(&out, place, false);
            EXPECT_EQ(sink.cloneInput(input), fs_ != nullptr && !c.refused);
            failCopies(0, 0);
            s = sink.dropClonedInput();
            ASSERT_TRUE(s.ok()) << s.message();
            s = sink.write(reinterpret_cast<const std::uint8_t *>(next.data()), next.size());
            if (s.ok()) {
                s = sink.finish();
            }
            EXPECT_EQ(sink.unchanged(), c.same);
            EXPECT_EQ(sink.way(), c.same ? DeltaSink::Way::Compared : sharedWay());
        }
        close(input);
        if (s.ok()) {
            s = out.finish(true);
        }
        if (s.ok()) {
            s = publishGroup({&out}, PublishOptions()).status;
        }
        out.discard();
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_TRUE(dir->read("map.mul") == next);
    }
    EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul", "input"}));
}

// An input the filesystem cannot clone is copied inside the kernel where no file is there (a
// file there is compared instead, to be kept when identical): the output is the input with the
// pages written over it, as a clone is. A copy refused or failing at its first call or midway
// (the input takes two pieces) leaves the output empty, to be written in full.
TEST_P(DeltaSinkTest, AnInputThatCannotBeClonedIsCopiedOrTheOutputWrittenInFull) {
    const auto dir = scratch();
    // The output: the input with two page runs changed, one of them the short last page.
    const PatchedInput made(11, 5, 3);
    constexpr std::size_t kInput = PatchedInput::kInput, lastPage = PatchedInput::kLastPage;
    const std::size_t kFirst = made.first;
    const std::string &input = made.input, &patch = made.patch, &tail = made.tail,
                      &next = made.next;
    dir->write("input", input);
    struct Case {
        int first; // the clone or copy call that fails first, from 1; 0 for none
        int error;
        bool there; // a final file (other bytes) is there
    };
    // Here the clone is call 1 (refused by the filesystem) and the copy pieces calls 2 and 3.
    for (const Case c :
         {Case{0, 0, false}, Case{0, 0, true}, Case{1, EOPNOTSUPP, true}, Case{2, EXDEV, false},
          Case{3, EOPNOTSUPP, false}, Case{3, ENOSPC, false}}) {
        SCOPED_TRACE("first " + std::to_string(c.first) + ", error " + std::to_string(c.error) +
                     (c.there ? ", file there" : ""));
        if (c.there) {
            dir->write("map.mul", bytes(kInput, 14));
        } else {
            unlink(dir->at("map.mul").c_str());
        }
        OutputPlan plan;
        OutputPlace place;
        ASSERT_TRUE(plan.add(dir->path(), "map.mul", place).ok());
        ASSERT_TRUE(plan.lockAll({}).ok());
        OutputFile out;
        ASSERT_TRUE(out.create(place, {}).ok());
        const int fd = open(dir->at("input").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        failCopies(c.first, c.error);
        // A clone takes one call, so only a refusal at the first call reaches it.
        const bool taken = fs_ != nullptr ? c.first != 1 : !c.there && c.first == 0;
        Status s;
        {
            DeltaSink sink(&out, place, false);
            const bool cloned = sink.cloneInput(fd);
            failCopies(0, 0);
            EXPECT_EQ(cloned, taken);
            if (cloned) {
                EXPECT_EQ(sink.way(), fs_ != nullptr ? DeltaSink::Way::ClonedInput
                                                     : DeltaSink::Way::CopiedInput);
                s = sink.writePages(kFirst, reinterpret_cast<const std::uint8_t *>(patch.data()),
                                    patch.size());
                if (s.ok()) {
                    s = sink.writePages(
                        lastPage, reinterpret_cast<const std::uint8_t *>(tail.data()), tail.size());
                }
            } else {
                struct stat st {};
                ASSERT_EQ(fstat(out.descriptor(), &st), 0);
                EXPECT_EQ(st.st_size, 0); // nothing of a failed copy is left
                s = sink.write(reinterpret_cast<const std::uint8_t *>(next.data()), next.size());
            }
            if (s.ok()) {
                s = sink.finish();
            }
            EXPECT_FALSE(sink.unchanged());
        }
        close(fd);
        if (s.ok()) {
            s = out.finish(true);
        }
        if (s.ok()) {
            s = publishGroup({&out}, PublishOptions()).status;
        }
        out.discard();
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_TRUE(dir->read("map.mul") == next);
        EXPECT_TRUE(dir->read("input") == input);
    }
}

// A pass that writes only some pages over its input asks, where the input cannot be cloned,
// whether the file there holds those pages; once one differs, the input is copied inside the
// kernel and the pages written over it. A copy refused at its first call or midway (the input
// takes two pieces) leaves the output empty, to be compared and written as before; one that
// fails otherwise fails the output, and the file there stays.
TEST_P(DeltaSinkTest, AnInputCopiedOverAFileThatDiffersIsTheInputWithItsPages) {
    const auto dir = scratch();
    // The output: the input with a run of pages changed and the short last page.
    const PatchedInput made(21, 7, 2);
    constexpr std::size_t kInput = PatchedInput::kInput, lastPage = PatchedInput::kLastPage;
    const std::size_t kFirst = made.first;
    const std::string &input = made.input, &patch = made.patch, &tail = made.tail,
                      &next = made.next;
    dir->write("input", input);
    // The file there: the output but for the last page's last byte.
    const std::string there = flipped(next, kInput - 1);
    const auto *const tailBytes = reinterpret_cast<const std::uint8_t *>(tail.data());
    struct Case {
        int first; // the copy call that fails first, from 1; 0 for none
        int error;
        const char *failure; // how the output fails, "" when it is published
    };
    for (const Case c :
         {Case{0, 0, ""}, Case{1, EXDEV, ""}, Case{1, EINVAL, ""}, Case{2, EOPNOTSUPP, ""},
          Case{1, ENOSPC, "No space left on device"}, Case{2, EIO, "Input/output error"}}) {
        SCOPED_TRACE("first " + std::to_string(c.first) + ", error " + std::to_string(c.error));
        dir->write("map.mul", there);
        const struct stat before = statOf(dir->at("map.mul"));
        OutputPlan plan;
        OutputPlace place;
        ASSERT_TRUE(plan.add(dir->path(), "map.mul", place).ok());
        ASSERT_TRUE(plan.lockAll({}).ok());
        OutputFile out;
        ASSERT_TRUE(out.create(place, {}).ok());
        const int fd = open(dir->at("input").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Status s;
        {
            DeltaSink sink(&out, place, true);
            ASSERT_TRUE(sink.comparesFinal());
            EXPECT_EQ(sink.finalSize(), kInput);
            // The file there holds the first page run, not the last page.
            bool holds = false;
            ASSERT_TRUE(
                sink.finalHolds(kFirst,
                                reinterpret_cast<const std::uint8_t *>(next.data() + kFirst),
                                patch.size(), holds)
                    .ok());
            EXPECT_TRUE(holds);
            ASSERT_TRUE(sink.finalHolds(lastPage, tailBytes, tail.size(), holds).ok());
            EXPECT_FALSE(holds);
            // Nor anything past its end.
            ASSERT_TRUE(sink.finalHolds(lastPage + 4096, tailBytes, 1, holds).ok());
            EXPECT_FALSE(holds);
            failCopies(c.first, c.error);
            bool copied = false;
            s = sink.copyInputOverFinal(fd, copied);
            failCopies(0, 0);
            EXPECT_EQ(copied, c.first == 0);
            if (copied) {
                EXPECT_EQ(sink.way(), DeltaSink::Way::CopiedInput);
                s = sink.writePages(kFirst, reinterpret_cast<const std::uint8_t *>(patch.data()),
                                    patch.size());
                if (s.ok()) {
                    s = sink.writePages(lastPage, tailBytes, tail.size());
                }
            } else {
                struct stat st {};
                ASSERT_EQ(fstat(out.descriptor(), &st), 0);
                EXPECT_EQ(st.st_size, 0); // nothing of a failed copy is left
                if (s.ok()) {
                    s = sink.write(reinterpret_cast<const std::uint8_t *>(next.data()),
                                   next.size());
                }
            }
            if (s.ok()) {
                s = sink.finish();
            }
            EXPECT_FALSE(sink.unchanged());
        }
        close(fd);
        if (s.ok()) {
            s = out.finish(true);
        }
        if (s.ok()) {
            s = publishGroup({&out}, PublishOptions()).status;
        }
        out.discard();
        EXPECT_TRUE(dir->read("input") == input);
        EXPECT_EQ(dir->list(), (std::set<std::string>{"map.mul", "input"}));
        if (*c.failure == '\0') {
            ASSERT_TRUE(s.ok()) << s.message();
            EXPECT_TRUE(dir->read("map.mul") == next);
            EXPECT_NE(statOf(dir->at("map.mul")).st_ino, before.st_ino);
        } else {
            EXPECT_EQ(s.message(), dir->path() + "/map.mul: cannot write: " + c.failure);
            EXPECT_TRUE(dir->read("map.mul") == there);
            EXPECT_TRUE(sameTimes(before, statOf(dir->at("map.mul"))));
        }
    }
    // With nothing there, nothing is copied over it.
    unlink(dir->at("map.mul").c_str());
    OutputPlan plan;
    OutputPlace place;
    ASSERT_TRUE(plan.add(dir->path(), "map.mul", place).ok());
    OutputFile out;
    ASSERT_TRUE(out.create(place, {}).ok());
    const int fd = open(dir->at("input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        DeltaSink sink(&out, place, true);
        EXPECT_FALSE(sink.comparesFinal());
        bool copied = true;
        EXPECT_TRUE(sink.copyInputOverFinal(fd, copied).ok());
        EXPECT_FALSE(copied);
    }
    close(fd);
    out.discard();
}

std::string placeName(const testing::TestParamInfo<const char *> &info) {
    const std::string name = info.param;
    return name == "here" ? "ScratchFolder" : name == "xfs" ? "Xfs" : "Btrfs";
}

INSTANTIATE_TEST_SUITE_P(Filesystems, DeltaSinkTest, testing::Values("here", "xfs", "btrfs"),
                         placeName);

} // namespace
