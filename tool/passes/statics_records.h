// The records of the statics data file and the one loop that translates them: the art and
// hue tables folded into one lookup per record, with the counts a run asks for.
#ifndef UPDATEMAP_TOOL_STATICS_RECORDS_H
#define UPDATEMAP_TOOL_STATICS_RECORDS_H

#include "tool/base/byte_stream.h"
#include "tool/base/little_endian.h"
#include "tool/base/status.h"
#include "tool/config/config_reader.h"
#include "tool/config/translation_table.h"
#include "tool/passes/id_table.h"
#include "tool/platform/zeroed_memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// Size of an index entry in bytes.
constexpr std::size_t kIndexEntrySize = 12;
// Size of a static record in bytes.
constexpr std::size_t kStaticRecordSize = 7;
// Offset of an index entry that has no records.
constexpr std::uint32_t kNoRecords = 0xFFFFFFFF;

// What a statics translation saw.
struct StaticsResult {
    std::uint64_t entries = 0;        // whole index entries written
    std::uint64_t trailingBytes = 0;  // index bytes after the last whole entry, copied unchanged
    std::uint64_t shortEntries = 0;   // entries whose records run past the end of the data
    std::uint64_t missingEntries = 0; // entries none of whose records exist
    std::uint64_t dataBytes = 0;      // size of the new data file
    std::uint64_t records = 0;        // whole records copied
    std::uint64_t artChanged = 0;     // records whose art id changed
    std::uint64_t hueChanged = 0;     // records whose hue changed
    // Of the records copied, those whose x and y offsets were looked at, and their bits ORed:
    // where every record was, none lies outside its entry's block unless the bits say so.
    std::uint64_t offsetsSeen = 0;
    std::uint16_t offsetBits = 0;
};

// Per-id counts of records, which a dry run gathers to tell what each mapping line did; each
// vector has 65536 counters.
struct StaticsTally {
    std::vector<std::uint64_t> byArt;           // records by art id as read
    std::vector<std::uint64_t> byNewArt;        // records by art id as written
    std::vector<std::uint64_t> hueChangedByArt; // records whose hue changed, by art id as written
    // With inventory set, every record copied, inside regions or not, by art id and hue as
    // read and as written. Without regions the records counted above are all the records:
    // the art ids are then left in byArt and byNewArt, and artBefore and artAfter stay empty.
    bool inventory = false;
    IdTable artBefore;
    IdTable hueBefore;
    IdTable artAfter;
    IdTable hueAfter;

    // What the record loop counts as it goes, which translateStatics sets up and turns into the
    // counts above at the end: records by art id as read only, since the art id as written
    // follows from it, and hues only where the records the loop counts are all the records.
    bool countHues = false;
    IdTable hueMoves; // hue as written less hue as read, modulo 2^64
    // The loop's counts of art ids and, with countHues, hues as read, 32 bits each in zeroed
    // memory in huge pages (half the cache lines of 64-bit counts), taken on first use and added
    // to byArt and hueBefore by addWorkingCounts before they could overflow and at the end.
    ZeroedMemory working;
    std::uint64_t workingRecords = 0; // records counted into working since it was last added

    // Once finished (finishTally), what the lines of a statics mapping type counted: an art
    // line counts records by art id as read; a hue line by art id as written, with the records
    // whose hue changed.
    LineTally linesOf(char type) const {
        return type == 'H' ? LineTally{&byNewArt, &hueChangedByArt} : LineTally{&byArt, nullptr};
    }
};

// Adds tally's working counts to byArt and (with countHues) hueBefore, and zeroes them.
void addWorkingCounts(StaticsTally &tally);

// The art and hue tables folded into the form the record loop uses: one lookup by the art id
// as read gives the whole change of a record, so no lookup waits on another.
class RecordTable {
public:
    explicit RecordTable(const MappingTables &tables);
    // Copies count whole records from source to target (which may be the same place),
    // translating the art id, then setting the hue looked up by the new art id, and adds them
    // to result's record counts and, when given, to tally's working counts (set up as
    // translateStatics does). May write one byte of junk after the last record.
    void translate(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                   StaticsResult &result, StaticsTally *tally = nullptr) const;

private:
    // What one art id as read does to the 8 bytes from the start of its record (read as a
    // little-endian number: art id, three bytes, hue, first byte of the next record). All zero
    // for an id that stays as it is.
    struct Change {
        std::uint64_t clear; // the bits that go
        std::uint64_t set;   // the bits set after that: the new art id and, if it has one, its hue
    };
    // Applies the change of its art id to one record of 8 readable bytes.
    static std::uint64_t apply(std::uint64_t record, const Change *changes) {
        const Change &c = changes[record & 0xFFFF];
        return (record & ~c.clear) | c.set;
    }
    struct FreeChanges {
        void operator()(Change *changes) const { std::free(changes); }
    };
    // Adds count records, which the table leaves as they are, to tally's working counts.
    static void countUnchanged(const std::uint8_t *records, std::size_t count,
                               const StaticsTally &tally);
    // Zeroed memory from calloc, which the system hands out untouched at this size: only the
    // pages of mapped ids and of ids that records read are ever faulted in, so a run that
    // translates a few records in a region does not pay for the whole table.
    std::unique_ptr<Change[], FreeChanges> changes_;
    bool changesNothing_ = false; // every record stays as it is
};

// Index entries per chunk of the index.
constexpr std::size_t kChunkEntries = unitsPerChunk(kIndexEntrySize);
// Bytes of the data file held at a time (about 256 KiB, which stays in cache between the read
// and the translation), and the size of the output buffer; a multiple of the record size, so
// that a span larger than this is copied in pieces that keep record boundaries. The data file
// is read through this window, never mapped: on virtual machines a page fault costs several
// times what a read of the same bytes does, and the window bounds the memory at any index
// order.
constexpr std::size_t kWindowSize = unitsPerChunk(kStaticRecordSize) * kStaticRecordSize;

// Calls visit(entry number, offset, length) for each whole entry of index (read at any
// position), chunk by chunk, in index order; stops at the first read error or the first
// failure visit returns.
template <typename Visit>
Status forEachIndexEntry(RandomByteSource &index, Visit visit) {
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    const ByteBuffer chunk = makeByteBuffer(kChunkEntries * kIndexEntrySize);
    for (std::uint64_t first = 0; first < entries; first += kChunkEntries) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkEntries, entries - first));
        Status s = index.readAt(first * kIndexEntrySize, chunk.get(), count * kIndexEntrySize);
        const std::uint8_t *entry = chunk.get();
        for (std::size_t i = 0; s.ok() && i < count; ++i, entry += kIndexEntrySize) {
            s = visit(first + i, le::load32(entry), le::load32(entry + 4));
        }
        if (!s.ok()) {
            return s;
        }
    }
    return Status();
}

// Turns the record loop's working counts in tally into its counts by art id as written and,
// for an inventory made in the loop, the hues after.
void finishTally(const MappingTables &tables, StaticsTally &tally);

#endif // UPDATEMAP_TOOL_STATICS_RECORDS_H
