// The statics pair. The index file is a headerless sequence of 12-byte entries (little-endian
// 32-bit offset, length and extra); an offset of 0xFFFFFFFF marks an entry without records.
// The data file holds 7-byte records (16-bit art id, three more bytes, 16-bit hue) that the
// entries point at.
#ifndef UPDATEMAP_TOOL_STATICS_PASS_H
#define UPDATEMAP_TOOL_STATICS_PASS_H

#include "tool/byte_stream.h"
#include "tool/map_geometry.h"
#include "tool/status.h"
#include "tool/translation_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
};

// Per-id counts of records, which a dry run gathers to tell what each mapping line did; each
// vector has 65536 counters.
struct StaticsTally {
    std::vector<std::uint64_t> byArt;           // records by art id as read
    std::vector<std::uint64_t> byNewArt;        // records by art id as written
    std::vector<std::uint64_t> hueChangedByArt; // records whose hue changed, by art id as written
    // With inventory set, every record copied, inside regions or not, by art id and hue as
    // read and as written.
    bool inventory = false;
    std::vector<std::uint64_t> artBefore;
    std::vector<std::uint64_t> hueBefore;
    std::vector<std::uint64_t> artAfter;
    std::vector<std::uint64_t> hueAfter;
};

// The four streams of a statics translation.
struct StaticsStreams {
    ByteSource &index;         // the index, read from front to back
    RandomByteSource &records; // the data file the entries point into
    ByteSink &indexOut;        // the new index
    ByteSink &dataOut;         // the new data file
};

// Called for an index entry (numbered from 0) whose bytes are not all in the data file, with
// the entry's offset and length as read and the number of bytes that could be copied.
using ShortEntryHandler = std::function<void(std::uint64_t entry, std::uint32_t offset,
                                             std::uint32_t length, std::uint64_t copied)>;

// The art and hue tables folded into the form the record loop uses: one lookup by the art id
// as read gives the whole change of a record, so no lookup waits on another.
class RecordTable {
public:
    RecordTable(const TranslationTable &art, const TranslationTable &hue);
    // Copies count whole records from source to target (which may be the same place),
    // translating the art id, then setting the hue looked up by the new art id, and adds them
    // to result's record counts and, when given, to tally. May write one byte of junk after the
    // last record.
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
    // Zeroed memory from calloc, which the system hands out untouched at this size: only the
    // pages of mapped ids and of ids that records read are ever faulted in, so a run that
    // translates a few records in a region does not pay for the whole table.
    std::unique_ptr<Change[], FreeChanges> changes_;
};

// Writes a new index and a new data file in which each entry's bytes are copied, translated,
// back to back in index order. An entry copies the bytes [offset, offset + length) that exist
// in records: whole records are translated, a trailing part of a record is copied as it is, and
// the new length is the number of bytes copied; an entry none of whose bytes exist becomes
// (0xFFFFFFFF, 0, extra). Entries with offset 0xFFFFFFFF or length 0 are written unchanged.
// Index bytes after the last whole entry are copied unchanged. Fails when an entry of the new
// data file would have to start at 0xFFFFFFFF or beyond. Entries whose records follow each
// other in the data file are copied as one span. Entry n holds the records of block n: with a
// scope that has regions, a record's art id and hue are translated (and counted in tally) only
// when its cell lies in a region; with a scope that has a picture, each record on a cell of
// the geometry is drawn into it.
Status translateStatics(const StaticsStreams &streams, const TranslationTable &art,
                        const TranslationTable &hue, const ShortEntryHandler &onShortEntry,
                        StaticsResult &result, StaticsTally *tally = nullptr,
                        const PassScope *scope = nullptr);

// Sets packed when index (read at any position) is packed over a data file of dataSize bytes:
// each entry with records holds whole records and starts where the one with records before it
// ended, the first at 0, and the last ends at the end of the data file. translateStatics then
// writes the index as it is and each record where it was, so outputs that start as clones of
// the inputs need only the pages whose records change (translateStaticsRegions).
Status staticsPacked(RandomByteSource &index, std::uint64_t dataSize, bool &packed);

// Translates, of a pair whose index is packed over records (staticsPacked) and whose outputs
// already hold the inputs unchanged (clones), only the records that meet scope's regions, which
// must not be empty: reads the index and the pages of the data file those records lie on, and
// hands write the pages whose bytes change, whole; the index does not change. With scope's
// picture, every record is read and drawn as translateStatics draws it. result is what
// translateStatics gives for the same pair.
Status translateStaticsRegions(RandomByteSource &index, RandomByteSource &records,
                               const TranslationTable &art, const TranslationTable &hue,
                               const PassScope &scope, StaticsResult &result,
                               const PageWriter &write);

// Fails as translateStatics would, at the same entry, when the new data file that index (read
// at any position) asks of a data file of dataSize bytes would not fit 32-bit offsets; reading
// the small index first lets a run fail before it writes anything. With packed, also sets it as
// staticsPacked would, from the same read.
Status checkStaticsDataSize(RandomByteSource &index, std::uint64_t dataSize,
                            bool *packed = nullptr);

#endif // UPDATEMAP_TOOL_STATICS_PASS_H
