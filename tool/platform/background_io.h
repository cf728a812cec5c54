// Work that waits on the disk, done on a helper thread while the main thread goes on
// translating: making a finished output durable, swapping it in and freeing the file it
// replaced. The helper blocks every signal, so signals reach the main thread, whose clean-up
// waits for any swap in progress (process_guard.h).
#ifndef UPDATEMAP_TOOL_BACKGROUND_IO_H
#define UPDATEMAP_TOOL_BACKGROUND_IO_H

#include <functional>
#include <thread>

// True unless the environment variable UPDATEMAP_BACKGROUND is "0", which turns the helper
// thread off: every step then runs where it is asked for, in order.
bool backgroundWorkWanted();

// Starts work on a thread with every signal blocked, so that signals reach the main thread;
// the thread is not joinable when none could be had.
std::thread threadWithSignalsBlocked(std::function<void()> work);

// One job on a helper thread of its own.
class BackgroundJob {
public:
    BackgroundJob() = default;
    // Waits for the job.
    ~BackgroundJob() { wait(); }
    BackgroundJob(const BackgroundJob &) = delete;
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // Runs job on a new helper thread when inBackground is set and a thread can be had, else
    // now, before returning. Only one job at a time.
    void start(const std::function<void()> &job, bool inBackground);
    // Returns once the job has ended.
    void wait();

private:
    std::thread thread_;
};

#endif // UPDATEMAP_TOOL_BACKGROUND_IO_H
