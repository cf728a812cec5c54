// Tests of the map pass over byte streams: translation, trailing bytes, regions, failures.
#include "tests/mapping_tables.h"
#include "tool/passes/map_pass.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using fixture::Cell;
using fixture::mapBlock;

// Runs the map translation in memory, reading at most maxRead bytes per call.
std::string translate(const std::string &map, const TranslationTable &terrain, MapResult &result,
                      std::size_t maxRead = SIZE_MAX) {
    MemorySource in(map, maxRead);
    MemorySink out;
    const Status s = translateMap(in, out, terrainTables(terrain), result);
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
    const Status s = translateMap(in, out, terrainTables(terrain), result);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "out: cannot write: No space left on device");
}

// A map of count blocks whose cells hold ids in runs of varying length, ids from 0 up to
// 0xFFFF (the table's last slot), followed by tail bytes that are not a whole block.
std::string runsMap(std::size_t count, std::size_t tail) {
    std::string map;
    map.reserve(count * kMapBlockSize + tail);
    std::uint32_t state = 12345;
    std::uint16_t id = 0;
    for (std::size_t b = 0; b < count; ++b) {
        map.push_back(static_cast<char>(b));
        map.append(3, '\x5A');
        for (std::size_t c = 0; c < kMapCellsPerBlock; ++c) {
            state = state * 1103515245U + 12345U;
            if ((state >> 16) % 5 == 0) {
                id = static_cast<std::uint16_t>(state >> 8);
            }
            map.push_back(static_cast<char>(id & 0xFF));
            map.push_back(static_cast<char>(id >> 8));
            map.push_back(static_cast<char>(c));
        }
    }
    return map + std::string(tail, '\x07');
}

// Counting the cells as read, in the loop that translates them, across many chunks that go
// round the same buffer and reads of any size (with the helper thread allowed or not, which
// the counting must not depend on): each id's count is that of the input, the output is
// translated as without counting, and the counts do not take the trailing bytes. The same
// with a table that changes no id (empty, or each id mapped to itself), which is only counted.
TEST(MapPass, CountsCellsAsReadAcrossChunks) {
    TranslationTable halving;
    TranslationTable itself;
    for (std::uint32_t id = 0; id < 0x10000; id += 3) {
        halving.insert(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id / 2));
        itself.insert(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(id));
    }
    const std::size_t chunk = unitsPerChunk(kMapBlockSize);
    struct Row {
        std::size_t blocks, tail, maxRead;
    };
    const std::vector<Row> rows = {
        {0, 0, SIZE_MAX},
        {0, 5, SIZE_MAX},
        {1, 0, 13},
        {chunk * 4, 0, SIZE_MAX},
        {chunk * 4, 7, SIZE_MAX},
        {chunk * 8, 0, 100000},
        {chunk * 13 + 3, 11, 65536},
        {chunk * 13 + 3, 0, SIZE_MAX},
    };
    const TranslationTable none;
    const std::vector<std::pair<const TranslationTable *, bool>> tables = {
        {&halving, true}, {&itself, false}, {&none, false}};
    for (const bool background : {true, false}) {
        setenv("UPDATEMAP_BACKGROUND", background ? "1" : "0", 1);
        for (const auto &[table, halves] : tables) {
            const TranslationTable &terrain = *table;
            for (const Row &r : rows) {
                SCOPED_TRACE(std::to_string(r.blocks) + " blocks, " + std::to_string(r.tail) +
                             " trailing, background " + std::to_string(background) +
                             (halves ? ", halving" : ", changing nothing"));
                const std::string map = runsMap(r.blocks, r.tail);
                std::vector<std::uint64_t> expected(0x10000);
                std::string translated = map;
                std::uint64_t changed = 0;
                for (std::size_t b = 0; b < r.blocks; ++b) {
                    for (std::size_t c = 0; c < kMapCellsPerBlock; ++c) {
                        const std::size_t at = b * kMapBlockSize + 4 + 3 * c;
                        const auto id =
                            static_cast<std::uint16_t>(static_cast<std::uint8_t>(map[at]) |
                                                       static_cast<std::uint8_t>(map[at + 1]) << 8);
                        ++expected[id];
                        const std::uint16_t to =
                            halves && id % 3 == 0 ? static_cast<std::uint16_t>(id / 2) : id;
                        changed += to != id ? 1 : 0;
                        translated[at] = static_cast<char>(to & 0xFF);
                        translated[at + 1] = static_cast<char>(to >> 8);
                    }
                }
                MemorySource in(map, r.maxRead);
                MemorySink out;
                MapResult result;
                std::vector<std::uint64_t> cellsById(5, 99); // replaced, not added to
                const Status s = translateMap(in, out, terrainTables(terrain), result, &cellsById);
                ASSERT_TRUE(s.ok()) << s.message();
                EXPECT_TRUE(out.bytes() == translated);
                EXPECT_EQ(result.blocks, r.blocks);
                EXPECT_EQ(result.trailingBytes, r.tail);
                EXPECT_EQ(result.cellsChanged, changed);
                EXPECT_TRUE(cellsById == expected);
            }
        }
    }
    unsetenv("UPDATEMAP_BACKGROUND");
}

// A source that fails once it has given limit bytes.
class FailingSource : public ByteSource {
public:
    FailingSource(const std::string &bytes, std::size_t limit) : in_(bytes), limit_(limit) {}
    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override {
        if (limit_ == 0) {
            got = 0;
            return Status::error("in", "cannot read: Input/output error");
        }
        const Status s = in_.read(buffer, std::min(capacity, limit_), got);
        limit_ -= got;
        return s;
    }

private:
    MemorySource in_;
    std::size_t limit_;
};

// A read that fails, early or after chunks have gone round the buffers, is what the pass
// returns, whether it counts cells or not; a write that fails first is returned instead.
TEST(MapPass, ReadErrorsAreReturned) {
    TranslationTable terrain;
    const std::string map = runsMap(unitsPerChunk(kMapBlockSize) * 10, 0);
    for (const bool counting : {false, true}) {
        for (const std::size_t limit : {std::size_t{0}, std::size_t{5000}, map.size() / 2}) {
            FailingSource in(map, limit);
            MemorySink out;
            MapResult result;
            std::vector<std::uint64_t> cellsById;
            const Status s = translateMap(in, out, terrainTables(terrain), result,
                                          counting ? &cellsById : nullptr);
            EXPECT_EQ(s.message(), "in: cannot read: Input/output error");
            EXPECT_LE(out.bytes().size(), limit);
        }
        // The read after four chunks fails, and the write of the first chunk.
        FailingSource in(map, unitsPerChunk(kMapBlockSize) * 4 * kMapBlockSize);
        FailingSink out(1000);
        MapResult result;
        std::vector<std::uint64_t> cellsById;
        const Status s =
            translateMap(in, out, terrainTables(terrain), result, counting ? &cellsById : nullptr);
        EXPECT_EQ(s.message(), "out: cannot write: No space left on device");
    }
}

// The count taken on a thread of its own is that of every cell of the whole blocks, as read
// (bytes after the last whole block count nothing); a read that fails is what finish returns.
TEST(MapIdCount, CountsEveryCellOfTheWholeBlocksOrFailsWithTheRead) {
    for (const std::size_t blocks :
         {std::size_t{0}, std::size_t{3}, unitsPerChunk(kMapBlockSize) * 3 + 7}) {
        const std::string map = runsMap(blocks, 100);
        std::vector<std::uint64_t> expected(65536, 0);
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t c = 0; c < kMapCellsPerBlock; ++c) {
                ++expected[fixture::cellId(map, b, c)];
            }
        }
        MemoryRandomSource source(map, false);
        MapIdCount count;
        ASSERT_TRUE(count.start(source));
        std::vector<std::uint64_t> counted;
        ASSERT_TRUE(count.finish(counted).ok());
        EXPECT_TRUE(counted == expected) << blocks << " blocks";
    }
    struct Failing : RandomByteSource {
        std::uint64_t size() const override { return 5 * kMapBlockSize; }
        Status readAt(std::uint64_t, std::uint8_t *, std::size_t) override {
            return Status::error("MAP input", "cannot read: Input/output error");
        }
    } failing;
    MapIdCount count;
    ASSERT_TRUE(count.start(failing));
    std::vector<std::uint64_t> counted;
    EXPECT_EQ(count.finish(counted).message(), "MAP input: cannot read: Input/output error");
}

} // namespace
