// One zlib stream (the image data of a PNG) compressed in pieces, several at a time on helper
// threads: each piece is deflated on its own, ends on a byte boundary (a sync flush), and the
// pieces' bytes joined in order, after the stream's header and before its checksum, are the
// stream. The pieces depend on nothing but their own bytes, so the stream is the same however
// many threads made it.
#ifndef UPDATEMAP_TOOL_PIECE_DEFLATER_H
#define UPDATEMAP_TOOL_PIECE_DEFLATER_H

#include "tool/base/status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class PieceDeflater {
public:
    // Gives the bytes of a piece through add, in order, in calls of any size: the worker that
    // compresses it (below workers()), the piece's number and add.
    using Add = std::function<void(const std::uint8_t *data, std::size_t size)>;
    using Fill = std::function<void(std::size_t worker, std::size_t piece, const Add &add)>;

    // Up to workers pieces at a time, on helper threads where threads is set and they can be
    // had (one of them on the caller's thread).
    PieceDeflater(std::size_t workers, bool threads);
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater &) = delete;
    PieceDeflater &operator=(const PieceDeflater &) = delete;

    std::size_t workers() const { return workers_.size(); }
    // Compresses pieces first to first + count - 1 (count at most workers()) of a stream of
    // total pieces, with fill; they must follow the pieces compressed before. The first piece
    // of the stream starts with its header, the last ends with its checksum.
    Status compress(std::size_t first, std::size_t count, std::size_t total, const Fill &fill);
    // The bytes of the i-th piece of the last compress.
    const std::uint8_t *data(std::size_t i) const;
    std::size_t size(std::size_t i) const;

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    bool threads_;
    unsigned long checksum_ = 1; // of the pieces' bytes so far
};

#endif // UPDATEMAP_TOOL_PIECE_DEFLATER_H
