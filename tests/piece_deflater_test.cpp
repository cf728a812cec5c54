// A zlib stream made of pieces compressed apart, several at a time, is one valid stream of all
// the pieces' bytes in order, the same bytes however many workers and threads made it.
#include "tool/map/piece_deflater.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The bytes of piece p: runs of one byte with some noise, as a picture's rows are, of a
// length that differs from piece to piece (none for piece 2, more than a worker's first
// room for its output for piece 4).
std::string pieceBytes(std::size_t p) {
    const std::size_t length = p == 2 ? 0 : p == 4 ? 300000 : 1000 + 777 * p;
    std::string bytes;
    std::uint32_t state = static_cast<std::uint32_t>(p) * 2654435761U + 1;
    while (bytes.size() < length) {
        state = state * 1103515245U + 12345U;
        bytes.append(std::min<std::size_t>(1 + (state >> 16) % 40, length - bytes.size()),
                     static_cast<char>(state >> 24));
    }
    return bytes;
}

// The whole stream of total pieces, compressed in turns of the deflater's workers; each piece
// is given in calls of at most step bytes.
std::string streamOf(PieceDeflater &pieces, std::size_t total, std::size_t step) {
    std::string stream;
    for (std::size_t first = 0; first < total; first += pieces.workers()) {
        const std::size_t count = std::min(pieces.workers(), total - first);
        const Status s = pieces.compress(
            first, count, total,
            [&](std::size_t worker, std::size_t piece, const PieceDeflater::Add &add) {
                EXPECT_LT(worker, pieces.workers());
                EXPECT_EQ(piece, first + worker);
                const std::string bytes = pieceBytes(piece);
                for (std::size_t at = 0; at < bytes.size(); at += step) {
                    add(reinterpret_cast<const std::uint8_t *>(bytes.data()) + at,
                        std::min(step, bytes.size() - at));
                }
            });
        EXPECT_TRUE(s.ok()) << s.message();
        for (std::size_t i = 0; i < count; ++i) {
            stream.append(reinterpret_cast<const char *>(pieces.data(i)), pieces.size(i));
        }
    }
    return stream;
}

// The stream inflated by zlib, which checks its header and checksum; empty when it fails.
std::string inflated(const std::string &stream, std::size_t expected) {
    std::string out(expected + 1, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    const int result = uncompress(reinterpret_cast<Bytef *>(out.data()), &length,
                                  reinterpret_cast<const Bytef *>(stream.data()),
                                  static_cast<uLong>(stream.size()));
    EXPECT_EQ(result, Z_OK);
    out.resize(result == Z_OK ? length : 0);
    return out;
}

TEST(PieceDeflater, PiecesJoinedAreOneStreamOfTheirBytesWhateverTheWorkers) {
    struct Case {
        std::size_t workers;
        bool threads;
        std::size_t total; // pieces
        std::size_t step;  // bytes a call at most
    };
    const std::vector<Case> cases = {
        {1, false, 1, 1u << 20}, {1, false, 7, 1u << 20}, {3, true, 7, 1u << 20},
        {4, true, 7, 1u << 20},  {4, true, 3, 1u << 20},  {4, false, 7, 1u << 20},
        {2, true, 7, 1},         {7, true, 7, 1},         {7, true, 7, 1000},
    };
    // The first stream made of each number of pieces given in calls of each size.
    std::map<std::pair<std::size_t, std::size_t>, std::string> first;
    for (const Case &c : cases) {
        PieceDeflater pieces(c.workers, c.threads);
        ASSERT_EQ(pieces.workers(), c.workers);
        const std::string stream = streamOf(pieces, c.total, c.step);
        std::string all;
        for (std::size_t p = 0; p < c.total; ++p) {
            all += pieceBytes(p);
        }
        // Compared as a whole, not printed: the bytes run to hundreds of kilobytes.
        EXPECT_TRUE(inflated(stream, all.size()) == all)
            << c.workers << " workers, " << c.total << " pieces";
        const auto made = first.emplace(std::make_pair(c.total, c.step), stream);
        EXPECT_TRUE(stream == made.first->second)
            << c.workers << " workers, " << c.total << " pieces";
        // A second stream from the same deflater starts afresh.
        EXPECT_TRUE(streamOf(pieces, c.total, c.step) == stream) << c.workers << " workers";
    }
}

TEST(PieceDeflater, AWorkerThatFailsFailsTheTurn) {
    setenv("UPDATEMAP_FAIL_HELPER", "picture-deflate", 1);
    for (const bool threads : {true, false}) {
        PieceDeflater pieces(3, threads);
        bool filled = false;
        const Status s = pieces.compress(
            0, 3, 3, [&](std::size_t, std::size_t, const PieceDeflater::Add &) { filled = true; });
        EXPECT_EQ(s.message(), "out of memory");
        EXPECT_FALSE(filled);
    }
    unsetenv("UPDATEMAP_FAIL_HELPER");
}

} // namespace
