// The Linux calls that publishing relies on and that not every filesystem or kernel has, each
// with the answer it gives where it is missing, so that the callers can fall back. Tests switch
// them off (and make renames fail) through the seams at the end.
#ifndef UPDATEMAP_TOOL_LINUX_CALLS_H
#define UPDATEMAP_TOOL_LINUX_CALLS_H

#include <cstdint>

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
