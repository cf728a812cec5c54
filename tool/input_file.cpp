#include "tool/input_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string errorText(int error) {
    return std::strerror(error);
}

Status InputFile::open(const std::string &path, const std::string &label) {
    close();
    label_ = label;
    if (path.find('\0') != std::string::npos) {
        return Status::error(label_, "cannot open: the path holds a NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Status::error(label_, "cannot open: " + errorText(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Status::error(label_, "cannot open: " + errorText(error));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status::error(label_, "cannot open: " + errorText(EISDIR));
    }
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    consumed_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return Status();
}

void InputFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool InputFile::isFile(const std::string &path) const {
    struct stat st {};
    return fd_ >= 0 && stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

Status InputFile::changed(std::uint64_t now) const {
    return Status::error(label_, "changed while it was read: " + std::to_string(size_) +
                                     " bytes when opened, " + std::to_string(now) + " now");
}

Status InputFile::checkUnchanged() const {
    struct stat st {};
    if (regular_ && fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != size_) {
        return changed(static_cast<std::uint64_t>(st.st_size));
    }
    return Status();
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
        if (regular_ && (consumed_ > size_ || (n == 0 && consumed_ != size_))) {
            // Report the size the file has now; what was read tells when fstat cannot.
            struct stat st {};
            return changed(fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                : consumed_);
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
            struct stat st {};
            return changed(fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : offset);
        }
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return Status();
}
