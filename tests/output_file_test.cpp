// The steps of publishing outputs, driven in process: a group replaces all its names or none,
// named temporaries where anonymous ones are not used, and every failure reported. Each test
// runs on the helper thread and without it, on a filesystem with every call publishing uses
// and with the fallbacks forced.
#include "loop_filesystem.h"
#include "tool/files/group_swap.h"
#include "tool/files/output_file.h"
#include "tool/files/temporary_name.h"
#include "tool/platform/linux_calls.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One way of publishing: on the helper thread or not, with some calls missing.
struct Way {
    const char *name;
    bool background;
    MissingCalls missing;
};

const Way kWays[] = {
    {"Direct", false, {}},
    {"Background", true, {}},
    {"NoExchange", false, {true, false, false}},
    {"NoExchangeBackground", true, {true, false, false}},
    {"NoLinksNorAnonymous", false, {true, true, true}},
    {"NoLinksNorAnonymousBackground", true, {true, true, true}},
};

class Publishing : public testing::TestWithParam<Way> {
protected:
    void SetUp() override { pretendMissing(GetParam().missing); }
    void TearDown() override {
        pretendMissing({});
        failRenames(0, 0, 0);
    }
    // Options for this way, durable.
    PublishOptions options(const std::string &suffix = "") const {
        PublishOptions o;
        o.background = GetParam().background;
        o.backupSuffix = suffix;
        return o;
    }
    // Publishes group this way.
    PublishResult publish(std::vector<OutputFile *> group, const std::string &suffix = "") const {
        return publishInBackground(std::move(group), options(suffix)).wait();
    }
    // Renames one swap takes, with a previous file: one, or two where the previous file must
    // be moved aside first.
    int renamesPerSwap() const { return GetParam().missing.links ? 2 : 1; }
};

void PrintTo(const Way &way, std::ostream *os) {
    *os << way.name;
}

std::string wayName(const testing::TestParamInfo<Way> &info) {
    return info.param.name;
}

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
    // Every file of the directory and its contents.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        for (const std::string &name : dir.list()) {
            all[name] = dir.read(name);
        }
        return all;
    }
    ScratchDir dir;
    OutputPlan plan;
    OutputPlace a, b;
    OutputFile outA, outB;
};

using Files = std::map<std::string, std::string>;

TEST_P(Publishing, ASecondSwapThatFailsRestoresTheFirst) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // Made unchangeable after the checks of create, as another program might.
    if (!setImmutable(p.dir.at("b.mul"), true)) {
        GTEST_SKIP() << "cannot set the immutable flag here";
    }
    const PublishResult result = publish({&p.outA, &p.outB});
    setImmutable(p.dir.at("b.mul"), false);
    EXPECT_EQ(result.state, Published::Kept);
    EXPECT_EQ(result.status.message(), p.dir.path() +
                                           "/b.mul: cannot replace: Operation not permitted; " +
                                           p.dir.path() + "/a.mul restored");
    EXPECT_EQ(p.contents(), (Files{{"a.mul", "old a"}, {"b.mul", "old b"}}));
}

TEST_P(Publishing, ASwapThatFailsAtEachRenameLeavesThePreviousPair) {
    // Every rename of the group's swap made to fail in turn: the pair stays as it was.
    const int renames = 2 * renamesPerSwap();
    for (int failing = 1; failing <= renames; ++failing) {
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start());
        failRenames(failing, failing, EIO);
        const PublishResult result = publish({&p.outA, &p.outB});
        failRenames(0, 0, 0);
        EXPECT_EQ(result.state, Published::Kept) << failing;
        EXPECT_NE(result.status.message().find("cannot replace: Input/output error"),
                  std::string::npos)
            << result.status.message();
        EXPECT_EQ(p.contents(), (Files{{"a.mul", "old a"}, {"b.mul", "old b"}})) << failing;
    }
}

TEST_P(Publishing, AnOutputThatWasNewIsTakenBackWhenItsPartnerFails) {
    ScratchDir dir;
    dir.write("b.mul", "old b");
    OutputPlan plan;
    OutputPlace a, b;
    ASSERT_TRUE(plan.add(dir.path(), "a.mul", a).ok());
    ASSERT_TRUE(plan.add(dir.path(), "b.mul", b).ok());
    OutputFile outA, outB;
    ASSERT_TRUE(outA.create(a, {}).ok());
    ASSERT_TRUE(outB.create(b, {}).ok());
    fill(outA, "new a");
    fill(outB, "new b");
    // a takes a free name after trying to exchange it (two renames), or with one rename where
    // there is no exchange; the last rename of b's swap fails.
    const int last = (GetParam().missing.exchange ? 1 : 2) + renamesPerSwap();
    failRenames(last, last, EIO);
    const PublishResult result = publish({&outA, &outB});
    failRenames(0, 0, 0);
    EXPECT_EQ(result.state, Published::Kept);
    EXPECT_EQ(result.status.message(), dir.path() + "/b.mul: cannot replace: Input/output error; " +
                                           dir.path() + "/a.mul restored");
    EXPECT_EQ(dir.list(), (std::set<std::string>{"b.mul"}));
    EXPECT_EQ(dir.read("b.mul"), "old b");
}

TEST_P(Publishing, ARollbackThatFailsKeepsEveryPreviousFileItNames) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // The swap of b fails, and so does every rename after it: putting a back included.
    failRenames(2 * renamesPerSwap(), 100, EIO);
    const PublishResult result = publish({&p.outA, &p.outB});
    failRenames(0, 0, 0);
    EXPECT_EQ(result.state, Published::Mixed);
    const std::string &text = result.status.message();
    EXPECT_NE(text.find(p.dir.path() + "/a.mul: replaced and cannot be restored"),
              std::string::npos)
        << text;
    const Files files = p.contents();
    EXPECT_EQ(files.at("a.mul"), "new a");
    // Nothing previous is lost, and each previous file not under its own name is named.
    std::size_t kept = 0;
    for (const auto &[name, bytes] : files) {
        if (bytes == "old a" || bytes == "old b") {
            ++kept;
            if (name != "a.mul" && name != "b.mul") {
                EXPECT_NE(text.find("kept as " + p.dir.at(name)), std::string::npos) << text;
            }
        }
        EXPECT_NE(bytes, "new b") << "the new b, never published, is left as " << name;
    }
    EXPECT_EQ(kept, 2u) << text;
}

TEST_P(Publishing, NamedTemporariesAreUsedWhereAnonymousOnesAreNot) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(false));
    EXPECT_EQ(p.outA.temporaryName().rfind(".updatemap-a.mul-", 0), 0u) << p.outA.temporaryName();
    EXPECT_EQ(p.dir.list().size(), 4u);
    p.outB.discard();
    EXPECT_EQ(p.dir.list().size(), 3u) << "a discarded temporary is removed";
    const PublishResult result = publish({&p.outA});
    EXPECT_EQ(result.state, Published::Replaced);
    EXPECT_TRUE(result.status.ok()) << result.status.message();
    EXPECT_TRUE(result.removals.empty());
    EXPECT_EQ(p.contents(), (Files{{"a.mul", "new a"}, {"b.mul", "old b"}}));
}

TEST_P(Publishing, AFailedDirectorySyncIsReported) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    p.a.directory->replaceSyncCall([](int) {
        errno = EIO;
        return -1;
    });
    p.outB.discard();
    const PublishResult result = publish({&p.outA});
    EXPECT_EQ(result.state, Published::Replaced);
    EXPECT_EQ(result.status.message(),
              p.dir.path() + ": cannot sync the directory: Input/output error; " + p.dir.path() +
                  "/a.mul replaced, but a crash now could undo that");
    EXPECT_EQ(p.contents(), (Files{{"a.mul", "new a"}, {"b.mul", "old b"}}));
}

TEST_P(Publishing, GroupsArePublishedIndependently) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // A directory made where b's file was: b's group fails, a's group still goes in.
    ASSERT_EQ(unlink(p.dir.at("b.mul").c_str()), 0);
    ASSERT_EQ(mkdir(p.dir.at("b.mul").c_str(), 0755), 0);
    p.dir.write("b.mul/inside", "x");
    const PublishResult first = publish({&p.outA});
    const PublishResult second = publish({&p.outB});
    EXPECT_EQ(first.state, Published::Replaced);
    EXPECT_TRUE(first.status.ok());
    EXPECT_EQ(p.dir.read("a.mul"), "new a");
    EXPECT_EQ(second.state, Published::Kept);
    EXPECT_EQ(second.status.message(), p.dir.path() + "/b.mul: cannot replace: Is a directory");
    EXPECT_EQ(p.dir.read("b.mul/inside"), "x");
    EXPECT_EQ(p.dir.list(), (std::set<std::string>{"a.mul", "b.mul"}));
}

TEST_P(Publishing, NewOutputsTakeNamesThatWereFree) {
    ScratchDir dir;
    OutputPlan plan;
    OutputPlace a, b;
    ASSERT_TRUE(plan.add(dir.path(), "a.mul", a).ok());
    ASSERT_TRUE(plan.add(dir.path(), "b.mul", b).ok());
    ASSERT_TRUE(plan.lockAll({}).ok());
    OutputFile outA, outB;
    ASSERT_TRUE(outA.create(a, {}).ok());
    ASSERT_TRUE(outB.create(b, {}).ok());
    fill(outA, "new a");
    fill(outB, "new b");
    const PublishResult result = publish({&outA, &outB}, "~");
    EXPECT_TRUE(result.status.ok()) << result.status.message();
    EXPECT_EQ(dir.list(), (std::set<std::string>{"a.mul", "b.mul"})) << "no backup of nothing";
    EXPECT_EQ(dir.read("b.mul"), "new b");
}

TEST_P(Publishing, ReplacedOutputsAreKeptAsBackups) {
    // Each row: the directory before, then one run per entry of news publishing the pair (or
    // a alone), and the directory expected after.
    struct Row {
        const char *what;
        Files before;
        std::vector<std::pair<std::string, std::string>> runs; // new a, new b ("" = a alone)
        Files after;
    };
    const std::vector<Row> rows = {
        {"no previous output", {}, {{"new a", ""}}, {{"a.mul", "new a"}}},
        {"one", {{"a.mul", "old a"}}, {{"new a", ""}}, {{"a.mul", "new a"}, {"a.mul~", "old a"}}},
        {"an older backup is replaced",
         {{"a.mul", "old a"}, {"a.mul~", "older a"}},
         {{"new a", ""}},
         {{"a.mul", "new a"}, {"a.mul~", "old a"}}},
        {"two runs in a row",
         {{"a.mul", "old a"}},
         {{"new a", ""}, {"newer a", ""}},
         {{"a.mul", "newer a"}, {"a.mul~", "new a"}}},
        {"the pair",
         {{"a.mul", "old a"}, {"b.mul", "old b"}, {"b.mul~", "older b"}},
         {{"new a", "new b"}},
         {{"a.mul", "new a"}, {"a.mul~", "old a"}, {"b.mul", "new b"}, {"b.mul~", "old b"}}},
        {"the pair, one new",
         {{"a.mul", "old a"}},
         {{"new a", "new b"}},
         {{"a.mul", "new a"}, {"a.mul~", "old a"}, {"b.mul", "new b"}}},
    };
    for (const Row &row : rows) {
        ScratchDir dir;
        for (const auto &[name, bytes] : row.before) {
            dir.write(name, bytes);
        }
        OutputPlan plan;
        OutputPlace a, b;
        ASSERT_TRUE(plan.add(dir.path(), "a.mul", a).ok());
        ASSERT_TRUE(plan.add(dir.path(), "b.mul", b).ok());
        for (const auto &[newA, newB] : row.runs) {
            OutputFile outA, outB;
            ASSERT_TRUE(outA.create(a, {}).ok());
            fill(outA, newA);
            std::vector<OutputFile *> group{&outA};
            if (!newB.empty()) {
                ASSERT_TRUE(outB.create(b, {}).ok());
                fill(outB, newB);
                group.push_back(&outB);
            }
            const PublishResult result = publish(group, "~");
            EXPECT_TRUE(result.status.ok()) << row.what << ": " << result.status.message();
        }
        Files after;
        for (const std::string &name : dir.list()) {
            after[name] = dir.read(name);
        }
        EXPECT_EQ(after, row.after) << row.what;
    }
}

TEST_P(Publishing, AFailureAtAnyStepLeavesOldOutputsOrNewOnesWithBackups) {
    // Every rename of publishing the pair with backups made to fail in turn. Where there are
    // hard links, the backups are made first (links renamed over the backup names), then the
    // swaps; without them, each swap moves the older backup aside, the previous file to its
    // backup name and the new file to the final name. Any failure leaves the previous outputs
    // and the older backups.
    const int renames = GetParam().missing.links ? 6 : 4;
    for (int failing = 1; failing <= renames + 1; ++failing) {
        Pair p;
        p.dir.write("a.mul~", "older a");
        p.dir.write("b.mul~", "older b");
        ASSERT_NO_FATAL_FAILURE(p.start());
        failRenames(failing, failing, EIO);
        const PublishResult result = publish({&p.outA, &p.outB}, "~");
        failRenames(0, 0, 0);
        const Files old = {
            {"a.mul", "old a"}, {"a.mul~", "older a"}, {"b.mul", "old b"}, {"b.mul~", "older b"}};
        const Files published = {
            {"a.mul", "new a"}, {"a.mul~", "old a"}, {"b.mul", "new b"}, {"b.mul~", "old b"}};
        EXPECT_EQ(p.contents(), failing <= renames ? old : published) << failing;
        EXPECT_EQ(result.state, failing <= renames ? Published::Kept : Published::Replaced)
            << failing;
        EXPECT_EQ(result.status.ok(), failing > renames)
            << failing << ": " << result.status.message();
    }
}

TEST(OutputPlan, LeftoversAreDealtWithByWhatTheyHold) {
    // What a killed run can leave beside a final file a.mul (backup a.mul~), and what the next
    // run makes of it: new files and second names go, previous files and older backups get
    // their names back or one the user sees, and names the tool did not make stay.
    const std::string fresh = temporaryNameFor("a.mul", FreshName::New);
    const std::string link = temporaryNameFor("a.mul", FreshName::Link);
    const std::string previous = temporaryNameFor("a.mul", FreshName::Previous);
    const std::string older = temporaryNameFor("a.mul", FreshName::Older);
    const std::string moved = temporaryNameFor("a.mul", FreshName::Moved);
    // A name in the tool's style with a wrong check letter, as a user may type one.
    const std::string ofB = temporaryNameFor("b.mul");
    std::string forged = fresh;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    struct Row {
        const char *what;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after; // "a.mul.previous-*": a kept name
        std::size_t warnings;
    };
    const std::vector<Row> rows = {
        {"a new file", {{"a.mul", "old"}, {fresh, "half new"}}, {{"a.mul", "old"}}, 0},
        {"a new file of a first run", {{fresh, "half new"}}, {}, 0},
        {"a second name", {{"a.mul", "old"}, {link, "old"}}, {{"a.mul", "old"}}, 0},
        {"the previous file, its name missing",
         {{previous, "old"}, {fresh, "new"}},
         {{"a.mul", "old"}},
         1},
        {"the previous file beside the new one",
         {{"a.mul", "new"}, {previous, "old"}},
         {{"a.mul", "new"}, {"a.mul.previous-*", "old"}},
         1},
        {"the older backup, its name missing",
         {{"a.mul", "old"}, {older, "older"}},
         {{"a.mul", "old"}, {"a.mul~", "older"}},
         1},
        {"the older backup, the previous file under the backup name a marker names",
         {{"a.mul~", "old"}, {older, "older"}, {fresh, "new"}, {moved, "a.mul~"}},
         {{"a.mul", "old"}, {"a.mul~", "older"}},
         2},
        {"the older backup, the previous file under the backup name, no marker",
         {{"a.mul~", "old"}, {older, "older"}, {fresh, "new"}},
         {{"a.mul~", "old"}, {"a.mul.previous-*", "older"}},
         1},
        {"a marker that names a file of no backup",
         {{"cfg.txt", "mine"}, {moved, "cfg.txt"}},
         {{"cfg.txt", "mine"}},
         0},
        {"the older backup the run replaced",
         {{"a.mul", "new"}, {"a.mul~", "old"}, {older, "older"}},
         {{"a.mul", "new"}, {"a.mul~", "old"}},
         0},
        {"names the tool did not make",
         {{"a.mul", "old"},
          {forged, "the user's"},
          {".updatemap-a.mul-AbCd12", "the user's"},
          {"a.mul.previous-AbCd12", "the user's"},
          {ofB, "another output's"}},
         {{"a.mul", "old"},
          {forged, "the user's"},
          {".updatemap-a.mul-AbCd12", "the user's"},
          {"a.mul.previous-AbCd12", "the user's"},
          {ofB, "another output's"}},
         0},
    };
    for (const Row &row : rows) {
        ScratchDir dir;
        for (const auto &[name, bytes] : row.before) {
            if (name != link) {
                dir.write(name, bytes);
            }
        }
        if (row.before.count(link) != 0) {
            ASSERT_EQ(::link(dir.at("a.mul").c_str(), dir.at(link).c_str()), 0);
        }
        OutputPlan plan;
        OutputPlace a;
        ASSERT_TRUE(plan.add(dir.path(), "a.mul", a).ok());
        plan.noteBackup(a, "a.mul~");
        std::vector<std::string> told;
        LeftoverRules rules;
        rules.warn = [&told](const std::string &text) { told.push_back(text); };
        ASSERT_TRUE(plan.lockAll({}, rules).ok());
        std::map<std::string, std::string> found;
        for (const std::string &name : dir.list()) {
            const bool kept = name.rfind("a.mul.previous-", 0) == 0 && row.before.count(name) == 0;
            found[kept ? "a.mul.previous-*" : name] = dir.read(name);
        }
        EXPECT_EQ(found, row.after) << row.what;
        EXPECT_EQ(told.size(), row.warnings) << row.what;
        for (const std::string &text : told) {
            EXPECT_NE(text.find("a killed run left"), std::string::npos)
                << row.what << ": " << text;
        }
    }
}

TEST(OutputPlan, TemporaryNamesTellTheirKindAndRefuseForgeries) {
    for (const FreshName kind : {FreshName::New, FreshName::Link, FreshName::Previous,
                                 FreshName::Older, FreshName::Moved}) {
        const std::string name = temporaryNameFor("map.mul", kind);
        FreshName read{};
        EXPECT_TRUE(isTemporaryOf(name, "map.mul", read)) << name;
        EXPECT_EQ(read, kind) << name;
        EXPECT_FALSE(isTemporaryOf(name, "map.mu")) << name;
        // Any one letter changed fails the check, nearly always.
        std::size_t passed = 0;
        for (std::size_t i = name.size() - 9; i < name.size(); ++i) {
            std::string other = name;
            other[i] = other[i] == 'x' ? 'y' : 'x';
            passed += isTemporaryOf(other, "map.mul") ? 1u : 0u;
        }
        EXPECT_LE(passed, 1u) << name;
    }
    // Final names that differ only past the part a temporary's name holds: a temporary of one
    // is none of the other's.
    const std::string first = std::string(240, 'x') + "a";
    const std::string second = std::string(240, 'x') + "b";
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(isTemporaryOf(temporaryNameFor(first, FreshName::Moved), second));
    }
    // A final name as long as names get still leaves room for the tail.
    const std::string longBase(250, 'm');
    const std::string name = temporaryNameFor(longBase, FreshName::Older);
    EXPECT_LE(name.size(), 255u);
    FreshName read{};
    EXPECT_TRUE(isTemporaryOf(name, longBase, read));
    EXPECT_EQ(read, FreshName::Older);
}

TEST(OutputFile, WhetherAFileLiesOnBtrfsIsToldFromItsFilesystem) {
    // Which decides how much is written between two starts of writeback; told as stat -f tells
    // the type of the folder.
    const auto told = [](const std::string &dir) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool btrfs = onBtrfs(fd);
        close(fd);
        return btrfs;
    };
    const auto statSays = [](const std::string &dir) {
        std::string type;
        if (std::FILE *p = popen(("stat -f -c %T '" + dir + "'").c_str(), "r")) {
            char line[64] = {};
            type = std::fgets(line, sizeof line, p) != nullptr ? line : "";
            pclose(p);
        }
        return type;
    };
    ScratchDir here;
    EXPECT_EQ(told(here.path()), statSays(here.path()) == "btrfs\n") << statSays(here.path());
    EXPECT_FALSE(onBtrfs(-1));
    onSharingFilesystems([&](const char *type, const ScratchDir &dir) {
        EXPECT_EQ(told(dir.path()), std::string(type) == "btrfs") << type;
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, Publishing, testing::ValuesIn(kWays), wayName);

} // namespace
