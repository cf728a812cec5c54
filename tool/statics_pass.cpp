#include "tool/statics_pass.h"

#include "tool/change_picture.h"
#include "tool/little_endian.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace {

// Index entries per chunk of the index.
constexpr std::size_t kChunkEntries = unitsPerChunk(kIndexEntrySize);
// Bytes of the data file held at a time (about 256 KiB, which stays in cache between the read
// and the translation), and the size of the output buffer; a multiple of the record size, so
// that a span larger than this is copied in pieces that keep record boundaries. The data file
// is read through this window, never mapped: on virtual machines a page fault costs several
// times what a read of the same bytes does, and the window bounds the memory at any index
// order.
constexpr std::size_t kWindowSize = unitsPerChunk(kStaticRecordSize) * kStaticRecordSize;
// Bytes read after a jump to a new place in the data file. Reading little there keeps the
// cost of an index that jumps about proportional to what it references; reading on from
// there is sequential again and fetches a whole window.
constexpr std::size_t kJumpRead = std::size_t{4} * 1024;
// A gap ahead of the window of up to this many bytes is read through rather than jumped, and
// a jump back of up to this many bytes is taken as an index going backwards.
constexpr std::size_t kNearby = std::size_t{16} * 1024;

// Bit masks of the fields of a record read as a little-endian 64-bit number.
constexpr std::uint64_t kArtBits = 0xFFFF;
constexpr std::uint64_t kHueBits = std::uint64_t{0xFFFF} << 40;
// The bits of a record's x and y offsets, read as a little-endian 16-bit number, that put it
// outside its own block.
constexpr std::uint16_t kOffsetsOutsideBlock = 0xF8F8;

// A read-only view of the data file through one buffer, refilled on demand.
class DataWindow {
public:
    // A window of capacity bytes, a multiple of the record size.
    DataWindow(RandomByteSource &source, std::size_t capacity)
        : source_(source), buffer_(makeByteBuffer(capacity + BufferedSink::kSlack)),
          capacity_(capacity) {}

    // The count bytes at offset, which the caller has checked lie within the file and which
    // are at most the capacity; the buffer is refilled when it does not hold them.
    Status get(std::uint64_t offset, std::size_t count, const std::uint8_t *&bytes) {
        if (offset < start_ || offset + count > start_ + filled_) {
            Status s = fill(offset, count);
            if (!s.ok()) {
                return s;
            }
        }
        bytes = buffer_.get() + (offset - start_);
        return Status();
    }

private:
    // Refills the buffer with bytes that include the count at offset.
    Status fill(std::uint64_t offset, std::size_t count) {
        const std::uint64_t end = offset + count;
        std::uint64_t from = offset;
        std::size_t want = std::min(std::max(count, kJumpRead), capacity_);
        if (offset >= start_ && offset <= start_ + filled_ + kNearby) {
            // Onward, or across a small gap: read on sequentially.
            const std::uint64_t windowEnd = start_ + filled_;
            want = capacity_;
            from = offset > windowEnd && end - windowEnd <= want ? windowEnd : offset;
        } else if (offset < start_ && end + kNearby >= start_) {
            // A little way back, as an index in reverse order goes: a whole window that ends
            // at the bytes wanted, so that the next ones back are in it too.
            want = capacity_;
            from = end - std::min<std::uint64_t>(want, end);
        }
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(want, source_.size() - from));
        filled_ = 0;
        Status s = source_.readAt(from, buffer_.get(), size);
        if (s.ok()) {
            start_ = from;
            filled_ = size;
        }
        return s;
    }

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
                   StaticsResult &result, StaticsTally *tally) {
        // The parts of the queued entries in these bytes, and how each lies. Parts end on
        // record boundaries, except the last of a span.
        parts_.clear();
        for (std::size_t i = next_, at = 0; at < bytes && i < entries_.size(); ++i) {
            Queued &e = entries_[i];
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(e.length, bytes - at));
            parts_.push_back(
                {e.block, at, n, overlapOfPart(e.block, source + at, n / kStaticRecordSize)});
            at += n;
            e.length -= n;
            next_ = e.length == 0 ? i + 1 : i;
        }
        // Runs of parts that lie wholly inside or wholly outside the regions are translated or
        // copied at once, so that small entries cost no more than in a plain translation.
        for (std::size_t p = 0; p < parts_.size();) {
            const Part &first = parts_[p];
            std::size_t end = first.at + first.bytes;
            std::size_t q = p + 1;
            if (first.overlap != RegionSet::Overlap::kPartial) {
                for (; q < parts_.size() && parts_[q].overlap == first.overlap; ++q) {
                    end = parts_[q].at + parts_[q].bytes;
                }
            }
            const std::uint8_t *from = source + first.at;
            std::uint8_t *to = target + first.at;
            const std::size_t count = (end - first.at) / kStaticRecordSize;
            const std::size_t whole = count * kStaticRecordSize;
            if (first.overlap == RegionSet::Overlap::kInside) {
                table_.translate(from, to, count, result, tally);
            } else if (first.overlap == RegionSet::Overlap::kOutside) {
                std::memcpy(to, from, whole);
                result.records += count;
            } else {
                translatePartly(from, to, count, first.block, result, tally);
            }
            if (end - first.at != whole) {
                std::memcpy(to + whole, from + whole, end - first.at - whole);
            }
            p = q;
        }
        if (picture_ != nullptr) {
            for (const Part &part : parts_) {
                draw(part, source + part.at, target + part.at);
            }
        }
        if (next_ == entries_.size()) {
            entries_.clear();
            next_ = 0;
        }
    }

private:
    // The bytes at of a piece that hold records of the entry of block.
    struct Part {
        std::uint64_t block;
        std::size_t at;
        std::size_t bytes;
        RegionSet::Overlap overlap; // of its records
    };

    // How count records of the entry of block b lie against the regions.
    RegionSet::Overlap overlapOfPart(std::uint64_t b, const std::uint8_t *source,
                                     std::size_t count) {
        const MapGeometry &g = scope_.geometry;
        if (regions_ == nullptr) {
            return RegionSet::Overlap::kInside;
        }
        if (b >= blocks_) {
            return RegionSet::Overlap::kOutside;
        }
        const RegionSet::Overlap overlap = overlaps_->of(b);
        return overlap == RegionSet::Overlap::kPartial
                   ? overlapOfRecords(source, count, g.blockX(b), g.blockY(b))
                   : overlap;
    }

    // Translates those of count records of the entry of block b that lie in the regions.
    void translatePartly(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                         std::uint64_t b, StaticsResult &result, StaticsTally *tally) const {
        const std::uint64_t x = scope_.geometry.blockX(b);
        const std::uint64_t y = scope_.geometry.blockY(b);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = i * kStaticRecordSize;
            if (regions_->contains(x + source[at + 2], y + source[at + 3])) {
                table_.translate(source + at, target + at, 1, result, tally);
            } else {
                std::memcpy(target + at, source + at, kStaticRecordSize);
                ++result.records;
            }
        }
    }

    // Counts the records of part, as read in source and as written in target, in the picture.
    void draw(const Part &part, const std::uint8_t *source, const std::uint8_t *target) {
        const MapGeometry &g = scope_.geometry;
        const std::size_t count = part.bytes / kStaticRecordSize;
        // A block past the map has no record on it.
        if (count == 0 || part.block >= blocks_) {
            return;
        }
        const std::uint64_t x = g.blockX(part.block);
        const std::uint64_t y = g.blockY(part.block);
        // Most entries change no record, which one comparison of their bytes tells.
        const bool unchanged = part.overlap == RegionSet::Overlap::kOutside ||
                               std::memcmp(source, target, count * kStaticRecordSize) == 0;
        const auto changed = [&](std::size_t i) -> std::uint64_t {
            const std::uint8_t *from = source + i * kStaticRecordSize;
            const std::uint8_t *to = target + i * kStaticRecordSize;
            return ((le::load16(from) ^ le::load16(to)) |
                    (le::load16(from + 5) ^ le::load16(to + 5))) != 0
                       ? 1
                       : 0;
        };
        if (picture_->scale() == kBlockSide) {
            // Nearly all records lie in their own block, which is one pixel.
            std::uint16_t offsets = 0;
            for (std::size_t i = 0; i < count; ++i) {
                offsets |= le::load16(source + i * kStaticRecordSize + 2);
            }
            if ((offsets & kOffsetsOutsideBlock) == 0) {
                std::uint64_t changes = 0;
                for (std::size_t i = 0; !unchanged && i < count; ++i) {
                    changes += changed(i);
                }
                picture_->addRecords(picture_->pixelOf(x, y), count, changes);
                return;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t *from = source + i * kStaticRecordSize;
            const std::uint64_t rx = x + from[2];
            const std::uint64_t ry = y + from[3];
            if (g.contains(rx, ry)) {
                picture_->addRecords(picture_->pixelOf(rx, ry), 1, unchanged ? 0 : changed(i));
            }
        }
    }

    // How the cells of count records of the block whose first cell is (x, y) lie against
    // the regions, judged by the rectangle around them; few entries are near enough an edge
    // of a region for that not to settle it.
    RegionSet::Overlap overlapOfRecords(const std::uint8_t *source, std::size_t count,
                                        std::uint64_t x, std::uint64_t y) const {
        if (count == 0) {
            return RegionSet::Overlap::kOutside;
        }
        std::uint8_t x1 = 255, y1 = 255, x2 = 0, y2 = 0;
        for (std::size_t i = 0; i < count; ++i, source += kStaticRecordSize) {
            x1 = std::min(x1, source[2]);
            x2 = std::max(x2, source[2]);
            y1 = std::min(y1, source[3]);
            y2 = std::max(y2, source[3]);
        }
        return regions_->overlap({x + x1, y + y1, x + x2, y + y2}, kMaxParts);
    }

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
    std::unique_ptr<BlockOverlaps> overlaps_; // with regions only
};

// Copies spans of the data file into the new data file, translating their records. Spans are
// gathered into batches of up to kBatchBytes of the new data file. A batch that goes through
// the data file in order, forwards or backwards, is copied in its order; one that jumps about
// (an index whose entries are not in the order of their records) is read in the order of
// the data file into a buffer of the batch's size, so that the data file is read a batch at a
// time from front to back instead of with a read for each entry, and then translated from
// there in its order.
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

    // Bytes of the new data file so far, including the spans not yet copied.
    std::uint64_t position() const { return out_.written() + batchBytes_ + length_; }

    // Adds length bytes at offset (which exist) to the new data file; they join the pending
    // span when they follow it and it ends on a record boundary.
    Status add(std::uint64_t offset, std::uint64_t length) {
        if (length_ != 0 && offset == start_ + length_ && length_ % kStaticRecordSize == 0) {
            length_ += length;
            return Status();
        }
        Status s = flush();
        start_ = offset;
        length_ = length;
        return s;
    }

    // Adds the records of block b as add does, and queues their block for the scope; they
    // join the pending span only while the queue has room.
    Status addScoped(std::uint64_t offset, std::uint64_t length, std::uint64_t b) {
        if (scoped_->full()) {
            // Copying everything pending translates every entry queued so far.
            Status s = flush();
            if (s.ok()) {
                s = copyBatch();
            }
            if (!s.ok()) {
                return s;
            }
        }
        // Copying may translate what was queued before, so the entry is queued after it.
        Status s = add(offset, length);
        scoped_->add(b, length);
        return s;
    }

    // Copies the pending spans, then hands everything to the sink.
    Status finish() {
        Status s = flush();
        if (s.ok()) {
            s = copyBatch();
        }
        return s.ok() ? out_.flush() : s;
    }

private:
    // Bytes of the new data file in a batch, and spans in a batch. The data file is read once
    // for each batch that jumps about, so a batch is as large as memory allows: the buffer for
    // its bytes is taken only when a batch jumps about.
    static constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
    static constexpr std::size_t kBatchSpans = std::size_t{1} << 16;
    // A batch is copied in its own order when no more than one span in this many jumps: starts
    // further than kNearby from the span before it.
    static constexpr std::size_t kSpansPerJump = 16;
    // A span's place in its batch, in the low bits of the key that sorts the batch.
    static constexpr unsigned kSpanIndexWidth = 16;
    static constexpr std::uint64_t kSpanIndexBits = (std::uint64_t{1} << kSpanIndexWidth) - 1;
    static_assert(kBatchSpans <= kSpanIndexBits + 1, "a span's place fits its bits of a key");

    // A span of a batch: its bytes in the data file (which start at an entry's 32-bit offset)
    // and, once a batch that jumps about is gathered, where they are in the batch buffer.
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t gatheredAt;
    };

    // Moves the pending span into the batch; a span larger than a batch is copied at once.
    Status flush() {
        const std::uint64_t length = length_;
        length_ = 0;
        if (length == 0) {
            return Status();
        }
        if (length > kBatchBytes || batchBytes_ + length > kBatchBytes ||
            batch_.size() == kBatchSpans) {
            Status s = copyBatch();
            if (!s.ok() || length > kBatchBytes) {
                return s.ok() ? copySpan(start_, length) : s;
            }
        }
        if (batch_.empty()) {
            batch_.reserve(kBatchSpans);
        } else if (const Span &last = batch_.back();
                   start_ + kNearby < last.offset ||
                   start_ > std::uint64_t{last.offset} + last.length + kNearby) {
            ++jumps_;
        }
        batch_.push_back(
            {static_cast<std::uint32_t>(start_), static_cast<std::uint32_t>(length), 0});
        batchBytes_ += length;
        return Status();
    }

    // Copies the spans of the batch and empties it.
    Status copyBatch() {
        Status s;
        // A scope matches the bytes it translates to its entries in their order.
        if (scoped_ != nullptr || jumps_ * kSpansPerJump <= batch_.size()) {
            for (const Span &span : batch_) {
                s = copySpan(span.offset, span.length);
                if (!s.ok()) {
                    break;
                }
            }
        } else {
            s = copyBatchInDataOrder();
        }
        batch_.clear();
        batchBytes_ = 0;
        jumps_ = 0;
        return s;
    }

    // Copies the spans of a batch that jumps about in two steps that both write in order.
    // First the data file is read front to back and the spans' bytes are gathered, in that
    // order, into the batch buffer; then they are translated into the output in the batch's
    // order. Only the second step's reads jump about, and a read does not hold up the work
    // after it as a write to a line of memory not in cache does: translating into places
    // that jump about took twice as long.
    Status copyBatchInDataOrder() {
        if (!gathered_) {
            gathered_ = makeByteBuffer(kBatchBytes + BufferedSink::kSlack);
        }
        sortByOffset();
        std::uint32_t at = 0;
        for (const std::uint64_t key : keys_) {
            Span &span = batch_[key & kSpanIndexBits];
            for (std::size_t done = 0; done < span.length;) {
                const std::size_t piece =
                    std::min<std::size_t>(span.length - done, out_.capacity());
                const std::uint8_t *source = nullptr;
                Status s = read(span.offset + done, piece, source);
                if (!s.ok()) {
                    return s;
                }
                std::memcpy(gathered_.get() + at + done, source, piece);
                done += piece;
            }
            span.gatheredAt = at;
            at += span.length;
        }
        for (const Span &span : batch_) {
            for (std::size_t done = 0; done < span.length;) {
                const std::size_t piece =
                    std::min<std::size_t>(span.length - done, out_.capacity());
                std::uint8_t *room = nullptr;
                Status s = roomFor(piece, room);
                if (!s.ok()) {
                    return s;
                }
                translatePiece(gathered_.get() + span.gatheredAt + done, room, piece);
                out_.commit(piece);
                done += piece;
            }
        }
        return Status();
    }

    // Fills keys_ with the batch's spans in the order of the data file: each key is a span's
    // offset above its place in the batch. A radix sort, a digit of kDigitBits bits at a time
    // from the lowest, as many digits as the largest offset has: a batch that jumps about
    // holds tens of thousands of spans, which a comparison sort takes several times as long
    // to order.
    void sortByOffset() {
        constexpr unsigned kDigitBits = 11;
        constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
        keys_.clear();
        std::uint32_t highest = 0;
        for (std::size_t k = 0; k < batch_.size(); ++k) {
            keys_.push_back(std::uint64_t{batch_[k].offset} << kSpanIndexWidth | k);
            highest |= batch_[k].offset;
        }
        sorted_.resize(keys_.size());
        std::vector<std::size_t> counts(kDigits);
        for (unsigned shift = kSpanIndexWidth;
             shift < kSpanIndexWidth + 32 && (highest >> (shift - kSpanIndexWidth)) != 0;
             shift += kDigitBits) {
            std::fill(counts.begin(), counts.end(), 0);
            for (const std::uint64_t key : keys_) {
                ++counts[(key >> shift) & (kDigits - 1)];
            }
            std::size_t start = 0;
            for (std::size_t &count : counts) {
                start += count;
                count = start - count;
            }
            for (const std::uint64_t key : keys_) {
                sorted_[counts[(key >> shift) & (kDigits - 1)]++] = key;
            }
            keys_.swap(sorted_);
        }
    }

    // Copies length bytes at offset in pieces of at most the output buffer's capacity.
    Status copySpan(std::uint64_t offset, std::uint64_t length) {
        for (std::uint64_t done = 0; done < length;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, out_.capacity()));
            Status s = copyPiece(offset + done, piece);
            if (!s.ok()) {
                return s;
            }
            done += piece;
        }
        return Status();
    }

    // Copies count bytes at offset, which fit in the output buffer, translating them.
    Status copyPiece(std::uint64_t offset, std::size_t count) {
        std::uint8_t *room = nullptr;
        const std::uint8_t *source = nullptr;
        Status s = roomFor(count, room);
        if (s.ok()) {
            s = read(offset, count, source);
        }
        if (s.ok()) {
            translatePiece(source, room, count);
            out_.commit(count);
        }
        return s;
    }

    // Room for count bytes, at most the output buffer's capacity, in the output buffer.
    Status roomFor(std::size_t count, std::uint8_t *&room) {
        room = out_.room(count);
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
        return Status();
    }

    // The count bytes at offset of the data file, at most the output buffer's capacity.
    Status read(std::uint64_t offset, std::size_t count, const std::uint8_t *&source) {
        if (contents_ != nullptr) {
            source = contents_ + offset;
            return Status();
        }
        if (!window_) {
            window_ = std::make_unique<DataWindow>(records_, out_.capacity());
        }
        return window_->get(offset, count, source);
    }

    // Translates the whole records of count bytes from source to target and copies the part
    // of a record after them as it is.
    void translatePiece(const std::uint8_t *source, std::uint8_t *target, std::size_t count) {
        const bool inventory = tally_ != nullptr && tally_->inventory;
        if (inventory) {
            countRecords(source, count / kStaticRecordSize, tally_->artBefore, tally_->hueBefore);
        }
        if (scoped_ != nullptr) {
            scoped_->translate(source, target, count, result_, tally_);
        } else {
            const std::size_t records = count / kStaticRecordSize;
            const std::size_t whole = records * kStaticRecordSize;
            table_.translate(source, target, records, result_, tally_);
            // Almost every entry ends on a whole record: no call to copy an empty tail.
            if (whole != count) {
                std::memcpy(target + whole, source + whole, count - whole);
            }
        }
        if (inventory) {
            countRecords(target, count / kStaticRecordSize, tally_->artAfter, tally_->hueAfter);
        }
    }

    // Adds count records at records to the counts by art id and by hue.
    static void countRecords(const std::uint8_t *records, std::size_t count,
                             std::vector<std::uint64_t> &byArt, std::vector<std::uint64_t> &byHue) {
        for (std::size_t i = 0; i < count; ++i, records += kStaticRecordSize) {
            ++byArt[le::load16(records)];
            ++byHue[le::load16(records + 5)];
        }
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
    std::vector<Span> batch_;    // spans not copied yet, in the order of the new data file
    std::size_t batchBytes_ = 0; // their bytes
    std::size_t jumps_ = 0;      // spans that start far from the span before them
    // Only for batches that jump about: their bytes in the order of the data file, and the
    // keys that order their spans.
    ByteBuffer gathered_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> sorted_;
};

// Bytes of an entry's records at offset, length long, that lie in a data file of dataSize
// bytes.
std::uint64_t presentBytes(std::uint32_t offset, std::uint32_t length, std::uint64_t dataSize) {
    return offset < dataSize ? std::min<std::uint64_t>(length, dataSize - offset) : 0;
}

// The error for index entry number entry, which would have to start at newOffset of the new
// data file, at or beyond 0xFFFFFFFF.
Status offsetTooLarge(std::uint64_t entry, std::uint64_t newOffset) {
    return Status::error("statics data output too large",
                         "index entry " + std::to_string(entry) +
                             (newOffset == kNoRecords
                                  ? " would start at offset 0xFFFFFFFF, which marks an entry "
                                    "without records"
                                  : " would start beyond the 32-bit offset range"));
}

} // namespace

RecordTable::RecordTable(const TranslationTable &art, const TranslationTable &hue)
    : changes_(static_cast<Change *>(std::calloc(TranslationTable::kSlots, sizeof(Change)))) {
    if (changes_ == nullptr) {
        throw std::bad_alloc();
    }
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
    for (const std::uint16_t id : art.keys()) {
        set(id, art.lookup(id));
    }
}

void RecordTable::translate(const std::uint8_t *source, std::uint8_t *target, std::size_t count,
                            StaticsResult &result, StaticsTally *tally) const {
    const Change *changes = changes_.get();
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
        for (std::vector<std::uint64_t> *counts :
             {&tally->artBefore, &tally->hueBefore, &tally->artAfter, &tally->hueAfter}) {
            if (tally->inventory) {
                counts->assign(TranslationTable::kSlots, 0);
            } else {
                counts->clear();
            }
        }
    }
    const std::uint64_t dataSize = streams.records.size();
    const RecordTable table(art, hue);
    std::unique_ptr<ScopedRecords> scoped;
    if (scope != nullptr && scope->active()) {
        scoped = std::make_unique<ScopedRecords>(*scope, table);
    }
    SpanCopier copier(streams.records, streams.dataOut, table, result, tally, scoped.get());

    // Rewrites one entry and queues its bytes for the new data file. The loop is made twice,
    // with and without a scope, so that the plain one pays nothing for it.
    const auto copyEntry = [&](std::uint8_t *entry, auto withScope) -> Status {
        const std::uint32_t offset = le::load32(entry);
        const std::uint32_t length = le::load32(entry + 4);
        if (offset == kNoRecords || length == 0) {
            return Status();
        }
        const std::uint64_t present = presentBytes(offset, length, dataSize);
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
            return offsetTooLarge(result.entries, newOffset);
        }
        le::store32(entry, static_cast<std::uint32_t>(newOffset));
        le::store32(entry + 4, static_cast<std::uint32_t>(present));
        if constexpr (decltype(withScope)::value) {
            return copier.addScoped(offset, present, result.entries);
        } else {
            return copier.add(offset, present);
        }
    };

    const auto copyEntries = [&](std::uint8_t *entries, std::size_t count, auto withScope) {
        for (std::size_t i = 0; i < count; ++i, entries += kIndexEntrySize) {
            Status s = copyEntry(entries, withScope);
            if (!s.ok()) {
                return s;
            }
            ++result.entries;
        }
        return Status();
    };
    Status s = scoped ? copyUnits(
                            streams.index, streams.indexOut, kIndexEntrySize, kChunkEntries,
                            [&](std::uint8_t *entries, std::size_t count) {
                                return copyEntries(entries, count, std::true_type());
                            },
                            result.trailingBytes)
                      : copyUnits(
                            streams.index, streams.indexOut, kIndexEntrySize, kChunkEntries,
                            [&](std::uint8_t *entries, std::size_t count) {
                                return copyEntries(entries, count, std::false_type());
                            },
                            result.trailingBytes);
    if (s.ok()) {
        s = copier.finish();
    }
    result.dataBytes = copier.position();
    return s;
}

namespace {

// The data file of a packed pair, seen through a run of its whole pages in which records are
// translated in place. Offsets asked for only go forwards; moving on writes the pages that
// changed before the page asked for, which stays, since records and entries share pages.
class PagedData {
public:
    // Largest piece asked for at once.
    static constexpr std::size_t kPiece = kWindowSize;

    // With sequential, every record is read (for a picture): each refill reads a whole buffer;
    // otherwise it reads a little beyond what is asked, as records in regions are few and close.
    PagedData(RandomByteSource &source, const PageWriter &write, bool sequential)
        : source_(source), write_(write), sequential_(sequential),
          buffer_(makeByteBuffer(kCapacity)), changed_(kCapacity / kPage) {}

    // The count bytes at offset (no further back than any before, within the file, count at
    // most kPiece).
    Status get(std::uint64_t offset, std::size_t count, std::uint8_t *&bytes) {
        if (offset < start_ || offset + count > start_ + filled_) {
            Status s = moveTo(offset, count);
            if (!s.ok()) {
                return s;
            }
        }
        bytes = buffer_.get() + (offset - start_);
        return Status();
    }

    // Marks the pages of count bytes at offset, which get gave, to be written.
    void changed(std::uint64_t offset, std::size_t count) {
        for (std::uint64_t page = (offset - start_) / kPage;
             page <= (offset + count - 1 - start_) / kPage; ++page) {
            changed_[page] = true;
        }
    }

    // Writes the pages that changed and are not written yet.
    Status finish() { return writeChanged(filled_); }

private:
    static constexpr std::uint64_t kPage = 4096;
    // Room for a piece, the page it starts in and the one it ends in, and whole pages.
    static constexpr std::size_t kCapacity =
        (kPiece + kPage - 1) / kPage * kPage + 2 * kPage + (std::size_t{1} << 20);
    // Read beyond what is asked after a jump, without a picture.
    static constexpr std::size_t kReadAhead = std::size_t{64} << 10;

    // Writes the runs of changed pages among the first bytes of the buffer.
    Status writeChanged(std::size_t bytes) {
        const std::size_t pages = (bytes + kPage - 1) / kPage;
        for (std::size_t page = 0; page < pages;) {
            if (!changed_[page]) {
                ++page;
                continue;
            }
            std::size_t next = page;
            while (next < pages && changed_[next]) {
                changed_[next++] = false;
            }
            const std::size_t from = page * kPage;
            const std::size_t to = std::min(next * kPage, filled_);
            Status s = write_(start_ + from, buffer_.get() + from, to - from);
            if (!s.ok()) {
                return s;
            }
            page = next;
        }
        return Status();
    }

    // Makes the buffer start at the page of offset, keeping what it holds from there on, and
    // read up to count bytes from offset and beyond.
    Status moveTo(std::uint64_t offset, std::size_t count) {
        const std::uint64_t from = offset / kPage * kPage;
        const std::uint64_t end = start_ + filled_;
        const std::size_t kept = from < end ? static_cast<std::size_t>(end - from) : 0;
        const std::size_t dropped = filled_ - kept;
        Status s = writeChanged(dropped);
        if (!s.ok()) {
            return s;
        }
        if (kept > 0) {
            std::memmove(buffer_.get(), buffer_.get() + dropped, kept);
            std::copy(changed_.begin() + static_cast<std::ptrdiff_t>(dropped / kPage),
                      changed_.begin() + static_cast<std::ptrdiff_t>((filled_ + kPage - 1) / kPage),
                      changed_.begin());
        }
        std::fill(changed_.begin() + static_cast<std::ptrdiff_t>((kept + kPage - 1) / kPage),
                  changed_.end(), false);
        start_ = from;
        filled_ = kept;
        // Whole pages, so that pages are written whole.
        const std::uint64_t wanted =
            sequential_
                ? kCapacity
                : std::min<std::uint64_t>(
                      (offset + count - from + kReadAhead + kPage - 1) / kPage * kPage, kCapacity);
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(wanted, source_.size() - from) - kept);
        s = source_.readAt(from + kept, buffer_.get() + kept, size);
        if (s.ok()) {
            filled_ += size;
        }
        return s;
    }

    RandomByteSource &source_;
    const PageWriter &write_;
    bool sequential_;
    ByteBuffer buffer_;
    std::vector<bool> changed_; // of the buffer's pages
    std::uint64_t start_ = 0;   // of the buffer in the data file, on a page boundary
    std::size_t filled_ = 0;
};

} // namespace

namespace {

// Whether the entries of a pair are packed, judged one entry at a time in index order.
class PackedCheck {
public:
    explicit PackedCheck(std::uint64_t dataSize) : dataSize_(dataSize) {}
    void add(std::uint32_t offset, std::uint32_t length) {
        if (!packed_ || offset == kNoRecords || length == 0) {
            return;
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

private:
    std::uint64_t dataSize_;
    std::uint64_t position_ = 0; // where the next entry with records must start
    bool packed_ = true;
};

} // namespace

Status staticsPacked(RandomByteSource &index, std::uint64_t dataSize, bool &packed) {
    packed = false;
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    const ByteBuffer chunk = makeByteBuffer(kChunkEntries * kIndexEntrySize);
    PackedCheck check(dataSize);
    for (std::uint64_t first = 0; first < entries; first += kChunkEntries) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkEntries, entries - first));
        Status s = index.readAt(first * kIndexEntrySize, chunk.get(), count * kIndexEntrySize);
        if (!s.ok()) {
            return s;
        }
        const std::uint8_t *entry = chunk.get();
        for (std::size_t i = 0; i < count; ++i, entry += kIndexEntrySize) {
            check.add(le::load32(entry), le::load32(entry + 4));
        }
    }
    packed = check.packed();
    return Status();
}

Status translateStaticsRegions(RandomByteSource &index, RandomByteSource &records,
                               const TranslationTable &art, const TranslationTable &hue,
                               const PassScope &scope, StaticsResult &result,
                               const PageWriter &write) {
    constexpr std::uint64_t kPage = 4096;
    result = StaticsResult();
    const RecordTable table(art, hue);
    ScopedRecords scoped(scope, table);
    BlockOverlaps overlaps(*scope.regions, scope.geometry, ScopedRecords::kReach);
    const std::uint64_t blocks = scope.geometry.blocks();
    const bool picture = scope.picture != nullptr;
    PagedData data(records, write, picture);
    const ByteBuffer translated = makeByteBuffer(PagedData::kPiece + BufferedSink::kSlack);
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    const ByteBuffer chunk = makeByteBuffer(kChunkEntries * kIndexEntrySize);
    for (std::uint64_t first = 0; first < entries; first += kChunkEntries) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkEntries, entries - first));
        // Without a picture, entries of blocks that all miss the regions are not even read.
        bool wanted = picture;
        for (std::uint64_t b = first; !wanted && b < std::min(first + count, blocks); ++b) {
            wanted = overlaps.of(b) != RegionSet::Overlap::kOutside;
        }
        if (!wanted) {
            continue;
        }
        Status s = index.readAt(first * kIndexEntrySize, chunk.get(), count * kIndexEntrySize);
        if (!s.ok()) {
            return s;
        }
        const std::uint8_t *entry = chunk.get();
        for (std::size_t i = 0; i < count; ++i, entry += kIndexEntrySize) {
            const std::uint64_t b = first + i;
            const std::uint32_t offset = le::load32(entry);
            const std::uint32_t length = le::load32(entry + 4);
            if (offset == kNoRecords || length == 0) {
                continue;
            }
            const bool meets = b < blocks && overlaps.of(b) != RegionSet::Overlap::kOutside;
            if (!meets && !picture) {
                continue;
            }
            for (std::uint64_t done = 0; done < length;) {
                const auto piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(length - done, PagedData::kPiece));
                std::uint8_t *bytes = nullptr;
                s = data.get(offset + done, piece, bytes);
                if (!s.ok()) {
                    return s;
                }
                scoped.add(b, piece);
                scoped.translate(bytes, translated.get(), piece, result, nullptr);
                // Only the pages whose bytes change are written.
                for (std::size_t at = 0; meets && at < piece;) {
                    const std::uint64_t pageEnd = (offset + done + at) / kPage * kPage + kPage;
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(pageEnd - (offset + done + at), piece - at));
                    if (std::memcmp(bytes + at, translated.get() + at, n) != 0) {
                        std::memcpy(bytes + at, translated.get() + at, n);
                        data.changed(offset + done + at, n);
                    }
                    at += n;
                }
                done += piece;
            }
        }
    }
    Status s = data.finish();
    // Every byte of a packed data file is in a whole record of an entry.
    result.records = records.size() / kStaticRecordSize;
    result.entries = entries;
    result.trailingBytes = index.size() % kIndexEntrySize;
    result.dataBytes = records.size();
    return s;
}

Status checkStaticsDataSize(RandomByteSource &index, std::uint64_t dataSize, bool *packed) {
    if (packed != nullptr) {
        *packed = false;
    }
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    const ByteBuffer chunk = makeByteBuffer(kChunkEntries * kIndexEntrySize);
    std::uint64_t position = 0; // of the new data file
    PackedCheck check(dataSize);
    for (std::uint64_t first = 0; first < entries; first += kChunkEntries) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkEntries, entries - first));
        Status s = index.readAt(first * kIndexEntrySize, chunk.get(), count * kIndexEntrySize);
        if (!s.ok()) {
            return s;
        }
        const std::uint8_t *entry = chunk.get();
        for (std::size_t i = 0; i < count; ++i, entry += kIndexEntrySize) {
            const std::uint32_t offset = le::load32(entry);
            const std::uint32_t length = le::load32(entry + 4);
            const std::uint64_t present =
                offset == kNoRecords ? 0 : presentBytes(offset, length, dataSize);
            if (present != 0 && position >= kNoRecords) {
                return offsetTooLarge(first + i, position);
            }
            position += present;
            check.add(offset, length);
        }
    }
    if (packed != nullptr) {
        *packed = check.packed();
    }
    return Status();
}
