// Feeds arbitrary bytes to the map translation: a few terrain mappings first, then the map.
#include "fixtures.h"
#include "fuzz_input.h"
#include "tool/passes/map_pass.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzInput input(data, size);
    static MappingTables tables; // kept from input to input, cleared
    TranslationTable &terrain = tables.terrain;
    terrain.clear();
    input.table(terrain, 16);
    const std::size_t readSize = input.readSize();
    const std::string map(input.rest());

    MemorySource in(map, readSize);
    MemorySink out;
    MapResult result;
    static std::vector<std::uint32_t> changes; // refilled in place, as building it anew costs more
    mapCellChanges(tables, changes);
    if (!translateMap(in, out, changes, result).ok()) {
        std::abort();
    }
    const std::string &got = out.bytes();
    // Same length; every whole block's terrain ids translated once; everything else unchanged.
    if (got.size() != map.size() || result.blocks != map.size() / kMapBlockSize ||
        result.trailingBytes != map.size() % kMapBlockSize) {
        std::abort();
    }
    std::string expected = map;
    std::uint64_t changed = 0;
    for (std::size_t b = 0; b < result.blocks; ++b) {
        for (std::size_t c = 0; c < kMapCellsPerBlock; ++c) {
            const std::size_t at = b * kMapBlockSize + kMapHeaderSize + c * kMapCellSize;
            const std::uint16_t id = fixture::get16(map, at);
            const std::uint16_t to = terrain.contains(id) ? terrain.lookup(id) : id;
            changed += to != id ? 1 : 0;
            expected[at] = static_cast<char>(to & 0xFF);
            expected[at + 1] = static_cast<char>(to >> 8);
        }
    }
    if (got != expected || result.cellsChanged != changed) {
        std::abort();
    }
    return 0;
}
