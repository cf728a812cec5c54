// One zlib stream compressed in pieces on helper threads (see piece_deflater.h).
#include "tool/map/piece_deflater.h"

#include "tool/platform/background_io.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace {

// zlib's fastest level: the change picture is made of runs of one colour, which it shrinks
// well (see change_picture.cpp).
constexpr int kLevel = 1;
// The room zlib is given for its output each time.
constexpr std::size_t kStage = std::size_t{16} << 10;

} // namespace

struct PieceDeflater::Worker {
    z_stream stream{};
    bool started = false; // deflateInit2 succeeded; deflateEnd is due
    std::vector<std::uint8_t> stage = std::vector<std::uint8_t>(kStage);
    std::vector<std::uint8_t> out;
    std::size_t used = 0;       // bytes of out that hold the piece
    unsigned long checksum = 1; // adler-32 of the piece's bytes
    std::size_t length = 0;     // the piece's bytes
    bool failed = false;
    HelperThread thread{"picture-deflate"};

    ~Worker() {
        if (started) {
            deflateEnd(&stream);
        }
    }

    // Deflates size bytes at data with flush; false when zlib fails. zlib is always given the
    // same room, since where it runs out of room can change where its blocks end: so the bytes
    // of a piece are the same whichever worker, with whatever room left from its pieces
    // before, makes them.
    bool deflateSome(const std::uint8_t *data, std::size_t size, int flush) {
        stream.next_in = const_cast<Bytef *>(data);
        stream.avail_in = static_cast<uInt>(size);
        for (;;) {
            stream.next_out = stage.data();
            stream.avail_out = static_cast<uInt>(stage.size());
            const int result = deflate(&stream, flush);
            const std::size_t made = stage.size() - stream.avail_out;
            if (out.size() < used + made) {
                out.resize(std::max(out.size() * 2, used + made));
            }
            std::copy_n(stage.begin(), made, out.begin() + static_cast<std::ptrdiff_t>(used));
            used += made;
            if (result == Z_STREAM_ERROR) {
                return false;
            }
            const bool done = flush == Z_FINISH ? result == Z_STREAM_END
                                                : stream.avail_in == 0 && stream.avail_out != 0;
            if (done) {
                return true;
            }
        }
    }

    // Adds size bytes of the piece.
    void add(const std::uint8_t *data, std::size_t size) {
        if (failed || size == 0) {
            return;
        }
        // Fed in pieces that zlib's 32-bit counts can hold.
        while (size != 0) {
            const std::size_t step = std::min<std::size_t>(size, UINT_MAX / 2);
            checksum = adler32(checksum, data, static_cast<uInt>(step));
            length += step;
            if (!deflateSome(data, step, Z_NO_FLUSH)) {
                failed = true;
                return;
            }
            data += step;
            size -= step;
        }
    }

    // Compresses piece with fill; last ends the stream's data.
    Status run(std::size_t index, std::size_t piece, bool first, bool last, const Fill &fill) {
        if (!started) {
            // Raw deflate: the stream's header and checksum are added around the pieces.
            if (deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
                Z_OK) {
                return Status::error("change picture",
                                     "cannot start the compressor: out of memory");
            }
            started = true;
        }
        // Reset before every piece, the first too: zlib's state right after it is set up is not
        // quite that after a reset, and the bytes of a piece must not tell which it was.
        if (deflateReset(&stream) != Z_OK) {
            return Status::error("change picture", "cannot restart the compressor");
        }
        used = 0;
        checksum = adler32(0, nullptr, 0);
        length = 0;
        failed = false;
        if (first) {
            // The zlib header: deflate with a 32 KiB window, the fastest level, no dictionary
            // (0x7801 is a multiple of 31, as the header's check bits ask).
            out.resize(std::max<std::size_t>(out.size(), 2));
            out[0] = 0x78;
            out[1] = 0x01;
            used = 2;
        }
        fill(index, piece, [this](const std::uint8_t *data, std::size_t size) { add(data, size); });
        if (failed || !deflateSome(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH)) {
            return Status::error("change picture", "cannot compress the picture");
        }
        return Status();
    }
};

PieceDeflater::PieceDeflater(std::size_t workers, bool threads) : threads_(threads) {
    workers_.resize(std::max<std::size_t>(workers, 1));
    for (auto &w : workers_) {
        w = std::make_unique<Worker>();
    }
}

PieceDeflater::~PieceDeflater() = default;

Status PieceDeflater::compress(std::size_t first, std::size_t count, std::size_t total,
                               const Fill &fill) {
    count = std::min(count, workers_.size());
    if (first == 0) {
        checksum_ = adler32(0, nullptr, 0);
    }
    // The caller's thread takes the first piece, after the others are started.
    for (std::size_t i = count; i-- != 0;) {
        Worker &w = *workers_[i];
        const std::size_t piece = first + i;
        w.thread.run([&w, i, piece, total,
                      &fill] { return w.run(i, piece, piece == 0, piece + 1 == total, fill); },
                     threads_ && i != 0);
    }
    Status outcome;
    for (std::size_t i = 0; i < count; ++i) {
        const Status s = workers_[i]->thread.join();
        if (outcome.ok() && !s.ok()) {
            outcome = s;
        }
    }
    if (!outcome.ok()) {
        return outcome;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Worker &w = *workers_[i];
        checksum_ = adler32_combine(checksum_, w.checksum, static_cast<z_off_t>(w.length));
        if (first + i + 1 == total) {
            // The checksum of all the stream's bytes, most significant byte first.
            if (w.out.size() < w.used + 4) {
                w.out.resize(w.used + 4);
            }
            for (int shift = 24; shift >= 0; shift -= 8) {
                w.out[w.used++] = static_cast<std::uint8_t>(checksum_ >> shift);
            }
        }
    }
    return Status();
}

const std::uint8_t *PieceDeflater::data(std::size_t i) const {
    return workers_[i]->out.data();
}

std::size_t PieceDeflater::size(std::size_t i) const {
    return workers_[i]->used;
}
