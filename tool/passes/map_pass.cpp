// The map pass: blocks read in chunks, their terrain ids translated, written out; with
// regions only the cells inside them, and on a clone only the pages that meet them.
#include "tool/passes/map_pass.h"

#include "tool/base/little_endian.h"
#include "tool/map/change_picture.h"
#include "tool/passes/id_table.h"
#include "tool/platform/background_io.h"
#include "tool/platform/zeroed_memory.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

// The flag of a changed id in the slots of mapCellChanges. It sits above the sum of the 16-bit
// values of a block's 64 cells (less than 2^22), so summing whole slots over a block counts its
// changed cells in the bits from here up.
constexpr unsigned kChangedShift = 22;
constexpr std::uint32_t kChangedFlag = std::uint32_t{1} << kChangedShift;
static_assert((std::uint64_t{0xFFFF} * kMapCellsPerBlock) < kChangedFlag &&
                  (std::uint64_t{kMapCellsPerBlock} << kChangedShift) +
                          std::uint64_t{0xFFFF} * kMapCellsPerBlock <=
                      UINT32_MAX,
              "a block's sum must keep the count apart from the values and fit 32 bits");

// Blocks per chunk.
constexpr std::size_t kChunkBlocks = unitsPerChunk(kMapBlockSize);

// Counts the terrain ids of a map's cells into cellsById as the translating loop meets them,
// before it changes them, in the chunk that the loop has in cache anyway. Neighbouring cells
// mostly hold the same id: counted in turn into separate lanes, their increments do not wait
// for each other. A lane's 32-bit counts are added to cellsById long before they could
// overflow. The lanes (1 MiB) sit in zeroed memory that costs a fault per huge page rather
// than one per 4 KiB page.
class CellCounter {
public:
    explicit CellCounter(std::vector<std::uint64_t> &cellsById)
        : cellsById_(cellsById), memory_(kLanes * kLaneStride * sizeof(std::uint32_t)) {}
    CellCounter(const CellCounter &) = delete;
    CellCounter &operator=(const CellCounter &) = delete;

    // Translates count whole blocks in place through changes, as translateMapBlocks does,
    // counting each cell's id as read; returns how many cells changed.
    std::uint64_t translate(std::uint8_t *blocks, std::size_t count, const std::uint32_t *changes) {
        std::uint32_t *lane = lanes();
        std::uint64_t changed = 0;
        for (std::size_t b = 0; b < count; ++b) {
            std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
            std::uint32_t sum = 0;
            for (std::size_t c = 0; c < kMapCellsPerBlock;
                 c += kLanes, cell += kLanes * kMapCellSize) {
                std::uint16_t id[kLanes];
                readIds(cell, id);
                std::uint32_t change[kLanes];
                for (std::size_t l = 0; l < kLanes; ++l) {
                    change[l] = changes[id[l]];
                }
                countIds(id, lane);
                for (std::size_t l = 0; l < kLanes; ++l) {
                    le::store16(cell + l * kMapCellSize, static_cast<std::uint16_t>(change[l]));
                    sum += change[l];
                }
            }
            changed += sum >> kChangedShift;
        }
        counted(count);
        return changed;
    }

    // Counts the cells of count whole blocks, for a translation that changes no id.
    void count(const std::uint8_t *blocks, std::size_t count) {
        std::uint32_t *lane = lanes();
        for (std::size_t b = 0; b < count; ++b) {
            const std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
            // Two rounds of the lanes at a time: with nothing else to do between the
            // counts, a round's reads would wait on the writes of the round before.
            for (std::size_t c = 0; c < kMapCellsPerBlock;
                 c += 2 * kLanes, cell += 2 * kLanes * kMapCellSize) {
                std::uint16_t id[2 * kLanes];
                readIds(cell, id);
                countIds(id, lane);
            }
        }
        counted(count);
    }

    // Adds the lanes to cellsById and empties them. Only the ids counted are written, so that
    // the pages of the others, in the lanes and in cellsById, take no memory.
    void flush() {
        std::uint32_t *lane = lanes();
        for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
            std::uint64_t cells = 0;
            for (std::size_t l = 0; l < kLanes; ++l) {
                cells += lane[l * kLaneStride + id];
            }
            if (cells != 0) {
                cellsById_[id] += cells;
                for (std::size_t l = 0; l < kLanes; ++l) {
                    lane[l * kLaneStride + id] = 0;
                }
            }
        }
        pending_ = 0;
    }

private:
    static constexpr std::size_t kLanes = 4;
    static_assert(kMapCellsPerBlock % (2 * kLanes) == 0,
                  "a block's cells go round the lanes evenly");
    // Lanes a cache line more than 256 KiB apart: an id's counts in the lanes would otherwise
    // lie at one offset of their pages, and a read whose address matches a pending write in
    // those low bits waits for it.
    static constexpr std::size_t kLaneStride = TranslationTable::kSlots + 16;
    static constexpr std::uint64_t kFlushBlocks = (std::uint64_t{1} << 31) / kMapCellsPerBlock;

    // The ids of N neighbouring cells. A round of the lanes has its ids (and changes) all read
    // before any of its counts or cells is written: a read that comes after a write in the loop's
    // order is started early on a guess, and here the guess, often wrong, cost more than the
    // counting itself.
    template <std::size_t N>
    static void readIds(const std::uint8_t *cell, std::uint16_t (&id)[N]) {
        for (std::size_t k = 0; k < N; ++k) {
            id[k] = le::load16(cell + k * kMapCellSize);
        }
    }
    // Counts N neighbouring ids, each into the lane of its place.
    template <std::size_t N>
    static void countIds(const std::uint16_t (&id)[N], std::uint32_t *lane) {
        for (std::size_t k = 0; k < N; ++k) {
            ++lane[k % kLanes * kLaneStride + id[k]];
        }
    }
    void counted(std::size_t blocks) {
        pending_ += blocks;
        if (pending_ >= kFlushBlocks) {
            flush();
        }
    }

    std::uint32_t *lanes() const {
        // ZeroedMemory's start suits any type.
        void *at = memory_.data();
        return static_cast<std::uint32_t *>(at);
    }

    std::vector<std::uint64_t> &cellsById_;
    ZeroedMemory memory_;       // the lanes, one after the other
    std::uint64_t pending_ = 0; // blocks counted into the lanes since they were last added
};

// Translates blocks within a scope that has regions or a picture. Blocks wholly inside the
// regions (or all blocks, without regions) take the whole-block path, blocks wholly outside
// are left as they are, and only the rest go cell by cell; a picture finer than a block also
// needs each cell's place.
class ScopedBlocks {
public:
    // With drawsTerrain false, the caller hands the translated blocks to the picture itself.
    ScopedBlocks(const PassScope &scope, const std::uint32_t *changes,
                 std::vector<std::uint64_t> *cellsById, bool drawsTerrain = true)
        : scope_(scope), changes_(changes), cellsById_(cellsById), drawsTerrain_(drawsTerrain),
          regions_(scope.regions != nullptr && !scope.regions->empty() ? scope.regions : nullptr),
          picture_(scope.picture),
          wholeBlockPixels_(picture_ == nullptr || picture_->scale() == kBlockSide),
          overlaps_(regions_ != nullptr
                        ? std::make_unique<BlockOverlaps>(*regions_, scope.geometry, kBlockSide)
                        : nullptr),
          counter_(cellsById != nullptr ? std::make_unique<CellCounter>(*cellsById) : nullptr) {}

    // Translates count blocks, the first of which is block first of the map; returns how many
    // cells changed.
    std::uint64_t translate(std::uint8_t *blocks, std::size_t count, std::uint64_t first) {
        std::uint64_t changed = 0;
        for (std::size_t i = 0; i < count; ++i) {
            changed += translateBlock(blocks + i * kMapBlockSize, first + i);
        }
        if (picture_ != nullptr && drawsTerrain_) {
            // The map as it was behind what changed, which is the map as it is now wherever
            // nothing changed.
            picture_->addMapBlocks(blocks, count, first);
        }
        return changed;
    }

    // Adds what the whole blocks counted to cellsById; after the last block.
    void finish() {
        if (counter_ != nullptr) {
            counter_->flush();
        }
    }

private:
    std::uint64_t translateBlock(std::uint8_t *block, std::uint64_t b) {
        const bool inMap = b < blocks_;
        const RegionSet::Overlap overlap = regions_ == nullptr ? RegionSet::Overlap::kInside
                                           : inMap             ? overlaps_->of(b)
                                                               : RegionSet::Overlap::kOutside;
        if (overlap == RegionSet::Overlap::kOutside) {
            return 0;
        }
        if (overlap == RegionSet::Overlap::kInside && (wholeBlockPixels_ || !inMap)) {
            const std::uint64_t changed = counter_ != nullptr
                                              ? counter_->translate(block, 1, changes_)
                                              : translateMapBlocks(block, 1, changes_);
            if (picture_ != nullptr && inMap && changed != 0) {
                // A pixel is a block here, and pixels are numbered as the blocks are.
                picture_->addChangedCells(static_cast<std::size_t>(b),
                                          static_cast<std::uint32_t>(changed));
            }
            return changed;
        }
        const std::uint64_t x = inMap ? scope_.geometry.blockX(b) : 0;
        const std::uint64_t y = inMap ? scope_.geometry.blockY(b) : 0;
        std::uint64_t changed = 0;
        std::uint8_t *cell = block + kMapHeaderSize;
        // The block's cells in the regions, worked out at once rather than cell by cell.
        const std::uint64_t in =
            overlap == RegionSet::Overlap::kPartial ? regions_->blockMask(x, y) : ~std::uint64_t{0};
        for (std::uint32_t k = 0; k < kMapCellsPerBlock; ++k, cell += kMapCellSize) {
            const std::uint64_t cx = x + k % kBlockSide;
            const std::uint64_t cy = y + k / kBlockSide;
            if ((in >> k & 1) == 0) {
                continue;
            }
            const std::uint16_t id = le::load16(cell);
            if (cellsById_ != nullptr) {
                ++(*cellsById_)[id];
            }
            const std::uint32_t change = changes_[id];
            le::store16(cell, static_cast<std::uint16_t>(change));
            const std::uint32_t flag = change >> kChangedShift;
            changed += flag;
            if (flag != 0 && picture_ != nullptr && inMap) {
                picture_->addChangedCells(picture_->pixelOf(cx, cy), 1);
            }
        }
        return changed;
    }

    const PassScope &scope_;
    const std::uint32_t *changes_;
    std::vector<std::uint64_t> *cellsById_;
    bool drawsTerrain_;
    const RegionSet *regions_;
    ChangePicture *picture_;
    bool wholeBlockPixels_; // a pixel is a whole block
    std::uint64_t blocks_ = scope_.geometry.blocks();
    std::unique_ptr<BlockOverlaps> overlaps_; // with regions only
    std::unique_ptr<CellCounter> counter_;    // counts the whole blocks, with cellsById only
};

} // namespace

void mapCellChanges(const MappingTables &tables, std::vector<std::uint32_t> &changes) {
    // Copied, since a loop over all ids costs far more in the instrumented fuzzing builds.
    changes = identityIds<std::uint32_t>();
    const TranslationTable &terrain = tables.terrain;
    for (const std::uint16_t id : terrain.keys()) {
        const std::uint16_t value = terrain.lookup(id);
        changes[id] = value | (value != id ? kChangedFlag : 0U);
    }
}

std::uint64_t translateMapBlocks(std::uint8_t *blocks, std::size_t count,
                                 const std::uint32_t *changes) {
    // Counting costs one addition per cell: the slots are summed whole, and the count of
    // changed cells taken from the flags' bits once per block.
    std::uint64_t changed = 0;
    for (std::size_t b = 0; b < count; ++b) {
        std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
        std::uint32_t sum = 0;
        // Unrolled, the loop's own steps no longer outweigh the counting.
#pragma GCC unroll 8
        for (std::size_t c = 0; c < kMapCellsPerBlock; ++c, cell += kMapCellSize) {
            const std::uint32_t change = changes[le::load16(cell)];
            le::store16(cell, static_cast<std::uint16_t>(change));
            sum += change;
        }
        changed += sum >> kChangedShift;
    }
    return changed;
}

bool MapIdCount::start(RandomByteSource &map) {
    IdTable::zeroVector(counts_);
    return thread_.start([this, &map] {
        CellCounter counter(counts_);
        ByteBuffer buffer = makeByteBuffer(kChunkBlocks * kMapBlockSize);
        const std::uint64_t blocks = map.size() / kMapBlockSize;
        Status s;
        for (std::uint64_t at = 0; at < blocks && s.ok();) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBlocks, blocks - at));
            s = map.readAt(at * kMapBlockSize, buffer.get(), count * kMapBlockSize);
            if (s.ok()) {
                counter.count(buffer.get(), count);
            }
            at += count;
        }
        counter.flush();
        return s;
    });
}

Status MapIdCount::finish(std::vector<std::uint64_t> &cellsById) {
    Status s = thread_.join();
    cellsById = std::move(counts_);
    return s;
}

Status translateMap(ByteSource &in, ByteSink &out, const MappingTables &tables, MapResult &result,
                    std::vector<std::uint64_t> *cellsById, const PassScope *scope) {
    std::vector<std::uint32_t> changes;
    mapCellChanges(tables, changes);
    return translateMap(in, out, changes, result, cellsById, scope);
}

Status translateMap(ByteSource &in, ByteSink &out, const std::vector<std::uint32_t> &changes,
                    MapResult &result, std::vector<std::uint64_t> *cellsById,
                    const PassScope *scope) {
    result = MapResult();
    if (cellsById != nullptr) {
        IdTable::zeroVector(*cellsById);
    }
    if (scope != nullptr && scope->active()) {
        ChangePicture *drawn = scope->picture;
        const bool handsOver = drawn != nullptr && !drawn->drawsMapItself();
        ScopedBlocks scoped(*scope, changes.data(), cellsById, handsOver);
        const auto translate = [&](std::uint8_t *blocks, std::size_t count) {
            result.cellsChanged += scoped.translate(blocks, count, result.blocks);
            result.blocks += count;
            if (drawn != nullptr) {
                drawn->mapPassed(result.blocks);
            }
            return Status();
        };
        if (!handsOver) {
            Status s =
                copyUnits(in, out, kMapBlockSize, kChunkBlocks, translate, result.trailingBytes);
            scoped.finish();
            if (drawn != nullptr) {
                const Status read = drawn->finishMap();
                if (s.ok()) {
                    s = read;
                }
            }
            return s;
        }
        // As copyUnits does, but each chunk is read into a buffer of the picture's, so that
        // the picture draws the terrain from it as it is written out rather than from a copy.
        ChangePicture &picture = *scope->picture;
        constexpr std::size_t kBufferBytes = ChangePicture::kBufferBlocks * kMapBlockSize;
        Status s;
        for (;;) {
            std::uint8_t *chunk = picture.mapBuffer();
            std::size_t got = 0;
            s = readFull(in, chunk, kBufferBytes, got);
            if (s.ok()) {
                s = translate(chunk, got / kMapBlockSize);
            }
            if (s.ok() && got > 0) {
                s = out.write(chunk, got);
            }
            if (!s.ok() || got < kBufferBytes) {
                result.trailingBytes = got % kMapBlockSize;
                break;
            }
        }
        const Status drawnAll = picture.finishMap();
        scoped.finish();
        return s.ok() ? drawnAll : s;
    }
    if (cellsById == nullptr) {
        const auto translate = [&](std::uint8_t *blocks, std::size_t count) {
            result.cellsChanged += translateMapBlocks(blocks, count, changes.data());
            result.blocks += count;
            return Status();
        };
        return copyUnits(in, out, kMapBlockSize, kChunkBlocks, translate, result.trailingBytes);
    }
    CellCounter counter(*cellsById);
    // A map whose ids all stay as they are (a configuration without terrain lines, taking an
    // inventory) is only counted.
    bool changesNone = true;
    for (std::size_t id = 0; id < changes.size(); ++id) {
        changesNone = changesNone && changes[id] == id;
    }
    const auto translate = [&](std::uint8_t *blocks, std::size_t count) {
        if (changesNone) {
            counter.count(blocks, count);
        } else {
            result.cellsChanged += counter.translate(blocks, count, changes.data());
        }
        result.blocks += count;
        return Status();
    };
    Status s = copyUnits(in, out, kMapBlockSize, kChunkBlocks, translate, result.trailingBytes);
    counter.flush();
    return s;
}

Status compareBlockBorders(RandomByteSource &map, const MapGeometry &geometry, std::size_t samples,
                           BorderAgreement &agreement) {
    agreement = BorderAgreement();
    const std::uint64_t blocks = geometry.blocks();
    // Blocks in a column under the given size, and under the swapped one.
    const std::uint64_t rows = geometry.blockRows();
    const std::uint64_t swappedRows = geometry.blockColumns();
    const std::uint64_t reach = std::max(rows, swappedRows);
    if (rows == swappedRows || blocks <= reach || map.size() < blocks * kMapBlockSize) {
        return Status();
    }
    const std::uint64_t starts = blocks - reach;
    samples = static_cast<std::size_t>(std::min<std::uint64_t>(samples, starts));
    std::uint8_t block[kMapBlockSize];
    std::uint8_t right[kMapBlockSize];
    // The terrain id of cell (x, y) of a block.
    const auto id = [](const std::uint8_t *b, std::size_t x, std::size_t y) {
        const std::size_t at = kMapHeaderSize + kMapCellSize * (y * kBlockSide + x);
        return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    };
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint64_t b = starts * i / samples;
        Status s = map.readAt(b * kMapBlockSize, block, kMapBlockSize);
        for (const std::uint64_t step : {rows, swappedRows}) {
            if (s.ok()) {
                s = map.readAt((b + step) * kMapBlockSize, right, kMapBlockSize);
            }
            if (!s.ok()) {
                return s;
            }
            std::uint64_t same = 0;
            for (std::size_t y = 0; y < kBlockSide; ++y) {
                same += id(block, kBlockSide - 1, y) == id(right, 0, y) ? 1U : 0U;
            }
            (step == rows ? agreement.given : agreement.swapped) += same;
        }
        agreement.compared += kBlockSide;
    }
    return Status();
}

namespace {

// Calls visit(first, end) for each run of set flags among the first count of flags, in order;
// stops at the first failure it returns.
template <typename Visit>
Status forEachRun(const std::vector<bool> &flags, std::uint64_t count, Visit visit) {
    for (std::uint64_t i = 0; i < count;) {
        if (!flags[i]) {
            ++i;
            continue;
        }
        std::uint64_t next = i;
        while (next < count && flags[next]) {
            ++next;
        }
        Status s = visit(i, next);
        if (!s.ok()) {
            return s;
        }
        i = next;
    }
    return Status();
}

} // namespace

Status translateMapRegions(RandomByteSource &in, const MappingTables &tables,
                           const PassScope &scope, MapResult &result, const PageWriter &write) {
    constexpr std::uint64_t kPage = 4096;
    // 1024 blocks start and end on page boundaries (1024 x 196 = 49 pages), so groups of them
    // never share a page, and each is written once.
    constexpr std::uint64_t kGroupBlocks = 1024;
    constexpr std::uint64_t kGroupPages = kGroupBlocks * kMapBlockSize / kPage;
    static_assert(kGroupBlocks * kMapBlockSize % kPage == 0, "groups of whole pages");
    result = MapResult();
    std::vector<std::uint32_t> changes;
    mapCellChanges(tables, changes);
    // With a picture that does not read the map itself, every block of a group is read, into a
    // buffer of the picture's, and the group handed to it whole once its blocks in the regions
    // are translated: the cells of a pixel where nothing changed hold the ids they held before.
    ChangePicture *picture =
        scope.picture != nullptr && !scope.picture->drawsMapItself() ? scope.picture : nullptr;
    if (scope.picture != nullptr && picture == nullptr) {
        // A picture that reads the map itself draws the terrain without waiting for the pass,
        // which takes the regions' pages in an order of its own.
        scope.picture->mapPassed(scope.geometry.blocks());
    }
    ScopedBlocks scoped(scope, changes.data(), nullptr, false);
    BlockOverlaps overlaps(*scope.regions, scope.geometry, kBlockSide);
    const std::uint64_t blocks = scope.geometry.blocks();
    const std::uint64_t size = blocks * kMapBlockSize;
    static_assert(kGroupBlocks <= ChangePicture::kBufferBlocks, "a group fits a picture's buffer");
    const ByteBuffer own =
        picture == nullptr ? makeByteBuffer(kGroupBlocks * kMapBlockSize) : ByteBuffer();
    std::vector<bool> touched(kGroupPages);
    for (std::uint64_t g0 = 0; g0 < blocks; g0 += kGroupBlocks) {
        const std::uint64_t g1 = std::min(g0 + kGroupBlocks, blocks);
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        overlaps.meetingSpan(g0, g1, first, last);
        if (first == g1 && picture == nullptr) {
            continue;
        }
        std::uint8_t *buffer = picture != nullptr ? picture->mapBuffer() : own.get();
        // A picture shows the whole map as it was, so with one every block is read; only those
        // that meet a region are written all the same.
        const std::uint64_t readFirst = picture != nullptr ? g0 : first;
        const std::uint64_t readLast = picture != nullptr ? g1 - 1 : last;
        const std::uint64_t start = readFirst * kMapBlockSize / kPage * kPage;
        const std::uint64_t end =
            std::min(((readLast + 1) * kMapBlockSize + kPage - 1) / kPage * kPage, size);
        const std::uint64_t pages = (end - start + kPage - 1) / kPage;
        // The pages of the blocks that meet a region: those written, whole.
        std::fill(touched.begin(), touched.end(), false);
        for (std::uint64_t b = first; first != g1 && b <= last; ++b) {
            if (overlaps.of(b) == RegionSet::Overlap::kOutside) {
                continue;
            }
            const std::uint64_t at = b * kMapBlockSize - start;
            for (std::uint64_t page = at / kPage; page <= (at + kMapBlockSize - 1) / kPage;
                 ++page) {
                touched[page] = true;
            }
        }
        // Without a picture only those pages are read, each run at its place in the buffer: a
        // region meets the two block columns of a group a few pages each, far apart.
        Status s = picture != nullptr
                       ? in.readAt(start, buffer, static_cast<std::size_t>(end - start))
                       : forEachRun(touched, pages, [&](std::uint64_t from, std::uint64_t to) {
                             const std::uint64_t at = from * kPage;
                             return in.readAt(
                                 start + at, buffer + at,
                                 static_cast<std::size_t>(std::min(to * kPage, end - start) - at));
                         });
        if (!s.ok()) {
            return s;
        }
        for (std::uint64_t b = first; first != g1 && b <= last; ++b) {
            if (overlaps.of(b) != RegionSet::Overlap::kOutside) {
                result.cellsChanged += scoped.translate(buffer + (b * kMapBlockSize - start), 1, b);
            }
        }
        // Runs of touched pages, each written whole.
        s = forEachRun(touched, pages, [&](std::uint64_t from, std::uint64_t to) {
            const std::uint64_t at = from * kPage;
            return write(start + at, buffer + at,
                         static_cast<std::size_t>(std::min(to * kPage, end - start) - at));
        });
        if (!s.ok()) {
            return s;
        }
        if (picture != nullptr) {
            // start is g0's offset: a group begins on a page.
            picture->addMapBlocks(buffer, static_cast<std::size_t>(g1 - g0), g0);
        }
    }
    result.blocks = blocks;
    return scope.picture != nullptr ? scope.picture->finishMap() : Status();
}
