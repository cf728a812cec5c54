// Drawing the change picture: the map as it was in gray, changes and regions in colour,
// counted on a helper thread and written as PNG through libpng.
#include "tool/map/change_picture.h"

#include "tool/base/little_endian.h"
#include "tool/map/picture_legend.h"
#include "tool/map/piece_deflater.h"
#include "tool/platform/background_io.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Rows of the picture filled at a time: pixels are numbered column by column, so a band of
// rows reads each column's pixels in order.
constexpr std::uint32_t kBandRows = 32;

// Blue added to the gray of a pixel in a region, and the blue of a pixel on a region's outline.
constexpr std::uint8_t kRegionBlue = 96;
constexpr std::uint8_t kOutlineBlue = 255;
// What a pixel's mark holds while its row is filled: whether the pixel covers a cell of a
// region, and whether one of a region's outline.
constexpr std::uint8_t kInRegion = 1;
constexpr std::uint8_t kOnOutline = 2;

#if defined(__SSE2__)
// Bits 0, 3, 6, 9 and 12 of a 13-bit mask, gathered into bits 0 to 4.
constexpr std::size_t kThirdsMasks = 0x124A;
constexpr std::array<std::uint8_t, kThirdsMasks> gatherThirds() {
    std::array<std::uint8_t, kThirdsMasks> table{};
    for (std::size_t m = 0; m != kThirdsMasks; ++m) {
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j != 5; ++j) {
            bits |= static_cast<std::uint32_t>((m >> (3 * j) & 1U) << j);
        }
        table[m] = static_cast<std::uint8_t>(bits);
    }
    return table;
}
constexpr std::array<std::uint8_t, kThirdsMasks> kGatheredThirds = gatherThirds();
#endif

// A bit for each of a block's 64 cells (which cells points at, after the block's header) that
// starts a run of one terrain id in the file's order: cell 0, and each whose id differs from
// the cell's before it.
std::uint64_t runStarts(const std::uint8_t *cells) {
    std::uint64_t same = 0;
    // Cell k's bit when its id is that of cell k - 1 (k >= 1).
    const auto sameAsBefore = [cells](std::uint32_t k) {
        return std::uint64_t{le::load16(cells + kMapCellSize * k) ==
                                     le::load16(cells + kMapCellSize * (k - 1))
                                 ? 1U
                                 : 0U}
               << k;
    };
#if defined(__SSE2__)
    // Sixteen bytes from a cell against the sixteen three bytes before compare five cells with
    // the ones before them at once: a cell is the same as the one before when both bytes of its
    // id are. Windows start at cells 0, 5, ..., 55 and 58, all within the block (the one before
    // cell 0 reads its header); cell 63 is compared alone.
    const auto window = [&](std::uint32_t c) {
        const std::uint8_t *at = cells + kMapCellSize * c;
        const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        const __m128i before =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(at - kMapCellSize));
        const auto equal =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(now, before)));
        same |= std::uint64_t{kGatheredThirds[equal & equal >> 1 & 0x1249U]} << c;
    };
    for (std::uint32_t c = 0; c < 60; c += 5) {
        window(c);
    }
    window(58);
    same |= sameAsBefore(kMapCellsPerBlock - 1);
#else
    for (std::uint32_t k = 1; k < kMapCellsPerBlock; ++k) {
        same |= sameAsBefore(k);
    }
#endif
    return ~same | 1;
}

// Where libpng's output goes, and what went wrong on the way. libpng reports its own errors
// by a long jump, so everything it may jump over is plain data. libpng writes each chunk's
// header, data and checksum apart, a few KiB at most, so its bytes are gathered into pieces of
// a chunk's size before they reach the sink, which may compare each with a file already there.
struct PngContext {
    ByteSink *out;
    Status status; // the first failed write; later writes are skipped
    std::string error;
    ByteBuffer pending = makeByteBuffer(kChunkBytes);
    std::size_t held = 0; // bytes in pending

    // Hands the bytes held to the sink.
    void flush() {
        if (status.ok() && held != 0) {
            status = out->write(pending.get(), held);
        }
        held = 0;
    }
};

void writePng(png_structp png, png_bytep data, std::size_t length) {
    auto *context = static_cast<PngContext *>(png_get_io_ptr(png));
    if (context->held + length > kChunkBytes) {
        context->flush();
    }
    if (length >= kChunkBytes) {
        if (context->status.ok()) {
            context->status = context->out->write(data, length);
        }
        return;
    }
    std::memcpy(context->pending.get() + context->held, data, length);
    context->held += length;
}

void flushPng(png_structp) {}

[[noreturn]] void failPng(png_structp png, png_const_charp message) {
    static_cast<PngContext *>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void warnPng(png_structp, png_const_charp) {}

} // namespace

// Finding the id most cells of each pixel hold costs more than translating the map, so it is
// done on a thread of its own as well. Chunks go round a ring of slots: the map pass reads each
// chunk into the next free slot (mapBuffer), so that the drawing reads the bytes the pass writes
// out, with no copy; other callers' chunks are copied in. The helper draws any chunk handed
// over; where the pass finds the slot it fills next still waiting, as on a machine busy with
// other work, it draws that chunk itself rather than wait for the helper to get to it.
struct ChangePicture::TerrainHelper {
    static constexpr std::size_t kSlots = 3;
    static constexpr std::size_t kSlotBlocks = kBufferBlocks;
    enum class State {
        kFree,    // drawn, or never filled
        kFull,    // handed over, not drawn yet
        kDrawing, // being drawn, by either thread
    };
    struct Slot {
        std::uint8_t *bytes = nullptr;
        std::size_t count = 0;
        std::uint64_t first = 0;
        State state = State::kFree;
    };
    ZeroedMemory memory{kSlots * kSlotBlocks * kMapBlockSize};
    std::mutex mutex;
    std::condition_variable changed;
    Slot slots[kSlots];

    TerrainHelper() {
        for (std::size_t i = 0; i != kSlots; ++i) {
            slots[i].bytes = memory.data() + i * kSlotBlocks * kMapBlockSize;
        }
    }
    std::size_t nextFill = 0; // the slot the pass fills next
    bool ending = false;      // no more chunks come
    IdCounts counts;          // the helper's
    HelperThread thread{"picture-terrain"};

    // Draws the chunk of slot, already marked as being drawn, with counts, and frees it.
    void draw(ChangePicture &picture, Slot &slot, IdCounts &with) {
        picture.drawTerrain(slot.bytes, slot.count, slot.first, with);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            slot.state = State::kFree;
        }
        changed.notify_all();
    }

    // Draws the chunks handed over, oldest slot in the ring first, until the pass says no more
    // come and none is left.
    void run(ChangePicture &picture) {
        for (std::size_t next = 0;;) {
            Slot *slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] {
                    for (std::size_t i = 0; i != kSlots && slot == nullptr; ++i) {
                        Slot &candidate = slots[(next + i) % kSlots];
                        if (candidate.state == State::kFull) {
                            slot = &candidate;
                            next = (next + i + 1) % kSlots;
                        }
                    }
                    return slot != nullptr || ending;
                });
                if (slot == nullptr) {
                    return;
                }
                slot->state = State::kDrawing;
            }
            try {
                draw(picture, *slot, counts);
            } catch (...) {
                // The pass draws the chunk itself, as it draws those the helper has not taken;
                // the failure comes back at the join.
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    slot->state = State::kFull;
                }
                changed.notify_all();
                throw;
            }
        }
    }

    // Makes slot free for the pass: draws its chunk on the pass's thread if the helper has
    // not started on it, else waits until the helper has drawn it.
    void take(ChangePicture &picture, Slot &slot) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A helper that failed while drawing the chunk hands it back full.
            changed.wait(lock, [&] { return slot.state != State::kDrawing; });
            if (slot.state != State::kFull) {
                return;
            }
            slot.state = State::kDrawing;
        }
        draw(picture, slot, picture.idCounts_);
    }
};

ChangePicture::IdCounts::IdCounts() : memory_(sizeof(std::uint32_t) << 16) {
    void *slots = memory_.data();
    slots_ = static_cast<std::uint32_t *>(slots);
}

void ChangePicture::IdCounts::restart() {
    std::memset(slots_, 0, sizeof(std::uint32_t) << 16);
    base_ = 0;
}

ChangePicture::ChangePicture(const MapGeometry &geometry, std::uint32_t scale,
                             const RegionSet *regions, bool helperThread)
    : geometry_(geometry), shift_(scale >= 8   ? 3
                                  : scale >= 4 ? 2
                                  : scale >= 2 ? 1
                                               : 0),
      width_(geometry.width >> shift_), height_(geometry.height >> shift_),
      zoom_(width_ >= kReadableWidth ? 1
                                     : std::min(kMaxZoom, (kReadableWidth + width_ - 1) / width_)),
      regions_(regions), helperWanted_(helperThread),
      memory_((kBytes + 1) * std::size_t{width_} * height_), pixels_(memory_.data()),
      grays_(pixels_ + kBytes * std::size_t{width_} * height_) {}

ChangePicture::~ChangePicture() {
    // The map may be closed by now: the thread reading it stops at its next chunk.
    stopReading_ = true;
    static_cast<void>(finishMap());
}

bool ChangePicture::drawMapFrom(RandomByteSource &map) {
    if (!helperWanted_ || mapRead_ || helper_ != nullptr || reader_.running()) {
        return false;
    }
    const std::uint64_t blocks =
        std::min<std::uint64_t>(map.size() / kMapBlockSize, geometry_.blocks());
    drawnMap_ = &map;
    mapChunks_ = (blocks + kBufferBlocks - 1) / kBufferBlocks;
    drawsMapItself_ = reader_.start([this] {
        IdCounts counts;
        drawChunksLeft(counts, readStatus_);
        return Status();
    });
    mapRead_ = drawsMapItself_ && blocks != 0;
    return drawsMapItself_;
}

void ChangePicture::drawChunksLeft(IdCounts &counts, Status &status) {
    // Each thread has its own buffer and counts, and draws chunks apart: what the two share is
    // the grays, each pixel's written by one of them only, and the counts of changed cells,
    // which only the pass's thread writes, atomically, and which are read here to skip pixels
    // whose gray would not show.
    const std::uint64_t blocks =
        std::min<std::uint64_t>(drawnMap_->size() / kMapBlockSize, geometry_.blocks());
    ByteBuffer buffer;
    std::vector<std::uint8_t> meets;         // of each block of a chunk, whether it meets a region
    std::vector<RegionSet::Overlap> columns; // of each block of a column, how
    while (!stopReading_) {
        const std::uint64_t chunk = nextChunk_.fetch_add(1);
        if (chunk >= mapChunks_) {
            return;
        }
        if (buffer == nullptr) {
            buffer = makeByteBuffer(kBufferBlocks * kMapBlockSize);
        }
        const std::uint64_t first = chunk * kBufferBlocks;
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBlocks, blocks - first));
        Status s = drawnMap_->readAt(first * kMapBlockSize, buffer.get(), count * kMapBlockSize);
        if (!s.ok()) {
            status = s;
            stopReading_ = true;
            return;
        }
        // The blocks that meet no region are drawn at once, the others (every block, without
        // regions) once the pass has passed them.
        const bool regions = regions_ != nullptr && !regions_->empty();
        if (regions && !markMeeting(first, count, meets, columns)) {
            drawTerrain(buffer.get(), count, first, counts);
            continue;
        }
        if (regions) {
            drawTerrain(buffer.get(), count, first, counts, meets.data(), 0);
        }
        {
            std::unique_lock<std::mutex> hold(passedGuard_);
            passedChanged_.wait(hold, [&] { return passedBlocks_ >= first + count; });
        }
        drawTerrain(buffer.get(), count, first, counts, regions ? meets.data() : nullptr, 1);
    }
}

bool ChangePicture::markMeeting(std::uint64_t first, std::size_t count,
                                std::vector<std::uint8_t> &meets,
                                std::vector<RegionSet::Overlap> &columns) const {
    meets.assign(count, 0);
    bool any = false;
    const std::uint64_t rows = geometry_.blockRows();
    std::uint64_t column = UINT64_MAX;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t b = first + i;
        if (b / rows != column) {
            column = b / rows;
            const std::uint64_t x = column * kBlockSide;
            regions_->overlapColumn(x, x + kBlockSide - 1, kBlockSide, kBlockSide,
                                    static_cast<std::size_t>(rows), columns);
        }
        meets[i] = columns[static_cast<std::size_t>(b % rows)] != RegionSet::Overlap::kOutside;
        any = any || meets[i] != 0;
    }
    return any;
}

void ChangePicture::mapPassed(std::uint64_t blocks) {
    if (!drawsMapItself_) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(passedGuard_);
        passedBlocks_ = std::max(passedBlocks_, blocks);
    }
    passedChanged_.notify_all();
}

ChangePicture::TerrainHelper &ChangePicture::helper() {
    if (helper_ == nullptr) {
        helper_ = std::make_unique<TerrainHelper>();
        if (helperWanted_) {
            // Without a thread, the terrain is drawn where it is added instead.
            static_cast<void>(helper_->thread.start([this] {
                helper_->run(*this);
                return Status();
            }));
        }
    }
    return *helper_;
}

std::uint8_t *ChangePicture::mapBuffer() {
    TerrainHelper &h = helper();
    TerrainHelper::Slot &slot = h.slots[h.nextFill];
    if (h.thread.running()) {
        h.take(*this, slot);
    }
    return slot.bytes;
}

void ChangePicture::addMapBlocks(const std::uint8_t *blocks, std::size_t count,
                                 std::uint64_t first) {
    if (count == 0 || first >= geometry_.blocks()) {
        return;
    }
    mapRead_ = true;
    if (drawsMapItself_) {
        return;
    }
    TerrainHelper &h = helper();
    if (!h.thread.running()) {
        drawTerrain(blocks, count, first, idCounts_);
        return;
    }
    // Blocks read into mapBuffer() are handed over as they are; others live in a buffer the
    // caller reuses, so the helper gets a copy, a slot's worth at a time.
    while (count != 0) {
        const std::size_t piece = std::min(count, TerrainHelper::kSlotBlocks);
        TerrainHelper::Slot &slot = h.slots[h.nextFill];
        if (blocks != slot.bytes) {
            h.take(*this, slot);
            std::memcpy(slot.bytes, blocks, piece * kMapBlockSize);
        }
        slot.count = piece;
        slot.first = first;
        {
            const std::lock_guard<std::mutex> lock(h.mutex);
            slot.state = TerrainHelper::State::kFull;
        }
        h.changed.notify_all();
        h.nextFill = (h.nextFill + 1) % TerrainHelper::kSlots;
        blocks += piece * kMapBlockSize;
        count -= piece;
        first += piece;
    }
}

Status ChangePicture::finishMap() {
    if (reader_.running()) {
        // The pass has ended (or the picture goes): no chunk waits for it any longer.
        mapPassed(geometry_.blocks());
        // What the reading thread has not taken yet is drawn here meanwhile.
        Status drawnHere;
        drawChunksLeft(idCounts_, drawnHere);
        const Status failed = reader_.join();
        if (readStatus_.ok()) {
            readStatus_ = failed.ok() ? drawnHere : failed;
        }
    }
    if (helper_ == nullptr) {
        return readStatus_;
    }
    TerrainHelper &h = *helper_;
    if (h.thread.running()) {
        {
            const std::lock_guard<std::mutex> lock(h.mutex);
            h.ending = true;
        }
        h.changed.notify_all();
        // What the helper has not started on is drawn here meanwhile.
        for (TerrainHelper::Slot &slot : h.slots) {
            h.take(*this, slot);
        }
        const Status failed = h.thread.join();
        if (readStatus_.ok()) {
            readStatus_ = failed;
        }
    }
    helper_.reset();
    return readStatus_;
}

Status ChangePicture::drawWholeMap(RandomByteSource &map) {
    const std::uint64_t blocks =
        std::min<std::uint64_t>(map.size() / kMapBlockSize, geometry_.blocks());
    ByteBuffer buffer = makeByteBuffer(kBufferBlocks * kMapBlockSize);
    for (std::uint64_t first = 0; first < blocks; first += kBufferBlocks) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBlocks, blocks - first));
        Status s = map.readAt(first * kMapBlockSize, buffer.get(), count * kMapBlockSize);
        if (!s.ok()) {
            return s;
        }
        drawTerrain(buffer.get(), count, first, idCounts_);
        mapRead_ = true;
    }
    return Status();
}

void ChangePicture::drawTerrain(const std::uint8_t *blocks, std::size_t count, std::uint64_t first,
                                IdCounts &counts, const std::uint8_t *meets, std::uint8_t only) {
    const std::uint64_t end = std::min<std::uint64_t>(first + count, geometry_.blocks());
    const std::uint32_t side = scale();
    for (std::uint64_t b = first; b < end; ++b) {
        if (meets != nullptr && meets[b - first] != only) {
            continue;
        }
        const std::uint8_t *cells = blocks + (b - first) * kMapBlockSize + kMapHeaderSize;
        // A pixel whose terrain changed shows that, never its gray.
        if (side == kBlockSide) {
            // Pixels are numbered as the blocks are.
            const auto pixel = static_cast<std::size_t>(b);
            if (!changedTerrain(pixel)) {
                grays_[pixel] = grayOf(blockMajority(cells, counts));
            }
            continue;
        }
        const std::uint64_t x = geometry_.blockX(b);
        const std::uint64_t y = geometry_.blockY(b);
        for (std::uint32_t py = 0; py < kBlockSide; py += side) {
            for (std::uint32_t px = 0; px < kBlockSide; px += side) {
                const std::size_t pixel = pixelOf(x + px, y + py);
                if (changedTerrain(pixel)) {
                    continue;
                }
                const std::uint16_t id =
                    side == 1 ? le::load16(cells + kMapCellSize * (py * kBlockSide + px))
                              : majority(cells, px, py, side, counts);
                grays_[pixel] = grayOf(id);
            }
        }
    }
}

std::uint16_t ChangePicture::blockMajority(const std::uint8_t *cells, IdCounts &counts) {
    // Terrain comes in runs of one id, so the block is counted a run at a time: a bit for each
    // cell that starts one (cell 0, and each whose id differs from the cell before it in the
    // file's order), then each run's length added to its id's count.
    const std::uint64_t starts = runStarts(cells);
    if (starts == 1) {
        return le::load16(cells); // one id all over the block
    }
    // As in majority(), the largest (count, inverted id) on the way is the answer; the counts
    // are held from base up (see IdCounts), so that none needs to be set back afterwards.
    const std::uint32_t base = counts.start(kMapCellsPerBlock);
    std::uint32_t *slots = counts.slots();
    std::uint64_t best = 0;
    std::uint64_t rest = starts & (starts - 1); // the starts after cell 0's
    std::uint32_t k = 0;
    std::uint16_t id = le::load16(cells);
    for (;;) {
        const auto next = static_cast<std::uint32_t>(
            rest != 0 ? static_cast<std::size_t>(__builtin_ctzll(rest)) : kMapCellsPerBlock);
        const std::uint32_t count = std::max(slots[id], base) + (next - k);
        slots[id] = count;
        best = std::max(best, std::uint64_t{count} << 16 | (id ^ 0xFFFFU));
        if (rest == 0) {
            break;
        }
        rest &= rest - 1;
        k = next;
        id = le::load16(cells + kMapCellSize * k);
    }
    return static_cast<std::uint16_t>((best & 0xFFFFU) ^ 0xFFFFU);
}

std::uint8_t ChangePicture::shareColour(std::uint64_t changed, std::uint64_t covered) {
    // Any change at full strength, however few of the pixel's cells or records it touched: a
    // single changed record on a crowded pixel must stand out as much as a whole area.
    static_cast<void>(covered);
    return changed == 0 ? 0 : 255;
}

std::string ChangePicture::description() const {
    const auto by = [](std::uint64_t a, std::uint64_t b) {
        return std::to_string(a) + " x " + std::to_string(b);
    };
    const std::uint32_t side = scale();
    const bool regions = regions_ != nullptr && !regions_->empty();
    const PictureLegend legend(width_ * zoom_, regions);
    std::string text =
        by(std::uint64_t{width_} * zoom_, std::uint64_t{height_} * zoom_ + legend.height()) +
        " pixels, " + (zoom_ == 1 ? "one" : by(zoom_, zoom_) + " pixels") + " per " +
        (side == 1 ? "cell" : by(side, side) + " cells") +
        ", a legend below; red: terrain changed, green: statics changed, yellow: both";
    if (regions_ != nullptr && !regions_->empty()) {
        text += ", blue: regions";
    }
    return text + (mapRead_ ? ", gray: the map before" : ", gray: the map (not read)");
}

std::uint16_t ChangePicture::majority(const std::uint8_t *cells, std::uint32_t x, std::uint32_t y,
                                      std::uint32_t side, IdCounts &counts) {
    // Counts only ever grow, so the largest of (count, inverted id) seen on the way is that of
    // the most common id, the lowest among equals. Cells are taken column by column: runs of
    // one id lie along rows, and counting one id again at once would wait for its last count.
    const std::uint32_t base = counts.start(side * side);
    std::uint32_t *slots = counts.slots();
    std::uint64_t best = 0;
    for (std::uint32_t cx = x; cx < x + side; ++cx) {
        for (std::uint32_t cy = y; cy < y + side; ++cy) {
            const std::uint16_t id = le::load16(cells + kMapCellSize * (cy * kBlockSide + cx));
            const std::uint32_t count = std::max(slots[id], base) + 1;
            slots[id] = count;
            best = std::max(best, std::uint64_t{count} << 16 | (id ^ 0xFFFFU));
        }
    }
    return static_cast<std::uint16_t>((best & 0xFFFFU) ^ 0xFFFFU);
}

void ChangePicture::addSpilled(std::size_t pixel, std::uint64_t covered, std::uint64_t changed) {
    std::uint8_t *p = &pixels_[kBytes * pixel];
    Counts &c = spilled_[pixel];
    if (p[kCovered] != kSpilled) {
        c.changed = p[kChanged];
        c.covered = p[kCovered];
        p[kCovered] = kSpilled;
    }
    c.changed += changed;
    c.covered += covered;
}

ChangePicture::Counts ChangePicture::records(std::size_t pixel) const {
    const std::uint8_t *p = &pixels_[kBytes * pixel];
    if (p[kCovered] == kSpilled) {
        return spilled_.at(pixel);
    }
    return Counts{p[kChanged], p[kCovered]};
}

void ChangePicture::fillRows(std::uint32_t py, std::uint32_t count, std::uint8_t *rows,
                             std::size_t stride, std::uint8_t *marks) const {
    // What each pixel of the rows covers of the regions, a byte per pixel, row by row.
    for (std::uint32_t r = 0; r < count; ++r) {
        std::uint8_t *row = marks + std::size_t{width_} * r;
        std::memset(row, 0, width_);
        if (regions_ != nullptr) {
            const std::uint64_t y1 = std::uint64_t{py + r} << shift_;
            const std::uint64_t y2 = y1 + scale() - 1;
            const auto mark = [&](std::uint8_t what) {
                return [this, row, what](std::uint64_t x1, std::uint64_t x2) {
                    for (std::uint64_t px = x1 >> shift_; px <= x2 >> shift_; ++px) {
                        row[px] |= what;
                    }
                };
            };
            regions_->forEachSpan(y1, y2, mark(kInRegion));
            regions_->forEachOutline(y1, y2, mark(kOnOutline));
        }
    }
    // The colour of a pixel without change, by its mark and its gray as stored, as red, green
    // and blue in the low three bytes; and the red of a pixel by its count of changed cells.
    std::array<std::uint32_t, std::size_t{4} << 8> unchanged{};
    for (std::uint32_t mark = 0; mark < 4; ++mark) {
        for (std::uint32_t stored = 0; stored < 256; ++stored) {
            const std::uint32_t gray = stored != 0 ? stored : kUnreadGray;
            const std::uint32_t blue = (mark & kOnOutline) != 0  ? kOutlineBlue
                                       : (mark & kInRegion) != 0 ? gray + kRegionBlue
                                                                 : gray;
            unchanged[mark << 8 | stored] = gray | gray << 8 | blue << 16;
        }
    }
    const std::uint64_t cells = std::uint64_t{1} << (2 * shift_);
    std::array<std::uint8_t, 256> reds{};
    for (std::uint32_t changed = 0; changed < 256; ++changed) {
        reds[changed] = shareColour(changed, cells);
    }
    constexpr std::uint32_t kFull = 255;
    // Pixel by pixel down each column, as the pixels are stored; each is stored as four bytes,
    // the fourth of which the next pixel of the row (or the padding after it) overwrites.
    for (std::size_t px = 0; px < width_; ++px) {
        const std::size_t first = px * height_ + py;
        const std::uint8_t *p = pixels_ + kBytes * first;
        std::uint8_t *out = rows + 3 * px;
        for (std::uint32_t r = 0; r < count; ++r, p += kBytes, out += stride) {
            const std::uint32_t red = p[0];
            const std::uint32_t changed = p[kChanged];
            const std::uint32_t covered = p[kCovered];
            std::uint32_t colour =
                unchanged[std::uint32_t{marks[std::size_t{width_} * r + px]} << 8 |
                          grays_[first + r]];
            if (covered == kSpilled) {
                // A pixel with many records, whose counts are kept apart.
                const Counts c = records(first + r);
                if (red != 0 || c.changed != 0) {
                    colour = reds[red] | std::uint32_t{shareColour(c.changed, c.covered)} << 8;
                }
            } else {
                // Chosen without a branch: whether a pixel changed follows no pattern.
                const std::uint32_t green = changed != 0 ? kFull : 0;
                const std::uint32_t mask = (red | changed) != 0 ? ~std::uint32_t{0} : 0;
                colour = ((reds[red] | green << 8) & mask) | (colour & ~mask);
            }
            le::store32(out, colour);
        }
    }
}

namespace {

// Pieces of the picture's rows compressed at a time, at most: one for each core up to this,
// since at the end of a run nothing else is left to do.
constexpr std::size_t kMaxDeflaters = 4;

// Writes the picture with png, after setting it up with text as its description: its image
// data compressed by pieces, in turns of pieces.workers() pieces, total of them, which fill
// gives (see PieceDeflater), each turn's written as IDAT chunks once it is done. False when
// libpng failed; a failure to compress goes to failed. Holds nothing that a long jump out of
// libpng could leak: the pieces' threads are all joined before libpng writes them.
bool encodePng(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
               const PictureLegend &legend, std::string &text, PieceDeflater &pieces,
               std::size_t total, const PieceDeflater::Fill &fill, Status &failed) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, width, height + legend.height(), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    char key[] = "Description";
    png_text description{};
    description.compression = PNG_TEXT_COMPRESSION_NONE;
    description.key = key;
    description.text = text.data();
    description.text_length = text.size();
    png_set_text(png, info, &description, 1);
    png_write_info(png, info);
    static const png_byte kData[] = {'I', 'D', 'A', 'T', '\0'};
    static const png_byte kEnd[] = {'I', 'E', 'N', 'D', '\0'};
    for (std::size_t first = 0; first < total; first += pieces.workers()) {
        const std::size_t count = std::min(pieces.workers(), total - first);
        failed = pieces.compress(first, count, total, fill);
        if (!failed.ok()) {
            return true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            png_write_chunk(png, kData, pieces.data(i), pieces.size(i));
        }
    }
    png_write_chunk(png, kEnd, nullptr, 0);
    return true;
}

} // namespace

Status ChangePicture::write(ByteSink &out) const {
    PngContext context{&out, Status(), std::string()};
    // The picture is made of runs of one colour, along rows and repeated down the rows of an
    // enlarged pixel, which zlib's fastest level shrinks well without a row filter: the
    // example's 512 x 512 pixels from 788 KB to 22 KB in the same time as storing them
    // (level 6 halves that again, but doubles the time of the example's whole run). The rows
    // are compressed a band at a time, several bands at once: compressing them took a run
    // with a full-size picture about 20 ms after everything else had ended.
    const std::size_t bands = (std::size_t{height_} + kBandRows - 1) / kBandRows;
    const std::size_t total = std::max<std::size_t>(bands, 1); // the legend ends the last
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    PieceDeflater pieces(std::min({kMaxDeflaters, cores, total}), helperWanted_);
    // What each of them fills its rows in: each row of the band has a byte after it, which
    // fillRows may overwrite; a line is the filter byte (none) and a row, enlarged.
    const std::size_t stride = std::size_t{3} * width_ + 1;
    const std::uint32_t bandRows = std::min(kBandRows, height_);
    const std::size_t lineBytes = 1 + std::size_t{3} * width_ * zoom_;
    struct Rows {
        std::vector<std::uint8_t> band, marks, line;
    };
    std::vector<Rows> rows(pieces.workers());
    for (Rows &r : rows) {
        r.band.resize(stride * bandRows);
        r.marks.resize(std::size_t{width_} * bandRows);
        r.line.assign(lineBytes, 0);
    }
    const PictureLegend legend(width_ * zoom_, regions_ != nullptr && !regions_->empty());
    const auto fill = [&](std::size_t worker, std::size_t piece, const PieceDeflater::Add &add) {
        Rows &r = rows[worker];
        std::uint8_t *line = r.line.data();
        if (piece < bands) {
            const auto py = static_cast<std::uint32_t>(piece * kBandRows);
            const std::uint32_t count = std::min(kBandRows, height_ - py);
            fillRows(py, count, r.band.data(), stride, r.marks.data());
            for (std::uint32_t y = 0; y < count; ++y) {
                const std::uint8_t *row = r.band.data() + stride * y;
                if (zoom_ > 1) {
                    for (std::size_t px = 0; px < width_; ++px) {
                        for (std::size_t z = 0; z < zoom_; ++z) {
                            std::memcpy(line + 1 + 3 * (px * zoom_ + z), row + 3 * px, 3);
                        }
                    }
                } else {
                    std::memcpy(line + 1, row, lineBytes - 1);
                }
                for (std::uint32_t z = 0; z < zoom_; ++z) {
                    add(line, lineBytes);
                }
            }
        }
        if (piece + 1 == total) {
            for (std::uint32_t y = 0; y < legend.height(); ++y) {
                legend.drawRow(y, line + 1);
                add(line, lineBytes);
            }
        }
    };
    std::string text = description();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, failPng, warnPng);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return Status::error("change picture", "cannot start the PNG encoder: out of memory");
    }
    png_set_write_fn(png, &context, writePng, flushPng);
    Status compressed;
    const bool encoded = encodePng(png, info, width_ * zoom_, height_ * zoom_, legend, text, pieces,
                                   total, fill, compressed);
    png_destroy_write_struct(&png, &info);
    if (!compressed.ok()) {
        return compressed;
    }
    if (encoded) {
        context.flush();
    }
    if (!context.status.ok()) {
        return context.status;
    }
    if (!encoded) {
        return Status::error("change picture", "cannot encode the PNG: " + context.error);
    }
    return Status();
}
