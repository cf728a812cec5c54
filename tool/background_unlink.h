// Removing files without waiting for it. On a filesystem mounted with discard, removing a large
// file frees (and discards) its blocks inside the call, which takes as long as writing a good
// part of it; handed to the kernel's asynchronous interface (io_uring), that time overlaps the
// rest of the run instead of adding to it.
#ifndef UPDATEMAP_TOOL_BACKGROUND_UNLINK_H
#define UPDATEMAP_TOOL_BACKGROUND_UNLINK_H

#include <cstdint>
#include <string>
#include <vector>

// Removals in flight, carried out by the kernel while the process goes on. Where the kernel
// lacks the interface or refuses it, nothing starts and the caller removes the file itself.
class BackgroundUnlink {
public:
    BackgroundUnlink() = default;
    // Waits for the removals still in flight, so that none outlives the object.
    ~BackgroundUnlink();
    BackgroundUnlink(const BackgroundUnlink &) = delete;
    BackgroundUnlink &operator=(const BackgroundUnlink &) = delete;

    // Starts removing name in the directory dirFd; returns a handle for wait, or -1 when the
    // removal could not be started.
    int start(int dirFd, const std::string &name);
    // Waits until the removal of handle has ended; 0, or the errno value it failed with.
    int wait(int handle);

private:
    // Opens the ring on first use; false when it cannot be had.
    bool ready();
    // Takes the completions that have arrived, blocking for one when block is set.
    bool reap(bool block);

    int ring_ = -1;
    bool unavailable_ = false;
    void *rings_ = nullptr;        // submission and completion rings, one mapping
    std::size_t ringsBytes_ = 0;   // size of that mapping
    void *entries_ = nullptr;      // submission entries
    std::size_t entriesBytes_ = 0; // size of their mapping
    unsigned *sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned *sqArray_ = nullptr;
    unsigned *cqHead_ = nullptr;
    unsigned *cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    void *cqes_ = nullptr;
    unsigned capacity_ = 0; // removals that may be in flight at once
    unsigned inFlight_ = 0;
    std::vector<int> results_; // per handle: kPending, or the outcome as 0 or an errno value
    static constexpr int kPending = -1;
};

#endif // UPDATEMAP_TOOL_BACKGROUND_UNLINK_H
