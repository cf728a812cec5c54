#include "tool/output_file.h"

#include "tool/background_io.h"
#include "tool/process_guard.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Letters of the random part of a temporary's name.
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;

// A name for a temporary of base that is unlikely to exist: "<base>.tmp.XXXXXX".
std::string temporaryNameFor(const std::string &base) {
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^
                static_cast<std::uint64_t>(now.tv_sec) << 20 ^
                static_cast<std::uint64_t>(getpid()) << 40 ^ 0x9E3779B97F4A7C15ULL;
    }
    std::string name = base + kTemporaryInfix;
    for (std::size_t i = 0; i < kRandomLetters; ++i) {
        // xorshift64: cheap, and the names only have to differ, not be secret.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        name += kNameLetters[state % (sizeof kNameLetters - 1)];
    }
    return name;
}

// True when name is a temporary that a run made for base.
bool isTemporaryOf(const std::string &name, const std::string &base) {
    const std::string prefix = base + kTemporaryInfix;
    if (name.size() != prefix.size() + kRandomLetters || name.compare(0, prefix.size(), prefix)) {
        return false;
    }
    return name.find_first_not_of(kNameLetters, prefix.size()) == std::string::npos;
}

// The directory part of path and the name after its last slash.
void splitPath(const std::string &path, std::string &dir, std::string &name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Makes a new name for base through make(name), retrying with another random name while the
// name exists; 0, or the errno of the failure.
template <class MakeName>
int withFreshName(const std::string &base, std::string &name, const MakeName &make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryNameFor(base);
        if (make(name)) {
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int error = errno;
    name.clear();
    return error;
}

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// renameat2 through the system call where the C library does not offer it.
int renameFlags(int dir, const char *from, const char *to, unsigned flags) {
#ifdef SYS_renameat2
    return static_cast<int>(syscall(SYS_renameat2, dir, from, dir, to, flags));
#else
    (void)dir, (void)from, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// The text of errno after a failed call, behind a label such as "cannot replace".
std::string because(const std::string &what, int error) {
    return what + ": " + errorText(error);
}

// Why a name that holds something other than a regular file cannot be replaced.
std::string notAFile(mode_t mode) {
    return S_ISDIR(mode) ? because("cannot replace", EISDIR) : "cannot replace: not a regular file";
}

// The background work of all outputs. It is never destroyed, so that outputs that are
// themselves destroyed at exit can still wait for theirs.
BackgroundIo &backgroundIo() {
    static BackgroundIo *const work = new BackgroundIo;
    return *work;
}

} // namespace

OutputDirectory::~OutputDirectory() {
    ::close(fd_);
}

Status OutputDirectory::lock(const std::function<void(const OutputDirectory &)> &onWait) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        return Status();
    }
    if (errno != EWOULDBLOCK) {
        return Status::error(path_, because("cannot lock the directory", errno));
    }
    if (onWait) {
        onWait(*this);
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return Status::error(path_, because("cannot lock the directory", errno));
        }
    }
    return Status();
}

void OutputDirectory::removeLeftovers(const std::vector<std::string> &bases) const {
    const int listFd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = listFd < 0 ? nullptr : fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return;
    }
    std::vector<std::string> found;
    while (const dirent *e = readdir(list)) {
        for (const std::string &base : bases) {
            if (isTemporaryOf(e->d_name, base)) {
                found.emplace_back(e->d_name);
                break;
            }
        }
    }
    closedir(list);
    for (const std::string &name : found) {
        struct stat st {};
        if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            unlinkat(fd_, name.c_str(), 0);
        }
    }
}

Status OutputDirectory::sync() const {
    if (syncCall_(fd_) != 0 && errno != EINVAL) {
        return Status::error(path_, because("cannot sync the directory", errno));
    }
    return Status();
}

Status OutputPlan::add(const std::string &dir, const std::string &name, OutputPlace &place) {
    place = OutputPlace();
    place.label = dir.empty() ? name : (dir.back() == '/' ? dir : dir + "/") + name;
    std::string path = place.label;
    // Follow symbolic links to the file that will be replaced, as the kernel would.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                break; // the file is created (a dangling link creates its target)
            }
            return Status::error(place.label, because("cannot replace", errno));
        }
        if (!S_ISLNK(st.st_mode)) {
            break;
        }
        if (hops == 40) {
            return Status::error(place.label, because("cannot replace", ELOOP));
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            return Status::error(place.label, because("cannot replace", errno));
        }
        const std::string link(target, static_cast<std::size_t>(n));
        std::string linkDir;
        std::string linkName;
        splitPath(path, linkDir, linkName);
        if (link.front() == '/') {
            path = link;
        } else {
            path = linkDir;
            path += '/';
            path += link;
        }
    }
    std::string dirPath;
    splitPath(path, dirPath, place.base);
    if (place.base.empty() || place.base == "." || place.base == "..") {
        return Status::error(place.label, because("cannot replace", EISDIR));
    }
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return Status::error(place.label, because("cannot open the directory " + dirPath, error));
    }
    for (const auto &known : directories_) {
        if (known->device() == st.st_dev && known->inode() == st.st_ino) {
            ::close(fd);
            place.directory = known.get();
            break;
        }
    }
    if (place.directory == nullptr) {
        directories_.push_back(
            std::make_unique<OutputDirectory>(fd, dirPath, st.st_dev, st.st_ino));
        place.directory = directories_.back().get();
    }
    places_.push_back(place);
    return Status();
}

Status OutputPlan::lockAll(const std::function<void(const OutputDirectory &)> &onWait) {
    std::vector<OutputDirectory *> order;
    for (const auto &d : directories_) {
        order.push_back(d.get());
    }
    std::sort(order.begin(), order.end(), [](const OutputDirectory *a, const OutputDirectory *b) {
        return a->device() != b->device() ? a->device() < b->device() : a->inode() < b->inode();
    });
    for (OutputDirectory *d : order) {
        Status s = d->lock(onWait);
        if (!s.ok()) {
            return s;
        }
    }
    for (OutputDirectory *d : order) {
        std::vector<std::string> bases;
        for (const OutputPlace &p : places_) {
            if (p.directory == d) {
                bases.push_back(p.base);
            }
        }
        d->removeLeftovers(bases);
    }
    return Status();
}

namespace {

// Checks that the final file of place, if there is one, may be replaced: it must be a regular
// file the caller may write. Fills old and exists; warns when other hard links keep the old
// contents.
Status checkFinalFile(const OutputPlace &place, const WarningHandler &warn, struct stat &old,
                      bool &exists) {
    const int dir = place.directory->fd();
    const char *base = place.base.c_str();
    exists = fstatat(dir, base, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (!S_ISREG(old.st_mode)) {
            return Status::error(place.label, notAFile(old.st_mode));
        }
        // Replacing a file the caller may not write would sidestep its permissions.
        if (faccessat(dir, base, W_OK, AT_EACCESS) != 0) {
            return Status::error(place.label, because("cannot replace", errno));
        }
        if (old.st_nlink > 1 && warn) {
            warn(place.label + ": " + std::to_string(old.st_nlink - 1) +
                 " other hard link(s) to it keep the previous contents");
        }
    } else if (errno != ENOENT) {
        return Status::error(place.label, because("cannot replace", errno));
    }
    return Status();
}

} // namespace

Status checkOutputPlace(const OutputPlace &place, const WarningHandler &warn) {
    struct stat old {};
    bool exists = false;
    Status s = checkFinalFile(place, warn, old, exists);
    if (s.ok() && faccessat(place.directory->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        s = Status::error(
            place.label,
            because("cannot create a temporary file in " + place.directory->path(), errno));
    }
    return s;
}

Status OutputFile::create(const OutputPlace &place, const WarningHandler &warn, bool anonymous) {
    discard();
    place_ = place;
    written_ = 0;
    writtenBack_ = 0;
    const int dir = place.directory->fd();
    struct stat old {};
    bool exists = false;
    Status checked = checkFinalFile(place, warn, old, exists);
    if (!checked.ok()) {
        return checked;
    }
    const std::string where = "cannot create a temporary file in " + place.directory->path();
#ifdef O_TMPFILE
    if (anonymous) {
        fd_ = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Filesystems without anonymous files answer with one of these; fall back to a name.
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
            errno != ENOENT) {
            return Status::error(label(), because(where, errno));
        }
    }
#else
    (void)anonymous;
#endif
    if (fd_ < 0) {
        // The signal clean-up must know the name from the moment the file exists.
        SignalBlock block;
        const int error = withFreshName(place.base, temporary_, [&](const std::string &name) {
            fd_ = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                ticket_ = rememberTemporary(dir, name);
            }
            return fd_ >= 0;
        });
        if (error != 0) {
            return Status::error(label(), because(where, error));
        }
        if (ticket_ < 0) {
            discard();
            return Status::error(label(), "too many outputs open at once");
        }
    }
    if (exists) {
        // Owner first: changing the owner clears the set-id bits that the mode then restores.
        if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
            (void)fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
        }
        if (fchmod(fd_, old.st_mode & 07777) != 0) {
            const int error = errno;
            discard();
            return Status::error(label(), because("cannot set permissions", error));
        }
    }
    return Status();
}

void OutputFile::releasePreviousCache() const {
    // Not blocking, in case something other than a file has taken the name since create.
    const int previous = openat(place_.directory->fd(), place_.base.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (previous < 0) {
        return;
    }
    struct stat st {};
    if (fstat(previous, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)posix_fadvise(previous, 0, 0, POSIX_FADV_DONTNEED);
    }
    ::close(previous);
}

Status OutputFile::write(const std::uint8_t *data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Status::error(label(), because("cannot write", n < 0 ? errno : EIO));
        }
        data += n;
        count -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    if (writeBehind_ && written_ - writtenBack_ >= kWriteBehindEvery) {
        // Hands what was written so far to the disk while the pass goes on, so that less is
        // left for the sync before publishing.
        startWriteback(writtenBack_, written_ - writtenBack_);
        writtenBack_ = written_;
    }
    return Status();
}

void OutputFile::startWriteback(std::uint64_t offset, std::uint64_t count) const {
    // Started by the kernel in the background where it can, since starting it here blocks
    // whenever the disk's queue is full; a failure shows in the sync before publishing.
    if (backgroundIo().startWriteback(fd_, offset, count)) {
        return;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(count),
                          SYNC_FILE_RANGE_WRITE);
#endif
}

Status OutputFile::finish(bool durable) {
    if (durable && written_ > writtenBack_) {
        // Only starts the writeback; the fsync before publishing waits for it.
        startWriteback(writtenBack_, written_ - writtenBack_);
        writtenBack_ = written_;
    }
    return Status();
}

Status OutputFile::syncData() {
    if (fdatasync(fd_) != 0) {
        return Status::error(label(), because("cannot write", errno));
    }
    return Status();
}

Status OutputFile::nameTemporary() {
    if (!temporary_.empty()) {
        return Status();
    }
    const int dir = place_.directory->fd();
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int error = withFreshName(place_.base, temporary_, [&](const std::string &name) {
        if (linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        // Without /proc, a privileged caller can still link the descriptor itself.
        return errno != EEXIST && linkat(fd_, "", dir, name.c_str(), AT_EMPTY_PATH) == 0;
    });
    if (error != 0) {
        return Status::error(label(), because("cannot name the temporary file", error));
    }
    ticket_ = rememberTemporary(dir, temporary_);
    return Status();
}

Status OutputFile::swapIn() {
    const int dir = place_.directory->fd();
    const char *from = temporary_.c_str();
    const char *to = place_.base.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (renameFlags(dir, from, to, RENAME_EXCHANGE) == 0) {
            swapped_ = hadFile_ = true;
            // Something other than a file may have taken the name since create checked it.
            struct stat old {};
            if (fstatat(dir, from, &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode)) {
                (void)swapBack();
                return Status::error(label(), notAFile(old.st_mode));
            }
            return Status();
        }
        if (errno == ENOENT) {
            // No previous file: a plain rename that refuses to replace one made meanwhile.
            if (renameFlags(dir, from, to, RENAME_NOREPLACE) == 0) {
                swapped_ = true;
                hadFile_ = false;
                return Status();
            }
            if (errno == EEXIST) {
                continue;
            }
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return Status::error(label(), because("cannot replace", errno));
        }
        break;
    }
    // No exchange on this filesystem: keep the previous file under a second name, then
    // rename over it, so that the swap can still be undone.
    std::string previous;
    const int error = withFreshName(place_.base, previous, [&](const std::string &name) {
        return linkat(dir, to, dir, name.c_str(), 0) == 0;
    });
    hadFile_ = error == 0;
    if (error != 0 && error != ENOENT) {
        return Status::error(label(), because("cannot replace", error));
    }
    if (renameat(dir, from, dir, to) != 0) {
        const int renameError = errno;
        if (hadFile_) {
            unlinkat(dir, previous.c_str(), 0);
        }
        return Status::error(label(), because("cannot replace", renameError));
    }
    swapped_ = true;
    if (hadFile_) {
        // The temporary's name is gone with the rename; the previous file takes its place.
        forgetTemporary(ticket_);
        temporary_ = previous;
        ticket_ = rememberTemporary(dir, temporary_);
    }
    return Status();
}

Status OutputFile::swapBack() {
    const int dir = place_.directory->fd();
    const char *from = temporary_.c_str();
    const char *to = place_.base.c_str();
    const int done =
        hadFile_ ? renameFlags(dir, from, to, RENAME_EXCHANGE) == 0 ||
                       ((errno == EINVAL || errno == ENOSYS) && renameat(dir, from, dir, to) == 0)
                 : renameat(dir, to, dir, from) == 0;
    if (done == 0) {
        return Status::error(label(), because("replaced and cannot be restored", errno));
    }
    swapped_ = false;
    return Status();
}

Status OutputFile::removeReplaced() {
    if (!hadFile_ || temporary_.empty()) {
        return Status();
    }
    if (unlinkat(place_.directory->fd(), temporary_.c_str(), 0) != 0 && errno != ENOENT) {
        return Status::error(label(), because("replaced, but its previous contents remain as " +
                                                  place_.directory->path() + "/" + temporary_,
                                              errno));
    }
    return Status();
}

void OutputFile::startRemoval() {
    removed_ = Status();
    if (hadFile_ && !temporary_.empty()) {
        removal_ = backgroundIo().unlink(place_.directory->fd(), temporary_);
        if (removal_ < 0) {
            removed_ = removeReplaced();
        }
    }
    if (removal_ < 0) {
        release();
        return;
    }
    // The name stays registered until it is gone, so a signal meanwhile still removes it.
    swapped_ = false;
    ::close(fd_);
    fd_ = -1;
}

Status OutputFile::awaitRemoval() {
    if (removal_ >= 0) {
        const int error = backgroundIo().wait(removal_);
        removal_ = -1;
        // A removal that failed in the background (the kernel may also refuse or cancel it
        // there) is tried once more here, which reports why it fails.
        removed_ = error == 0 ? Status() : removeReplaced();
        release();
    }
    Status outcome = removed_;
    removed_ = Status();
    return outcome;
}

void OutputFile::release() {
    forgetTemporary(ticket_);
    ticket_ = -1;
    temporary_.clear();
    swapped_ = false;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void OutputFile::discard() {
    (void)awaitRemoval();
    if (swapped_) {
        // Published: the final name stays; only what is left under the temporary's name goes.
        (void)removeReplaced();
    } else if (!temporary_.empty()) {
        unlinkat(place_.directory->fd(), temporary_.c_str(), 0);
    }
    release();
}

// Carries out publishOutputs with access to the steps of each output.
class Publisher {
public:
    static std::vector<PublishResult> run(const std::vector<std::vector<OutputFile *>> &groups,
                                          bool durable);

private:
    // Swaps in every output of group or none; the state and reason go to result.
    static void swapGroup(const std::vector<OutputFile *> &group, PublishResult &result);
};

void Publisher::swapGroup(const std::vector<OutputFile *> &group, PublishResult &result) {
    for (OutputFile *out : group) {
        result.status = out->nameTemporary();
        if (!result.status.ok()) {
            return;
        }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        result.status = group[i]->swapIn();
        if (result.status.ok()) {
            continue;
        }
        std::string restored;
        std::string lost;
        for (std::size_t j = i; j-- > 0;) {
            const Status undo = group[j]->swapBack();
            if (undo.ok()) {
                restored += (restored.empty() ? "" : ", ") + group[j]->label();
            } else {
                lost += "; " + undo.message();
            }
        }
        std::string text = result.status.message();
        if (!lost.empty()) {
            result.state = Published::Mixed;
            text += lost;
        } else if (!restored.empty()) {
            text += "; " + restored + " restored";
        }
        result.status = Status::failure(text);
        return;
    }
    result.state = Published::Replaced;
}

std::vector<PublishResult> Publisher::run(const std::vector<std::vector<OutputFile *>> &groups,
                                          bool durable) {
    std::vector<PublishResult> results(groups.size());
    // Waiting for the data happens before any name changes, each output once.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (OutputFile *out : groups[g]) {
            if (results[g].status.ok() && durable) {
                results[g].status = out->syncData();
            }
        }
    }
    std::set<OutputDirectory *> touched;
    {
        SignalBlock block;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (results[g].status.ok()) {
                swapGroup(groups[g], results[g]);
            }
            if (results[g].state != Published::Kept) {
                for (OutputFile *out : groups[g]) {
                    touched.insert(out->place_.directory);
                }
            }
        }
        for (OutputDirectory *dir : touched) {
            const Status s = durable ? dir->sync() : Status();
            if (s.ok()) {
                continue;
            }
            for (std::size_t g = 0; g < groups.size(); ++g) {
                std::string names;
                for (OutputFile *out : groups[g]) {
                    if (out->place_.directory == dir) {
                        names += (names.empty() ? "" : " and ") + out->label();
                    }
                }
                if (results[g].state == Published::Replaced && results[g].status.ok() &&
                    !names.empty()) {
                    results[g].status = Status::failure(
                        s.message() + "; " + names + " replaced, but a crash now could undo that");
                }
            }
        }
    }
    // The previous files go last, and in the background: freeing a large file takes time
    // that no longer holds up the names or the rest of the run (and a signal meanwhile still
    // removes them through their registration).
    for (const std::vector<OutputFile *> &group : groups) {
        for (OutputFile *out : group) {
            if (out->swapped_) {
                out->startRemoval();
            } else {
                out->discard();
            }
        }
    }
    return results;
}

std::vector<PublishResult> publishOutputs(const std::vector<std::vector<OutputFile *>> &groups,
                                          bool durable) {
    return Publisher::run(groups, durable);
}
