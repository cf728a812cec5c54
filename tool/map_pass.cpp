#include "tool/map_pass.h"

#include "tool/little_endian.h"

#include <cstdint>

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

} // namespace

void mapCellChanges(const TranslationTable &terrain, std::vector<std::uint32_t> &changes) {
    // Copied, since a loop over all ids costs far more in the instrumented fuzzing builds.
    changes = identityIds<std::uint32_t>();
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

Status translateMap(ByteSource &in, ByteSink &out, const TranslationTable &terrain,
                    MapResult &result, std::vector<std::uint64_t> *cellsById) {
    std::vector<std::uint32_t> changes;
    mapCellChanges(terrain, changes);
    return translateMap(in, out, changes, result, cellsById);
}

Status translateMap(ByteSource &in, ByteSink &out, const std::vector<std::uint32_t> &changes,
                    MapResult &result, std::vector<std::uint64_t> *cellsById) {
    result = MapResult();
    if (cellsById != nullptr) {
        cellsById->assign(TranslationTable::kSlots, 0);
    }
    const auto translate = [&](std::uint8_t *blocks, std::size_t count) {
        if (cellsById != nullptr) {
            for (std::size_t b = 0; b < count; ++b) {
                const std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
                for (std::size_t c = 0; c < kMapCellsPerBlock; ++c, cell += kMapCellSize) {
                    ++(*cellsById)[le::load16(cell)];
                }
            }
        }
        result.cellsChanged += translateMapBlocks(blocks, count, changes.data());
        result.blocks += count;
        return Status();
    };
    return copyUnits(in, out, kMapBlockSize, kChunkBlocks, translate, result.trailingBytes);
}
