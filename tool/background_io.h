// File work handed to the kernel without waiting for it (io_uring), so that it overlaps the
// passes. Two kinds matter here: removing a large file, which on a filesystem mounted with
// discard frees (and discards) its blocks inside the call and takes as long as writing a good
// part of it; and starting the writeback of what an output has written so far, which blocks
// whenever the disk's queue is full.
#ifndef UPDATEMAP_TOOL_BACKGROUND_IO_H
#define UPDATEMAP_TOOL_BACKGROUND_IO_H

#include <cstdint>
#include <string>
#include <vector>

// Operations in flight, carried out by the kernel while the process goes on. Where the kernel
// lacks the interface or refuses it, or too many are in flight, nothing starts and the caller
// does the work itself.
class BackgroundIo {
public:
    BackgroundIo() = default;
    // Waits for the operations still in flight, so that none outlives the object.
    ~BackgroundIo();
    BackgroundIo(const BackgroundIo &) = delete;
    BackgroundIo &operator=(const BackgroundIo &) = delete;

    // Starts removing name in the directory dirFd; returns a handle for wait, or -1 when the
    // removal could not be started.
    int unlink(int dirFd, const std::string &name);
    // Waits until the removal of handle has ended; 0, or the errno value it failed with.
    int wait(int handle);
    // Starts the writeback of count bytes at offset of the file fd, as
    // sync_file_range(SYNC_FILE_RANGE_WRITE) does; false when it could not be started. Its
    // outcome is not kept: a later fdatasync reports any write error.
    bool startWriteback(int fd, std::uint64_t offset, std::uint64_t count);

private:
    // Opens the ring on first use; false when it cannot be had.
    bool ready();
    // Claims a submission entry for opcode with user data tag; null when none can be had.
    void *entry(std::uint8_t opcode, std::uint64_t tag);
    // Submits the entry claimed last; false when the kernel did not take it.
    bool submit();
    // Takes the completions that have arrived, blocking for one when block is set.
    bool reap(bool block);

    int ring_ = -1;
    bool unavailable_ = false;
    std::uint64_t supported_[4] = {}; // bit per operation the kernel has
    void *rings_ = nullptr;           // submission and completion rings, one mapping
    std::size_t ringsBytes_ = 0;      // size of that mapping
    void *entries_ = nullptr;         // submission entries
    std::size_t entriesBytes_ = 0;    // size of their mapping
    unsigned *sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned *sqArray_ = nullptr;
    unsigned *cqHead_ = nullptr;
    unsigned *cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    void *cqes_ = nullptr;
    unsigned capacity_ = 0; // operations that may be in flight at once
    unsigned inFlight_ = 0;
    std::vector<int> results_; // per removal handle: kPending, or 0 or an errno value
    static constexpr int kPending = -1;
};

#endif // UPDATEMAP_TOOL_BACKGROUND_IO_H
