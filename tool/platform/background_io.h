// Work done on a helper thread while the run's own thread goes on: the statics pass alongside
// the map pass, publishing a finished group (making it durable, swapping it in and freeing the
// files it replaced), counting the map's ids, reading the map for the picture, drawing the
// picture's terrain and checking one half of a large index. Each runs as a HelperThread: its
// thread blocks every signal, so that signals reach the main thread, whose clean-up waits for
// any swap in progress (process_guard.h); whatever the work throws (running out of memory
// above all) is caught on its thread and told at the join as a failure, so that it never ends
// the process past the clean-up that removes the run's temporaries; and the thread is joined
// on every path, the object's end too.
#ifndef UPDATEMAP_TOOL_BACKGROUND_IO_H
#define UPDATEMAP_TOOL_BACKGROUND_IO_H

#include "tool/base/status.h"

#include <functional>
#include <thread>

// True unless the environment variable UPDATEMAP_BACKGROUND is "0", which turns the helper
// threads off: every step then runs where it is asked for, in order.
bool backgroundWorkWanted();

// One piece of work on a helper thread of its own, or here where no thread can be had.
class HelperThread {
public:
    // kind names the work in UPDATEMAP_FAIL_HELPER, which the tests set to a kind to make that
    // work fail as if it had run out of memory the moment it starts, on its thread or here.
    explicit HelperThread(const char *kind) : kind_(kind) {}
    // Waits for the work.
    ~HelperThread() { static_cast<void>(join()); }
    HelperThread(const HelperThread &) = delete;
    HelperThread &operator=(const HelperThread &) = delete;

    // Starts work on a new thread; false, with nothing started, where no thread can be had.
    // Only one piece of work at a time: one started before is waited for first, and its
    // outcome dropped.
    bool start(std::function<Status()> work);
    // Starts work on a new thread when inBackground is set and a thread can be had, else does
    // it now, before returning; join tells its outcome either way.
    void run(const std::function<Status()> &work, bool inBackground);
    // True from start until join, whether or not the work has ended meanwhile.
    bool running() const { return thread_.joinable(); }
    // Waits for the work and gives its outcome, once: what it returned, or a failure for what
    // it threw ("out of memory" for std::bad_alloc). A success when there was none.
    Status join();

private:
    // Does work, turning what it throws into a failure.
    Status guarded(const std::function<Status()> &work) const noexcept;

    const char *kind_;
    std::thread thread_;
    Status outcome_;
};

#endif // UPDATEMAP_TOOL_BACKGROUND_IO_H
