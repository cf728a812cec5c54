// The one way the run does work on another thread: signals blocked there, the work's outcome
// and whatever it throws brought back at the join, work done in place where asked.
#include "tool/platform/background_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

// Runs each row twice, on a thread and in place, and expects the same status both ways, so a
// caller need not know which way the work ran. The last row throws an int, which a handler for
// std::exception alone would let through.
TEST(HelperThread, WhatTheWorkReturnsOrThrowsComesBackAtTheJoin) {
    struct Case {
        const char *what;
        std::function<Status()> work;
        const char *told; // "" for a success
    };
    const std::vector<Case> cases = {
        {"a success", [] { return Status(); }, ""},
        {"a failure", [] { return Status::failure("map.mul: cannot read: Input/output error"); },
         "map.mul: cannot read: Input/output error"},
        {"out of memory", []() -> Status { throw std::bad_alloc(); }, "out of memory"},
        {"another exception", []() -> Status { throw std::runtime_error("odd"); },
         "unexpected failure: odd"},
        {"not an exception", []() -> Status { throw 7; }, "unexpected failure"},
    };
    for (const Case &c : cases) {
        for (const bool inBackground : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (inBackground ? " on a thread" : " in place"));
            HelperThread helper("test");
            helper.run(c.work, inBackground);
            // This must hold even when the thread has already finished its short work: running()
            // stays true until the join, not just while the work executes.
            EXPECT_EQ(helper.running(), inBackground);
            const Status s = helper.join();
            EXPECT_EQ(s.ok(), *c.told == '\0');
            EXPECT_EQ(s.message(), c.told);
            EXPECT_FALSE(helper.running());
            // Told once.
            EXPECT_TRUE(helper.join().ok());
        }
    }
}

TEST(HelperThread, TheThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
    sigset_t before;
    // With a null new set, pthread_sigmask changes nothing and only stores the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    HelperThread helper("test");
    // The thread writes ranOn and allBlocked without a lock; reading them is sound only after
    // join().
    std::thread::id ranOn;
    bool allBlocked = false;
    ASSERT_TRUE(helper.start([&] {
        ranOn = std::this_thread::get_id();
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        allBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                     sigismember(&mask, SIGHUP) == 1 && sigismember(&mask, SIGPIPE) == 1;
        return Status();
    }));
    EXPECT_TRUE(helper.join().ok());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(allBlocked);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    // Compared with the earlier mask rather than with "unblocked", since the test process may
    // itself have been started with signals blocked.
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

TEST(HelperThread, AFailureAskedOfItsKindFailsTheWorkBeforeItStarts) {
    // The variable is process-wide, so it must be unset at the end or later tests using this kind
    // would fail too. The checks in between are EXPECTs, which do not return early and skip that.
    setenv("UPDATEMAP_FAIL_HELPER", "this-kind", 1);
    for (const bool inBackground : {true, false}) {
        bool ran = false;
        HelperThread asked("this-kind");
        asked.run(
            [&] {
                ran = true;
                return Status();
            },
            inBackground);
        EXPECT_EQ(asked.join().message(), "out of memory");
        EXPECT_FALSE(ran);
        HelperThread other("another-kind");
        other.run(
            [&] {
                ran = true;
                return Status();
            },
            inBackground);
        EXPECT_TRUE(other.join().ok());
        EXPECT_TRUE(ran);
    }
    unsetenv("UPDATEMAP_FAIL_HELPER");
}

// The sleep makes it likely that the scope ends while the work is still running; a destructor that
// did not wait would then leave done at 0. done is declared outside the scope so that it outlives
// the thread writing to it.
TEST(HelperThread, WorkNotJoinedIsWaitedForWhenTheHelperGoes) {
    int done = 0;
    {
        HelperThread helper("test");
        ASSERT_TRUE(helper.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done = 1;
            return Status();
        }));
    }
    EXPECT_EQ(done, 1);
}

} // namespace
