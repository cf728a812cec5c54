/*
 * Starts each table as the identity and logs inserted keys, so that clearing resets only the slots
 * those keys touched.
 */
#include "tool/translation_table.h"

#include <numeric>

namespace {

// Every id mapped to itself, built once and copied into each new table.
const std::vector<std::uint16_t> &identity() {
    static const std::vector<std::uint16_t> ids = [] {
        std::vector<std::uint16_t> v(TranslationTable::kSlots);
        // The 16-bit counter wraps to 0 only after 65535 has filled the last slot.
        std::iota(v.begin(), v.end(), std::uint16_t{0});
        return v;
    }();
    return ids;
}

} // namespace

TranslationTable::TranslationTable() : values_(identity()), present_(kSlots, 0) {}

void TranslationTable::insert(std::uint16_t key, std::uint16_t value) {
    if (present_[key] == 0) {
        present_[key] = 1;
        values_[key] = value;
        keys_.push_back(key);
    }
}

void TranslationTable::clear() {
    for (const std::uint16_t key : keys_) {
        present_[key] = 0;
        values_[key] = key;
    }
    // Emptied last, since the loop finds the slots to reset through it.
    keys_.clear();
}
