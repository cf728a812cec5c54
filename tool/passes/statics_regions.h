// The statics pass within a scope: records translated only where they lie in the regions,
// drawn into a change picture, and the fast path of a region run over a packed pair,
// whose outputs start as clones of the inputs.
#ifndef UPDATEMAP_TOOL_STATICS_REGIONS_H
#define UPDATEMAP_TOOL_STATICS_REGIONS_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/config/translation_table.h"
#include "tool/map/change_picture.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/statics_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Translates the records of entries within a scope that has regions or a picture. A record
// lies at most 255 cells right of and below its block's first cell, so an entry whose reach
// lies wholly inside the regions (or any entry, without regions) is translated whole, one
// whose reach misses them is copied as it is, and only the rest go record by record; a
// picture then looks at each record's place. Spans of the data file still join across
// entries: each entry's block and length are queued, and the bytes of a span are matched to
// them in order as its pieces are translated.
class ScopedRecords {
public:
    // Cells from a block's first cell to the farthest a record's offset reaches, plus one.
    static constexpr std::uint64_t kReach = 256;

    ScopedRecords(const PassScope &scope, const RecordTable &table)
        : scope_(scope), table_(table),
          regions_(scope.regions != nullptr && !scope.regions->empty() ? scope.regions : nullptr),
          picture_(scope.picture),
          overlaps_(regions_ != nullptr
                        ? std::make_unique<BlockOverlaps>(*regions_, scope.geometry, kReach)
                        : nullptr),
          blockOverlaps_(regions_ != nullptr ? std::make_unique<BlockOverlaps>(
                                                   *regions_, scope.geometry, kBlockSide)
                                             : nullptr) {}

    // True when no more entries can join the pending span: the queue is bounded, so that a
    // data file without gaps does not queue every entry of the index.
    bool full() const { return entries_.size() >= kMaxEntries; }
    // Queues the length bytes of the entry of block b, which follow those queued before.
    void add(std::uint64_t b, std::uint64_t length) { entries_.push_back({b, length}); }

    // Copies the next bytes of the queued entries from source to target (which do not
    // overlap), translating their whole records; bytes is a whole number of records except
    // at the end of a span.
    void translate(const std::uint8_t *source, std::uint8_t *target, std::size_t bytes,
                   StaticsResult &result, StaticsTally *tally);

private:
    // The bytes at of a piece that hold records of the entry of block.
    struct Part {
        std::uint64_t block;
        std::size_t at;
        std::size_t bytes;
        RegionSet::Overlap reach;   // of the cells any record of the block can lie on
        RegionSet::Overlap overlap; // of its records
    };

    // How count records of the entry of block b, whose reach lies as given against the
    // regions, lie against them.
    RegionSet::Overlap overlapOfPart(std::uint64_t b, RegionSet::Overlap reach,
                                     const std::uint8_t *source, std::size_t count);

    // Translates those of count records of the entry of block b that lie in the regions.
    void translatePartly(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                         std::uint64_t b, StaticsResult &result, StaticsTally *tally) const;

    // Counts the records of part, as read in source and as written in target, in the picture.
    void draw(const Part &part, const std::uint8_t *source, const std::uint8_t *target);

    // How the cells of count records of the block whose first cell is (x, y) lie against
    // the regions, judged by the rectangle around them; few entries are near enough an edge
    // of a region for that not to settle it.
    RegionSet::Overlap overlapOfRecords(const std::uint8_t *source, std::size_t count,
                                        std::uint64_t x, std::uint64_t y) const;

    // Parts of the regions' grid looked at to judge an entry's records at once.
    static constexpr std::size_t kMaxParts = 16;
    // Entries queued at most.
    static constexpr std::size_t kMaxEntries = 4096;

    // An entry's block and the bytes of it not translated yet.
    struct Queued {
        std::uint64_t block;
        std::uint64_t length;
    };

    const PassScope &scope_;
    const RecordTable &table_;
    const RegionSet *regions_;
    ChangePicture *picture_;
    std::vector<Queued> entries_;
    std::vector<Part> parts_; // of the piece being translated
    std::uint64_t blocks_ = scope_.geometry.blocks();
    std::size_t next_ = 0;                    // the first entry of entries_ not wholly translated
    std::unique_ptr<BlockOverlaps> overlaps_; // of each block's reach, with regions only
    std::unique_ptr<BlockOverlaps> blockOverlaps_; // of each block's own cells, the same
};

// Whether the entries of a pair are packed, judged one entry at a time in index order.
class PackedCheck {
public:
    explicit PackedCheck(std::uint64_t dataSize) : dataSize_(dataSize) {}
    // Entries from the middle of an index on: the first of them with records may start
    // anywhere in the data file (packedWith checks where), the others must follow it.
    static PackedCheck fromMiddle(std::uint64_t dataSize) {
        PackedCheck check(dataSize);
        check.floating_ = true;
        return check;
    }
    void add(std::uint32_t offset, std::uint32_t length) {
        if (!packed_ || offset == kNoRecords || length == 0) {
            return;
        }
        if (floating_) {
            floating_ = false;
            start_ = position_ = offset;
            if (offset > dataSize_) {
                packed_ = false;
                return;
            }
        }
        if (offset != position_ || length % kStaticRecordSize != 0 ||
            length > dataSize_ - position_) {
            packed_ = false;
            return;
        }
        position_ += length;
    }
    // After the last entry.
    bool packed() const { return packed_ && position_ == dataSize_; }
    // The entries of this check followed by those of later, which was made fromMiddle.
    bool packedWith(const PackedCheck &later) const {
        return packed_ && later.packed_ && (later.floating_ || later.start_ == position_) &&
               (later.floating_ ? position_ : later.position_) == dataSize_;
    }

private:
    std::uint64_t dataSize_;
    std::uint64_t position_ = 0; // where the next entry with records must start
    bool packed_ = true;
    bool floating_ = false;   // fromMiddle, before its first entry with records
    std::uint64_t start_ = 0; // fromMiddle: where that entry starts
};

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
// translateStatics gives for the same pair. inBlocks tells that no record of the pair lies
// outside its entry's block, so that only the entries of blocks that meet the regions are
// read; otherwise it is set when this run read every record and found that so.
Status translateStaticsRegions(RandomByteSource &index, RandomByteSource &records,
                               const MappingTables &tables, const PassScope &scope,
                               StaticsResult &result, const PageWriter &write, bool &inBlocks);

#endif // UPDATEMAP_TOOL_STATICS_REGIONS_H
