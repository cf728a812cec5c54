// The helper thread that waits on the disk, and threads started with signals blocked.
#include "tool/platform/background_io.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>

bool backgroundWorkWanted() {
    const char *setting = std::getenv("UPDATEMAP_BACKGROUND");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

unsigned processorsAvailable() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}

std::thread threadWithSignalsBlocked(std::function<void()> work) {
    // The thread inherits the mask in force here, so that no signal can reach it before it
    // could block them itself.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (const std::system_error &) {
        // No thread to be had: the caller does the work itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void BackgroundJob::start(const std::function<void()> &job, bool inBackground) {
    wait();
    if (inBackground) {
        thread_ = threadWithSignalsBlocked(job);
        if (thread_.joinable()) {
            return;
        }
    }
    job();
}

void BackgroundJob::wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}
