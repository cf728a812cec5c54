// The map file: a headerless sequence of 196-byte blocks, each a 4-byte header followed by
// 64 cells of 3 bytes (a little-endian 16-bit terrain id and one more byte).
#ifndef UPDATEMAP_TOOL_MAP_PASS_H
#define UPDATEMAP_TOOL_MAP_PASS_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/config/config_reader.h"
#include "tool/config/translation_table.h"
#include "tool/map/map_geometry.h"
#include "tool/platform/background_io.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What a map translation saw.
struct MapResult {
    std::uint64_t blocks = 0;        // whole blocks translated
    std::uint64_t cellsChanged = 0;  // cells whose terrain id changed
    std::uint64_t trailingBytes = 0; // bytes after the last whole block, copied unchanged
};

// Fills changes with one slot per terrain id: the id it becomes through the tables of the map's
// mapping types in the low 16 bits, with a flag above them when that is another id. A vector
// filled before is reused without allocating.
void mapCellChanges(const MappingTables &tables, std::vector<std::uint32_t> &changes);

// Translates the terrain ids of count whole blocks in place through changes (made by
// mapCellChanges); returns how many cells changed.
std::uint64_t translateMapBlocks(std::uint8_t *blocks, std::size_t count,
                                 const std::uint32_t *changes);

// Copies a map from in to out, translating every terrain id through tables.terrain. Bytes after the
// last whole block are copied unchanged, so the output is exactly as long as the input. When
// cellsById is given (65536 counters), each cell also counts one for its terrain id as read.
// With a scope that has regions, only the cells in them are translated and counted; blocks
// past the scope's geometry have no cell in a region. With a scope that has a picture, each
// changed cell of the geometry is drawn into it.
Status translateMap(ByteSource &in, ByteSink &out, const MappingTables &tables, MapResult &result,
                    std::vector<std::uint64_t> *cellsById = nullptr,
                    const PassScope *scope = nullptr);
// The same through changes made by mapCellChanges, for callers that translate many maps.
Status translateMap(ByteSource &in, ByteSink &out, const std::vector<std::uint32_t> &changes,
                    MapResult &result, std::vector<std::uint64_t> *cellsById = nullptr,
                    const PassScope *scope = nullptr);

// Counts the terrain ids of the cells of the whole blocks of a map that can be read at any
// offset, on a thread of its own, while the map pass translates the same map without counting:
// counted as they are translated, the cells made the pass about three times as slow, and the
// thread reads the map again from the page cache on a core the pass does not use.
class MapIdCount {
public:
    MapIdCount() = default;
    // Waits for the thread.
    ~MapIdCount() = default;
    MapIdCount(const MapIdCount &) = delete;
    MapIdCount &operator=(const MapIdCount &) = delete;

    // Starts counting map, which must stay open until finish; false, with nothing started,
    // where no thread can be had.
    bool start(RandomByteSource &map);
    // Waits for the count: cellsById gets the cells of each of the 65536 ids; fails with why
    // when the map could not be read.
    Status finish(std::vector<std::uint64_t> &cellsById);

private:
    std::vector<std::uint64_t> counts_;
    HelperThread thread_{"id-count"}; // destroyed first, as it writes counts_
};

// How often cells that are neighbours across the borders of blocks, one block column to the
// next, hold the same terrain id, under a map's given size and under that size swapped. A map
// made of areas of terrain agrees far more often under its true size; random data agrees
// under neither.
struct BorderAgreement {
    std::uint64_t compared = 0; // pairs of cells compared under each size
    std::uint64_t given = 0;    // of them, pairs that agree under the given size
    std::uint64_t swapped = 0;  // the same under the size swapped
    // True when the swapped size fits the data far better than the given one.
    bool suggestsSwapped() const {
        return compared >= 64 && swapped * 5 >= compared * 2 &&
               swapped >= 2 * given + compared / 10;
    }
};
// Compares, at up to samples blocks spread over a map of geometry (whose size the map must
// have), the cells of each block's right edge with the left edge of the block to its right
// under the given size and under the swapped one. Reads 3 blocks per sample, whatever the size
// of the map.
Status compareBlockBorders(RandomByteSource &map, const MapGeometry &geometry, std::size_t samples,
                           BorderAgreement &agreement);

// Translates, of a map in that is exactly the blocks of scope's geometry and whose output
// already holds it unchanged (a clone), only the blocks that meet scope's regions, which must
// not be empty: reads the 4 KiB pages those blocks lie on, translates them and hands them to
// write, whole; no other byte is read or written. Draws scope's picture as translateMap does.
Status translateMapRegions(RandomByteSource &in, const MappingTables &tables,
                           const PassScope &scope, MapResult &result, const PageWriter &write);

#endif // UPDATEMAP_TOOL_MAP_PASS_H
