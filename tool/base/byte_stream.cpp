// Buffers and the buffered sink the passes write through (see byte_stream.h).
#include "tool/base/byte_stream.h"

#include <algorithm>
#include <cstring>

Status MemorySource::read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) {
    // With 10 bytes, position 8 and capacity 4, got is 2; the next call gives 0, which marks the
    // end.
    got = std::min({capacity, maxRead_, bytes_.size() - position_});
    std::memcpy(buffer, bytes_.data() + position_, got);
    position_ += got;
    return Status();
}

Status MemoryRandomSource::readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) {
    // Comparing with the remainder avoids offset + count, which could wrap; the first test keeps
    // the subtraction from going below zero.
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
        return Status::error("read beyond the end", "offset " + std::to_string(offset));
    }
    std::memcpy(buffer, bytes_.data() + offset, count);
    return Status();
}

Status MemorySink::write(const std::uint8_t *data, std::size_t count) {
    bytes_.append(reinterpret_cast<const char *>(data), count);
    return Status();
}

BufferedSink::BufferedSink(ByteSink &sink, std::size_t capacity)
    : sink_(sink), buffer_(makeByteBuffer(capacity + kSlack)), capacity_(capacity) {}

Status BufferedSink::flush() {
    const std::size_t count = used_;
    // Reset before the write, so the buffer counts as empty even when the sink fails.
    used_ = 0;
    return count == 0 ? Status() : sink_.write(buffer_.get(), count);
}

// Repeats short reads until count is reached. After an error, got still tells how many bytes
// arrived before it.
Status readFull(ByteSource &source, std::uint8_t *buffer, std::size_t count, std::size_t &got) {
    got = 0;
    while (got < count) {
        std::size_t n = 0;
        Status s = source.read(buffer + got, count - got, n);
        if (!s.ok()) {
            return s;
        }
        // The end of the stream is no error: callers recognise it by got being below count, as
        // copyUnits does to stop.
        if (n == 0) {
            break;
        }
        got += n;
    }
    return Status();
}
