#include "tool/statics_pass.h"

#include "tool/little_endian.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

namespace {

// Index entries per chunk of the index.
constexpr std::size_t kChunkEntries = 21845;
// Bytes of the data file held at a time (about 256 KiB, which stays in cache between the read
// and the translation); a multiple of the record size, so that an entry
// larger than this is copied in pieces that keep record boundaries.
constexpr std::size_t kWindowSize = (std::size_t{1} << 18) / kStaticRecordSize * kStaticRecordSize;
// Bytes read after a jump to a new place in the data file. Reading little there keeps the
// cost of an index that jumps about proportional to what it references; reading on from
// there is sequential again and fetches a whole window.
constexpr std::size_t kJumpRead = std::size_t{16} * 1024;

// A read-only view of the data file through one buffer, refilled on demand.
class DataWindow {
public:
    // A window of capacity bytes, a multiple of the record size.
    DataWindow(RandomByteSource &source, std::size_t capacity)
        : source_(source), buffer_(makeByteBuffer(capacity)), capacity_(capacity) {}

    // The count bytes at offset if the buffer holds them, else null.
    const std::uint8_t *find(std::uint64_t offset, std::size_t count) const {
        return offset >= start_ && offset + count <= start_ + filled_
                   ? buffer_.get() + (offset - start_)
                   : nullptr;
    }

    // Refills the buffer so that it holds the count (at most capacity) bytes at offset,
    // which the caller has checked lie within the file.
    Status fill(std::uint64_t offset, std::size_t count) {
        const bool onward = offset >= start_ && offset <= start_ + filled_;
        const std::uint64_t left = source_.size() - offset;
        const std::size_t want =
            onward ? capacity_ : std::min(std::max(count, kJumpRead), capacity_);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        filled_ = 0;
        Status s = source_.readAt(offset, buffer_.get(), size);
        if (s.ok()) {
            start_ = offset;
            filled_ = size;
        }
        return s;
    }

private:
    RandomByteSource &source_;
    ByteBuffer buffer_;
    std::size_t capacity_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Slots that give every art id itself and no hue, built once and copied into each table.
const std::vector<std::uint32_t> &identitySlots() {
    static const std::vector<std::uint32_t> slots = [] {
        std::vector<std::uint32_t> v(TranslationTable::kSlots);
        std::iota(v.begin(), v.end(), 0U);
        return v;
    }();
    return slots;
}

} // namespace

RecordTable::RecordTable(const TranslationTable &art, const TranslationTable &hue)
    : slots_(identitySlots()), keepHue_(TranslationTable::kSlots / 64, ~std::uint64_t{0}) {
    // Only ids that an art or a hue mapping names differ from the identity.
    const auto set = [&](std::uint16_t id, std::uint16_t newArt) {
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        if (hue.contains(newArt)) {
            slots_[id] = newArt | static_cast<std::uint32_t>(hue.lookup(newArt)) << 16;
            keepHue_[id / 64] &= ~bit;
        } else {
            slots_[id] = newArt;
            keepHue_[id / 64] |= bit;
        }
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

void RecordTable::translate(const std::uint8_t *source, std::uint8_t *target,
                            std::size_t count) const {
    const std::uint32_t *slots = slots_.data();
    const std::uint64_t *keep = keepHue_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t id = le::load16(source);
        const std::uint32_t slot = slots[id];
        // Arithmetic rather than a branch: which ids have a hue follows no pattern.
        const auto keepMask = static_cast<std::uint16_t>(0 - ((keep[id / 64] >> (id % 64)) & 1));
        const auto newHue =
            static_cast<std::uint16_t>((le::load16(source + 5) & keepMask) | (slot >> 16));
        le::store16(target, static_cast<std::uint16_t>(slot));
        target[2] = source[2];
        target[3] = source[3];
        target[4] = source[4];
        le::store16(target + 5, newHue);
        source += kStaticRecordSize;
        target += kStaticRecordSize;
    }
}

Status translateStatics(ByteSource &index, RandomByteSource &records, ByteSink &indexOut,
                        ByteSink &dataOut, const TranslationTable &art, const TranslationTable &hue,
                        const ShortEntryHandler &onShortEntry, StaticsResult &result) {
    result = StaticsResult();
    const std::uint64_t dataSize = records.size();
    // Entries are copied in pieces of at most window bytes; a small data file needs no more
    // than its own size.
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(
        kWindowSize, (dataSize / kStaticRecordSize + 1) * kStaticRecordSize));
    DataWindow data(records, window);
    const RecordTable table(art, hue);
    BufferedSink out(dataOut, window);

    Status failure;
    // Copies the existing bytes of one entry to the new data file and rewrites the entry;
    // false, with the reason in failure, when that fails.
    const auto copyEntry = [&](std::uint8_t *entry) -> bool {
        const std::uint32_t offset = le::load32(entry);
        const std::uint32_t length = le::load32(entry + 4);
        if (offset == kNoRecords || length == 0) {
            return true;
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
            return true;
        }
        const std::uint64_t newOffset = out.written();
        if (newOffset >= kNoRecords) {
            failure = Status::error("statics data output too large",
                                    "index entry " + std::to_string(result.entries) +
                                        " would start beyond the 32-bit offset range");
            return false;
        }
        for (std::uint64_t done = 0; done < present;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(present - done, window));
            const std::uint8_t *source = data.find(offset + done, piece);
            if (source == nullptr) {
                failure = data.fill(offset + done, piece);
                source = data.find(offset + done, piece);
            }
            std::uint8_t *room = out.room(piece);
            if (room == nullptr && failure.ok()) {
                failure = out.flush();
                room = out.room(piece);
            }
            if (!failure.ok()) {
                return false;
            }
            const std::size_t count = piece / kStaticRecordSize;
            const std::size_t whole = count * kStaticRecordSize;
            table.translate(source, room, count);
            std::memcpy(room + whole, source + whole, piece - whole);
            out.commit(piece);
            done += piece;
        }
        le::store32(entry, static_cast<std::uint32_t>(newOffset));
        le::store32(entry + 4, static_cast<std::uint32_t>(present));
        return true;
    };

    const auto copyEntries = [&](std::uint8_t *entries, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, entries += kIndexEntrySize) {
            if (!copyEntry(entries)) {
                return failure;
            }
            ++result.entries;
        }
        return Status();
    };
    Status s = copyUnits(index, indexOut, kIndexEntrySize, kChunkEntries, copyEntries,
                         result.trailingBytes);
    if (!s.ok()) {
        return s;
    }
    s = out.flush();
    result.dataBytes = out.written();
    return s;
}
