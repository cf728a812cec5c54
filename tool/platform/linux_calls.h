// The system calls the tool makes beyond opening, reading, writing and naming files: the Linux
// calls that publishing relies on and that not every filesystem or kernel has, each with the
// answer it gives where it is missing, so that the callers can fall back, and the calls on a
// file's cache, durability, owner, mode, size, lock and times. Tests switch the Linux calls off
// (and make renames and copies fail) through the seams at the end.
#ifndef UPDATEMAP_TOOL_LINUX_CALLS_H
#define UPDATEMAP_TOOL_LINUX_CALLS_H

#include <cstdint>
#include <ctime>

#include <sys/types.h>

// Swaps the names from and to in the directory dir (renameat2 with RENAME_EXCHANGE); -1 with
// errno EINVAL or ENOSYS where the filesystem or kernel cannot.
int exchangeNames(int dir, const char *from, const char *to);
// Renames from to to in dir unless to exists (RENAME_NOREPLACE); -1 with EEXIST when it does,
// EINVAL or ENOSYS where that cannot be asked for.
int renameWithoutReplacing(int dir, const char *from, const char *to);
// Renames from to to in dir, replacing to (renameat).
int renameReplacing(int dir, const char *from, const char *to);
// True when error is how a filesystem or kernel says it lacks a kind of rename.
bool renameUnsupported(int error);

// Opens a file without a name in the directory dir for writing (O_TMPFILE); -1 with errno, and
// unsupported set when the filesystem has no such files (the caller then names one).
int openAnonymous(int dir, bool &unsupported);
// Gives the file open as fd the name name in dir: through /proc/self/fd, else (for a privileged
// caller without /proc) through the descriptor itself. -1 with errno.
int linkDescriptor(int fd, int dir, const char *name);
// Gives the file named from in dir a second name to (linkat); -1 with errno (EPERM or EOPNOTSUPP
// where the filesystem has no hard links).
int linkName(int dir, const char *from, const char *to);

// True when the file named name in dir is marked immutable or append-only (chattr +i, +a),
// which no rename may replace; false where the flags cannot be read.
bool cannotBeReplaced(int dir, const char *name);

// Starts writing count bytes at offset of fd to disk without waiting (sync_file_range); where
// that is missing, nothing starts and the sync before publishing does it all.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t count);
// True when fd lies on btrfs (fstatfs), which wants what is handed to the disk ahead of a sync
// in larger ranges than other filesystems do (output_file.h); false where that cannot be told.
bool onBtrfs(int fd);

// True when the directory dir lies on one of the kernel's own filesystems (/proc, /sys,
// /dev/pts, ...), which take no file a run could write and rename; false where that cannot be
// told.
bool holdsNoFiles(int dir);

// Makes the file open as to (empty, open for writing) share every block of the file open as
// from (ioctl FICLONE): XFS with reflink and btrfs can, other filesystems answer with EXDEV,
// EOPNOTSUPP, EINVAL or ENOTTY. -1 with errno.
int cloneFile(int to, int from);
// Copies up to count bytes at fromOffset of from to toOffset of to inside the kernel
// (copy_file_range, which shares the blocks where the filesystem can); the bytes copied, which
// may be fewer, or -1 with errno (EXDEV, EOPNOTSUPP, EINVAL, ENOSYS where it cannot).
long long copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                    std::uint64_t count);
// True when error is how a filesystem or kernel refuses a clone or an in-kernel copy it does
// not do (the caller then copies by hand), rather than a failure of the writing itself.
bool copyUnsupported(int error);

// Tells the kernel that fd is read from start to end, so that it reads ahead further
// (posix_fadvise SEQUENTIAL); nothing where that cannot be told.
void adviseSequential(int fd);
// Tells the kernel that the cached pages of fd will not be read again (posix_fadvise
// DONTNEED), so that a large file read once does not push out what others use.
void adviseDropCache(int fd);

// Makes the data written to fd durable, with what reading it back needs (fdatasync); -1 with
// errno.
int syncData(int fd);
// Makes the directory open as dir durable, its entries included (fsync); -1 with errno.
int syncDirectory(int dir);

// Gives fd the owner and group given, or where the owner cannot be given, the group alone;
// where neither can, fd keeps this process's (fchown). Nothing to report: the caller sets the
// mode next, which is what matters for access.
void copyOwner(int fd, uid_t owner, gid_t group);
// Sets the permission bits of fd (fchmod); -1 with errno (ENOSYS or EOPNOTSUPP where the
// filesystem has none to set).
int setMode(int fd, mode_t mode);
// Makes fd size bytes long (ftruncate); -1 with errno.
int setSize(int fd, std::uint64_t size);

// Takes the advisory lock on fd that other runs take too (flock): without wait, -1 with
// EWOULDBLOCK when another holds it; with wait, until it is free (-1 with EINTR when a signal
// came first).
int lockExclusive(int fd, bool wait);

// True when the directory dir says it folds the case of names (FS_IOC_GETFLAGS with
// FS_CASEFOLD_FL, ext4 and f2fs with casefold); false where that cannot be asked.
bool saysItFoldsCase(int dir);

// A file's times to the nanosecond (st_mtim and st_ctim of struct stat, which some systems
// spell otherwise): a rewrite in place that keeps the size shows in them.
struct FileTimes {
    timespec modified{};
    timespec changed{};
};
// The times in the status st (of stat or fstat).
FileTimes timesOf(const struct stat &st);
// True when a and b are the same time.
bool sameTime(const timespec &a, const timespec &b);

// Seams for tests.
// Which calls act as on a filesystem without them: no exchange (EINVAL), no hard links
// (EPERM), no anonymous files (EOPNOTSUPP). Process-wide; all present by default.
struct MissingCalls {
    bool exchange = false;
    bool links = false;
    bool anonymous = false;
};
void pretendMissing(const MissingCalls &missing);
// Makes the renames numbered first to last (counting every rename of the three kinds above,
// from 1, from this call on) fail with error; first 0 makes none fail.
void failRenames(int first, int last, int error);
// Makes the clones and in-kernel copies numbered first and after (counting calls of cloneFile
// and copyRange together, from 1, from this call on) fail with error; first 0 makes none fail.
void failCopies(int first, int error);

#endif // UPDATEMAP_TOOL_LINUX_CALLS_H
