/*
 * Removes files through an io_uring ring while the caller carries on. The first start sets the
 * ring up through ready, then writes one entry, submits it and returns an index into results_.
 * Completions are collected by reap, which wait and the destructor call; one wait may thus store
 * the results of other handles too. The ring positions are shared with the kernel, so they are
 * published with release stores and the kernel's tail is read with acquire. Without the io_uring
 * headers, start returns -1 and the caller does the removal.
 */
#include "tool/background_unlink.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/io_uring.h>) && defined(SYS_io_uring_setup) &&     \
    defined(SYS_io_uring_enter) && defined(SYS_io_uring_register)
#include <linux/io_uring.h>
// Removal by the kernel needs an operation that headers before Linux 5.11 do not name; the
// probe below finds out whether the running kernel has it.
#define UPDATEMAP_HAVE_IO_URING 1
#endif

#ifdef UPDATEMAP_HAVE_IO_URING

namespace {

// A handful is enough: a run removes at most one previous file per output.
constexpr unsigned kRingEntries = 8;

// Returns the number of entries the kernel took, or -1 with the reason in errno.
int enter(int ring, unsigned submit, unsigned waitFor, unsigned flags) {
    return static_cast<int>(syscall(SYS_io_uring_enter, ring, submit, waitFor, flags, nullptr, 0));
}

// Typed access to a place inside a mapping.
template <class T>
T *at(void *base, std::uint32_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

} // namespace

bool BackgroundUnlink::ready() {
    if (ring_ >= 0) {
        return true;
    }
    if (unavailable_) {
        return false;
    }
    // Set before the attempt, so that each early return below leaves it set and later calls don't
    // repeat a failed setup; only full success clears it.
    unavailable_ = true;
    io_uring_params params{};
    const int ring = static_cast<int>(syscall(SYS_io_uring_setup, kRingEntries, &params));
    if (ring < 0) {
        return false;
    }
    // The rings must share one mapping (Linux 5.4 and later) and the kernel must know removal.
    constexpr unsigned kProbeOps = 256;
    // The probe header is followed by its array of operations, so the space is sized by hand.
    // Words of 64 bits give the alignment, the vector zeroes them as the kernel demands, and the
    // extra word makes up for the division rounding down.
    std::vector<std::uint64_t> space(
        (sizeof(io_uring_probe) + kProbeOps * sizeof(io_uring_probe_op)) / sizeof(std::uint64_t) +
        1);
    auto *probe = reinterpret_cast<io_uring_probe *>(space.data());
    // The order matters: probe is read only after the kernel has filled it, and the UNLINKAT
    // element only once last_op shows that it is covered.
    const bool usable =
        (params.features & IORING_FEAT_SINGLE_MMAP) != 0 &&
        syscall(SYS_io_uring_register, ring, IORING_REGISTER_PROBE, probe, kProbeOps) == 0 &&
        probe->last_op >= IORING_OP_UNLINKAT &&
        (probe->ops[IORING_OP_UNLINKAT].flags & IO_URING_OP_SUPPORTED) != 0;
    if (!usable) {
        ::close(ring);
        return false;
    }
    const std::size_t sqBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const std::size_t cqBytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    // One mapping serves both rings, so it must reach the end of whichever extends further.
    ringsBytes_ = sqBytes > cqBytes ? sqBytes : cqBytes;
    rings_ = mmap(nullptr, ringsBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                  IORING_OFF_SQ_RING);
    entriesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
    // A failed first mapping is passed on as MAP_FAILED, so the single test below catches either
    // failure.
    entries_ = rings_ == MAP_FAILED ? MAP_FAILED
                                    : mmap(nullptr, entriesBytes_, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQES);
    if (entries_ == MAP_FAILED) {
        if (rings_ != MAP_FAILED) {
            munmap(rings_, ringsBytes_);
        }
        rings_ = entries_ = nullptr;
        ::close(ring);
        return false;
    }
    sqTail_ = at<unsigned>(rings_, params.sq_off.tail);
    sqMask_ = *at<unsigned>(rings_, params.sq_off.ring_mask);
    sqArray_ = at<unsigned>(rings_, params.sq_off.array);
    cqHead_ = at<unsigned>(rings_, params.cq_off.head);
    cqTail_ = at<unsigned>(rings_, params.cq_off.tail);
    cqMask_ = *at<unsigned>(rings_, params.cq_off.ring_mask);
    cqes_ = at<io_uring_cqe>(rings_, params.cq_off.cqes);
    capacity_ = params.sq_entries < params.cq_entries ? params.sq_entries : params.cq_entries;
    ring_ = ring;
    unavailable_ = false;
    return true;
}

int BackgroundUnlink::start(int dirFd, const std::string &name) {
    // A full count stays full until wait collects completions, since start itself never reaps.
    if (!ready() || inFlight_ == capacity_) {
        return -1;
    }
    const unsigned tail = *sqTail_;
    // The tail runs on without being reduced; the mask picks the slot. With 8 entries the mask is
    // 7, so tail 9 uses slot 1.
    const unsigned slot = tail & sqMask_;
    io_uring_sqe &entry = static_cast<io_uring_sqe *>(entries_)[slot];
    // Slots are reused, so fields left by an earlier removal must be cleared.
    std::memset(&entry, 0, sizeof entry);
    entry.opcode = IORING_OP_UNLINKAT;
    entry.fd = dirFd;
    // The kernel copies the name while the entry is submitted, below.
    entry.addr = reinterpret_cast<std::uintptr_t>(name.c_str());
    // This is the index that push_back fills below, and only once the kernel has taken the entry,
    // so a refused start uses up no handle.
    const int handle = static_cast<int>(results_.size());
    entry.user_data = static_cast<__u64>(handle);
    sqArray_[slot] = slot;
    // The release store makes the filled entry visible before the new tail that announces it.
    __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
    int submitted;
    do {
        submitted = enter(ring_, 1, 0, 0);
    } while (submitted < 0 && errno == EINTR);
    if (submitted != 1) {
        // Not taken: withdraw the entry, so that the caller's own removal is the only one.
        __atomic_store_n(sqTail_, tail, __ATOMIC_RELEASE);
        return -1;
    }
    results_.push_back(kPending);
    ++inFlight_;
    return handle;
}

bool BackgroundUnlink::reap(bool block) {
    if (block && enter(ring_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
        return false;
    }
    unsigned head = *cqHead_;
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
        const io_uring_cqe &done = static_cast<io_uring_cqe *>(cqes_)[head & cqMask_];
        if (done.user_data < results_.size()) {
            // A failure arrives as a negative errno value, so -2 is stored as 2. Stored outcomes
            // are never negative and can't be mistaken for kPending.
            results_[done.user_data] = done.res < 0 ? -done.res : 0;
            --inFlight_;
        }
    }
    // Moving the head gives the slots back to the kernel, so it must follow the reading of the
    // completions.
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    return true;
}

int BackgroundUnlink::wait(int handle) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= results_.size()) {
        return EINVAL;
    }
    // The reference stays valid across reap, which assigns to elements but never resizes results_.
    int &result = results_[static_cast<std::size_t>(handle)];
    while (result == kPending) {
        if (!reap(true)) {
            return errno;
        }
    }
    return result;
}

BackgroundUnlink::~BackgroundUnlink() {
    if (ring_ < 0) {
        return;
    }
    // A failing reap ends the loop as well, so destruction can't spin on a ring that no longer
    // answers.
    while (inFlight_ > 0 && reap(true)) {
    }
    munmap(entries_, entriesBytes_);
    munmap(rings_, ringsBytes_);
    ::close(ring_);
}

#else

bool BackgroundUnlink::ready() {
    return false;
}

int BackgroundUnlink::start(int, const std::string &) {
    return -1;
}

bool BackgroundUnlink::reap(bool) {
    return false;
}

int BackgroundUnlink::wait(int) {
    return EINVAL;
}

BackgroundUnlink::~BackgroundUnlink() = default;

#endif
