// Where the blocks, cells and statics records of a map lie. A map of width x height cells is
// stored as blocks of 8x8 cells, column by column: block b covers block column b / (height / 8)
// and block row b mod (height / 8), and cell k of a block lies at x = 8 * column + k mod 8,
// y = 8 * row + k / 8. The statics index holds one entry per block in the same order; a
// record's x and y offsets count from its block's first cell, so a record may lie outside its
// block, or outside the map.
#ifndef UPDATEMAP_TOOL_MAP_GEOMETRY_H
#define UPDATEMAP_TOOL_MAP_GEOMETRY_H

#include "tool/base/status.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Cells along a side of a block.
constexpr std::uint32_t kBlockSide = 8;
// A map file is a headerless sequence of blocks, each a 4-byte header followed by its 64
// cells of 3 bytes (a little-endian 16-bit terrain id and one more byte).
// Size of a map block in bytes.
constexpr std::size_t kMapBlockSize = 196;
// Size of a block header in bytes.
constexpr std::size_t kMapHeaderSize = 4;
// Cells in a block.
constexpr std::size_t kMapCellsPerBlock = 64;
// Size of a cell in bytes.
constexpr std::size_t kMapCellSize = 3;

// Largest width or height accepted, which keeps every cell coordinate, a record's offsets
// added, and the number of blocks far from overflowing.
constexpr std::uint32_t kMaxMapSide = std::uint32_t{1} << 24;

// The size of a map in cells; both sides are multiples of 8.
struct MapGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Blocks in a block column.
    std::uint32_t blockRows() const { return height / kBlockSide; }
    // Blocks in a block row.
    std::uint32_t blockColumns() const { return width / kBlockSide; }
    // Blocks in the map, and so entries in its statics index.
    std::uint64_t blocks() const { return std::uint64_t{blockRows()} * blockColumns(); }
    // Cell x of the first cell of block b.
    std::uint64_t blockX(std::uint64_t b) const { return b / blockRows() * kBlockSide; }
    // Cell y of the first cell of block b.
    std::uint64_t blockY(std::uint64_t b) const { return b % blockRows() * kBlockSide; }
    // True when cell (x, y) lies in the map.
    bool contains(std::uint64_t x, std::uint64_t y) const { return x < width && y < height; }
};

// A rectangle of cells, corners included.
struct CellRect {
    std::uint64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Up to most sizes of a map of blocks blocks: the given width kept, the given height kept,
// then the shapes closest to a square, each both ways.
std::vector<MapGeometry> sizesOf(std::uint64_t blocks, const MapGeometry &given, std::size_t most);

// Fails unless a file named what of size bytes holds exactly one unitSize unit per block of
// geometry (196 for a map, 12 for a statics index); the message names sizes that fit it.
Status checkFileSize(const MapGeometry &geometry, const char *what, std::uint64_t size,
                     std::uint64_t unitSize);

// The union of rectangles of cells within a map, asked whether cells and rectangles lie in it.
// The rectangles' edges cut the plane into a grid of at most (2n + 1) x (2n + 1) parts for n
// rectangles, and no more parts than the map has cells; one bit per part tells whether it lies
// in the union, so any question costs a binary search per axis.
// The most regions a run takes. The set below keeps a grid of the parts the regions' edges cut
// the map into, whose size grows with the square of their number: 1024 regions make at most
// 2047 x 2047 parts, 512 KiB, built in milliseconds, where 32,000 would take 512 MB.
constexpr std::size_t kMaxRegions = 1024;

class RegionSet {
public:
    // How a rectangle lies against the union.
    enum class Overlap : std::uint8_t { kOutside, kPartial, kInside };

    // The empty set.
    RegionSet() = default;
    // The union of rects, which must lie within the map. Takes time O(n log n) plus O(n) per
    // part of a grid column.
    explicit RegionSet(const std::vector<CellRect> &rects);

    // True when no cell lies in the set.
    bool empty() const { return xs_.empty(); }
    // True when cell (x, y) lies in the set.
    bool contains(std::uint64_t x, std::uint64_t y) const {
        const std::size_t i = part(xs_, x);
        const std::size_t j = part(ys_, y);
        return i != kNone && j != kNone && bit(i, j);
    }
    // The cells of the 8 x 8 cells from (x, y) that lie in the set, one bit each: bit
    // 8 * row + column for cell (x + column, y + row). Costs a binary search per axis and a
    // step per cell, so that a block that meets the regions' edges asks no search per cell.
    std::uint64_t blockMask(std::uint64_t x, std::uint64_t y) const;
    // How the cells x1..x2, y1..y2 (x1 <= x2, y1 <= y2; they may lie past the map) lie against
    // the set. Gives kPartial without looking closer when the rectangle spans more than
    // maxParts parts of the grid, so that the answer costs at most maxParts steps; kOutside and
    // kInside are always exact.
    Overlap overlap(const CellRect &rect, std::size_t maxParts) const;
    // Sets out[r], for each r < count, to how the cells x1..x2 by step * r .. step * r +
    // extent - 1 lie against the set (extent >= 1): a column of blocks, or of the cells the
    // records of a column of blocks may lie on. Exact, at a cost of O(count) plus one step per
    // part of the grid that the columns x1..x2 cross.
    void overlapColumn(std::uint64_t x1, std::uint64_t x2, std::uint64_t step, std::uint64_t extent,
                       std::size_t count, std::vector<Overlap> &out) const;
    // A number that is the same for two runs of columns x1..x2 exactly when overlapColumn gives
    // the same answers for them, so that a caller can skip working them out again.
    std::uint64_t columnKey(std::uint64_t x1, std::uint64_t x2) const;
    // Calls span(x1, x2) for the cells x1..x2 of each run of grid columns that holds a cell of
    // the set in rows y1..y2, from left to right; runs that touch may follow each other.
    template <class Span>
    void forEachSpan(std::uint64_t y1, std::uint64_t y2, Span &&span) const {
        if (empty() || y2 < ys_.front() || y1 >= ys_.back()) {
            return;
        }
        const std::size_t j1 = part(ys_, std::max(y1, ys_.front()));
        const std::size_t j2 = part(ys_, std::min(y2, ys_.back() - 1));
        for (std::size_t i = 0; i + 1 < xs_.size(); ++i) {
            for (std::size_t j = j1; j <= j2; ++j) {
                if (bit(i, j)) {
                    span(xs_[i], xs_[i + 1] - 1);
                    break;
                }
            }
        }
    }

    // Calls span(x1, x2) for cells x1..x2 of the set's outline in rows y1..y2, from left to
    // right in each run of grid rows: cells of the set with a neighbour to the left, right,
    // above or below that is not in the set (or lies off the map). Spans may overlap.
    template <class Span>
    void forEachOutline(std::uint64_t y1, std::uint64_t y2, Span &&span) const {
        if (empty() || y2 < ys_.front() || y1 >= ys_.back()) {
            return;
        }
        const std::size_t columns = xs_.size() - 1;
        const std::size_t rows = ys_.size() - 1;
        const std::size_t j1 = part(ys_, std::max(y1, ys_.front()));
        const std::size_t j2 = part(ys_, std::min(y2, ys_.back() - 1));
        for (std::size_t j = j1; j <= j2; ++j) {
            const bool topIn = ys_[j] >= y1 && ys_[j] <= y2;
            const bool bottomIn = ys_[j + 1] - 1 >= y1 && ys_[j + 1] - 1 <= y2;
            for (std::size_t i = 0; i < columns; ++i) {
                if (!bit(i, j)) {
                    continue;
                }
                const std::uint64_t x1 = xs_[i];
                const std::uint64_t x2 = xs_[i + 1] - 1;
                if ((topIn && (j == 0 || !bit(i, j - 1))) ||
                    (bottomIn && (j + 1 == rows || !bit(i, j + 1)))) {
                    span(x1, x2);
                    continue;
                }
                if (i == 0 || !bit(i - 1, j)) {
                    span(x1, x1);
                }
                if (i + 1 == columns || !bit(i + 1, j)) {
                    span(x2, x2);
                }
            }
        }
    }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    // The part of the sorted edges that holds coordinate v, or kNone when v lies before the
    // first edge or at or after the last one.
    static std::size_t part(const std::vector<std::uint64_t> &edges, std::uint64_t v);
    bool bit(std::size_t i, std::size_t j) const {
        const std::size_t n = i * (ys_.size() - 1) + j;
        return (bits_[n / 64] >> (n % 64) & 1) != 0;
    }

    std::vector<std::uint64_t> xs_; // sorted distinct edges: x1 and x2 + 1 of each rectangle
    std::vector<std::uint64_t> ys_;
    std::vector<std::uint64_t> bits_; // one per part, column by column
};

// How the cells x..x + extent - 1 by y..y + extent - 1 from each block's first cell (x, y) lie
// against a region set: the block itself for an extent of 8, the cells its statics records
// can lie on for 256. Worked out for a whole column of blocks at a time, since blocks and
// index entries come column by column, and only once for columns that lie between the same
// edges of the regions.
class BlockOverlaps {
public:
    // regions, which must not be empty, must outlive this.
    BlockOverlaps(const RegionSet &regions, const MapGeometry &geometry, std::uint64_t extent)
        : regions_(regions), geometry_(geometry), extent_(extent) {}
    // The overlap of block b, which lies in the map.
    RegionSet::Overlap of(std::uint64_t b) {
        // Blocks are asked for mostly in order: a block of the column at hand needs no
        // division (which, for every block of a large map, costs more than the rest).
        if (b >= first_ && b - first_ < rows_) {
            return overlaps_[b - first_];
        }
        const std::uint64_t column = b / rows_;
        first_ = column * rows_;
        update(column * kBlockSide);
        return overlaps_[b - first_];
    }
    // The first and the last block of from..to - 1 that meet the regions, in first and last;
    // first is to and last from where none does. A column that meets none is passed over
    // whole, so that a pass over a large map asks about its few columns that do.
    void meetingSpan(std::uint64_t from, std::uint64_t to, std::uint64_t &first,
                     std::uint64_t &last);

private:
    void update(std::uint64_t x);

    const RegionSet &regions_;
    MapGeometry geometry_;
    std::uint64_t extent_;
    std::uint64_t rows_ = geometry_.blockRows();
    std::uint64_t first_ = ~std::uint64_t{0};  // the first block of the column at hand
    std::uint64_t key_ = 0;                    // the regions' columnKey of that column
    std::vector<RegionSet::Overlap> overlaps_; // of its blocks
    bool columnMeets_ = false;                 // one of them meets the regions
};

class ChangePicture;

// What a pass does beyond translating every id: with regions, only ids in their cells are
// translated; with a picture, what changed is drawn into it. Either needs the geometry.
struct PassScope {
    MapGeometry geometry;
    const RegionSet *regions = nullptr; // null or empty: every cell
    ChangePicture *picture = nullptr;   // null: nothing drawn

    // True when the pass differs from a plain translation of every id.
    bool active() const { return (regions != nullptr && !regions->empty()) || picture != nullptr; }
};

#endif // UPDATEMAP_TOOL_MAP_GEOMETRY_H
