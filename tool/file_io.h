// Files behind the byte streams: inputs read with plain system calls, and outputs written to
// a temporary file beside their final name that replaces it only when complete.
#ifndef UPDATEMAP_TOOL_FILE_IO_H
#define UPDATEMAP_TOOL_FILE_IO_H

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
    // True when the open file is the file at path (the same device and inode).
    bool isFile(const std::string &path) const;

    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override;
    std::uint64_t size() const override { return size_; }
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override;

private:
    int fd_ = -1;
    std::string label_;
    std::uint64_t size_ = 0;
    bool regular_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// An output that is written to a temporary file in the directory of its final name and
// renamed onto that name only when complete. Until then the name keeps what it held; the
// temporary is removed on every failure, on destruction and on SIGINT, SIGTERM and SIGHUP.
class OutputFile : public ByteSink {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() override { discard(); }

    // Creates the temporary for name. The output gets the permissions of the file it will
    // replace, or those of a new file. With durable set, the data reaches the disk before the
    // rename, for outputs that replace the only copy of an input.
    Status create(const std::string &name, bool durable);
    Status write(const std::uint8_t *data, std::size_t count) override;
    // Flushes (when durable) and closes the temporary, checking for late write errors.
    Status finish();
    // Renames the finished temporary onto the final name.
    Status publish();
    // Closes and removes the temporary, if any; the final name is left as it was.
    void discard();

private:
    int fd_ = -1;
    int slot_ = -1; // entry in the table of temporaries removed on a signal
    bool durable_ = false;
    std::string name_;
    std::string temporary_;
};

// Removes the temporaries of open outputs when the process gets SIGINT, SIGTERM or SIGHUP,
// and makes writes beyond the file size limit or to a closed pipe fail with an error instead
// of a signal.
void installOutputCleanup();

#endif // UPDATEMAP_TOOL_FILE_IO_H
