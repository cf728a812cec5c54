/*
 * Wraps POSIX descriptors as byte streams and replaces output files through a temporary. An output
 * goes through create, write, finish and publish in that order: the descriptor is closed before
 * the rename, and discard undoes whatever stage was reached before publish succeeded. Each
 * temporary also holds an entry in a process-wide slot table, which the signal handler walks to
 * unlink what is still pending. Inputs serve both sequential and positioned reads from one
 * descriptor. System calls that fail become a Status carrying the label or output name and the
 * errno text.
 */
#include "tool/file_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text of an errno value.
std::string reason(int error) {
    return std::strerror(error);
}

// Signals on which the temporaries are removed before the process ends.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Temporaries to remove on a signal. A slot's path is written before it is marked in use and
// the mark is cleared before the path changes, so the handler never sees a half-written path.
constexpr int kSlots = 4;
constexpr std::size_t kPathBytes = 4096;
char slotPaths[kSlots][kPathBytes];
// A sig_atomic_t is read and written whole even when a signal interrupts, and volatile makes each
// access reach memory, so the handler sees the current marks.
volatile std::sig_atomic_t slotInUse[kSlots];

// Returns the slot index, or -1 when all slots are taken or the path with its final NUL does not
// fit: 4095 bytes is the longest accepted.
int takeSlot(const std::string &path) {
    if (path.size() >= kPathBytes) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (slotInUse[i] == 0) {
            std::memcpy(slotPaths[i], path.c_str(), path.size() + 1);
            slotInUse[i] = 1;
            return i;
        }
    }
    return -1;
}

// Calls only async-signal-safe functions and touches only the static table. The signal is blocked
// while its handler runs, so the raised one is delivered on return, with the default action, and
// the parent sees a death by that signal.
extern "C" void removeTemporariesAndDie(int signal) {
    for (int i = 0; i < kSlots; ++i) {
        if (slotInUse[i] != 0) {
            unlink(slotPaths[i]);
        }
    }
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

// The directory part of path, for the temporary and for syncing the rename.
std::string directoryOf(const std::string &path) {
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void installOutputCleanup() {
    for (int signal : kCleanupSignals) {
        struct sigaction current {};
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndDie;
            // While one clean-up runs, the others wait.
            sigemptyset(&action.sa_mask);
            for (int other : kCleanupSignals) {
                sigaddset(&action.sa_mask, other);
            }
            sigaction(signal, &action, nullptr);
        }
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard output must not kill a run halfway; its write error is reported.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

Status InputFile::open(const std::string &path, const std::string &label) {
    close();
    label_ = label;
    // c_str() would end at the NUL and a different, shorter path would be opened.
    if (path.find('\0') != std::string::npos) {
        return Status::error(label_, "cannot open: the path holds a NUL byte");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Status::error(label_, "cannot open: " + reason(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return Status::error(label_, "cannot open: " + reason(error));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status::error(label_, "cannot open: " + reason(EISDIR));
    }
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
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

// stat follows symbolic links, so a link to the open file, hard or symbolic, counts as that file.
bool InputFile::isFile(const std::string &path) const {
    struct stat st {};
    return fd_ >= 0 && stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// May return fewer bytes than capacity; an OK status with got at 0 means the end of the file.
Status InputFile::read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return Status();
        }
        if (errno != EINTR) {
            got = 0;
            return Status::error(label_, "cannot read: " + reason(errno));
        }
    }
}

// Fills the whole buffer or fails. pread leaves the file position alone, so these calls do not
// disturb a sequential read.
Status InputFile::readAt(std::uint64_t offset, std::uint8_t *buffer, std::size_t count) {
    while (count > 0) {
        const ssize_t n = pread(fd_, buffer, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status::error(label_, "cannot read: " + reason(errno));
        }
        if (n == 0) {
            // The file shrank while it was being read.
            return Status::error(label_, "cannot read: unexpected end of file at byte " +
                                             std::to_string(offset));
        }
        buffer += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return Status();
}

Status OutputFile::create(const std::string &name, bool durable) {
    discard();
    name_ = name;
    durable_ = durable;
    mode_t mode = 0;
    struct stat st {};
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return Status::error(name, "cannot replace: " + reason(EISDIR));
        }
        mode = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. With a mask of 022 a
        // new file gets 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // In the same directory, hence normally the same filesystem, which rename requires.
    std::string pattern = name + ".tmp.XXXXXX";
    // The clean-up signals wait while the temporary exists but is not yet in the table.
    sigset_t cleanupSignals;
    sigset_t previous;
    sigemptyset(&cleanupSignals);
    for (int signal : kCleanupSignals) {
        sigaddset(&cleanupSignals, signal);
    }
    sigprocmask(SIG_BLOCK, &cleanupSignals, &previous);
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    const int createError = errno;
    if (fd >= 0) {
        fd_ = fd;
        temporary_ = pattern;
        slot_ = takeSlot(temporary_);
    }
    // A signal that arrived meanwhile is delivered here, when the temporary is already in the
    // table.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        return Status::error(name, "cannot create a temporary file in " + directoryOf(name) + ": " +
                                       reason(createError));
    }
    if (slot_ < 0) {
        discard();
        return Status::error(name, "too many outputs open at once");
    }
    // mkostemp creates the file with mode 0600; fchmod ignores the umask, which is why it was
    // applied by hand above.
    if (fchmod(fd_, mode) != 0) {
        const int error = errno;
        discard();
        return Status::error(name, "cannot set permissions: " + reason(error));
    }
    return Status();
}

Status OutputFile::write(const std::uint8_t *data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes written counts as EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            return Status::error(name_, "cannot write: " + reason(n < 0 ? errno : EIO));
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return Status();
}

Status OutputFile::finish() {
    if (durable_ && fsync(fd_) != 0) {
        return Status::error(name_, "cannot write: " + reason(errno));
    }
    const int fd = fd_;
    // Cleared before the close, so that after a failed close discard does not close a descriptor
    // number that may have been reused.
    fd_ = -1;
    if (::close(fd) != 0) {
        return Status::error(name_, "cannot write: " + reason(errno));
    }
    return Status();
}

Status OutputFile::publish() {
    if (std::rename(temporary_.c_str(), name_.c_str()) != 0) {
        return Status::error(name_, "cannot replace: " + reason(errno));
    }
    // Released only after the rename: a signal in between unlinks a name that is already gone,
    // which does no harm.
    slotInUse[slot_] = 0;
    slot_ = -1;
    temporary_.clear();
    if (durable_) {
        const int dir = ::open(directoryOf(name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (dir >= 0) {
            // Makes the rename itself durable. The result is not checked, as the output is already
            // in place by then.
            fsync(dir);
            ::close(dir);
        }
    }
    return Status();
}

// Can be called at any stage and repeatedly. The slot is freed after the unlink, so a signal in
// between still finds the path.
void OutputFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    if (slot_ >= 0) {
        slotInUse[slot_] = 0;
        slot_ = -1;
    }
}
