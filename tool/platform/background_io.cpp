// The helper thread that waits on the disk, and threads started with signals blocked.
#include "tool/platform/background_io.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <pthread.h>

bool backgroundWorkWanted() {
    const char *setting = std::getenv("UPDATEMAP_BACKGROUND");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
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
