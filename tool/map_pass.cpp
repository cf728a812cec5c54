#include "tool/map_pass.h"

#include "tool/little_endian.h"

namespace {

// Blocks per chunk: about 256 KiB, small enough to stay in cache between the read, the
// translation and the write.
constexpr std::size_t kChunkBlocks = 1337;

} // namespace

void translateMapBlocks(std::uint8_t *blocks, std::size_t count, const std::uint16_t *terrain) {
    for (std::size_t b = 0; b < count; ++b) {
        std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
        for (std::size_t c = 0; c < kMapCellsPerBlock; ++c, cell += kMapCellSize) {
            le::store16(cell, terrain[le::load16(cell)]);
        }
    }
}

Status translateMap(ByteSource &in, ByteSink &out, const TranslationTable &terrain,
                    MapResult &result) {
    result = MapResult();
    const auto translate = [&](std::uint8_t *blocks, std::size_t count) {
        translateMapBlocks(blocks, count, terrain.values());
        result.blocks += count;
        return Status();
    };
    return copyUnits(in, out, kMapBlockSize, kChunkBlocks, translate, result.trailingBytes);
}
