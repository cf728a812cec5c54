// One output from temporary to published name, with its backup (see output_file.h for its
// states).
#include "tool/files/output_file.h"

#include "tool/files/temporary_name.h"
#include "tool/platform/linux_calls.h"
#include "tool/platform/process_guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Renames from in dir to a fresh name of kind for base, which is set in name; 0, or the errno
// of the failure. A name is taken once it is found free: the directory's lock keeps other runs
// out, and a filesystem without links or exchange often has no RENAME_NOREPLACE either.
int renameToFreshName(int dir, const char *from, const std::string &base, std::string &name,
                      FreshName kind) {
    return withFreshName(
        base, name,
        [&](const std::string &candidate) {
            struct stat st {};
            if (fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
                return false;
            }
            return renameReplacing(dir, from, candidate.c_str()) == 0;
        },
        kind);
}

// Moves the file named name in directory (the previous contents of base, which a failure left
// under a temporary's name) to a kept name, which the clean-up of leftovers never removes;
// returns the name it is under afterwards (name itself when it cannot be moved).
std::string setAside(const OutputDirectory &directory, const std::string &base,
                     const std::string &name) {
    std::string kept;
    return renameToFreshName(directory.fd(), name.c_str(), base, kept, FreshName::Kept) == 0 ? kept
                                                                                             : name;
}

} // namespace

Status OutputFile::create(const OutputPlace &place, const WarningHandler &warn, bool anonymous) {
    discard();
    place_ = place;
    Status checked = checkFinalFile(place, warn);
    if (!checked.ok()) {
        return checked;
    }
    const int dir = place.directory->fd();
    struct stat old {};
    const bool exists = fstatat(dir, place.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string where = "cannot create a temporary file in " + place.directory->path();
    if (anonymous) {
        bool unsupported = false;
        fd_ = openAnonymous(dir, unsupported);
        if (fd_ < 0 && !unsupported) {
            return Status::error(label(), because(where, errno));
        }
    }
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
        state_ = State::Writing;
        if (ticket_ < 0) {
            discard();
            return Status::error(label(), "too many outputs open at once");
        }
    }
    state_ = State::Writing;
    if (exists) {
        // Owner first: changing the owner clears the set-id bits that the mode then restores.
        // Where the owner cannot be kept, the group may still be; where neither can, the
        // new file has this process's, as a copy made by this user would.
        copyOwner(fd_, old.st_uid, old.st_gid);
        if (setMode(fd_, old.st_mode & 07777) != 0) {
            const int error = errno;
            if (error == ENOSYS || error == EOPNOTSUPP) {
                // A filesystem that has no permissions to set (FAT through FUSE): the output
                // is as any new file there; said once for the run.
                static std::atomic<bool> warned{false};
                if (!warned.exchange(true) && warn) {
                    warn(label() + ": " + because("cannot set permissions", error) +
                         "; the outputs get the permissions of new files");
                }
                return Status();
            }
            discard();
            return Status::error(label(), because("cannot set permissions", error));
        }
    }
    return Status();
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
        synced_ = false;
    }
    if (writeBehind_ && written_ - writtenBack_ >= writeBehindEvery_) {
        // Hands what was written so far to the disk while the pass goes on, so that less is
        // left for the sync before publishing; a failure shows in that sync.
        startWriteback(fd_, writtenBack_, written_ - writtenBack_);
        writtenBack_ = written_;
    }
    return Status();
}

void OutputFile::writeBehind(bool on) {
    writeBehind_ = on;
    writeBehindEvery_ = on && onBtrfs(fd_) ? kWriteBehindEveryOnBtrfs : kWriteBehindEvery;
}

Status OutputFile::seekTo(std::uint64_t offset) {
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return Status::error(label(), because("cannot write", errno));
    }
    // What lies before offset is handed to the disk with the next writes.
    written_ = offset;
    synced_ = false;
    return Status();
}

void OutputFile::wrotePages(std::uint64_t offset, std::uint64_t count) {
    synced_ = false;
    if (!writeBehind_ || count == 0) {
        return;
    }
    if (pagesPending_ == 0) {
        pagesFrom_ = offset;
        pagesTo_ = offset + count;
    } else {
        pagesFrom_ = std::min(pagesFrom_, offset);
        pagesTo_ = std::max(pagesTo_, offset + count);
    }
    pagesPending_ += count;
    if (pagesPending_ >= kPagesBehindEvery) {
        startPagesWriteback();
    }
}

void OutputFile::startPagesWriteback() {
    // The span may hold pages not written here (those of a clone, shared and clean): the
    // writeback passes over them.
    if (pagesPending_ != 0) {
        startWriteback(fd_, pagesFrom_, pagesTo_ - pagesFrom_);
        pagesPending_ = 0;
    }
}

void OutputFile::keepFinal(int finalFd) {
    if (!temporary_.empty()) {
        removeName(temporary_, "a new file it did not publish");
        temporary_.clear();
    }
    release();
    fd_ = finalFd;
    state_ = State::Kept;
}

Status OutputFile::finish(bool durable) {
    if (durable && written_ > writtenBack_) {
        // Only starts the writeback; the sync before publishing waits for it.
        startWriteback(fd_, writtenBack_, written_ - writtenBack_);
        writtenBack_ = written_;
    }
    if (durable) {
        startPagesWriteback();
    }
    return Status();
}

Status OutputFile::syncData() {
    if (!synced_) {
        syncResult_ = ::syncData(fd_) != 0 ? Status::error(label(), because("cannot write", errno))
                                           : Status();
        synced_ = true;
    }
    return syncResult_;
}

Status OutputFile::nameTemporary() {
    if (!temporary_.empty() || state_ == State::Kept) {
        return Status();
    }
    const int dir = place_.directory->fd();
    const int error = withFreshName(place_.base, temporary_, [&](const std::string &name) {
        return linkDescriptor(fd_, dir, name.c_str()) == 0;
    });
    if (error != 0) {
        return Status::error(label(), because("cannot name the temporary file", error));
    }
    ticket_ = rememberTemporary(dir, temporary_);
    return Status();
}

Status OutputFile::swapIn() {
    if (state_ == State::Kept) {
        return Status();
    }
    const int dir = place_.directory->fd();
    const char *from = temporary_.c_str();
    const char *to = place_.base.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (exchangeNames(dir, from, to) == 0) {
            // The previous file now has the temporary's name, and its registration.
            previous_ = std::move(temporary_);
            temporary_.clear();
            exchanged_ = true;
            state_ = State::Swapped;
            // Something other than a file may have taken the name since create checked it.
            struct stat old {};
            if (fstatat(dir, previous_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(old.st_mode)) {
                (void)swapBack();
                return Status::error(label(), notAFile(old.st_mode));
            }
            return Status();
        }
        if (errno == ENOENT) {
            // No previous file: a plain rename that refuses to replace one made meanwhile.
            if (renameWithoutReplacing(dir, from, to) == 0) {
                forgetTemporary(ticket_);
                ticket_ = -1;
                temporary_.clear();
                previous_.clear();
                exchanged_ = false;
                state_ = State::Swapped;
                return Status();
            }
            if (errno == EEXIST) {
                continue;
            }
        }
        if (!renameUnsupported(errno)) {
            return Status::error(label(), because("cannot replace", errno));
        }
        break;
    }
    return swapInByRename();
}

Status OutputFile::swapInByRename() {
    // No exchange on this filesystem: keep the previous file under a second name (a hard link,
    // or where there are none, the file itself moved aside), then rename over the final name,
    // so that the swap can still be undone.
    const int dir = place_.directory->fd();
    const char *to = place_.base.c_str();
    struct stat old {};
    if (fstatat(dir, to, &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode)) {
        return Status::error(label(), notAFile(old.st_mode));
    }
    std::string previous;
    bool moved = false;
    int error = withFreshName(
        place_.base, previous,
        [&](const std::string &name) { return linkName(dir, to, name.c_str()) == 0; },
        FreshName::Link);
    bool intoBackup = false;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        moved = true;
        // With a backup, the previous file moves straight to its backup name, so that it
        // never has only a temporary's name.
        intoBackup = !backup_.empty() && staged_.empty() && !backupMade_;
        error = intoBackup ? moveToBackup(previous)
                           : renameToFreshName(dir, to, place_.base, previous, FreshName::Previous);
    }
    if (error != 0 && error != ENOENT) {
        return Status::error(label(), because("cannot replace", error));
    }
    const int previousTicket = error == 0 && !intoBackup ? rememberTemporary(dir, previous) : -1;
    if (renameReplacing(dir, temporary_.c_str(), to) != 0) {
        const int renameError = errno;
        std::string text = because("cannot replace", renameError);
        if (error == 0 && !moved) {
            removeName(previous, "a second name of its previous file");
        } else if (error == 0 && renameReplacing(dir, previous.c_str(), to) != 0) {
            text += "; its previous contents are kept as " +
                    place_.directory->pathOf(
                        intoBackup ? previous : setAside(*place_.directory, place_.base, previous));
            // The final name stays missing: the marker lets the next run give it back.
            forgetTemporary(markerTicket_);
            markerTicket_ = -1;
            marker_.clear();
        } else if (intoBackup) {
            const Status undo = unmakeBackup();
            if (!undo.ok()) {
                text += "; " + undo.message();
            }
        }
        dropMarker();
        forgetTemporary(previousTicket);
        return Status::error(label(), text);
    }
    dropMarker();
    forgetTemporary(ticket_);
    ticket_ = previousTicket;
    temporary_.clear();
    previous_ = error == 0 ? previous : std::string();
    exchanged_ = false;
    state_ = State::Swapped;
    return Status();
}

int OutputFile::moveToBackup(std::string &previous) {
    const int dir = place_.directory->fd();
    struct stat st {};
    if (fstatat(dir, place_.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno; // ENOENT: no previous file
    }
    // The older backup steps aside first, so that a swap that fails can give it its name back.
    if (fstatat(dir, backup_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const int error =
            renameToFreshName(dir, backup_.c_str(), place_.base, older_, FreshName::Older);
        if (error != 0) {
            return error;
        }
        olderTicket_ = rememberTemporary(dir, older_);
    }
    // A marker that names the backup name, so that the next run can give the previous file its
    // final name back if this one is killed before the new file takes it. Without one (no
    // room), only that is lost: the previous file still has its backup name.
    (void)withFreshName(
        place_.base, marker_,
        [&](const std::string &name) {
            const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                return false;
            }
            const bool wrote =
                ::write(fd, backup_.data(), backup_.size()) == static_cast<ssize_t>(backup_.size());
            ::close(fd);
            if (!wrote) {
                (void)unlinkat(dir, name.c_str(), 0);
                errno = EIO;
            }
            return wrote;
        },
        FreshName::Moved);
    if (!marker_.empty()) {
        markerTicket_ = rememberTemporary(dir, marker_);
    }
    if (renameReplacing(dir, place_.base.c_str(), backup_.c_str()) != 0) {
        const int error = errno;
        dropMarker();
        if (!older_.empty() && renameReplacing(dir, older_.c_str(), backup_.c_str()) == 0) {
            forgetTemporary(olderTicket_);
            olderTicket_ = -1;
            older_.clear();
        }
        return error;
    }
    previous = backup_;
    backupMade_ = true;
    return 0;
}

Status OutputFile::swapBack() {
    if (state_ == State::Kept) {
        return Status();
    }
    const int dir = place_.directory->fd();
    const char *to = place_.base.c_str();
    if (previous_.empty()) {
        // The name was free before: free it again; the descriptor still holds the new file.
        if (unlinkat(dir, to, 0) != 0) {
            return Status::error(label(), because("replaced and cannot be restored", errno));
        }
    } else if (exchanged_) {
        if (exchangeNames(dir, previous_.c_str(), to) != 0) {
            return Status::error(label(), because("replaced and cannot be restored", errno));
        }
        // The new file is back under the temporary's name, with its registration.
        temporary_ = std::move(previous_);
    } else {
        if (renameReplacing(dir, previous_.c_str(), to) != 0) {
            return Status::error(label(), because("replaced and cannot be restored", errno));
        }
        forgetTemporary(ticket_);
        ticket_ = -1;
    }
    previous_.clear();
    state_ = State::Writing;
    return Status();
}

Status OutputFile::stageBackup(const std::string &suffix, bool evenIfKept) {
    dropStaged();
    refreshed_ = false;
    struct stat there {};
    if (state_ == State::Kept &&
        (!evenIfKept || fstatat(place_.directory->fd(), (place_.base + suffix).c_str(), &there,
                                AT_SYMLINK_NOFOLLOW) != 0)) {
        // The file there stays the output: nothing is replaced, so nothing is backed up, unless
        // an older backup under the name would be of another run than the group's others.
        backup_.clear();
        return Status();
    }
    backup_ = place_.base + suffix;
    const int dir = place_.directory->fd();
    const int error = withFreshName(
        place_.base, staged_,
        [&](const std::string &name) {
            return linkName(dir, place_.base.c_str(), name.c_str()) == 0;
        },
        FreshName::Link);
    if (error == ENOENT) {
        backup_.clear(); // no previous file, so no backup
        return Status();
    }
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        // No hard links: the swap renames the previous file to its backup name instead of
        // moving it aside (or, after an exchange, settle does). A kept output, which is not
        // swapped, keeps its backup as it is.
        if (state_ == State::Kept) {
            backup_.clear();
        }
        return Status();
    }
    if (error != 0) {
        backup_.clear();
        return Status::error(label(), because("cannot keep the previous contents as " +
                                                  place_.directory->pathOf(place_.base + suffix),
                                              error));
    }
    stagedTicket_ = rememberTemporary(dir, staged_);
    // The older backup keeps a second name until the new backup is in place and the names are
    // synced, so that the rename making the backup frees nothing (freeing a large file takes
    // tens of milliseconds), and so that a swap that fails can give it its name back.
    struct stat older {};
    if (fstatat(dir, backup_.c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(older.st_mode) &&
        withFreshName(
            place_.base, older_,
            [&](const std::string &name) {
                return linkName(dir, backup_.c_str(), name.c_str()) == 0;
            },
            FreshName::Link) == 0) {
        olderTicket_ = rememberTemporary(dir, older_);
    }
    return Status();
}

Status OutputFile::makeBackup() {
    if (staged_.empty()) {
        return Status();
    }
    const int dir = place_.directory->fd();
    // A backup name that is already a link to the final file needs no rename (which would do
    // nothing, leaving the staged name): the staged link goes instead, so that between the
    // backups of a pair no other call is made.
    struct stat staged {};
    struct stat backup {};
    const bool linked = fstatat(dir, staged_.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0 &&
                        fstatat(dir, backup_.c_str(), &backup, AT_SYMLINK_NOFOLLOW) == 0 &&
                        staged.st_dev == backup.st_dev && staged.st_ino == backup.st_ino;
    if (linked ? unlinkat(dir, staged_.c_str(), 0) != 0
               : renameReplacing(dir, staged_.c_str(), backup_.c_str()) != 0) {
        return Status::error(label(), because("cannot keep the previous contents as " +
                                                  place_.directory->pathOf(backup_),
                                              errno));
    }
    forgetTemporary(stagedTicket_);
    stagedTicket_ = -1;
    staged_.clear();
    backupMade_ = true;
    refreshed_ = state_ == State::Kept;
    return Status();
}

Status OutputFile::unmakeBackup() {
    if (!backupMade_) {
        return Status();
    }
    backupMade_ = false;
    const int dir = place_.directory->fd();
    if (older_.empty()) {
        // There was no older backup: the name goes; the file it names keeps its own.
        if (unlinkat(dir, backup_.c_str(), 0) != 0 && errno != ENOENT) {
            return Status::error(label(), because("cannot remove the backup " +
                                                      place_.directory->pathOf(backup_) +
                                                      " of the contents it kept",
                                                  errno));
        }
        return Status();
    }
    if (renameReplacing(dir, older_.c_str(), backup_.c_str()) != 0) {
        const int error = errno;
        forgetTemporary(olderTicket_);
        olderTicket_ = -1;
        const std::string kept = setAside(*place_.directory, place_.base, older_);
        older_.clear();
        return Status::error(label(), because("its older backup is kept as " +
                                                  place_.directory->pathOf(kept) + ", not as " +
                                                  place_.directory->pathOf(backup_),
                                              error));
    }
    // A rename over another name of the same file did nothing.
    removeName(older_, "a second name of its older backup");
    forgetTemporary(olderTicket_);
    olderTicket_ = -1;
    older_.clear();
    return Status();
}

void OutputFile::dropMarker() {
    if (!marker_.empty()) {
        removeName(marker_, "a note of where its previous file went");
        marker_.clear();
    }
    forgetTemporary(markerTicket_);
    markerTicket_ = -1;
}

void OutputFile::dropStaged() {
    for (auto [name, ticket] :
         {std::make_pair(&staged_, &stagedTicket_), std::make_pair(&older_, &olderTicket_)}) {
        // The directory is looked at only when there is a name: an output discarded at exit
        // may outlive it.
        if (!name->empty()) {
            removeName(*name, name == &staged_ ? "a second name of its previous file"
                                               : "a second name of its older backup");
            name->clear();
        }
        forgetTemporary(*ticket);
        *ticket = -1;
    }
    backupMade_ = false;
}

Status OutputFile::settle(const std::string &backupSuffix) {
    state_ = State::Published;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (backupMade_) {
        // The previous file has its backup name already: its temporary's name goes, which
        // frees nothing.
        backupMade_ = false;
        if (!previous_.empty() && previous_ != backup_) {
            removeName(previous_, "a second name of its previous file, kept as " +
                                      place_.directory->pathOf(backup_));
        }
        forgetTemporary(ticket_);
        ticket_ = -1;
        previous_.clear();
        return Status();
    }
    if (previous_.empty() || backupSuffix.empty()) {
        return Status();
    }
    const std::string backup = place_.base + backupSuffix;
    if (renameReplacing(place_.directory->fd(), previous_.c_str(), backup.c_str()) != 0) {
        const int error = errno;
        Status s = Status::error(label(), because("replaced, but its previous contents remain as " +
                                                      setPreviousAside() + ", not as " +
                                                      place_.directory->pathOf(backup),
                                                  error));
        keepPrevious();
        return s;
    }
    // When the backup name was a hard link to the previous file, the rename did nothing and
    // the previous file's temporary name is still there; the backup holds its contents.
    struct stat left {};
    if (fstatat(place_.directory->fd(), previous_.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
        removeName(previous_, "a second name of its previous file, kept as " +
                                  place_.directory->pathOf(backup));
    }
    forgetTemporary(ticket_);
    ticket_ = -1;
    previous_.clear();
    return Status();
}

std::string OutputFile::setPreviousAside() {
    if (previous_.empty()) {
        return std::string();
    }
    previous_ = setAside(*place_.directory, place_.base, previous_);
    return place_.directory->pathOf(previous_);
}

void OutputFile::keepPrevious() {
    forgetTemporary(ticket_);
    ticket_ = -1;
    previous_.clear();
}

Status OutputFile::removePrevious() {
    if (state_ == State::Published && !older_.empty()) {
        // The older backup, replaced by the new one.
        removeName(older_, "the older backup it replaced");
        forgetTemporary(olderTicket_);
        olderTicket_ = -1;
        older_.clear();
    }
    if (state_ != State::Published || previous_.empty()) {
        return Status();
    }
    if (previous_ == backup_) {
        keepPrevious(); // the previous file is the backup
        return Status();
    }
    const int dir = place_.directory->fd();
    Status s;
    if (unlinkat(dir, previous_.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        s = Status::error(
            label(),
            because("replaced, but its previous contents remain as " + setPreviousAside(), error));
    }
    keepPrevious();
    return s;
}

void OutputFile::release() {
    forgetTemporary(ticket_);
    ticket_ = -1;
    // What was written, handed to the disk or synced was of the descriptor that goes.
    written_ = 0;
    writtenBack_ = 0;
    pagesPending_ = 0;
    synced_ = false;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void OutputFile::removeName(const std::string &name, const std::string &what) {
    if (unlinkat(place_.directory->fd(), name.c_str(), 0) == 0 || errno == ENOENT) {
        return;
    }
    leftBehind_.add(
        Status::error(label(), because("cannot remove " + place_.directory->pathOf(name) + ", " +
                                           what + " (the next run removes it)",
                                       errno)));
}

Status OutputFile::takeLeftBehind() {
    Status left = leftBehind_;
    leftBehind_ = Status();
    return left;
}

void OutputFile::discard() {
    dropStaged();
    dropMarker();
    switch (state_) {
    case State::Empty:
    case State::Kept:
        break;
    case State::Writing:
        if (!temporary_.empty()) {
            removeName(temporary_, "a new file it did not publish");
        }
        break;
    case State::Swapped:
        // Published without being settled: the final name stays, the previous file goes.
        (void)settle("");
        (void)removePrevious();
        break;
    case State::Published:
        (void)removePrevious();
        break;
    }
    release();
    temporary_.clear();
    previous_.clear();
    backup_.clear();
    state_ = State::Empty;
}
