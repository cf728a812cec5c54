// Tests of the map pass over byte streams: translation, trailing bytes, regions, failures.
#include "tool/passes/map_pass.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fixture::Cell;
using fixture::mapBlock;

// Runs the map translation in memory, reading at most maxRead bytes per call.
std::string translate(const std::string &map, const TranslationTable &terrain, MapResult &result,
                      std::size_t maxRead = SIZE_MAX) {
    MemorySource in(map, maxRead);
    MemorySink out;
    const Status s = translateMap(in, out, terrain, result);
    EXPECT_TRUE(s.ok()) << s.message();
    return out.bytes();
}

TEST(MapPass, TranslatesOnlyTerrainIdsLittleEndian) {
    TranslationTable terrain;
    terrain.insert(0x1234, 0x0001);
    terrain.insert(1, 2);
    terrain.insert(2, 3);
    terrain.insert(7, 0xBEEF);
    // Header and third bytes hold values that are keys of the table; they must not change.
    const std::string block = mapBlock(0x00070007, {{0x1234, 7}, {1, 2}, {2, 1}, {9, 7}});
    MapResult result;
    const std::string out = translate(block + block, terrain, result);
    ASSERT_EQ(out.size(), 2 * kMapBlockSize);
    EXPECT_EQ(result.blocks, 2u);
    EXPECT_EQ(result.trailingBytes, 0u);
    std::string expected = mapBlock(0x00070007, {{0x0001, 7}, {2, 2}, {3, 1}, {9, 7}});
    EXPECT_EQ(out, expected + expected);
    // The cell bytes 34 12 07 become 01 00 07.
    EXPECT_EQ(out.substr(4, 3), std::string("\x01\x00\x07", 3));
}

TEST(MapPass, LengthIsKeptForEmptyWholeAndPartialInputs) {
    TranslationTable terrain;
    terrain.insert(5, 6);
    const std::string block = mapBlock(1, {{5, 0}});
    const std::string tail = std::string("\x05\x00\x05\x00\x05", 5);
    struct Row {
        std::string in;
        std::uint64_t blocks, trailing;
    };
    // Sizes at and across the chunk boundary catch carry-over mistakes.
    const std::uint64_t chunk = unitsPerChunk(kMapBlockSize);
    std::string full;
    for (std::uint64_t i = 0; i < chunk; ++i) {
        full += block;
    }
    const std::string many = full + block + block;
    const std::vector<Row> rows = {
        {"", 0, 0},           {tail, 0, 5},
        {block, 1, 0},        {block + tail, 1, 5},
        {full, chunk, 0},     {full + tail, chunk, 5},
        {many, chunk + 2, 0}, {many + tail, chunk + 2, 5},
    };
    for (const Row &r : rows) {
        for (std::size_t maxRead : {std::size_t{13}, SIZE_MAX}) {
            MapResult result;
            const std::string out = translate(r.in, terrain, result, maxRead);
            ASSERT_EQ(out.size(), r.in.size());
            EXPECT_EQ(result.blocks, r.blocks);
            EXPECT_EQ(result.trailingBytes, r.trailing);
            for (std::uint64_t b = 0; b < r.blocks; ++b) {
                EXPECT_EQ(fixture::cellId(out, b, 63), 6);
            }
            // Trailing bytes are copied, not translated.
            EXPECT_EQ(out.substr(r.blocks * kMapBlockSize), r.in.substr(r.blocks * kMapBlockSize));
        }
    }
}

// A sink that fails once it has taken limit bytes.
class FailingSink : public ByteSink {
public:
    explicit FailingSink(std::size_t limit) : limit_(limit) {}
    Status write(const std::uint8_t *, std::size_t count) override {
        if (count > limit_) {
            return Status::error("out", "cannot write: No space left on device");
        }
        limit_ -= count;
        return Status();
    }

private:
    std::size_t limit_;
};

TEST(MapPass, WriteErrorsAreReturned) {
    TranslationTable terrain;
    std::string map;
    for (int i = 0; i < 3000; ++i) {
        map += mapBlock(0, {{1, 1}});
    }
    MemorySource in(map);
    FailingSink out(100000);
    MapResult result;
    const Status s = translateMap(in, out, terrain, result);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "out: cannot write: No space left on device");
}

} // namespace
