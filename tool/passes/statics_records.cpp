// The record loop and the tables it looks up; see statics_records.h.
#include "tool/passes/statics_records.h"

#include "tool/base/little_endian.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Bit masks of the fields of a record read as a little-endian 64-bit number.
constexpr std::uint64_t kArtBits = 0xFFFF;
constexpr std::uint64_t kHueBits = std::uint64_t{0xFFFF} << 40;

// The working counts of art ids, then those of hues, each 65536 32-bit counts.
constexpr std::size_t kWorkingBytes = 2 * TranslationTable::kSlots * sizeof(std::uint32_t);
// Records counted into the working counts before they are added: no count can pass 32 bits.
constexpr std::uint64_t kWorkingRecords = (std::uint64_t{1} << 32) - 1;

std::uint32_t *workingCounts(const StaticsTally &tally) {
    // ZeroedMemory's start suits any type.
    void *at = tally.working.data();
    return static_cast<std::uint32_t *>(at);
}

} // namespace

void addWorkingCounts(StaticsTally &tally) {
    if (tally.working.data() == nullptr) {
        return;
    }
    std::uint32_t *art = workingCounts(tally);
    std::uint32_t *hue = art + TranslationTable::kSlots;
    // Only the ids counted are written, and zeroed again, so that the pages of the others
    // take no memory.
    std::uint64_t *byArt = tally.byArt.data();
    for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
        if (art[id] != 0) {
            byArt[id] += art[id];
            art[id] = 0;
        }
    }
    if (tally.countHues) {
        std::uint64_t *hueBefore = tally.hueBefore.data();
        for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
            if (hue[id] != 0) {
                hueBefore[id] += hue[id];
            }
        }
    }
    for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
        if (hue[id] != 0) {
            hue[id] = 0;
        }
    }
    tally.workingRecords = 0;
}

// Turns the record loop's working counts in tally into its counts by art id as written and,
// for an inventory made in the loop, the hues after. The art ids before and after are then
// byArt and byNewArt, which the caller takes from there rather than from copies.
void finishTally(const MappingTables &tables, StaticsTally &tally) {
    addWorkingCounts(tally);
    // Every record the loop counted went through the art table.
    const TranslationTable &art = tables.art;
    // Copied where the counts are not zero, so that the pages of ids no record holds take no
    // memory.
    IdTable::zeroVector(tally.byNewArt);
    for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
        if (tally.byArt[id] != 0) {
            tally.byNewArt[id] = tally.byArt[id];
        }
    }
    for (const std::uint16_t id : art.keys()) {
        tally.byNewArt[id] -= tally.byArt[id];
        tally.byNewArt[art.lookup(id)] += tally.byArt[id];
    }
    if (tally.countHues) {
        std::uint64_t *moves = tally.hueMoves.data();
        const std::uint64_t *before = tally.hueBefore.data();
        for (std::size_t hue = 0; hue < TranslationTable::kSlots; ++hue) {
            if (before[hue] != 0) {
                moves[hue] += before[hue];
            }
        }
        tally.hueAfter = std::move(tally.hueMoves);
        tally.hueMoves = IdTable();
    }
}

RecordTable::RecordTable(const MappingTables &tables)
    : changes_(static_cast<Change *>(std::calloc(TranslationTable::kSlots, sizeof(Change)))) {
    if (changes_ == nullptr) {
        throw std::bad_alloc();
    }
    const TranslationTable &art = tables.art;
    const TranslationTable &hue = tables.hue;
    // Only ids that an art or a hue mapping names differ from the identity.
    const auto set = [&](std::uint16_t id, std::uint16_t newArt) {
        Change &c = changes_[id];
        c.clear = hue.contains(newArt) ? kArtBits | kHueBits : kArtBits;
        c.set = newArt | (hue.contains(newArt) ? std::uint64_t{hue.lookup(newArt)} << 40 : 0);
    };
    for (const std::uint16_t id : hue.keys()) {
        if (!art.contains(id)) {
            set(id, id);
        }
    }
    // An art line that maps an id to itself, with no hue for it, changes nothing: its change
    // stays zero, and a configuration that maps every id so takes no page of the table.
    for (const std::uint16_t id : art.keys()) {
        if (art.lookup(id) != id || hue.contains(id)) {
            set(id, art.lookup(id));
        }
    }
    // Art lines that map each id to itself leave every record as it is; any hue line sets hues.
    changesNothing_ =
        hue.empty() && std::all_of(art.keys().begin(), art.keys().end(),
                                   [&](std::uint16_t id) { return art.lookup(id) == id; });
}

void RecordTable::translate(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                            StaticsResult &result, StaticsTally *tally) const {
    if (tally != nullptr) {
        // Each piece fits the working counts' 32 bits; the last record of a piece is written
        // as 7 bytes, so a piece after it starts from the bytes as they were.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        for (; count > kPiece; count -= kPiece) {
            translate(source, target, kPiece, result, tally);
            source += kPiece * kStaticRecordSize;
            target += kPiece * kStaticRecordSize;
        }
        if (tally->working.data() == nullptr) {
            tally->working = ZeroedMemory(kWorkingBytes);
        } else if (tally->workingRecords + count > kWorkingRecords) {
            addWorkingCounts(*tally);
        }
        tally->workingRecords += count;
    }
    if (changesNothing_) {
        // Taking an inventory: the records are copied as they are, and only counted.
        if (target != source && count != 0) {
            std::memcpy(target, source, count * kStaticRecordSize);
        }
        if (tally != nullptr) {
            countUnchanged(source, count, *tally);
        }
        result.records += count;
        return;
    }
    const Change *changes = changes_.get();
    std::uint64_t artChanged = 0;
    std::uint64_t hueChanged = 0;
    std::uint64_t seen = 0; // every record as read, ORed, for its x and y offsets
    // Counts what changed between a record as read and as written; branch-free, so that the
    // counting costs next to nothing.
    const auto note = [&](std::uint64_t before, std::uint64_t after) {
        seen |= before;
        const std::uint64_t changed = before ^ after;
        artChanged += (changed & kArtBits) != 0 ? 1 : 0;
        hueChanged += (changed & kHueBits) != 0 ? 1 : 0;
    };
    // The record loop, with what each record counts besides. Each record is read and written
    // as 8 bytes; the eighth belongs to the next record, whose own store comes after. The last
    // record is read as 7 bytes, which may be the last of the source.
    const auto copy = [&](auto counted) {
        if (le::kHostIsLittle) {
            // A group of records is read whole before any of it is counted or written: a read
            // that follows a write in the loop's order is started early on a guess, and a wrong
            // guess (a count just written, most records having one hue) costs far more than
            // the counting.
            constexpr std::size_t kGroup = 4;
            const std::size_t wide = count == 0 ? 0 : count - 1; // records read as 8 bytes
            std::size_t i = 0;
            for (; i + kGroup <= wide; i += kGroup) {
                std::uint64_t v[kGroup];
                std::uint64_t after[kGroup];
                for (std::size_t k = 0; k < kGroup; ++k) {
                    std::memcpy(&v[k], source + k * kStaticRecordSize, sizeof v[k]);
                }
                for (std::size_t k = 0; k < kGroup; ++k) {
                    after[k] = apply(v[k], changes);
                    note(v[k], after[k]);
                    counted(v[k], after[k]);
                }
                // In order: each store's eighth byte is the next record's as read.
                for (std::size_t k = 0; k < kGroup; ++k) {
                    std::memcpy(target + k * kStaticRecordSize, &after[k], sizeof after[k]);
                }
                source += kGroup * kStaticRecordSize;
                target += kGroup * kStaticRecordSize;
            }
            for (; i < wide; ++i) {
                std::uint64_t v = 0;
                std::memcpy(&v, source, sizeof v);
                const std::uint64_t after = apply(v, changes);
                note(v, after);
                counted(v, after);
                std::memcpy(target, &after, sizeof after);
                source += kStaticRecordSize;
                target += kStaticRecordSize;
            }
            if (count != 0) {
                std::uint64_t v = 0;
                std::memcpy(&v, source, kStaticRecordSize);
                const std::uint64_t after = apply(v, changes);
                note(v, after);
                counted(v, after);
                std::memcpy(target, &after, kStaticRecordSize);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t v = 0;
                for (std::size_t b = 0; b < kStaticRecordSize; ++b) {
                    v |= std::uint64_t{source[b]} << (8 * b);
                }
                const std::uint64_t after = apply(v, changes);
                note(v, after);
                counted(v, after);
                for (std::size_t b = 0; b < kStaticRecordSize; ++b) {
                    target[b] = static_cast<std::uint8_t>(after >> (8 * b));
                }
                source += kStaticRecordSize;
                target += kStaticRecordSize;
            }
        }
    };
    if (tally == nullptr) {
        copy([](std::uint64_t, std::uint64_t) {});
    } else {
        // Only the art id as read, and for an inventory the hue as read, is counted for every
        // record; a record whose hue changes, which few do, counts more.
        std::uint32_t *byArt = workingCounts(*tally);
        std::uint64_t *hueChangedByArt = tally->hueChangedByArt.data();
        if (tally->countHues) {
            if (tally->hueMoves.empty()) {
                tally->hueMoves.zero();
            }
            std::uint32_t *hueBefore = byArt + TranslationTable::kSlots;
            std::uint64_t *hueMoves = tally->hueMoves.data();
            copy([=](std::uint64_t before, std::uint64_t after) {
                ++byArt[before & kArtBits];
                ++hueBefore[(before >> 40) & 0xFFFF];
                if (((before ^ after) & kHueBits) != 0) {
                    ++hueChangedByArt[after & kArtBits];
                    --hueMoves[(before >> 40) & 0xFFFF];
                    ++hueMoves[(after >> 40) & 0xFFFF];
                }
            });
        } else {
            copy([=](std::uint64_t before, std::uint64_t after) {
                ++byArt[before & kArtBits];
                if (((before ^ after) & kHueBits) != 0) {
                    ++hueChangedByArt[after & kArtBits];
                }
            });
        }
    }
    result.records += count;
    result.artChanged += artChanged;
    result.hueChanged += hueChanged;
    result.offsetsSeen += count;
    result.offsetBits = static_cast<std::uint16_t>(result.offsetBits | (seen >> 16));
}

void RecordTable::countUnchanged(const std::uint8_t *records, std::size_t count,
                                 const StaticsTally &tally) {
    std::uint32_t *byArt = workingCounts(tally);
    std::uint32_t *byHue = byArt + TranslationTable::kSlots;
    const bool hues = tally.countHues;
    // As in the record loop, a group's ids are all read before any of them is counted.
    constexpr std::size_t kGroup = 4;
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup, records += kGroup * kStaticRecordSize) {
        std::uint16_t art[kGroup];
        std::uint16_t hue[kGroup];
        for (std::size_t k = 0; k < kGroup; ++k) {
            art[k] = le::load16(records + k * kStaticRecordSize);
            hue[k] = le::load16(records + k * kStaticRecordSize + 5);
        }
        for (std::size_t k = 0; k < kGroup; ++k) {
            ++byArt[art[k]];
        }
        if (hues) {
            for (std::size_t k = 0; k < kGroup; ++k) {
                ++byHue[hue[k]];
            }
        }
    }
    for (; i < count; ++i, records += kStaticRecordSize) {
        ++byArt[le::load16(records)];
        if (hues) {
            ++byHue[le::load16(records + 5)];
        }
    }
}
