// A translation table from one 16-bit id to another, held densely: one slot per possible id,
// so that a lookup on the hot path is a single load.
#ifndef UPDATEMAP_TOOL_TRANSLATION_TABLE_H
#define UPDATEMAP_TOOL_TRANSLATION_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class TranslationTable {
public:
    // Number of ids, and so of slots.
    static constexpr std::size_t kSlots = 65536;

    TranslationTable();
    // Maps key to value unless key already has a value: the first insertion wins.
    void insert(std::uint16_t key, std::uint16_t value);
    // Maps each id from first to last (inclusive, first <= last) that has no value yet to
    // target + (id - first), modulo 65536; returns how many ids it mapped. Costs one step per
    // 64 ids plus one per id mapped, so repeating a range is cheap.
    std::size_t insertRange(std::uint16_t first, std::uint16_t last, std::uint16_t target);
    // True when key has a value.
    bool contains(std::uint16_t key) const { return (present_[key / 64] >> (key % 64) & 1) != 0; }
    // The value of key; key itself when it has none.
    std::uint16_t lookup(std::uint16_t key) const { return values_[key]; }
    // Number of keys with a value.
    std::size_t size() const { return keys_.size(); }
    // True when no key has a value.
    bool empty() const { return keys_.empty(); }
    // Removes every entry, in time proportional to their number.
    void clear();
    // The keys with a value, in the order they were inserted.
    const std::vector<std::uint16_t> &keys() const { return keys_; }
    // One slot per id: the value of the id, or the id itself when it has none.
    const std::uint16_t *values() const { return values_.data(); }

private:
    std::vector<std::uint16_t> values_;
    std::vector<std::uint64_t> present_; // one bit per id: set when the id has a value
    std::vector<std::uint16_t> keys_;
};

#endif // UPDATEMAP_TOOL_TRANSLATION_TABLE_H
