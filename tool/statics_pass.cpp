#include "tool/statics_pass.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Index entries per chunk of the index.
constexpr std::size_t kChunkEntries = 21845;
// Bytes of the data file held at a time; a multiple of the record size, so that an entry
// larger than this is copied in pieces that keep record boundaries.
constexpr std::size_t kWindowSize = (std::size_t{1} << 20) / kStaticRecordSize * kStaticRecordSize;
// Bytes read after a jump to a new place in the data file. Reading little there keeps the
// cost of an index that jumps about proportional to what it references; reading on from
// there is sequential again and fetches a whole window.
constexpr std::size_t kJumpRead = 16 * 1024;

std::uint32_t load32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A read-only view of the data file through one buffer, refilled on demand.
class DataWindow {
public:
    explicit DataWindow(RandomByteSource &source) : source_(source), buffer_(kWindowSize) {}

    // Points bytes at count (at most kWindowSize) bytes of the file at offset, which the
    // caller has checked lie within the file.
    Status view(std::uint64_t offset, std::size_t count, const std::uint8_t *&bytes) {
        if (offset < start_ || offset + count > start_ + filled_) {
            const bool onward = offset >= start_ && offset <= start_ + filled_;
            const std::uint64_t left = source_.size() - offset;
            const std::size_t want = onward ? kWindowSize : std::max(count, kJumpRead);
            const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
            filled_ = 0;
            Status s = source_.readAt(offset, buffer_.data(), fill);
            if (!s.ok()) {
                return s;
            }
            start_ = offset;
            filled_ = fill;
        }
        bytes = buffer_.data() + (offset - start_);
        return Status();
    }

private:
    RandomByteSource &source_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

} // namespace

void translateStaticRecords(std::uint8_t *records, std::size_t count, const TranslationTable &art,
                            const TranslationTable &hue) {
    const std::uint16_t *artValues = art.values();
    const std::uint16_t *hueValues = hue.values();
    const std::uint8_t *hasHue = hue.present();
    for (std::size_t i = 0; i < count; ++i, records += kStaticRecordSize) {
        const std::uint16_t id = artValues[records[0] | (records[1] << 8)];
        records[0] = static_cast<std::uint8_t>(id);
        records[1] = static_cast<std::uint8_t>(id >> 8);
        if (hasHue[id] != 0) {
            records[5] = static_cast<std::uint8_t>(hueValues[id]);
            records[6] = static_cast<std::uint8_t>(hueValues[id] >> 8);
        }
    }
}

Status translateStatics(ByteSource &index, RandomByteSource &data, ByteSink &indexOut,
                        ByteSink &dataOut, const TranslationTable &art, const TranslationTable &hue,
                        const ShortEntryHandler &onShortEntry, StaticsResult &result) {
    result = StaticsResult();
    std::vector<std::uint8_t> chunk(kChunkEntries * kIndexEntrySize);
    DataWindow window(data);
    BufferedSink out(dataOut, kWindowSize);
    const std::uint64_t dataSize = data.size();

    // Copies the existing bytes of one entry to the new data file and rewrites the entry.
    const auto copyEntry = [&](std::uint8_t *entry) -> Status {
        const std::uint32_t offset = load32(entry);
        const std::uint32_t length = load32(entry + 4);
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
            store32(entry, kNoRecords);
            store32(entry + 4, 0);
            return Status();
        }
        const std::uint64_t newOffset = out.written();
        if (newOffset >= kNoRecords) {
            return Status::error("statics data output too large",
                                 "index entry " + std::to_string(result.entries) +
                                     " would start beyond the 32-bit offset range");
        }
        for (std::uint64_t done = 0; done < present;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(present - done, kWindowSize));
            const std::uint8_t *source = nullptr;
            std::uint8_t *room = nullptr;
            Status s = window.view(offset + done, piece, source);
            if (s.ok()) {
                s = out.reserve(piece, room);
            }
            if (!s.ok()) {
                return s;
            }
            std::memcpy(room, source, piece);
            translateStaticRecords(room, piece / kStaticRecordSize, art, hue);
            out.commit(piece);
            done += piece;
        }
        store32(entry, static_cast<std::uint32_t>(newOffset));
        store32(entry + 4, static_cast<std::uint32_t>(present));
        return Status();
    };

    for (;;) {
        std::size_t got = 0;
        Status s = readFull(index, chunk.data(), chunk.size(), got);
        if (!s.ok()) {
            return s;
        }
        const std::size_t entries = got / kIndexEntrySize;
        for (std::size_t i = 0; i < entries; ++i) {
            s = copyEntry(chunk.data() + i * kIndexEntrySize);
            if (!s.ok()) {
                return s;
            }
            ++result.entries;
        }
        result.trailingBytes = got % kIndexEntrySize;
        if (got > 0) {
            s = indexOut.write(chunk.data(), got);
            if (!s.ok()) {
                return s;
            }
        }
        if (got < chunk.size()) {
            break;
        }
    }
    Status s = out.flush();
    result.dataBytes = out.written();
    return s;
}
