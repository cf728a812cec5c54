// A table of 65536 64-bit counts, one per id, for the inventory a report takes. Its 512 KiB
// are taken as zeroed memory in huge pages where the system has them (a table in fresh 4 KiB
// pages costs 128 page faults, 1.5 to 2.5 ms on the virtual machines measured), or taken over
// from a vector of counts that a pass made anyway. Only the pages of the ids counted take
// memory: files hold few of the 65536 ids, mostly near each other (a full-size map's terrain
// and statics touch a quarter of a table's pages).
#ifndef UPDATEMAP_TOOL_ID_TABLE_H
#define UPDATEMAP_TOOL_ID_TABLE_H

#include "tool/platform/zeroed_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

class IdTable {
public:
    // Counts in a table that holds any.
    static constexpr std::size_t kIds = std::size_t{1} << 16;

    // A table that holds no counts (size 0) until zeroed.
    IdTable() = default;

    // Sets all 65536 counts to zero, taking the memory the first time.
    void zero() {
        vector_ = std::vector<std::uint64_t>();
        if (memory_.data() == nullptr) {
            memory_ = ZeroedMemory(kIds * sizeof(std::uint64_t));
        } else {
            std::memset(memory_.data(), 0, kIds * sizeof(std::uint64_t));
            dropZeroedPages(memory_.data(), kIds * sizeof(std::uint64_t));
        }
    }
    // Sets the 65536 counts to those at counts.
    void copy(const std::uint64_t *counts) {
        vector_ = std::vector<std::uint64_t>();
        if (memory_.data() != nullptr) {
            std::memcpy(memory_.data(), counts, kIds * sizeof(std::uint64_t));
            return;
        }
        // Fresh memory is zeros: only the counts that are not are written, so that the pages
        // of ids no file holds take no memory.
        memory_ = ZeroedMemory(kIds * sizeof(std::uint64_t));
        std::uint64_t *into = zeroed();
        for (std::size_t id = 0; id < kIds; ++id) {
            if (counts[id] != 0) {
                into[id] = counts[id];
            }
        }
    }
    // Takes the counts of a vector of 65536 counts as they are, without copying them.
    void adopt(std::vector<std::uint64_t> &&counts) {
        memory_ = ZeroedMemory();
        vector_ = std::move(counts);
    }
    // Holds no counts again, and gives the memory back.
    void clear() {
        memory_ = ZeroedMemory();
        vector_ = std::vector<std::uint64_t>();
    }

    // 65536, or 0 while the table holds no counts.
    std::size_t size() const { return empty() ? 0 : kIds; }
    bool empty() const { return memory_.data() == nullptr && vector_.size() != kIds; }
    // The 65536 counts, of a table that is not empty.
    std::uint64_t *data() { return memory_.data() != nullptr ? zeroed() : vector_.data(); }
    const std::uint64_t *data() const {
        return memory_.data() != nullptr ? zeroed() : vector_.data();
    }
    std::uint64_t &operator[](std::size_t id) { return data()[id]; }
    std::uint64_t operator[](std::size_t id) const { return data()[id]; }

    // Sets counts to 65536 zeros that take memory only where they are written later.
    static void zeroVector(std::vector<std::uint64_t> &counts) {
        counts.assign(kIds, 0);
        dropZeroedPages(counts.data(), kIds * sizeof(std::uint64_t));
    }

private:
    std::uint64_t *zeroed() const {
        // ZeroedMemory's start suits any type.
        void *at = memory_.data();
        return static_cast<std::uint64_t *>(at);
    }

    ZeroedMemory memory_;
    std::vector<std::uint64_t> vector_; // counts adopted from a vector, when memory_ holds none
};

#endif // UPDATEMAP_TOOL_ID_TABLE_H
