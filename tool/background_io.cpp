#include "tool/background_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/io_uring.h>) && defined(SYS_io_uring_setup) &&     \
    defined(SYS_io_uring_enter) && defined(SYS_io_uring_register)
#include <linux/io_uring.h>
// Removal needs an operation that headers before Linux 5.11 do not name; the probe below finds
// out which operations the running kernel has.
#define UPDATEMAP_HAVE_IO_URING 1
#endif

#ifdef UPDATEMAP_HAVE_IO_URING

namespace {

// Entries in the ring: a run has at most one removal per output in flight, and writeback
// starts that end in well under the time it takes to write the next 16 MiB.
constexpr unsigned kRingEntries = 16;

// User data of operations whose outcome is not kept.
constexpr std::uint64_t kUntracked = ~std::uint64_t{0};

int enter(int ring, unsigned submit, unsigned waitFor, unsigned flags) {
    return static_cast<int>(syscall(SYS_io_uring_enter, ring, submit, waitFor, flags, nullptr, 0));
}

// Typed access to a place inside a mapping.
template <class T>
T *at(void *base, std::uint32_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

} // namespace

bool BackgroundIo::ready() {
    if (ring_ >= 0) {
        return true;
    }
    if (unavailable_) {
        return false;
    }
    unavailable_ = true;
    io_uring_params params{};
    const int ring = static_cast<int>(syscall(SYS_io_uring_setup, kRingEntries, &params));
    if (ring < 0) {
        return false;
    }
    // The rings must share one mapping (Linux 5.4 and later) and the probe must answer.
    constexpr unsigned kProbeOps = 256;
    std::vector<std::uint64_t> space(
        (sizeof(io_uring_probe) + kProbeOps * sizeof(io_uring_probe_op)) / sizeof(std::uint64_t) +
        1);
    auto *probe = reinterpret_cast<io_uring_probe *>(space.data());
    if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0 ||
        syscall(SYS_io_uring_register, ring, IORING_REGISTER_PROBE, probe, kProbeOps) != 0) {
        ::close(ring);
        return false;
    }
    for (unsigned op = 0; op <= probe->last_op && op < 256; ++op) {
        if ((probe->ops[op].flags & IO_URING_OP_SUPPORTED) != 0) {
            supported_[op / 64] |= std::uint64_t{1} << (op % 64);
        }
    }
    const std::size_t sqBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const std::size_t cqBytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    ringsBytes_ = sqBytes > cqBytes ? sqBytes : cqBytes;
    rings_ = mmap(nullptr, ringsBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                  IORING_OFF_SQ_RING);
    entriesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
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

void *BackgroundIo::entry(std::uint8_t opcode, std::uint64_t tag) {
    if (!ready() || (supported_[opcode / 64] & (std::uint64_t{1} << (opcode % 64))) == 0) {
        return nullptr;
    }
    // Completions are taken whenever there is something to submit, so that those nobody waits
    // for do not fill the ring.
    (void)reap(false);
    if (inFlight_ == capacity_) {
        return nullptr;
    }
    const unsigned slot = *sqTail_ & sqMask_;
    io_uring_sqe &sqe = static_cast<io_uring_sqe *>(entries_)[slot];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = opcode;
    sqe.user_data = tag;
    sqArray_[slot] = slot;
    return &sqe;
}

bool BackgroundIo::submit() {
    const unsigned tail = *sqTail_;
    __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
    int submitted;
    do {
        submitted = enter(ring_, 1, 0, 0);
    } while (submitted < 0 && errno == EINTR);
    if (submitted != 1) {
        // Not taken: withdraw the entry, so that the caller's own work is the only one.
        __atomic_store_n(sqTail_, tail, __ATOMIC_RELEASE);
        return false;
    }
    ++inFlight_;
    return true;
}

int BackgroundIo::unlink(int dirFd, const std::string &name) {
    const int handle = static_cast<int>(results_.size());
    auto *sqe =
        static_cast<io_uring_sqe *>(entry(IORING_OP_UNLINKAT, static_cast<std::uint64_t>(handle)));
    if (sqe == nullptr) {
        return -1;
    }
    sqe->fd = dirFd;
    // The kernel copies the name while the entry is submitted.
    sqe->addr = reinterpret_cast<std::uintptr_t>(name.c_str());
    if (!submit()) {
        return -1;
    }
    results_.push_back(kPending);
    return handle;
}

bool BackgroundIo::startWriteback(int fd, std::uint64_t offset, std::uint64_t count) {
    auto *sqe = static_cast<io_uring_sqe *>(entry(IORING_OP_SYNC_FILE_RANGE, kUntracked));
    if (sqe == nullptr || count > UINT32_MAX) {
        return false;
    }
    sqe->fd = fd;
    sqe->off = offset;
    sqe->len = static_cast<__u32>(count);
    sqe->sync_range_flags = SYNC_FILE_RANGE_WRITE;
    return submit();
}

bool BackgroundIo::reap(bool block) {
    if (block && enter(ring_, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
        return false;
    }
    unsigned head = *cqHead_;
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
        const io_uring_cqe &done = static_cast<io_uring_cqe *>(cqes_)[head & cqMask_];
        if (done.user_data < results_.size()) {
            results_[done.user_data] = done.res < 0 ? -done.res : 0;
        }
        --inFlight_;
    }
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    return true;
}

int BackgroundIo::wait(int handle) {
    if (handle < 0 || static_cast<std::size_t>(handle) >= results_.size()) {
        return EINVAL;
    }
    int &result = results_[static_cast<std::size_t>(handle)];
    while (result == kPending) {
        if (!reap(true)) {
            return errno;
        }
    }
    return result;
}

BackgroundIo::~BackgroundIo() {
    if (ring_ < 0) {
        return;
    }
    while (inFlight_ > 0 && reap(true)) {
    }
    munmap(entries_, entriesBytes_);
    munmap(rings_, ringsBytes_);
    ::close(ring_);
}

#else

bool BackgroundIo::ready() {
    return false;
}

int BackgroundIo::unlink(int, const std::string &) {
    return -1;
}

int BackgroundIo::wait(int) {
    return EINVAL;
}

bool BackgroundIo::startWriteback(int, std::uint64_t, std::uint64_t) {
    return false;
}

BackgroundIo::~BackgroundIo() = default;

#endif
