// A translation table from one 16-bit id to another, held densely: one slot per possible id,
// so that a lookup is a single load and an addition.
#ifndef UPDATEMAP_TOOL_TRANSLATION_TABLE_H
#define UPDATEMAP_TOOL_TRANSLATION_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// Every id mapped to itself, one slot per id of type T: built once, and copied wherever a table
// starts out as the identity, so that only the mapped ids cost a step.
template <class T>
const std::vector<T> &identityIds() {
    static const std::vector<T> ids = [] {
        std::vector<T> v(std::size_t{1} << 16);
        for (std::size_t id = 0; id < v.size(); ++id) {
            v[id] = static_cast<T>(id);
        }
        return v;
    }();
    return ids;
}

class TranslationTable {
public:
    // Number of ids, and so of slots.
    static constexpr std::size_t kSlots = 65536;

    TranslationTable();
    // Maps key to value unless key already has a value: the first insertion wins.
    void insert(std::uint16_t key, std::uint16_t value);
    // Maps each id from first to last (inclusive, first <= last) that has no value yet to
    // target + (id - first), modulo 65536, recording origin as where its value came from;
    // returns how many ids it mapped. Costs one step per 64 ids plus one per id mapped, so
    // repeating a range is cheap.
    std::size_t insertRange(std::uint16_t first, std::uint16_t last, std::uint16_t target,
                            std::uint32_t origin = 0);
    // True when every id from first to last that has a value has target + (id - first), the
    // value insertRange would give it. Costs one step per 64 ids.
    bool agrees(std::uint16_t first, std::uint16_t last, std::uint16_t target) const;
    // The origin recorded when key got its value; key must have one, and the origins must not
    // have been dropped since.
    std::uint32_t origin(std::uint16_t key) const { return origins_[key]; }
    // Gives back the memory of the origins (256 KiB, all of it for a table that maps every id)
    // for a run that never asks for them; insertions record none until the table is cleared.
    void dropOrigins() { origins_.reset(); }
    // True when key has a value.
    bool contains(std::uint16_t key) const { return (present_[key / 64] >> (key % 64) & 1) != 0; }
    // The value of key; key itself when it has none.
    std::uint16_t lookup(std::uint16_t key) const {
        return static_cast<std::uint16_t>(key + shifts_[key]);
    }
    // Number of keys with a value.
    std::size_t size() const { return keys_.size(); }
    // True when no key has a value.
    bool empty() const { return keys_.empty(); }
    // Removes every entry, in time proportional to their number.
    void clear();
    // The keys with a value, in the order they were inserted.
    const std::vector<std::uint16_t> &keys() const { return keys_; }

private:
    // The lowest and highest (value - id) modulo 65536 among the ids of one 64-id word that have
    // a value; lets agrees() judge a whole word at once.
    struct Offsets {
        std::uint16_t low = 0;
        std::uint16_t high = 0;
    };
    struct FreeShifts {
        void operator()(std::uint16_t *shifts) const { std::free(shifts); }
    };
    // One per id: its value minus the id, modulo 65536, so 0 for an id without a value. Zeroed
    // memory from calloc, which the system hands out untouched: a table starts as the identity
    // without a page written, and a run pays only for the pages of the ids it maps or looks up
    // (six tables made identity by copying cost a page fault for each of their 192 pages).
    std::unique_ptr<std::uint16_t[], FreeShifts> shifts_;
    std::vector<std::uint64_t> present_; // one bit per id: set when the id has a value
    std::vector<Offsets> offsets_;       // one per word of present_
    std::vector<std::uint16_t> keys_;
    // One per id, written only where an id gets a value, so untouched pages cost no memory.
    std::unique_ptr<std::uint32_t[]> origins_;
};

#endif // UPDATEMAP_TOOL_TRANSLATION_TABLE_H
