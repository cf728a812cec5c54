// The statics pair. The index file is a headerless sequence of 12-byte entries (little-endian
// 32-bit offset, length and extra); an offset of 0xFFFFFFFF marks an entry without records.
// The data file holds 7-byte records (16-bit art id, three more bytes, 16-bit hue) that the
// entries point at.
#ifndef UPDATEMAP_TOOL_STATICS_PASS_H
#define UPDATEMAP_TOOL_STATICS_PASS_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/config/translation_table.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/statics_records.h"
#include "tool/passes/statics_regions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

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
Status translateStatics(const StaticsStreams &streams, const MappingTables &tables,
                        const ShortEntryHandler &onShortEntry, StaticsResult &result,
                        StaticsTally *tally = nullptr, const PassScope *scope = nullptr);

// Fails as translateStatics would, at the same entry, when the new data file that index (read
// at any position) asks of a data file of dataSize bytes would not fit 32-bit offsets; reading
// the small index first lets a run fail before it writes anything. With packed, also sets it as
// staticsPacked would, from the same read. With twoThreads, a large index is read in two halves
// at once, the second on a thread of its own where one can be had.
Status checkStaticsDataSize(RandomByteSource &index, std::uint64_t dataSize, bool *packed = nullptr,
                            bool twoThreads = false);

#endif // UPDATEMAP_TOOL_STATICS_PASS_H
