#include "tool/map_pass.h"

#include <cstring>
#include <vector>

namespace {

// Blocks per chunk: about 256 KiB, small enough to stay in cache between the read, the
// translation and the write.
constexpr std::size_t kChunkBlocks = 1337;

} // namespace

void translateMapBlocks(std::uint8_t *blocks, std::size_t count, const std::uint16_t *terrain) {
    for (std::size_t b = 0; b < count; ++b) {
        std::uint8_t *cell = blocks + b * kMapBlockSize + kMapHeaderSize;
        for (std::size_t c = 0; c < kMapCellsPerBlock; ++c, cell += kMapCellSize) {
            const std::uint16_t id = terrain[cell[0] | (cell[1] << 8)];
            cell[0] = static_cast<std::uint8_t>(id);
            cell[1] = static_cast<std::uint8_t>(id >> 8);
        }
    }
}

Status translateMap(ByteSource &in, ByteSink &out, const TranslationTable &terrain,
                    MapResult &result) {
    result = MapResult();
    std::vector<std::uint8_t> chunk(kChunkBlocks * kMapBlockSize);
    for (;;) {
        std::size_t got = 0;
        Status s = readFull(in, chunk.data(), chunk.size(), got);
        if (!s.ok()) {
            return s;
        }
        const std::size_t blocks = got / kMapBlockSize;
        translateMapBlocks(chunk.data(), blocks, terrain.values());
        result.blocks += blocks;
        result.trailingBytes = got % kMapBlockSize; // only a final chunk can be short
        if (got > 0) {
            s = out.write(chunk.data(), got);
            if (!s.ok()) {
                return s;
            }
        }
        if (got < chunk.size()) {
            return Status();
        }
    }
}
