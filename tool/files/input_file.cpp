// Opening an input after checking its kind, and reading it while watching for changes.
#include "tool/files/input_file.h"

#include "tool/platform/linux_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why a file of the type in mode cannot be an input of kind; empty when it can.
std::string refusal(mode_t mode, InputKind kind) {
    if (S_ISDIR(mode)) {
        return errorText(EISDIR);
    }
    if (kind == InputKind::Regular && !S_ISREG(mode)) {
        return "not a regular file, which this input must be";
    }
    if (kind == InputKind::Stream && S_ISCHR(mode)) {
        return "a character device, which this input cannot be";
    }
    if (kind == InputKind::Stream && S_ISBLK(mode)) {
        return "a block device, which this input cannot be";
    }
    return "";
}

} // namespace

Status InputFile::open(const std::string &path, const std::string &label, InputKind kind) {
    close();
    label_ = label;
    if (path.find('\0') != std::string::npos) {
        return Status::error(label_, "cannot open: the path holds a NUL byte");
    }
    // The type is told first, so that open() never waits for the writer of a pipe that is
    // refused, nor opens a device (which can have effects of its own).
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) {
        return Status::error(label_, "cannot open: " + errorText(errno));
    }
    std::string why = refusal(before.st_mode, kind);
    if (!why.empty()) {
        return Status::error(label_, "cannot open: " + why);
    }
    // What is opened without waiting: anything but a pipe this input reads (whose open waits
    // for a writer, as a reader of a pipe should), in case it became a pipe since the stat.
    const bool wait = kind == InputKind::Anything || S_ISFIFO(before.st_mode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK));
    if (fd < 0) {
        return Status::error(label_, "cannot open: " + errorText(errno));
    }
    struct stat st {};
    int error = fstat(fd, &st) != 0 ? errno : 0;
    if (error == 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino)) {
        why = "replaced by another file while it was opened";
    }
    if (error == 0 && why.empty() && !wait &&
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    sized_ = regular_;
    if (error == 0 && why.empty() && regular_ && st.st_size == 0) {
        // Files under /proc and /sys report no size and yet hold bytes.
        std::uint8_t byte = 0;
        sized_ = pread(fd, &byte, 1, 0) <= 0;
        if (!sized_ && kind == InputKind::Regular) {
            why = "the file reports no size (as files under /proc do), so it cannot be read at "
                  "any position as this input must be";
        }
    }
    if (error != 0 || !why.empty()) {
        close();
        return Status::error(label_, "cannot open: " + (error != 0 ? errorText(error) : why));
    }
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    consumed_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    times_ = timesOf(st);
    adviseSequential(fd_);
    return Status();
}

void InputFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Status InputFile::changed(std::uint64_t now) const {
    return Status::error(label_, "changed while it was read: " + std::to_string(size_) +
                                     " bytes when opened, " + std::to_string(now) + " now");
}

std::uint64_t InputFile::sizeNow(std::uint64_t fallback) const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : fallback;
}

Status InputFile::checkUnchanged() const {
    struct stat st {};
    if (!regular_ || fstat(fd_, &st) != 0) {
        return Status();
    }
    if (sized_ && static_cast<std::uint64_t>(st.st_size) != size_) {
        return changed(static_cast<std::uint64_t>(st.st_size));
    }
    // A rewrite in place keeps the size; the times tell it.
    const FileTimes now = timesOf(st);
    if (!sameTime(now.modified, times_.modified)) {
        return Status::error(label_, "changed while it was read: its modification time is not "
                                     "the one it had when opened");
    }
    if (!sameTime(now.changed, times_.changed)) {
        return Status::error(label_, "changed while it was read: its change time is not the one "
                                     "it had when opened");
    }
    return Status();
}

void InputFile::nameRemoved(const timespec &changedBefore) {
    struct stat st {};
    if (regular_ && sameTime(changedBefore, times_.changed) && fstat(fd_, &st) == 0) {
        times_.changed = timesOf(st).changed;
    }
}

Status InputFile::read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status::error(label_, "cannot read: " + errorText(errno));
        }
        consumed_ += static_cast<std::uint64_t>(n);
        if (sized_ && (consumed_ > size_ || (n == 0 && consumed_ != size_))) {
            // Report the size the file has now; what was read tells when fstat cannot.
            return changed(sizeNow(consumed_));
        }
        got = static_cast<std::size_t>(n);
        return Status();
    }
}

Status InputFile::readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) {
    while (count > 0) {
        const ssize_t n = pread(fd_, buffer, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status::error(label_, "cannot read: " + errorText(errno));
        }
        if (n == 0) {
            return changed(sizeNow(offset));
        }
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return Status();
}
