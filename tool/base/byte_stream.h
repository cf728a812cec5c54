// The byte streams the passes read and write. The passes never open files themselves: the
// driver hands them file-backed streams, the tests in-memory ones.
#ifndef UPDATEMAP_TOOL_BYTE_STREAM_H
#define UPDATEMAP_TOOL_BYTE_STREAM_H

#include "tool/base/status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Bytes a pass holds in one chunk: small enough to stay in cache between the read, the
// translation and the write, large enough that each read and write is one big call.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

// Whole units of unitSize bytes in a chunk.
constexpr std::size_t unitsPerChunk(std::size_t unitSize) {
    return kChunkBytes / unitSize;
}

// A byte buffer that is not zeroed when allocated, since it is always filled before use.
using ByteBuffer = std::unique_ptr<std::uint8_t[]>;

// Allocates an uninitialised buffer of size bytes.
inline ByteBuffer makeByteBuffer(std::size_t size) {
    return ByteBuffer(new std::uint8_t[size]);
}

// A stream read from front to back.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to capacity bytes into buffer; got is 0 only at the end of the stream.
    virtual Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) = 0;
};

// A stream of known size read at any position.
class RandomByteSource {
public:
    virtual ~RandomByteSource() = default;
    // Total size in bytes.
    virtual std::uint64_t size() const = 0;
    // Reads exactly count bytes at offset; offset + count must not exceed size().
    virtual Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) = 0;
    // All size() bytes in memory, or null when they are only reached through readAt.
    virtual const std::uint8_t *contents() const { return nullptr; }
};

// Receives whole pages of an output that already holds the rest of its bytes, at their offset
// (a pass that writes only what a region changes).
using PageWriter =
    std::function<Status(std::uint64_t offset, const std::uint8_t *data, std::size_t count)>;

// A stream written from front to back.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all count bytes or fails.
    virtual Status write(const std::uint8_t *data, std::size_t count) = 0;
};

// Reads a byte string held in memory, in pieces of at most maxRead bytes (to exercise
// callers that must cope with short reads).
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes, std::size_t maxRead = SIZE_MAX)
        : bytes_(bytes), maxRead_(maxRead) {}
    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override;

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    std::size_t maxRead_;
};

// Random access to a byte string held in memory.
class MemoryRandomSource : public RandomByteSource {
public:
    // With inMemory false, contents() is null, so readers take the readAt path.
    explicit MemoryRandomSource(std::string_view bytes, bool inMemory = true)
        : bytes_(bytes), inMemory_(inMemory) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override;
    const std::uint8_t *contents() const override {
        return inMemory_ ? reinterpret_cast<const std::uint8_t *>(bytes_.data()) : nullptr;
    }

private:
    std::string_view bytes_;
    bool inMemory_;
};

// Appends everything written to a byte string.
class MemorySink : public ByteSink {
public:
    Status write(const std::uint8_t *data, std::size_t count) override;
    // Everything written so far.
    const std::string &bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Counts what is written and keeps none of it.
class CountingSink : public ByteSink {
public:
    Status write(const std::uint8_t *, std::size_t count) override {
        bytes_ += count;
        return Status();
    }
    // Bytes written so far.
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

// Collects writes into a large buffer and hands them to a sink in big pieces, so that many
// small writes become one call on the sink. The buffer has kSlack bytes beyond its capacity
// that a writer may scribble on past its room.
class BufferedSink {
public:
    // Bytes after the room that a writer may overwrite with junk (8-byte stores of 7-byte
    // records).
    static constexpr std::size_t kSlack = 8;
    // Buffers up to capacity bytes for sink.
    BufferedSink(ByteSink &sink, std::size_t capacity);
    // Bytes the buffer holds when empty.
    std::size_t capacity() const { return capacity_; }
    // Room for count bytes that the caller fills and then commits, or null when the buffer
    // must be flushed first.
    std::uint8_t *room(std::size_t count) {
        return capacity_ - used_ >= count ? buffer_.get() + used_ : nullptr;
    }
    // Counts count bytes of the room, filled by the caller, as written.
    void commit(std::size_t count) {
        used_ += count;
        written_ += count;
    }
    // Hands the buffered bytes to the sink.
    Status flush();
    // Bytes written through this object so far, buffered or not.
    std::uint64_t written() const { return written_; }

private:
    ByteSink &sink_;
    ByteBuffer buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

// Reads into buffer until it holds count bytes or the source ends; got tells how many it holds.
Status readFull(ByteSource &source, std::uint8_t *buffer, std::size_t count, std::size_t &got);

// Copies in to out through a buffer of chunkUnits units of unitSize bytes. Each chunk's whole
// units go to process(units, count), which may change them in place and returns a Status,
// before the chunk is written; bytes after the last whole unit are copied unchanged and their
// number left in trailingBytes.
template <class Process>
Status copyUnits(ByteSource &in, ByteSink &out, std::size_t unitSize, std::size_t chunkUnits,
                 Process &&process, std::uint64_t &trailingBytes) {
    const std::size_t chunkSize = unitSize * chunkUnits;
    const ByteBuffer chunk = makeByteBuffer(chunkSize);
    for (;;) {
        std::size_t got = 0;
        Status s = readFull(in, chunk.get(), chunkSize, got);
        if (s.ok()) {
            s = process(chunk.get(), got / unitSize);
        }
        if (s.ok() && got > 0) {
            s = out.write(chunk.get(), got);
        }
        if (!s.ok()) {
            return s;
        }
        trailingBytes = got % unitSize; // only a final chunk can be short
        if (got < chunkSize) {
            return s;
        }
    }
}

#endif // UPDATEMAP_TOOL_BYTE_STREAM_H
