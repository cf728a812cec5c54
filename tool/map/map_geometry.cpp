// Map sizes, regions and which blocks they meet (see map_geometry.h).
#include "tool/map/map_geometry.h"

#include "tool/base/wording.h"

#include <algorithm>
#include <string>

// Lists the map sizes that a number of blocks can make, checks file sizes against a geometry, and
// tells which cells, blocks and rectangles lie in a union of rectangles. The RegionSet constructor
// cuts the plane at every rectangle edge into a grid and keeps one bit per grid part, so
// overlapping rectangles merge. The queries turn coordinates into part numbers and read those bits
// instead of going through the rectangles. BlockOverlaps keeps the answers for one column of
// blocks and works them out again only when the column's key differs, so it gains most from
// callers that go through the blocks in order.
std::vector<MapGeometry> sizesOf(std::uint64_t blocks, const MapGeometry &given, std::size_t most) {
    std::vector<MapGeometry> sizes;
    const auto add = [&](std::uint64_t columns, std::uint64_t rows) {
        // The limit is tested by dividing kMaxMapSide, so that the sides are known to fit before
        // they are multiplied and narrowed to 32 bits below.
        if (sizes.size() >= most || columns == 0 || rows == 0 || columns * rows != blocks ||
            columns > kMaxMapSide / kBlockSide || rows > kMaxMapSide / kBlockSide) {
            return;
        }
        const MapGeometry g{static_cast<std::uint32_t>(columns * kBlockSide),
                            static_cast<std::uint32_t>(rows * kBlockSide)};
        // A square shape is offered twice, and the given shape comes up again among the divisors;
        // each is listed once, at its earliest place.
        for (const MapGeometry &s : sizes) {
            if (s.width == g.width && s.height == g.height) {
                return;
            }
        }
        sizes.push_back(g);
    };
    if (blocks == 0) {
        return sizes;
    }
    // The given width, or height, kept; then the shapes closest to a square, each both ways.
    if (given.blockColumns() != 0 && blocks % given.blockColumns() == 0) {
        add(given.blockColumns(), blocks / given.blockColumns());
    }
    if (given.blockRows() != 0 && blocks % given.blockRows() == 0) {
        add(blocks / given.blockRows(), given.blockRows());
    }
    // The largest whole number whose square is at most blocks: 3 for 12 blocks.
    std::uint64_t side = 1;
    while ((side + 1) * (side + 1) <= blocks) {
        ++side;
    }
    // Going down from the root puts the squarest shapes first: 12 blocks give 4x3, 3x4, 6x2, 2x6,
    // 12x1 and 1x12 blocks. The loop ends when d reaches 0, before the unsigned counter could
    // wrap.
    for (std::uint64_t d = side; d >= 1 && sizes.size() < most; --d) {
        if (blocks % d == 0) {
            add(blocks / d, d);
            add(d, blocks / d);
        }
    }
    return sizes;
}

// Succeeds only on an exact match; a longer file fails as a shorter one does. unitSize must not be
// 0, since the message divides by it.
Status checkFileSize(const MapGeometry &geometry, const char *what, std::uint64_t size,
                     std::uint64_t unitSize) {
    const std::uint64_t expected = geometry.blocks() * unitSize;
    if (size == expected) {
        return Status();
    }
    std::string fits;
    if (size % unitSize != 0) {
        fits = "; that is no whole number of " + std::to_string(unitSize) + "-byte blocks";
    } else if (size == 0) {
        fits = "; it holds no block";
    } else {
        const std::uint64_t blocks = size / unitSize;
        fits = "; it holds " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
        std::vector<std::string> sizes;
        // Since sizesOf tries the width and height of geometry first, a map with one wrong side is
        // suggested before the squarer shapes. The list is empty when no shape keeps both sides
        // within the limit.
        for (const MapGeometry &fit : sizesOf(blocks, geometry, 4)) {
            sizes.push_back(std::to_string(fit.width) + "x" + std::to_string(fit.height));
        }
        fits += sizes.empty() ? "" : ", as a map of " + listed(sizes, " or ") + " cells does";
    }
    return Status::error(
        what, "is " + std::to_string(size) + " bytes, but a map of " +
                  std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                  " cells needs " + std::to_string(geometry.blocks()) + " blocks x " +
                  std::to_string(unitSize) + " = " + std::to_string(expected) + " bytes" + fits);
}

// The corners of a rectangle are inclusive, while edges are half-open: columns 8 to 15 give the
// edges 8 and 16. Without rectangles the edge lists stay empty, and the queries must test for that
// before they take a first or last edge.
RegionSet::RegionSet(const std::vector<CellRect> &rects) {
    if (rects.empty()) {
        return;
    }
    for (const CellRect &r : rects) {
        xs_.push_back(r.x1);
        xs_.push_back(r.x2 + 1);
        ys_.push_back(r.y1);
        ys_.push_back(r.y2 + 1);
    }
    // Both the binary searches and the part numbers need edges that are sorted and distinct; a
    // repeated edge would make a part without cells.
    for (std::vector<std::uint64_t> *edges : {&xs_, &ys_}) {
        std::sort(edges->begin(), edges->end());
        edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
    }
    const std::size_t columns = xs_.size() - 1;
    const std::size_t rows = ys_.size() - 1;
    bits_.assign((columns * rows + 63) / 64, 0);
    // Every value looked up here was pushed as an edge above, so lower_bound finds exactly its
    // position.
    const auto index = [](const std::vector<std::uint64_t> &edges, std::uint64_t v) {
        return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), v) -
                                        edges.begin());
    };
    // A sweep over the grid's columns: each rectangle adds one to the rows it covers where its
    // columns begin and takes it away where they end.
    struct Event {
        std::size_t column, row1, row2;
        int delta;
    };
    std::vector<Event> events;
    events.reserve(2 * rects.size());
    for (const CellRect &r : rects) {
        events.push_back({index(xs_, r.x1), index(ys_, r.y1), index(ys_, r.y2 + 1), 1});
        events.push_back({index(xs_, r.x2 + 1), index(ys_, r.y1), index(ys_, r.y2 + 1), -1});
    }
    // Events of one column may come in any order, since all of them are applied before cover is
    // read.
    std::sort(events.begin(), events.end(),
              [](const Event &a, const Event &b) { return a.column < b.column; });
    // A count rather than a flag, so that a row stays covered when one of two overlapping
    // rectangles ends.
    std::vector<std::int64_t> cover(rows, 0);
    auto e = events.begin();
    for (std::size_t i = 0; i < columns; ++i) {
        // Events at the last edge are never reached: no grid column begins there.
        for (; e != events.end() && e->column == i; ++e) {
            for (std::size_t j = e->row1; j < e->row2; ++j) {
                cover[j] += e->delta;
            }
        }
        for (std::size_t j = 0; j < rows; ++j) {
            if (cover[j] > 0) {
                // Parts are numbered down each grid column: with 3 rows, column 1, row 2 is bit 5.
                // Readers of bits_ must use the same order.
                const std::size_t n = i * rows + j;
                bits_[n / 64] |= std::uint64_t{1} << (n % 64);
            }
        }
    }
}

// Part i holds edges[i] up to, but not including, edges[i + 1]. With edges 8, 16 and 32, 16 lies
// in part 1 and 32 in none.
std::size_t RegionSet::part(const std::vector<std::uint64_t> &edges, std::uint64_t v) {
    if (edges.empty() || v < edges.front() || v >= edges.back()) {
        return kNone;
    }
    // A few regions give a few edges, which a plain scan passes fastest.
    if (edges.size() <= 8) {
        // The check above keeps v below the last edge, so the scan stops within the list.
        std::size_t i = 1;
        while (edges[i] <= v) {
            ++i;
        }
        return i - 1;
    }
    return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), v) -
                                    edges.begin()) -
           1;
}

namespace {

// Sets parts[k], for the 8 coordinates v + k, to the part of the sorted edges that holds it, or
// to none when it lies before the first edge or at or after the last: one search, then steps.
void partsOfBlock(const std::vector<std::uint64_t> &edges, std::uint64_t v, std::size_t none,
                  std::size_t (&parts)[kBlockSide]) {
    // Needs at least one edge. With edges 4 and 10 and v = 8, the coordinates 8 and 9 get part 0
    // and the other six get none.
    std::size_t i = none;
    for (std::uint64_t k = 0; k < kBlockSide; ++k) {
        const std::uint64_t c = v + k;
        if (c < edges.front() || c >= edges.back()) {
            parts[k] = none;
            continue;
        }
        if (i == none) {
            i = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), c) -
                                         edges.begin()) -
                1;
        }
        while (edges[i + 1] <= c) {
            ++i;
        }
        parts[k] = i;
    }
}

} // namespace

// Bit r * 8 + c stands for cell (x + c, y + r), so a set covering just the first four cells of the
// block's top row gives 0x0F.
std::uint64_t RegionSet::blockMask(std::uint64_t x, std::uint64_t y) const {
    if (empty()) {
        return 0;
    }
    std::size_t columns[kBlockSide];
    std::size_t rows[kBlockSide];
    partsOfBlock(xs_, x, kNone, columns);
    partsOfBlock(ys_, y, kNone, rows);
    std::uint64_t mask = 0;
    for (std::size_t r = 0; r < kBlockSide; ++r) {
        if (rows[r] == kNone) {
            continue;
        }
        for (std::size_t c = 0; c < kBlockSide; ++c) {
            if (columns[c] != kNone && bit(columns[c], rows[r])) {
                mask |= std::uint64_t{1} << (r * kBlockSide + c);
            }
        }
    }
    return mask;
}

// Past maxParts grid parts the answer is kPartial without a look at the bits, even where the
// rectangle is wholly inside or outside. Callers must therefore take kPartial as undecided.
RegionSet::Overlap RegionSet::overlap(const CellRect &rect, std::size_t maxParts) const {
    if (empty() || rect.x2 < xs_.front() || rect.x1 >= xs_.back() || rect.y2 < ys_.front() ||
        rect.y1 >= ys_.back()) {
        return Overlap::kOutside;
    }
    // Cells before the first edge or after the last lie outside every rectangle.
    bool out = rect.x1 < xs_.front() || rect.x2 >= xs_.back() || rect.y1 < ys_.front() ||
               rect.y2 >= ys_.back();
    // Clamping to the outer edges keeps part from returning kNone, which would spoil the index
    // arithmetic below.
    const std::size_t i1 = part(xs_, std::max(rect.x1, xs_.front()));
    const std::size_t i2 = part(xs_, std::min(rect.x2, xs_.back() - 1));
    const std::size_t j1 = part(ys_, std::max(rect.y1, ys_.front()));
    const std::size_t j2 = part(ys_, std::min(rect.y2, ys_.back() - 1));
    if ((i2 - i1 + 1) * (j2 - j1 + 1) > maxParts) {
        return Overlap::kPartial;
    }
    bool in = false;
    for (std::size_t i = i1; i <= i2; ++i) {
        for (std::size_t j = j1; j <= j2; ++j) {
            (bit(i, j) ? in : out) = true;
        }
    }
    return !in ? Overlap::kOutside : out ? Overlap::kPartial : Overlap::kInside;
}

// Column ranges with equal keys touch the same parts and agree on reaching past the edges, so
// overlapColumn gives them equal results for the same step, extent and count. Parts 1 to 2 with
// cells outside give (1 << 32) + 5. The all-ones key of a range that misses the grid cannot arise
// from part numbers below 2^31.
std::uint64_t RegionSet::columnKey(std::uint64_t x1, std::uint64_t x2) const {
    if (empty() || x2 < xs_.front() || x1 >= xs_.back()) {
        return ~std::uint64_t{0};
    }
    const bool xOut = x1 < xs_.front() || x2 >= xs_.back();
    const std::uint64_t i1 = part(xs_, std::max(x1, xs_.front()));
    const std::uint64_t i2 = part(xs_, std::min(x2, xs_.back() - 1));
    // Fewer than 2^31 parts: there are two edges per rectangle.
    return i1 << 32 | i2 << 1 | (xOut ? 1 : 0);
}

// Judges count rectangles, the r-th covering rows step * r to step * r + extent - 1; extent must
// be at least 1, or the last row would fall before the first.
void RegionSet::overlapColumn(std::uint64_t x1, std::uint64_t x2, std::uint64_t step,
                              std::uint64_t extent, std::size_t count,
                              std::vector<Overlap> &out) const {
    out.assign(count, Overlap::kOutside);
    if (empty() || x2 < xs_.front() || x1 >= xs_.back()) {
        return;
    }
    const bool xOut = x1 < xs_.front() || x2 >= xs_.back();
    const std::size_t i1 = part(xs_, std::max(x1, xs_.front()));
    const std::size_t i2 = part(xs_, std::min(x2, xs_.back() - 1));
    // Running counts, over the grid's rows, of those whose part of the columns holds a cell in
    // the set and of those that hold one outside it, so that any run of rows is judged at once.
    const std::size_t rows = ys_.size() - 1;
    // Entry j counts the rows before j, so rows ja to jb hold such a cell when the entries at jb +
    // 1 and ja differ. If only row 1 of 3 does, the entries are 0, 0, 1, 1: rows 0 to 1 differ,
    // row 2 alone does not.
    std::vector<std::uint32_t> inBefore(rows + 1, 0);
    std::vector<std::uint32_t> outBefore(rows + 1, 0);
    for (std::size_t j = 0; j < rows; ++j) {
        bool in = false;
        bool outside = xOut;
        for (std::size_t i = i1; i <= i2; ++i) {
            (bit(i, j) ? in : outside) = true;
        }
        inBefore[j + 1] = inBefore[j] + (in ? 1 : 0);
        outBefore[j + 1] = outBefore[j] + (outside ? 1 : 0);
    }
    // The rectangles move down by step, so the rows they start and end in only move forward.
    const std::uint64_t top = ys_.front();
    const std::uint64_t bottom = ys_.back() - 1;
    std::size_t ja = 0;
    std::size_t jb = 0;
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint64_t y1 = step * r;
        const std::uint64_t y2 = y1 + extent - 1;
        if (y2 < top || y1 > bottom) {
            continue;
        }
        const std::uint64_t a = std::max(y1, top);
        const std::uint64_t b = std::min(y2, bottom);
        // As a and b are clamped to the last row of the grid, neither walk passes the final edge.
        while (ys_[ja + 1] <= a) {
            ++ja;
        }
        jb = std::max(jb, ja);
        while (ys_[jb + 1] <= b) {
            ++jb;
        }
        const bool in = inBefore[jb + 1] != inBefore[ja];
        const bool outside = y1 < top || y2 > bottom || outBefore[jb + 1] != outBefore[ja];
        out[r] = !in ? Overlap::kOutside : outside ? Overlap::kPartial : Overlap::kInside;
    }
}

// Neighbouring block columns between the same edges share a key and keep the stored overlaps. The
// test for an empty list forces the first computation even if the key happens to match.
void BlockOverlaps::update(std::uint64_t x) {
    const std::uint64_t key = regions_.columnKey(x, x + extent_ - 1);
    if (key != key_ || overlaps_.empty()) {
        key_ = key;
        regions_.overlapColumn(x, x + extent_ - 1, kBlockSide, extent_, geometry_.blockRows(),
                               overlaps_);
        columnMeets_ = std::any_of(overlaps_.begin(), overlaps_.end(), [](RegionSet::Overlap o) {
            return o != RegionSet::Overlap::kOutside;
        });
    }
}

// Covers blocks from up to but not including to, and last is inclusive: if only 12 and 15 of
// blocks 10 to 19 meet a region, the result is 12 and 15. When none of a non-empty range does,
// first stays above last.
void BlockOverlaps::meetingSpan(std::uint64_t from, std::uint64_t to, std::uint64_t &first,
                                std::uint64_t &last) {
    first = to;
    last = from;
    for (std::uint64_t b = from; b < to;) {
        (void)of(b);
        const std::uint64_t end = std::min(first_ + rows_, to);
        for (; columnMeets_ && b < end; ++b) {
            if (overlaps_[b - first_] != RegionSet::Overlap::kOutside) {
                first = std::min(first, b);
                last = b;
            }
        }
        // Moves on to the next column also when columnMeets_ is false and the inner loop did not
        // run.
        b = end;
    }
}
