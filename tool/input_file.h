// An input data file behind the byte streams, read with plain system calls. The size of a
// regular file is recorded when it is opened, and a file that shrinks or grows while it is read
// is an error rather than a silently short or long output.
#ifndef UPDATEMAP_TOOL_INPUT_FILE_H
#define UPDATEMAP_TOOL_INPUT_FILE_H

#include "tool/byte_stream.h"
#include "tool/status.h"

#include <cstdint>
#include <string>

// An input file, read sequentially or at any position.
class InputFile : public ByteSource, public RandomByteSource {
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() override { close(); }

    // Opens path for reading; a directory, or a path holding a NUL byte, fails. Errors of
    // this file start with label.
    Status open(const std::string &path, const std::string &label);
    // Closes the file if it is open.
    void close();
    // True when the open file is a regular file, which can be read at any position.
    bool isRegular() const { return regular_; }
    // True when the open file is the file with this device and inode.
    bool isFile(std::uint64_t device, std::uint64_t inode) const {
        return fd_ >= 0 && device == device_ && inode == inode_;
    }
    // Fails when the open regular file no longer has the size it had when it was opened.
    Status checkUnchanged() const;

    // Maps the open regular file into memory for contents(); false where it cannot be.
    bool map();

    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override;
    std::uint64_t size() const override { return size_; }
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override;
    const std::uint8_t *contents() const override { return mapped_; }
    // Turns the SIGBUS of a mapped file cut short while work reads it into an error.
    Status guard(void (*work)(void *), void *context) override;
    void releaseContents() override;

private:
    // The error for a file whose size changed to now bytes.
    Status changed(std::uint64_t now) const;

    int fd_ = -1;
    std::string label_;
    std::uint64_t size_ = 0;
    std::uint64_t consumed_ = 0; // bytes returned by read
    bool regular_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    const std::uint8_t *mapped_ = nullptr; // the whole file, when mapped
};

#endif // UPDATEMAP_TOOL_INPUT_FILE_H
