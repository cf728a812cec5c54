// A picture of what a run changed, drawn over the map as it was, one pixel per scale x scale
// cells, written as an 8-bit RGB PNG. A pixel where something changed is bright and pure: red
// when terrain ids of its cells changed, green when statics records on its cells changed
// (yellow: both), at full strength however little of it changed, and blue 0. Any other pixel
// shows the map before the run: the gray of the terrain id most of its cells held (the lowest
// among equals), pure outside the regions, with blue raised inside them and at 255 on their
// outline. A picture narrower than 512 pixels is enlarged by a whole factor. Below the map, a
// legend (picture_legend.h) names the colours.
#ifndef UPDATEMAP_TOOL_CHANGE_PICTURE_H
#define UPDATEMAP_TOOL_CHANGE_PICTURE_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/map/map_geometry.h"
#include "tool/platform/background_io.h"
#include "tool/platform/zeroed_memory.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ChangePicture {
public:
    // The gray of terrain id: one of 17 levels from 16 to 96, ids next to each other far
    // apart, so that areas of one terrain and the borders between them show.
    static std::uint8_t grayOf(std::uint16_t id) {
        return static_cast<std::uint8_t>(16 + 5 * (7U * id % 17));
    }
    // The red or green of a pixel where changed of the covered cells or records on it changed
    // (changed <= covered): 0 when none did, else 255.
    static std::uint8_t shareColour(std::uint64_t changed, std::uint64_t covered);
    // The gray of a pixel whose terrain was not read (no pass read the map).
    static constexpr std::uint8_t kUnreadGray = 56;
    // Width from which a picture is not enlarged, and the largest enlargement.
    static constexpr std::uint32_t kReadableWidth = 512;
    static constexpr std::uint32_t kMaxZoom = 16;

    // A picture of geometry at scale (1, 2, 4 or 8); regions, which may be null, must outlive
    // it. Holds 4 bytes per pixel of the map and a table of 256 KiB, of which only the pages
    // of ids the map holds are touched; with helperThread, the terrain is read on a thread of
    // its own as well, with a table of its own, through three chunks of the map.
    ChangePicture(const MapGeometry &geometry, std::uint32_t scale, const RegionSet *regions,
                  bool helperThread = true);
    ~ChangePicture();
    ChangePicture(const ChangePicture &) = delete;
    ChangePicture &operator=(const ChangePicture &) = delete;

    // Size in pixels of the map, before it is enlarged.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // Cells along a side of a pixel.
    std::uint32_t scale() const { return std::uint32_t{1} << shift_; }
    // The side of the square of picture pixels that each pixel of the map becomes.
    std::uint32_t zoom() const { return zoom_; }
    // The number of the pixel of cell (x, y), which lies in the map. Pixels are numbered
    // column by column, as the map's blocks come, so that the passes draw them in order.
    std::size_t pixelOf(std::uint64_t x, std::uint64_t y) const {
        return static_cast<std::size_t>((x >> shift_) * height_ + (y >> shift_));
    }
    // What the picture shows, in one line: its size, what a pixel covers, and the colours.
    std::string description() const;

    // Draws, or has the helper thread draw, the map behind the changes from count whole blocks
    // of the map file, the first of which is block first, as the map pass has translated them
    // and counted their changed cells; blocks past the map are left out. Only pixels where no
    // cell changed show their gray, and their cells hold the same ids as before the pass.
    void addMapBlocks(const std::uint8_t *blocks, std::size_t count, std::uint64_t first);
    // Blocks a buffer of mapBuffer() holds: those of a chunk of the map pass.
    static constexpr std::size_t kBufferBlocks = unitsPerChunk(kMapBlockSize);
    // A buffer of kBufferBlocks blocks for the map pass to read its next chunk into, once no
    // block of it is still to be drawn. Given back to addMapBlocks, its blocks reach the
    // helper thread without a copy; the pass may then still read it (to write it out) but
    // must not change it, and asks for the next buffer before reading more.
    std::uint8_t *mapBuffer();
    // Where the map is a file that can be read at any offset: reads it whole on a thread of its
    // own and draws the grays from what it reads, so that the map pass neither hands it blocks
    // nor waits for it; a pixel the pass has counted a changed cell of by then is skipped, and
    // one it counts later shows that change, whatever gray it got. map must stay open until
    // finishMap, which the pass's thread helps finish. False, with nothing started, where no
    // thread is wanted or can be had, or blocks were drawn already: the pass then hands its
    // blocks over.
    bool drawMapFrom(RandomByteSource &map);
    // True once drawMapFrom has started: the pass hands over no blocks.
    bool drawsMapItself() const { return drawsMapItself_; }
    // Tells the thread of drawMapFrom that the map pass has translated the first blocks blocks
    // of the map and counted their changed cells. That thread draws a block that meets a region
    // (any block, without regions) only once the pass has passed it, so that it skips every
    // pixel whose terrain changed instead of drawing it ahead of the pass, and leaves the
    // processor to the passes meanwhile. A pass that does not go through the map in order tells
    // it the whole map at once.
    void mapPassed(std::uint64_t blocks);
    // Returns once every block given has been drawn; the picture is written only after this.
    // Fails when the map could not be read for drawMapFrom.
    Status finishMap();
    // True once some of the map's terrain has been given to draw, or drawMapFrom has started.
    bool mapRead() const { return mapRead_; }
    // Draws the map behind the changes from map, read whole on this thread, where no pass has
    // read it (a run without T mappings), so that the changes show where they lie.
    Status drawWholeMap(RandomByteSource &map);
    // Counts count more cells of pixel whose terrain id changed.
    void addChangedCells(std::size_t pixel, std::uint32_t count) {
        // Atomic, though only this thread writes it: the thread of drawMapFrom reads it too.
        std::uint8_t *red = &pixels_[kBytes * pixel];
        __atomic_store_n(red,
                         static_cast<std::uint8_t>(__atomic_load_n(red, __ATOMIC_RELAXED) + count),
                         __ATOMIC_RELAXED);
    }
    // Counts covered more records on cells of pixel, changed of which changed. What a pixel
    // covers shows only where some record on it changed, so records on pixels where none can
    // change may be left out.
    void addRecords(std::size_t pixel, std::uint64_t covered, std::uint64_t changed) {
        std::uint8_t *p = &pixels_[kBytes * pixel];
        if (covered < kSpilled && p[kCovered] + covered < kSpilled) {
            p[kCovered] = static_cast<std::uint8_t>(p[kCovered] + covered);
            p[kChanged] = static_cast<std::uint8_t>(p[kChanged] + changed);
        } else {
            addSpilled(pixel, covered, changed);
        }
    }

    // Writes the picture as a PNG to out, row 0 at y = 0, with description() as its text.
    Status write(ByteSink &out) const;

private:
    // Until the picture is written, each pixel's three bytes hold the number of its cells
    // whose terrain id changed (at most 64), and the numbers of changed records and of all
    // records on its cells while there are fewer than 255; a pixel with more has kSpilled
    // records there and its counts in spilled_. grays_ holds the gray of each pixel's terrain
    // before the run (0 until the map is read), apart, since the helper thread writes it. Blue
    // is found when the picture is written.
    static constexpr std::size_t kBytes = 3;
    static constexpr std::size_t kChanged = 1;
    static constexpr std::size_t kCovered = 2;
    static constexpr std::uint8_t kSpilled = 255;
    struct Counts {
        std::uint64_t changed = 0;
        std::uint64_t covered = 0;
    };
    void addSpilled(std::size_t pixel, std::uint64_t covered, std::uint64_t changed);
    // The record counts of a pixel.
    Counts records(std::size_t pixel) const;
    struct TerrainHelper;
    // Makes helper_, and starts its thread where one is wanted and can be had.
    TerrainHelper &helper();
    // A count per terrain id, for the pixel being drawn, held as the pixel's base plus the
    // count: a slot at or below the base counts 0, so that the slots of one pixel need not be
    // set back before the next, and the whole table is zeroed only once the base has gone past
    // kRestart. Each thread that draws has its own.
    class IdCounts {
    public:
        IdCounts();
        // Starts counting the ids of cells more cells; returns the base from which their
        // counts go up.
        std::uint32_t start(std::uint32_t cells) {
            if (base_ > kRestart) {
                restart();
            }
            const std::uint32_t base = base_;
            base_ += cells;
            return base;
        }
        std::uint32_t *slots() const { return slots_; }

    private:
        static constexpr std::uint32_t kRestart = std::uint32_t{1} << 20;
        // Zeroes every slot, and the base.
        void restart();
        ZeroedMemory memory_;
        std::uint32_t *slots_;
        std::uint32_t base_ = 0;
    };
    // Sets the grays of the pixels of count whole blocks, the first of which is block first,
    // counting ids in counts. Pixels whose terrain changed are skipped: on the thread of
    // drawMapFrom, those the pass has counted a changed cell of by then, which is usually
    // where it is already, since the pass translates faster than this draws.
    // With meets, only the blocks whose byte in it (one for each of the count) is only.
    void drawTerrain(const std::uint8_t *blocks, std::size_t count, std::uint64_t first,
                     IdCounts &counts, const std::uint8_t *meets = nullptr, std::uint8_t only = 0);
    // Sets meets[i] to 1 where block first + i meets a region, else 0, for count blocks;
    // columns is room for the overlaps of a column of blocks. True when some block meets one.
    bool markMeeting(std::uint64_t first, std::size_t count, std::vector<std::uint8_t> &meets,
                     std::vector<RegionSet::Overlap> &columns) const;
    // Whether some cell of pixel is known to have changed.
    bool changedTerrain(std::size_t pixel) const {
        return __atomic_load_n(&pixels_[kBytes * pixel], __ATOMIC_RELAXED) != 0;
    }
    // Reads and draws chunks of drawnMap_ that no thread has taken yet, one at a time, with
    // counts, until none is left or stopReading_ is set; the first failure to read goes to
    // status. The thread of drawMapFrom runs it, and the pass's thread too in finishMap, so
    // that a drawing behind the pass is finished by both.
    void drawChunksLeft(IdCounts &counts, Status &status);
    // The id most of the 64 cells of a block hold, the lowest among equals; cells holds them
    // in the map file's layout.
    static std::uint16_t blockMajority(const std::uint8_t *cells, IdCounts &counts);
    // The id most of the side x side cells from cell (x, y) of a block hold, the lowest among
    // equals; cells holds the block's cells in the map file's layout.
    static std::uint16_t majority(const std::uint8_t *cells, std::uint32_t x, std::uint32_t y,
                                  std::uint32_t side, IdCounts &counts);
    // Writes into rows the colours of count pixel rows of the map from row py, width_ pixels
    // each, stride bytes apart, which must leave a byte after each row that the row may
    // overwrite; marks holds width_ bytes for each row.
    void fillRows(std::uint32_t py, std::uint32_t count, std::uint8_t *rows, std::size_t stride,
                  std::uint8_t *marks) const;

    MapGeometry geometry_;
    unsigned shift_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t zoom_;
    const RegionSet *regions_;
    bool mapRead_ = false;
    bool helperWanted_;
    // The pixels' counts, then their grays, zeroed: pages the passes never touch cost nothing,
    // so a picture of a map that turns out far smaller than --map-size said costs only what
    // its few pixels touch. Throws std::bad_alloc when it cannot be had.
    ZeroedMemory memory_;
    std::uint8_t *pixels_;
    std::unordered_map<std::size_t, Counts> spilled_;
    std::uint8_t *grays_;                   // a gray level per pixel, 0 where the map was not read
    IdCounts idCounts_;                     // of the thread that runs the passes
    std::unique_ptr<TerrainHelper> helper_; // while the map is read
    bool drawsMapItself_ = false;           // drawMapFrom started reader_
    HelperThread reader_{"picture-reader"}; // reads and draws the map, joined by finishMap
    RandomByteSource *drawnMap_ = nullptr;  // what reader_ reads
    std::uint64_t mapChunks_ = 0;           // chunks of drawnMap_ in the geometry
    std::atomic<std::uint64_t> nextChunk_{0}; // the first chunk no thread has taken
    std::atomic<bool> stopReading_{false};    // set when the picture goes before finishMap
    Status readStatus_;                       // reader_'s, read once it is joined
    // How far the map pass has got (mapPassed), for the chunks that wait for it; set to the
    // whole map by finishMap and when the picture goes.
    std::mutex passedGuard_;
    std::condition_variable passedChanged_;
    std::uint64_t passedBlocks_ = 0; // under passedGuard_
};

#endif // UPDATEMAP_TOOL_CHANGE_PICTURE_H
