#include "tool/translation_table.h"

#include <algorithm>
#include <numeric>

TranslationTable::TranslationTable() : values_(kSlots), present_(kSlots, 0) {
    std::iota(values_.begin(), values_.end(), std::uint16_t{0});
}

void TranslationTable::insert(std::uint16_t key, std::uint16_t value) {
    if (present_[key] == 0) {
        present_[key] = 1;
        values_[key] = value;
        ++size_;
    }
}

void TranslationTable::clear() {
    std::iota(values_.begin(), values_.end(), std::uint16_t{0});
    std::fill(present_.begin(), present_.end(), std::uint8_t{0});
    size_ = 0;
}
