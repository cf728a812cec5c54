/*
 * Reads an input file through a shared read-only mapping or through plain read calls, and reports
 * a size that changes meanwhile as an error. Opening records the size, which the sequential reads
 * and the closing check compare with what they find. Access to a mapping beyond the end of a file
 * that has shrunk raises SIGBUS, so code that touches the mapping has to run inside guard(), to
 * which the signal handler jumps back.
 */
#include "tool/input_file.h"

#include <cerrno>
#include <cstring>

#include <csetjmp>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where a SIGBUS inside InputFile::guard jumps to; null outside it.
sigjmp_buf *volatile busLanding = nullptr;

// The jump makes sigsetjmp in guard() return a second time, with 1. Outside a guard the default
// action is restored first, so that raise() ends the process instead of entering this handler
// again.
extern "C" void onBusError(int signal) {
    if (busLanding != nullptr) {
        siglongjmp(*busLanding, 1);
    }
    // A fault of another cause: end the process as the signal would have.
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

// Installs the SIGBUS handler once.
void catchBusErrors() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = onBusError;
        // Not blocked in the handler, so that it stays deliverable after the jump out.
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
}

} // namespace

Status InputFile::open(const std::string &path, const std::string &label) {
    close();
    label_ = label;
    // c_str() would end at the NUL, and another file than the one named could be opened.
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
    // Opening a directory read-only succeeds and only reading it fails, so it is refused here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status::error(label_, "cannot open: " + errorText(EISDIR));
    }
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    // Pipes and devices have no size to hold them to: 0 is stored, and the size checks look at
    // regular_ first.
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    consumed_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return Status();
}

bool InputFile::map() {
    if (mapped_ != nullptr) {
        return true;
    }
    // mmap refuses a length of 0. After false, read() and readAt() still work.
    if (fd_ < 0 || !regular_ || size_ == 0 || size_ > SIZE_MAX) {
        return false;
    }
    void *p = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    catchBusErrors();
    mapped_ = static_cast<const std::uint8_t *>(p);
    return true;
}

// The landing is one pointer for the whole process, so guards must not nest or overlap between
// threads. The jump out of work skips destructors, so work must not hold locks or objects that
// need them.
Status InputFile::guard(void (*work)(void *), void *context) {
    sigjmp_buf landing;
    // The mask is not saved: the handler leaves SIGBUS unblocked.
    if (sigsetjmp(landing, 0) != 0) {
        busLanding = nullptr;
        struct stat st {};
        return changed(fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
    }
    busLanding = &landing;
    work(context);
    busLanding = nullptr;
    return Status();
}

void InputFile::releaseContents() {
    if (mapped_ != nullptr) {
        // The pages stay in the page cache; only this process's hold on them goes.
        madvise(const_cast<std::uint8_t *>(mapped_), static_cast<std::size_t>(size_),
                MADV_DONTNEED);
    }
}

void InputFile::close() {
    if (mapped_ != nullptr) {
        munmap(const_cast<std::uint8_t *>(mapped_), static_cast<std::size_t>(size_));
        mapped_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Status InputFile::changed(std::uint64_t now) const {
    return Status::error(label_, "changed while it was read: " + std::to_string(size_) +
                                     " bytes when opened, " + std::to_string(now) + " now");
}

// Compares the size alone: new contents of the same length pass.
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
        // With 100 bytes at opening, an end after 60 or a total of 120 is a change; an end at
        // exactly 100 returns success with got 0. A capacity of 0 looks like an end, so it must
        // not be passed before everything is read.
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

// Fills the whole count or fails: if 100 bytes at 50 yield 60, the loop asks for 40 at 110. The
// position and count of read() stay untouched.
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
