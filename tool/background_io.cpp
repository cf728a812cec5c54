#include "tool/background_io.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <pthread.h>

bool backgroundWorkWanted() {
    const char *setting = std::getenv("UPDATEMAP_BACKGROUND");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void BackgroundJob::start(std::function<void()> job, bool inBackground) {
    wait();
    if (inBackground) {
        // The thread starts with every signal blocked, inheriting the mask in force here, so
        // that no signal can reach it before it could block them itself.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            thread_ = std::thread(job);
        } catch (const std::system_error &) {
            // No thread to be had: the work is done here instead.
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
