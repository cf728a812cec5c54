#include "tool/process_guard.h"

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
// name.
constexpr int kSlots = 8;
constexpr std::size_t kNameBytes = 256;
char slotNames[kSlots][kNameBytes];
int slotDirs[kSlots];
volatile std::sig_atomic_t slotInUse[kSlots];

extern "C" void removeTemporariesAndDie(int signal) {
    for (int i = 0; i < kSlots; ++i) {
        if (slotInUse[i] != 0) {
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

void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor, which is fd itself.
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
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
        if (slotInUse[i] == 0) {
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

SignalBlock::SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalBlock::~SignalBlock() {
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
