// Process-wide protection for a run that replaces files: standard descriptors that always
// exist, temporaries removed when a signal ends the run, and signals held off while the outputs
// are swapped in.
#ifndef UPDATEMAP_TOOL_PROCESS_GUARD_H
#define UPDATEMAP_TOOL_PROCESS_GUARD_H

#include <csignal>
#include <string>

// Opens descriptors 0, 1 and 2 on /dev/null where they are closed, so that no file the tool
// opens later can take their place and receive its messages. Returns a bit (1 << fd) for each
// one that was closed.
unsigned ensureStandardDescriptors();

// Removes registered temporaries when a signal that would end the process arrives, then lets
// the signal end it; makes writes beyond the file size limit or to a closed pipe fail with an
// error instead of a signal.
void installSignalCleanup();

// Registers the file name in the directory dirFd for removal on a fatal signal; returns a
// ticket for forgetTemporary, or -1 when the table is full.
int rememberTemporary(int dirFd, const std::string &name);
// Drops a registration made by rememberTemporary; -1 is ignored.
void forgetTemporary(int ticket);

// Holds off the clean-up of a fatal signal while alive, on whichever thread the names are being
// changed: a signal that arrives meanwhile is noted and raised again once the object goes away,
// so the clean-up never sees half a swap. Only one thread makes one at a time.
class CleanupHold {
public:
    CleanupHold();
    ~CleanupHold();
    CleanupHold(const CleanupHold &) = delete;
    CleanupHold &operator=(const CleanupHold &) = delete;
};

// Blocks every catchable signal while alive, so that a sequence of renames is not cut in two;
// a signal that arrived meanwhile is delivered when the object goes away.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

private:
    sigset_t previous_;
};

#endif // UPDATEMAP_TOOL_PROCESS_GUARD_H
