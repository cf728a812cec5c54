// Records translated and drawn within a scope, and the region fast path over a packed pair;
// see statics_regions.h.
#include "tool/passes/statics_regions.h"

#include "tool/base/little_endian.h"

#include <algorithm>
#include <cstring>

namespace {

// The bits of a record's x and y offsets, read as a little-endian 16-bit number, that put it
// outside its own block.
constexpr std::uint16_t kOffsetsOutsideBlock = 0xF8F8;

} // namespace

void ScopedRecords::translate(const std::uint8_t *source, std::uint8_t *target, std::size_t bytes,
                              StaticsResult &result, StaticsTally *tally) {
    // The parts of the queued entries in these bytes, and how each lies. Parts end on
    // record boundaries, except the last of a span.
    parts_.clear();
    for (std::size_t i = next_, at = 0; at < bytes && i < entries_.size(); ++i) {
        Queued &e = entries_[i];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(e.length, bytes - at));
        const RegionSet::Overlap reach = regions_ == nullptr ? RegionSet::Overlap::kInside
                                         : e.block < blocks_ ? overlaps_->of(e.block)
                                                             : RegionSet::Overlap::kOutside;
        // Filled in place: a part made aside and copied in would be read back whole, by a
        // vector load, right after its fields were stored one by one, which stalls.
        Part &part = parts_.emplace_back();
        part.block = e.block;
        part.at = at;
        part.bytes = n;
        part.reach = reach;
        part.overlap = overlapOfPart(e.block, reach, source + at, n / kStaticRecordSize);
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

RegionSet::Overlap ScopedRecords::overlapOfPart(std::uint64_t b, RegionSet::Overlap reach,
                                                const std::uint8_t *source, std::size_t count) {
    if (reach != RegionSet::Overlap::kPartial) {
        return reach;
    }
    // Nearly every record lies on its own block, whose overlap is known without looking at
    // the regions: records that all do lie as the block does, unless it meets a region's edge.
    std::uint16_t offsets = 0;
    for (std::size_t i = 0; i < count; ++i) {
        offsets |= le::load16(source + i * kStaticRecordSize + 2);
    }
    if ((offsets & kOffsetsOutsideBlock) == 0) {
        const RegionSet::Overlap block = blockOverlaps_->of(b);
        if (block != RegionSet::Overlap::kPartial || count == 0) {
            return count == 0 ? RegionSet::Overlap::kOutside : block;
        }
    }
    const MapGeometry &g = scope_.geometry;
    return overlapOfRecords(source, count, g.blockX(b), g.blockY(b));
}

void ScopedRecords::translatePartly(const std::uint8_t *source, std::uint8_t *target,
                                    std::size_t count, std::uint64_t b, StaticsResult &result,
                                    StaticsTally *tally) const {
    const std::uint64_t x = scope_.geometry.blockX(b);
    const std::uint64_t y = scope_.geometry.blockY(b);
    // Nearly every record lies on its own block, whose cells in the regions are known at once.
    const std::uint64_t in = regions_->blockMask(x, y);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * kStaticRecordSize;
        const std::uint8_t dx = source[at + 2];
        const std::uint8_t dy = source[at + 3];
        const bool inside = dx < kBlockSide && dy < kBlockSide
                                ? (in >> (dy * kBlockSide + dx) & 1) != 0
                                : regions_->contains(x + dx, y + dy);
        if (inside) {
            table_.translate(source + at, target + at, 1, result, tally);
        } else {
            std::memcpy(target + at, source + at, kStaticRecordSize);
            ++result.records;
        }
    }
}

void ScopedRecords::draw(const Part &part, const std::uint8_t *source, const std::uint8_t *target) {
    const MapGeometry &g = scope_.geometry;
    const std::size_t count = part.bytes / kStaticRecordSize;
    // A block past the map has no record on it. Where the cells an entry's records can reach
    // miss every region, so do the pixels of those cells, since a block starts a pixel and the
    // reach ends one: no record on them changed, so what they cover tells nothing.
    if (count == 0 || part.block >= blocks_ || part.reach == RegionSet::Overlap::kOutside) {
        return;
    }
    // Whether record i changed: its art id or its hue differs.
    const auto changed = [&](std::size_t i) -> std::uint64_t {
        const std::uint8_t *from = source + i * kStaticRecordSize;
        const std::uint8_t *to = target + i * kStaticRecordSize;
        return ((le::load16(from) ^ le::load16(to)) |
                (le::load16(from + 5) ^ le::load16(to + 5))) != 0
                   ? 1
                   : 0;
    };
    if (picture_->scale() == kBlockSide) {
        // Nearly all records lie in their own block, which is one pixel, the one numbered
        // as the block; one pass without branches tells that and counts the changes. The
        // records of a part outside the regions were copied as they were.
        std::uint16_t offsets = 0;
        std::uint64_t changes = 0;
        if (part.overlap == RegionSet::Overlap::kOutside) {
            for (std::size_t i = 0; i < count; ++i) {
                offsets |= le::load16(source + i * kStaticRecordSize + 2);
            }
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                offsets |= le::load16(source + i * kStaticRecordSize + 2);
                changes += changed(i);
            }
        }
        if ((offsets & kOffsetsOutsideBlock) == 0) {
            picture_->addRecords(static_cast<std::size_t>(part.block), count, changes);
            return;
        }
    }
    const std::uint64_t x = g.blockX(part.block);
    const std::uint64_t y = g.blockY(part.block);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *from = source + i * kStaticRecordSize;
        const std::uint64_t rx = x + from[2];
        const std::uint64_t ry = y + from[3];
        if (g.contains(rx, ry)) {
            picture_->addRecords(picture_->pixelOf(rx, ry), 1, changed(i));
        }
    }
}

RegionSet::Overlap ScopedRecords::overlapOfRecords(const std::uint8_t *source, std::size_t count,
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

Status staticsPacked(RandomByteSource &index, std::uint64_t dataSize, bool &packed) {
    packed = false;
    PackedCheck check(dataSize);
    Status s =
        forEachIndexEntry(index, [&](std::uint64_t, std::uint32_t offset, std::uint32_t length) {
            check.add(offset, length);
            return Status();
        });
    packed = s.ok() && check.packed();
    return s;
}

Status translateStaticsRegions(RandomByteSource &index, RandomByteSource &records,
                               const MappingTables &tables, const PassScope &scope,
                               StaticsResult &result, const PageWriter &write, bool &inBlocks) {
    constexpr std::uint64_t kPage = 4096;
    result = StaticsResult();
    const RecordTable table(tables);
    ScopedRecords scoped(scope, table);
    // Where every record lies on its own block, an entry's records meet the regions only where
    // its block does; otherwise they may lie up to 255 cells right of and below it.
    const bool knownInBlocks = inBlocks;
    BlockOverlaps overlaps(*scope.regions, scope.geometry,
                           knownInBlocks ? kBlockSide : ScopedRecords::kReach);
    // Whether every record was read (no entry with records passed over), and the offsets of
    // those read, to tell whether they all lie on their blocks.
    bool readAll = true;
    std::uint16_t offsets = 0;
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
        if (!picture) {
            const std::uint64_t end = std::min(first + count, blocks);
            std::uint64_t meetsFirst = 0, meetsLast = 0;
            overlaps.meetingSpan(first, end, meetsFirst, meetsLast);
            if (meetsFirst == end) {
                readAll = false;
                continue;
            }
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
                readAll = false;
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
                if (!knownInBlocks) {
                    for (std::size_t at = 0; at + kStaticRecordSize <= piece;
                         at += kStaticRecordSize) {
                        offsets |= le::load16(bytes + at + 2);
                    }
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
    inBlocks = knownInBlocks || (readAll && (offsets & kOffsetsOutsideBlock) == 0);
    // Every byte of a packed data file is in a whole record of an entry.
    result.records = records.size() / kStaticRecordSize;
    result.entries = entries;
    result.trailingBytes = index.size() % kIndexEntrySize;
    result.dataBytes = records.size();
    return s;
}
