// The statics pass in full: the index read front to back, each entry's records copied
// and translated, spans of the data file read in the order that costs least.
#include "tool/passes/statics_pass.h"

#include "tool/base/little_endian.h"
#include "tool/platform/background_io.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Bytes read after a jump to a new place in the data file. Reading little there keeps the
// cost of an index that jumps about proportional to what it references; reading on from
// there is sequential again and fetches a whole window.
constexpr std::size_t kJumpRead = std::size_t{4} * 1024;
// A gap ahead of the window of up to this many bytes is read through rather than jumped, and
// a jump back of up to this many bytes is taken as an index going backwards.
constexpr std::size_t kNearby = std::size_t{16} * 1024;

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
        const bool inventory = tally_ != nullptr && tally_->inventory && !tally_->countHues;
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
    static void countRecords(const std::uint8_t *records, std::size_t count, IdTable &artTable,
                             IdTable &hueTable) {
        std::uint64_t *byArt = artTable.data();
        std::uint64_t *byHue = hueTable.data();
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

Status translateStatics(const StaticsStreams &streams, const MappingTables &tables,
                        const ShortEntryHandler &onShortEntry, StaticsResult &result,
                        StaticsTally *tally, const PassScope *scope) {
    result = StaticsResult();
    const bool regions = scope != nullptr && scope->regions != nullptr && !scope->regions->empty();
    if (tally != nullptr) {
        // Without regions the record loop meets every record: the inventory follows from its
        // counts, and the copier need not count each record again before and after.
        tally->countHues = tally->inventory && !regions;
        const bool copied = tally->inventory && regions;
        IdTable::zeroVector(tally->byArt);
        IdTable::zeroVector(tally->hueChangedByArt);
        tally->byNewArt.clear();
        tally->working = ZeroedMemory();
        tally->workingRecords = 0;
        tally->hueMoves.clear();
        for (IdTable *counts :
             {&tally->artBefore, &tally->hueBefore, &tally->artAfter, &tally->hueAfter}) {
            counts->clear();
            if (copied) {
                counts->zero();
            }
        }
        if (tally->countHues) {
            tally->hueBefore.zero();
            tally->hueMoves.zero();
        }
    }
    const std::uint64_t dataSize = streams.records.size();
    const RecordTable table(tables);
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
    if (tally != nullptr) {
        finishTally(tables, *tally);
    }
    return s;
}

namespace {

// What the entries from..to - 1 of an index ask of a data file of dataSize bytes, read without
// those before them: the bytes of records they hold, and whether they are packed (check).
struct EntriesRead {
    Status status; // of the reads, or the first entry that would start beyond the limit
    std::uint64_t present = 0;
    PackedCheck check;
};

// Reads the entries through chunk (kChunkEntries of them). With exact, the entries from the
// first on, whose bytes so far are where each would start in the new data file: the first of
// them with bytes that would start at or beyond 0xFFFFFFFF fails the read, as translateStatics
// would. A loop of its own rather than forEachIndexEntry: a run limited to a region reads the
// whole index only here, and a status made and dropped for each of its entries would cost more
// than the rest of that run's work on the index.
void readEntries(RandomByteSource &index, std::uint64_t dataSize, std::uint64_t from,
                 std::uint64_t to, std::uint8_t *chunk, bool exact, EntriesRead &read) {
    for (std::uint64_t first = from; first < to; first += kChunkEntries) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkEntries, to - first));
        read.status = index.readAt(first * kIndexEntrySize, chunk, count * kIndexEntrySize);
        if (!read.status.ok()) {
            return;
        }
        const std::uint8_t *entry = chunk;
        for (std::size_t i = 0; i < count; ++i, entry += kIndexEntrySize) {
            const std::uint32_t offset = le::load32(entry);
            const std::uint32_t length = le::load32(entry + 4);
            const std::uint64_t present =
                offset == kNoRecords ? 0 : presentBytes(offset, length, dataSize);
            if (exact && present != 0 && read.present >= kNoRecords) {
                read.status = offsetTooLarge(first + i, read.present);
                return;
            }
            read.present += present;
            read.check.add(offset, length);
        }
    }
}

// The index read in two halves at once; false, with nothing set, where no thread can be had,
// a read failed or the new data file may reach the 32-bit limit, which the whole index read
// in order then tells exactly. A failure of the other half's thread itself (out of memory)
// is not read again: it is *failed, with true.
bool checkInHalves(RandomByteSource &index, std::uint64_t dataSize, bool *packed, Status *failed) {
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    const std::uint64_t half = entries / 2 / kChunkEntries * kChunkEntries;
    EntriesRead front{Status(), 0, PackedCheck(dataSize)};
    EntriesRead back{Status(), 0, PackedCheck::fromMiddle(dataSize)};
    // Both buffers from this thread's heap, where the passes reuse their pages.
    const ByteBuffer chunks = makeByteBuffer(2 * kChunkEntries * kIndexEntrySize);
    std::uint8_t *const backChunk = chunks.get() + kChunkEntries * kIndexEntrySize;
    // Joined before what it reads and writes goes, whatever this thread's half throws.
    HelperThread other("index-check");
    if (!other.start([&] {
            readEntries(index, dataSize, half, entries, backChunk, false, back);
            return Status();
        })) {
        return false;
    }
    readEntries(index, dataSize, 0, half, chunks.get(), true, front);
    *failed = other.join();
    if (!failed->ok()) {
        return true;
    }
    if (!front.status.ok() || !back.status.ok() || front.present + back.present >= kNoRecords) {
        return false;
    }
    if (packed != nullptr) {
        *packed = front.check.packedWith(back.check);
    }
    return true;
}

} // namespace

Status checkStaticsDataSize(RandomByteSource &index, std::uint64_t dataSize, bool *packed,
                            bool twoThreads) {
    if (packed != nullptr) {
        *packed = false;
    }
    const std::uint64_t entries = index.size() / kIndexEntrySize;
    // Reading the index costs a region run on a filesystem that shares blocks a tenth of its
    // time; two halves at once take little more than half of it.
    Status failed;
    if (twoThreads && entries >= 2 * kChunkEntries &&
        checkInHalves(index, dataSize, packed, &failed)) {
        return failed;
    }
    const ByteBuffer chunk = makeByteBuffer(kChunkEntries * kIndexEntrySize);
    EntriesRead read{Status(), 0, PackedCheck(dataSize)};
    readEntries(index, dataSize, 0, entries, chunk.get(), true, read);
    if (packed != nullptr && read.status.ok()) {
        *packed = read.check.packed();
    }
    return read.status;
}
