// The dense translation table (see translation_table.h).
#include "tool/config/translation_table.h"

#include <algorithm>
#include <new>

namespace {

// The bits of the ids from first to last inside 64-id word number word.
std::uint64_t spanOf(std::uint32_t word, std::uint16_t first, std::uint16_t last) {
    const std::uint32_t low = std::max<std::uint32_t>(first, word * 64);
    const std::uint32_t high = std::min<std::uint32_t>(last, word * 64 + 63);
    return (~std::uint64_t{0} >> (63 - (high - low))) << (low % 64);
}

// The id of the lowest set bit of bits, which are word number word.
std::uint16_t lowestId(std::uint32_t word, std::uint64_t bits) {
    return static_cast<std::uint16_t>(word * 64 +
                                      static_cast<std::uint32_t>(__builtin_ctzll(bits)));
}

} // namespace

TranslationTable::TranslationTable()
    : shifts_(static_cast<std::uint16_t *>(std::calloc(kSlots, sizeof(std::uint16_t)))),
      present_(kSlots / 64, 0), offsets_(kSlots / 64), origins_(new std::uint32_t[kSlots]) {
    if (!shifts_) {
        throw std::bad_alloc();
    }
}

void TranslationTable::insert(std::uint16_t key, std::uint16_t value) {
    insertRange(key, key, value);
}

std::size_t TranslationTable::insertRange(std::uint16_t first, std::uint16_t last,
                                          std::uint16_t target, std::uint32_t origin) {
    std::size_t added = 0;
    // Every id of the range has the same offset, value - id.
    const auto offset = static_cast<std::uint16_t>(target - first);
    for (std::uint32_t word = first / 64U; word <= last / 64U; ++word) {
        // The ids of this word inside the range that have no value yet.
        std::uint64_t free = spanOf(word, first, last) & ~present_[word];
        if (free != 0) {
            Offsets &o = offsets_[word];
            if (present_[word] == 0) {
                o.low = o.high = offset;
            } else {
                o.low = std::min(o.low, offset);
                o.high = std::max(o.high, offset);
            }
        }
        present_[word] |= free;
        while (free != 0) {
            const std::uint16_t id = lowestId(word, free);
            // An id mapped to itself keeps its zero, so that identity lines write no page.
            if (offset != 0) {
                shifts_[id] = offset;
            }
            if (origins_) {
                origins_[id] = origin;
            }
            keys_.push_back(id);
            free &= free - 1;
            ++added;
        }
    }
    return added;
}

bool TranslationTable::agrees(std::uint16_t first, std::uint16_t last, std::uint16_t target) const {
    const auto offset = static_cast<std::uint16_t>(target - first);
    for (std::uint32_t word = first / 64U; word <= last / 64U; ++word) {
        std::uint64_t mapped = spanOf(word, first, last) & present_[word];
        if (mapped == 0) {
            continue;
        }
        if (mapped == present_[word]) {
            // The word's own bounds cover exactly these ids.
            if (offsets_[word].low != offset || offsets_[word].high != offset) {
                return false;
            }
            continue;
        }
        for (; mapped != 0; mapped &= mapped - 1) {
            const std::uint16_t id = lowestId(word, mapped);
            if (shifts_[id] != offset) {
                return false;
            }
        }
    }
    return true;
}

void TranslationTable::clear() {
    for (const std::uint16_t key : keys_) {
        present_[key / 64] = 0;
        shifts_[key] = 0;
    }
    keys_.clear();
    if (!origins_) {
        origins_.reset(new std::uint32_t[kSlots]);
    }
}
