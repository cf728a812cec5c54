// An input data file behind the byte streams, read with plain system calls. The size and the
// modification and change times of a regular file are recorded when it is opened, and a file
// that changes while it is read is an error rather than an output made of two versions.
#ifndef UPDATEMAP_TOOL_INPUT_FILE_H
#define UPDATEMAP_TOOL_INPUT_FILE_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/platform/linux_calls.h"

#include <cstdint>
#include <string>

// What an input may be. The type is checked before the file is opened, so that opening never
// waits on a pipe or touches a device that would be refused anyway.
enum class InputKind {
    Anything, // any file but a directory (a configuration may come from a terminal)
    Stream,   // a regular file or a pipe, read from front to back; not a device
    Regular,  // a regular file that reports its size, read at any position
};

// An input file, read sequentially or at any position.
class InputFile : public ByteSource, public RandomByteSource {
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() override { close(); }

    // Opens path for reading if it is of kind; a directory, or a path holding a NUL byte,
    // fails. Only a pipe that kind allows can make this wait (for a writer). Errors of this
    // file start with label.
    Status open(const std::string &path, const std::string &label,
                InputKind kind = InputKind::Anything);
    // Closes the file if it is open.
    void close();
    // True while a file is open.
    bool isOpen() const { return fd_ >= 0; }
    // True when the open file is a regular file, which can be read at any position.
    bool isRegular() const { return regular_; }
    // The open file's descriptor, for calls on the file itself (a clone); -1 when closed.
    int descriptor() const { return fd_; }
    // The name of the input in messages.
    const std::string &label() const { return label_; }
    // The device and inode of the open file.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // True when the open file is the file with this device and inode.
    bool isFile(std::uint64_t device, std::uint64_t inode) const {
        return fd_ >= 0 && device == device_ && inode == inode_;
    }
    // Fails when the open regular file no longer has the size, modification time or change
    // time it had when it was opened.
    Status checkUnchanged() const;
    // Told that this run removed another name of the open file, which sets its change time:
    // where the file still had the change time before (changedBefore) that it was opened
    // with, the one it has now is taken as its own.
    void nameRemoved(const timespec &changedBefore);

    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override;
    std::uint64_t size() const override { return size_; }
    Status readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) override;

private:
    // The error for a file whose size changed to now bytes.
    Status changed(std::uint64_t now) const;
    // The size the file has now, or fallback when that cannot be told.
    std::uint64_t sizeNow(std::uint64_t fallback) const;

    int fd_ = -1;
    std::string label_;
    std::uint64_t size_ = 0;
    std::uint64_t consumed_ = 0; // bytes returned by read
    bool regular_ = false;
    // False for a regular file that reports a size of 0 but holds bytes (as files under /proc
    // do): it is read as a stream, and its size is not checked.
    bool sized_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    FileTimes times_;
};

#endif // UPDATEMAP_TOOL_INPUT_FILE_H
