// Helper threads with signals blocked, whose failures come back at the join (background_io.h).
#include "tool/platform/background_io.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <pthread.h>

bool backgroundWorkWanted() {
    const char *setting = std::getenv("UPDATEMAP_BACKGROUND");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

bool HelperThread::start(std::function<Status()> work) {
    static_cast<void>(join());
    // The thread inherits the mask in force here, so that no signal can reach it before it
    // could block them itself.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        thread_ = std::thread([this, work = std::move(work)] { outcome_ = guarded(work); });
    } catch (const std::system_error &) {
        // No thread to be had: the caller does the work itself.
    } catch (const std::bad_alloc &) {
        // Nor the memory to start one.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread_.joinable();
}

void HelperThread::run(const std::function<Status()> &work, bool inBackground) {
    if (inBackground && start(work)) {
        return;
    }
    static_cast<void>(join());
    outcome_ = guarded(work);
}

Status HelperThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return std::exchange(outcome_, Status());
}

Status HelperThread::guarded(const std::function<Status()> &work) const noexcept {
    try {
        const char *failing = std::getenv("UPDATEMAP_FAIL_HELPER");
        if (failing != nullptr && std::strcmp(failing, kind_) == 0) {
            throw std::bad_alloc();
        }
        return work();
    } catch (const std::bad_alloc &) {
        return Status::failure("out of memory");
    } catch (const std::exception &e) {
        return Status::failure(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        return Status::failure("unexpected failure");
    }
}
