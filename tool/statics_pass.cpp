#include "tool/statics_pass.h"

#include "tool/change_picture.h"
#include "tool/little_endian.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Index entries per chunk of the index.
constexpr std::size_t kChunkEntries = unitsPerChunk(kIndexEntrySize);
// Bytes of the data file held at a time when it is not in memory (about 256 KiB, which stays
// in cache between the read and the translation), and the size of the output buffer; a
// multiple of the record size, so that a span larger than this is copied in pieces that keep
// record boundaries.
constexpr std::size_t kWindowSize = unitsPerChunk(kStaticRecordSize) * kStaticRecordSize;
// Bytes read after a jump to a new place in the data file. Reading little there keeps the
// cost of an index that jumps about proportional to what it references; reading on from
// there is sequential again and fetches a whole window.
constexpr std::size_t kJumpRead = std::size_t{16} * 1024;
// Bytes of a data file in memory read between two hints that they may be dropped, which
// bounds the memory a mapped file occupies.
constexpr std::uint64_t kReleaseEvery = std::uint64_t{8} << 20;

// Bit masks of the fields of a record read as a little-endian 64-bit number.
constexpr std::uint64_t kArtBits = 0xFFFF;
constexpr std::uint64_t kHueBits = std::uint64_t{0xFFFF} << 40;

// A read-only view of the data file through one buffer, refilled on demand.
class DataWindow {
public:
    // A window of capacity bytes, a multiple of the record size.
    DataWindow(RandomByteSource &source, std::size_t capacity)
        : source_(source), buffer_(makeByteBuffer(capacity + BufferedSink::kSlack)),
          capacity_(capacity) {}

    // The count bytes at offset, which the caller has checked lie within the file; the
    // buffer is refilled when it does not hold them.
    Status get(std::uint64_t offset, std::size_t count, const std::uint8_t *&bytes) {
        if (offset < start_ || offset + count > start_ + filled_) {
            const bool onward = offset >= start_ && offset <= start_ + filled_;
            const std::uint64_t left = source_.size() - offset;
            const std::size_t want =
                onward ? capacity_ : std::min(std::max(count, kJumpRead), capacity_);
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
            filled_ = 0;
            Status s = source_.readAt(offset, buffer_.get(), size);
            if (!s.ok()) {
                return s;
            }
            start_ = offset;
            filled_ = size;
        }
        bytes = buffer_.get() + (offset - start_);
        return Status();
    }

private:
    RandomByteSource &source_;
    ByteBuffer buffer_;
    std::size_t capacity_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Translates the records of entries within a scope that has regions or a picture. A record
// lies at most 255 cells right of and below its block's first cell, so an entry whose reach
// lies wholly inside the regions (or any entry, without regions) is translated whole, one
// whose reach misses them is copied as it is, and only the rest go record by record; a
// picture needs each record's place.
class ScopedRecords {
public:
    ScopedRecords(const PassScope &scope, const RecordTable &table)
        : scope_(scope), table_(table),
          regions_(scope.regions != nullptr && !scope.regions->empty() ? scope.regions : nullptr),
          picture_(scope.picture) {}

    // Copies count whole records of the entry of block b from source to target, as
    // RecordTable::translate does.
    void translate(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                   std::uint64_t b, StaticsResult &result, StaticsTally *tally) {
        const MapGeometry &g = scope_.geometry;
        const bool inMap = b < g.blocks();
        const RegionSet::Overlap overlap = regions_ == nullptr ? RegionSet::Overlap::kInside
                                           : inMap             ? overlapOf(b)
                                                               : RegionSet::Overlap::kOutside;
        if (picture_ == nullptr || !inMap) {
            if (overlap == RegionSet::Overlap::kInside) {
                table_.translate(source, target, count, result, tally);
                return;
            }
            if (overlap == RegionSet::Overlap::kOutside) {
                std::memmove(target, source, count * kStaticRecordSize);
                result.records += count;
                return;
            }
        }
        const std::uint64_t x = g.blockX(b);
        const std::uint64_t y = g.blockY(b);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *from = source + i * kStaticRecordSize;
            std::uint8_t *to = target + i * kStaticRecordSize;
            const std::uint64_t rx = x + from[2];
            const std::uint64_t ry = y + from[3];
            const bool eligible =
                overlap == RegionSet::Overlap::kInside ||
                (overlap == RegionSet::Overlap::kPartial && regions_->contains(rx, ry));
            const std::uint16_t art = le::load16(from);
            const std::uint16_t hue = le::load16(from + 5);
            if (eligible) {
                table_.translate(from, to, 1, result, tally);
            } else {
                std::memmove(to, from, kStaticRecordSize);
                ++result.records;
            }
            if (picture_ != nullptr && g.contains(rx, ry)) {
                picture_->addRecord(picture_->pixelOf(rx, ry),
                                    le::load16(to) != art || le::load16(to + 5) != hue);
            }
        }
    }

private:
    // How the cells that records of block b, which lies in the map, can lie on lie against the
    // regions; worked out for a whole column of blocks at a time, as entries come column by
    // column.
    RegionSet::Overlap overlapOf(std::uint64_t b) {
        const std::uint32_t rows = scope_.geometry.blockRows();
        const std::uint64_t column = b / rows;
        if (column != column_) {
            column_ = column;
            const std::uint64_t x = column * kBlockSide;
            regions_->overlapColumn(x, x + kReach - 1, kBlockSide, kReach, rows, overlaps_);
        }
        return overlaps_[b % rows];
    }

    // Cells from a block's first cell to the farthest a record's offset reaches, plus one.
    static constexpr std::uint64_t kReach = 256;

    const PassScope &scope_;
    const RecordTable &table_;
    const RegionSet *regions_;
    ChangePicture *picture_;
    std::uint64_t column_ = ~std::uint64_t{0};
    std::vector<RegionSet::Overlap> overlaps_; // of the entries of column_
};

// Copies spans of the data file into the new data file, translating their records.
class SpanCopier {
public:
    // With scoped, each entry's records are translated through it.
    SpanCopier(RandomByteSource &records, ByteSink &dataOut, const RecordTable &table,
               StaticsResult &result, StaticsTally *tally, ScopedRecords *scoped)
        : records_(records), contents_(records.contents()), table_(table), result_(result),
          tally_(tally), scoped_(scoped),
          out_(dataOut,
               static_cast<std::size_t>(std::min<std::uint64_t>(
                   kWindowSize, (records.size() / kStaticRecordSize + 1) * kStaticRecordSize))) {}

    // Bytes of the new data file so far, including the span not yet copied.
    std::uint64_t position() const { return out_.written() + length_; }

    // Adds length bytes at offset (which exist), the records of block b, to the new data file;
    // they join the pending span when they follow it, it ends on a record boundary and no
    // scope needs to know which block each record belongs to.
    Status add(std::uint64_t offset, std::uint64_t length, std::uint64_t b) {
        if (length_ != 0 && offset == start_ + length_ && length_ % kStaticRecordSize == 0 &&
            scoped_ == nullptr) {
            length_ += length;
            return Status();
        }
        Status s = flush();
        start_ = offset;
        length_ = length;
        block_ = b;
        return s;
    }

    // Copies the pending span, then hands everything to the sink.
    Status finish() {
        Status s = flush();
        return s.ok() ? out_.flush() : s;
    }

private:
    // Copies the pending span in pieces of at most the output buffer's capacity.
    Status flush() {
        const std::uint64_t length = length_;
        length_ = 0;
        for (std::uint64_t done = 0; done < length;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, out_.capacity()));
            Status s = copyPiece(start_ + done, piece);
            if (!s.ok()) {
                return s;
            }
            done += piece;
        }
        if (contents_ != nullptr && (released_ += length) >= kReleaseEvery) {
            released_ = 0;
            records_.releaseContents();
        }
        return Status();
    }

    // The arguments of a guarded translation.
    struct Work {
        const RecordTable *table;
        ScopedRecords *scoped; // null: every record is translated
        std::uint64_t block;
        const std::uint8_t *source;
        std::uint8_t *target;
        std::size_t bytes;
        StaticsResult *result;
        StaticsTally *tally;
    };

    // Translates the whole records of a piece and copies the part of a record after them.
    static void translatePiece(void *context) {
        const auto &w = *static_cast<const Work *>(context);
        const std::size_t count = w.bytes / kStaticRecordSize;
        const std::size_t whole = count * kStaticRecordSize;
        if (w.scoped != nullptr) {
            w.scoped->translate(w.source, w.target, count, w.block, *w.result, w.tally);
        } else {
            w.table->translate(w.source, w.target, count, *w.result, w.tally);
        }
        std::memcpy(w.target + whole, w.source + whole, w.bytes - whole);
    }

    // Copies count bytes at offset, which fit in the output buffer, translating them.
    Status copyPiece(std::uint64_t offset, std::size_t count) {
        std::uint8_t *room = out_.room(count);
        if (room == nullptr) {
            Status s = out_.flush();
            if (!s.ok()) {
                return s;
            }
            room = out_.room(count);
        }
        if (room == nullptr) {
            // Pieces are cut to the buffer's capacity, so an empty buffer always has room.
            return Status::failure("statics data output: a piece of " + std::to_string(count) +
                                   " bytes is larger than the output buffer");
        }
        Work work{&table_, scoped_, block_, nullptr, room, count, &result_, tally_};
        Status s;
        if (contents_ != nullptr) {
            work.source = contents_ + offset;
            s = records_.guard(translatePiece, &work);
        } else {
            if (!window_) {
                window_ = std::make_unique<DataWindow>(records_, out_.capacity());
            }
            s = window_->get(offset, count, work.source);
            if (s.ok()) {
                translatePiece(&work);
            }
        }
        if (s.ok()) {
            out_.commit(count);
        }
        return s;
    }

    RandomByteSource &records_;
    const std::uint8_t *contents_;
    const RecordTable &table_;
    StaticsResult &result_;
    StaticsTally *tally_;
    ScopedRecords *scoped_;
    BufferedSink out_;
    std::unique_ptr<DataWindow> window_; // only for data not in memory
    std::uint64_t start_ = 0;            // the pending span in the data file
    std::uint64_t length_ = 0;
    std::uint64_t block_ = 0;    // the block of the pending span's records, when not coalesced
    std::uint64_t released_ = 0; // bytes copied since the last release of the contents
};

} // namespace

RecordTable::RecordTable(const TranslationTable &art, const TranslationTable &hue)
    : changes_(TranslationTable::kSlots, Change{~kArtBits, 0}) {
    for (std::size_t id = 0; id < changes_.size(); ++id) {
        changes_[id].set = id;
    }
    // Only ids that an art or a hue mapping names differ from the identity.
    const auto set = [&](std::uint16_t id, std::uint16_t newArt) {
        Change &c = changes_[id];
        c.keep = hue.contains(newArt) ? ~(kArtBits | kHueBits) : ~kArtBits;
        c.set = newArt | (hue.contains(newArt) ? std::uint64_t{hue.lookup(newArt)} << 40 : 0);
    };
    for (const std::uint16_t id : hue.keys()) {
        if (!art.contains(id)) {
            set(id, id);
        }
    }
    for (const std::uint16_t id : art.keys()) {
        set(id, art.lookup(id));
    }
}

void RecordTable::translate(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                            StaticsResult &result, StaticsTally *tally) const {
    const Change *changes = changes_.data();
    std::uint64_t artChanged = 0;
    std::uint64_t hueChanged = 0;
    // Counts what changed between a record as read and as written; branch-free, so that the
    // counting costs next to nothing.
    const auto note = [&](std::uint64_t before, std::uint64_t after) {
        const std::uint64_t changed = before ^ after;
        artChanged += (changed & kArtBits) != 0 ? 1 : 0;
        hueChanged += (changed & kHueBits) != 0 ? 1 : 0;
    };
    if (tally != nullptr) {
        // The dry run's path: per-id counts as well.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t before = le::load16(source) | std::uint64_t{le::load16(source + 5)}
                                                                  << 40;
            const std::uint64_t after = apply(before, changes);
            note(before, after);
            const std::uint16_t newArt = after & kArtBits;
            ++tally->byArt[before & kArtBits];
            ++tally->byNewArt[newArt];
            tally->hueChangedByArt[newArt] += ((before ^ after) & kHueBits) != 0 ? 1 : 0;
            std::memmove(target, source, kStaticRecordSize);
            le::store16(target, newArt);
            le::store16(target + 5, static_cast<std::uint16_t>(after >> 40));
            source += kStaticRecordSize;
            target += kStaticRecordSize;
        }
    } else if (le::kHostIsLittle) {
        // Each record is read and written as 8 bytes; the eighth belongs to the next record,
        // whose own store comes after. The last record is read as 7 bytes, which may be the
        // last of the source.
        for (std::size_t i = 1; i < count; ++i) {
            std::uint64_t v = 0;
            std::memcpy(&v, source, sizeof v);
            const std::uint64_t after = apply(v, changes);
            note(v, after);
            std::memcpy(target, &after, sizeof after);
            source += kStaticRecordSize;
            target += kStaticRecordSize;
        }
        if (count != 0) {
            std::uint64_t v = 0;
            std::memcpy(&v, source, kStaticRecordSize);
            const std::uint64_t after = apply(v, changes);
            note(v, after);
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
            for (std::size_t b = 0; b < kStaticRecordSize; ++b) {
                target[b] = static_cast<std::uint8_t>(after >> (8 * b));
            }
            source += kStaticRecordSize;
            target += kStaticRecordSize;
        }
    }
    result.records += count;
    result.artChanged += artChanged;
    result.hueChanged += hueChanged;
}

Status translateStatics(const StaticsStreams &streams, const TranslationTable &art,
                        const TranslationTable &hue, const ShortEntryHandler &onShortEntry,
                        StaticsResult &result, StaticsTally *tally, const PassScope *scope) {
    result = StaticsResult();
    if (tally != nullptr) {
        for (std::vector<std::uint64_t> *counts :
             {&tally->byArt, &tally->byNewArt, &tally->hueChangedByArt}) {
            counts->assign(TranslationTable::kSlots, 0);
        }
    }
    const std::uint64_t dataSize = streams.records.size();
    const RecordTable table(art, hue);
    std::unique_ptr<ScopedRecords> scoped;
    if (scope != nullptr && scope->active()) {
        scoped = std::make_unique<ScopedRecords>(*scope, table);
    }
    SpanCopier copier(streams.records, streams.dataOut, table, result, tally, scoped.get());

    // Rewrites one entry and queues its bytes for the new data file.
    const auto copyEntry = [&](std::uint8_t *entry) -> Status {
        const std::uint32_t offset = le::load32(entry);
        const std::uint32_t length = le::load32(entry + 4);
        if (offset == kNoRecords || length == 0) {
            return Status();
        }
        const std::uint64_t present =
            offset < dataSize ? std::min<std::uint64_t>(length, dataSize - offset) : 0;
        if (present < length) {
            ++(present == 0 ? result.missingEntries : result.shortEntries);
            onShortEntry(result.entries, offset, length, present);
        }
        if (present == 0) {
            le::store32(entry, kNoRecords);
            le::store32(entry + 4, 0);
            return Status();
        }
        const std::uint64_t newOffset = copier.position();
        if (newOffset >= kNoRecords) {
            return Status::error("statics data output too large",
                                 "index entry " + std::to_string(result.entries) +
                                     (newOffset == kNoRecords
                                          ? " would start at offset 0xFFFFFFFF, which marks an "
                                            "entry without records"
                                          : " would start beyond the 32-bit offset range"));
        }
        le::store32(entry, static_cast<std::uint32_t>(newOffset));
        le::store32(entry + 4, static_cast<std::uint32_t>(present));
        return copier.add(offset, present, result.entries);
    };

    const auto copyEntries = [&](std::uint8_t *entries, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, entries += kIndexEntrySize) {
            Status s = copyEntry(entries);
            if (!s.ok()) {
                return s;
            }
            ++result.entries;
        }
        return Status();
    };
    Status s = copyUnits(streams.index, streams.indexOut, kIndexEntrySize, kChunkEntries,
                         copyEntries, result.trailingBytes);
    if (s.ok()) {
        s = copier.finish();
    }
    result.dataBytes = copier.position();
    return s;
}
