// Zeroed memory in huge pages where the system has them, else from calloc.
#include "tool/platform/zeroed_memory.h"

#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// The size of a huge page on x86-64 and most arm64 kernels. Smaller tables take few enough
// faults that a huge page would only cost memory.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = std::size_t{512} << 10;
// Tables from this size on are put in huge pages. A table of 65536 counters (512 KiB), of
// which a run with a report holds several, each made a whole 2 MiB page resident (17 MiB in
// all, against 11 MiB in small pages, which only the counters written take), to save about
// 128 page faults a table.
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
#endif

} // namespace

ZeroedMemory::ZeroedMemory(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= kMappedFrom && size <= SIZE_MAX - 2 * kHugePage) {
        // Mapped a huge page larger than rounded up, so that the bytes can start on a huge
        // page boundary; the ends beyond go back at once.
        const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
        const std::size_t length = rounded + kHugePage;
        void *map =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
            auto *start = static_cast<std::uint8_t *>(map);
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
            const std::size_t head = (kHugePage - address % kHugePage) % kHugePage;
            if (head != 0) {
                munmap(start, head);
            }
            if (length - head - rounded != 0) {
                munmap(start + head + rounded, length - head - rounded);
            }
            data_ = start + head;
            mapping_ = data_;
            mapped_ = rounded;
            // Without transparent huge pages the call fails and the pages stay small. A smaller
            // table asks for small pages, so that where the system puts every aligned mapping
            // in huge pages its untouched pages still cost nothing.
            madvise(mapping_, mapped_, size >= kHugeFrom ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            return;
        }
    }
#endif
    data_ = static_cast<std::uint8_t *>(std::calloc(size == 0 ? 1 : size, 1));
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

ZeroedMemory::~ZeroedMemory() {
    release();
}

ZeroedMemory::ZeroedMemory(ZeroedMemory &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ZeroedMemory &ZeroedMemory::operator=(ZeroedMemory &&other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void ZeroedMemory::release() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapping_ != nullptr) {
        munmap(mapping_, mapped_);
        mapping_ = nullptr;
        data_ = nullptr;
        return;
    }
#endif
    std::free(data_);
    data_ = nullptr;
}

void dropZeroedPages(void *data, std::size_t size) {
#if defined(__linux__)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || data == nullptr) {
        return;
    }
    const auto pageSize = static_cast<std::size_t>(page);
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(data);
    // The whole pages inside: from the first page boundary at or after data.
    const std::size_t head = (pageSize - from % pageSize) % pageSize;
    if (head >= size) {
        return;
    }
    const std::size_t length = (size - head) / pageSize * pageSize;
    if (length != 0) {
        // Private anonymous pages given back read as zeros: the bytes stay what they were.
        madvise(static_cast<std::uint8_t *>(data) + head, length, MADV_DONTNEED);
    }
#else
    (void)data;
    (void)size;
#endif
}
