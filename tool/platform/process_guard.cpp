// Standard descriptors, clean-up of temporaries on signals, signals held while names change.
#include "tool/platform/process_guard.h"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Signals whose default action ends the process and that a user or the system sends to stop
// a run; each removes the registered temporaries first.
constexpr int kFatalSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Temporaries to remove on a signal. A slot's name is written before the slot is marked in use
// and the mark is cleared before the name changes, so the handler never sees a half-written
// name. Slots are taken on the main thread and on the publishing helper.
// Each output may hold three at once while it is published with a backup.
constexpr int kSlots = 16;
constexpr std::size_t kNameBytes = 256;
char slotNames[kSlots][kNameBytes];
int slotDirs[kSlots];
std::atomic<int> slotInUse[kSlots];

// Who has the temporaries: nobody, a thread changing names (the clean-up waits), or the
// clean-up of a signal (the names stay as they are until the process is gone).
enum Holder : int { kFree, kRenaming, kCleaning };
std::atomic<int> holder{kFree};
// A signal that arrived while names were being changed, to be raised again after.
std::atomic<int> deferredSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Takes the temporaries for the clean-up; false when a thread is changing names.
bool takeForCleaning() {
    int expected = kFree;
    return holder.compare_exchange_strong(expected, kCleaning) || expected == kCleaning;
}

extern "C" void removeTemporariesAndDie(int signal) {
    if (!takeForCleaning()) {
        deferredSignal = signal;
        // The renames may have ended between the two looks.
        if (!takeForCleaning()) {
            return;
        }
    }
    for (int i = 0; i < kSlots; ++i) {
        if (slotInUse[i] == 1) {
            unlinkat(slotDirs[i], slotNames[i], 0);
        }
    }
    (void)std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)std::raise(signal);
}

} // namespace

unsigned ensureStandardDescriptors() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closed |= 1U << fd;
            // open returns the lowest free descriptor, which is fd itself.
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
    return closed;
}

void installSignalCleanup() {
    sigset_t all;
    sigemptyset(&all);
    for (int signal : kFatalSignals) {
        sigaddset(&all, signal);
    }
    for (int signal : kFatalSignals) {
        struct sigaction current {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndDie;
            // While one clean-up runs, the others wait.
            action.sa_mask = all;
            sigaction(signal, &action, nullptr);
        }
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard output must not kill a run halfway; its write error is reported.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

int rememberTemporary(int dirFd, const std::string &name) {
    if (name.size() >= kNameBytes) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        // Claimed first (2), so that another thread cannot take the slot meanwhile and the
        // handler, which removes only slots marked 1, never reads a half-written name.
        int expected = 0;
        if (slotInUse[i].compare_exchange_strong(expected, 2)) {
            std::memcpy(slotNames[i], name.c_str(), name.size() + 1);
            slotDirs[i] = dirFd;
            slotInUse[i] = 1;
            return i;
        }
    }
    return -1;
}

void forgetTemporary(int ticket) {
    if (ticket >= 0 && ticket < kSlots) {
        slotInUse[ticket] = 0;
    }
}

CleanupHold::CleanupHold() {
    int expected = kFree;
    while (!holder.compare_exchange_weak(expected, kRenaming)) {
        if (expected == kCleaning) {
            // The process is ending by a signal: change no name before it is gone.
            for (;;) {
                pause();
            }
        }
        expected = kFree;
    }
}

CleanupHold::~CleanupHold() {
    holder = kFree;
    const int signal = deferredSignal.exchange(0);
    if (signal != 0) {
        (void)kill(getpid(), signal);
    }
}

SignalBlock::SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalBlock::~SignalBlock() {
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
