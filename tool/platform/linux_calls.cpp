// The system calls beyond plain reads and writes, with their fallbacks and test seams.
#include "tool/platform/linux_calls.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace {

MissingCalls missingCalls;

// The rename count and the range that fails; renames run on one thread at a time (the
// publishing one), so plain counters would do, but the helper thread may be that one.
std::atomic<int> renamesSoFar{0};
std::atomic<int> failFirst{0};
std::atomic<int> failLast{0};
std::atomic<int> failError{0};
std::atomic<int> copiesSoFar{0};
std::atomic<int> copyFailFirst{0};
std::atomic<int> copyFailError{0};

// True, with errno set, when the rename about to be made is one a test made fail.
bool injectedFailure() {
    if (failFirst.load() == 0) {
        return false;
    }
    const int n = ++renamesSoFar;
    if (n >= failFirst.load() && n <= failLast.load()) {
        errno = failError.load();
        return true;
    }
    return false;
}

// True, with errno set, when the clone or copy about to be made is one a test made fail.
bool injectedCopyFailure() {
    if (copyFailFirst.load() == 0) {
        return false;
    }
    if (++copiesSoFar >= copyFailFirst.load()) {
        errno = copyFailError.load();
        return true;
    }
    return false;
}

// renameat2 through the system call, which older C libraries do not offer.
int renameFlags(int dir, const char *from, const char *to, unsigned flags) {
#ifdef SYS_renameat2
    return static_cast<int>(syscall(SYS_renameat2, dir, from, dir, to, flags));
#else
    (void)dir, (void)from, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

int exchangeNames(int dir, const char *from, const char *to) {
    if (missingCalls.exchange) {
        errno = EINVAL;
        return -1;
    }
    if (injectedFailure()) {
        return -1;
    }
    return renameFlags(dir, from, to, RENAME_EXCHANGE);
}

int renameWithoutReplacing(int dir, const char *from, const char *to) {
    if (missingCalls.exchange) {
        // The filesystems without exchange seen so far lack this flag too.
        errno = EINVAL;
        return -1;
    }
    if (injectedFailure()) {
        return -1;
    }
    return renameFlags(dir, from, to, RENAME_NOREPLACE);
}

int renameReplacing(int dir, const char *from, const char *to) {
    if (injectedFailure()) {
        return -1;
    }
    return renameat(dir, from, dir, to);
}

bool renameUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int openAnonymous(int dir, bool &unsupported) {
    unsupported = true;
#ifdef O_TMPFILE
    if (missingCalls.anonymous) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Filesystems without anonymous files answer with one of these.
    unsupported =
        fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT);
    return fd;
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

int linkDescriptor(int fd, int dir, const char *name) {
    if (missingCalls.links) {
        errno = EPERM;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return -1;
    }
    return linkat(fd, "", dir, name, AT_EMPTY_PATH);
}

int linkName(int dir, const char *from, const char *to) {
    if (missingCalls.links) {
        errno = EPERM;
        return -1;
    }
    return linkat(dir, from, dir, to, 0);
}

bool cannotBeReplaced(int dir, const char *name) {
#ifdef FS_IOC_GETFLAGS
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
    (void)dir, (void)name;
    return false;
#endif
}

void startWriteback(int fd, std::uint64_t offset, std::uint64_t count) {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)count;
#endif
}

bool onBtrfs(int fd) {
#ifdef BTRFS_SUPER_MAGIC
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == static_cast<unsigned long>(BTRFS_SUPER_MAGIC);
#else
    (void)fd;
    return false;
#endif
}

bool holdsNoFiles(int dir) {
    // The kernel's own filesystems: their folders list processes, devices and settings, and
    // refuse a file made in them (or make something that is no file).
    static const unsigned long kKinds[] = {
        0x9fa0UL,     // proc
        0x62656572UL, // sysfs
        0x1cd1UL,     // devpts
        0x27e0ebUL,   // cgroup
        0x63677270UL, // cgroup2
        0x64626720UL, // debugfs
        0x74726163UL, // tracefs
        0x73636673UL, // securityfs
        0x6165676cUL, // pstore
        0xcafe4a11UL, // bpf
        0x62656570UL, // configfs
        0xf97cff8cUL, // selinuxfs
        0x65735543UL, // fusectl
        0x19800202UL, // mqueue
        0x42494e4dUL, // binfmt_misc
        0x6e736673UL, // nsfs
    };
    struct statfs fs {};
    if (fstatfs(dir, &fs) != 0) {
        return false;
    }
    const auto kind = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    for (const unsigned long k : kKinds) {
        if (kind == k) {
            return true;
        }
    }
    return false;
}

int cloneFile(int to, int from) {
    if (injectedCopyFailure()) {
        return -1;
    }
#ifdef FICLONE
    return ioctl(to, FICLONE, from);
#else
    (void)to, (void)from;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

long long copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                    std::uint64_t count) {
    if (injectedCopyFailure()) {
        return -1;
    }
#ifdef SYS_copy_file_range
    auto in = static_cast<loff_t>(fromOffset);
    auto out = static_cast<loff_t>(toOffset);
    return static_cast<long long>(
        syscall(SYS_copy_file_range, from, &in, to, &out, static_cast<std::size_t>(count), 0U));
#else
    (void)from, (void)fromOffset, (void)to, (void)toOffset, (void)count;
    errno = ENOSYS;
    return -1;
#endif
}

bool copyUnsupported(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
           error == ETXTBSY || error == ENOTTY || error == EPERM || error == EBADF ||
           error == EISDIR || error == EOVERFLOW;
}

void adviseSequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

void adviseDropCache(int fd) {
#ifdef POSIX_FADV_DONTNEED
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#else
    (void)fd;
#endif
}

int syncData(int fd) {
    return fdatasync(fd);
}

int syncDirectory(int dir) {
    return fsync(dir);
}

void copyOwner(int fd, uid_t owner, gid_t group) {
    if (fchown(fd, owner, group) != 0) {
        const int keptGroup = fchown(fd, static_cast<uid_t>(-1), group);
        static_cast<void>(keptGroup);
    }
}

int setMode(int fd, mode_t mode) {
    return fchmod(fd, mode);
}

int setSize(int fd, std::uint64_t size) {
    return ftruncate(fd, static_cast<off_t>(size));
}

int lockExclusive(int fd, bool wait) {
    return flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
}

bool saysItFoldsCase(int dir) {
#ifdef FS_IOC_GETFLAGS
    int flags = 0;
    return ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
#else
    (void)dir;
    return false;
#endif
}

FileTimes timesOf(const struct stat &st) {
    FileTimes times;
    times.modified = st.st_mtim;
    times.changed = st.st_ctim;
    return times;
}

bool sameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void pretendMissing(const MissingCalls &missing) {
    missingCalls = missing;
}

void failRenames(int first, int last, int error) {
    renamesSoFar = 0;
    failError = error;
    failLast = last;
    failFirst = first;
}

void failCopies(int first, int error) {
    copiesSoFar = 0;
    copyFailError = error;
    copyFailFirst = first;
}
