// The folders of the outputs: following links, the lock, leftovers, and the check that a
// folder can take the outputs.
#include "tool/files/output_directory.h"

#include "tool/base/wording.h"
#include "tool/files/temporary_name.h"
#include "tool/platform/linux_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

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

// True when the sticky bit of the directory dir keeps this caller from renaming over file:
// only the owner of the file or of the directory (or root) may, which a swap and a backup do.
bool stickyForbidsReplacing(int dir, const struct stat &file) {
    struct stat here {};
    const uid_t me = geteuid();
    return fstat(dir, &here) == 0 && (here.st_mode & S_ISVTX) != 0 && me != 0 &&
           file.st_uid != me && here.st_uid != me;
}

} // namespace

int finalFileOf(std::string path, std::string &dir, std::string &base) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                break; // the file is created (a dangling link creates its target)
            }
            return errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            break;
        }
        if (hops == 40) {
            return ELOOP;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) {
            return errno;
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
    splitPath(path, dir, base);
    if (base.empty() || base == "." || base == "..") {
        return EISDIR;
    }
    return 0;
}

Status checkFinalFile(const OutputPlace &place, const WarningHandler &warn) {
    const int dir = place.directory->fd();
    const char *base = place.base.c_str();
    struct stat old {};
    if (fstatat(dir, base, &old, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status()
                               : Status::error(place.label, because("cannot replace", errno));
    }
    if (!S_ISREG(old.st_mode)) {
        return Status::error(place.label, notAFile(old.st_mode));
    }
    // Replacing a file the caller may not write would sidestep its permissions.
    if (faccessat(dir, base, W_OK, AT_EACCESS) != 0) {
        return Status::error(place.label, because("cannot replace", errno));
    }
    if (stickyForbidsReplacing(dir, old)) {
        return Status::error(place.label, because("cannot replace", EPERM));
    }
    if (old.st_nlink > 1 && warn) {
        if (const std::uint64_t others = otherNamesOf(place)) {
            warn(place.label + ": " + std::to_string(others) +
                 " other hard link(s) to it keep the previous contents");
        }
    }
    return Status();
}

OutputDirectory::~OutputDirectory() {
    ::close(fd_);
}

Status OutputDirectory::lock(const std::function<void(const OutputDirectory &)> &onWait) {
    if (lockExclusive(fd_, false) == 0) {
        return Status();
    }
    if (errno != EWOULDBLOCK) {
        return Status::error(path_, because("cannot lock the directory", errno));
    }
    if (onWait) {
        onWait(*this);
    }
    while (lockExclusive(fd_, true) != 0) {
        if (errno != EINTR) {
            return Status::error(path_, because("cannot lock the directory", errno));
        }
    }
    return Status();
}

bool eachNameIn(int dir, const std::function<bool(const std::string &)> &each) {
    const int listFd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = listFd < 0 ? nullptr : fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        return false;
    }
    while (const dirent *e = readdir(list)) {
        if (each(std::string(e->d_name))) {
            break;
        }
    }
    closedir(list);
    return true;
}

std::uint64_t otherNamesOf(const OutputPlace &place) {
    const int dir = place.directory->fd();
    struct stat there {};
    if (fstatat(dir, place.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_nlink <= 1) {
        return 0;
    }
    std::uint64_t others = static_cast<std::uint64_t>(there.st_nlink) - 1;
    eachNameIn(dir, [&](const std::string &name) {
        struct stat st {};
        if (isTemporaryOf(name, place.base) &&
            fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == there.st_dev && st.st_ino == there.st_ino && others > 0) {
            --others;
        }
        return false;
    });
    return others;
}

void OutputDirectory::tidyLeftovers(const std::vector<Final> &finals,
                                    const LeftoverRules &rules) const {
    const auto &spare = rules.spare;
    const auto &warn = rules.warn;
    struct Leftover {
        std::string name;
        FreshName kind;
    };
    std::vector<std::vector<Leftover>> found(finals.size());
    eachNameIn(fd_, [&](const std::string &name) {
        for (std::size_t i = 0; i < finals.size(); ++i) {
            FreshName kind{};
            if (isTemporaryOf(name, finals[i].base, kind)) {
                found[i].push_back(Leftover{name, kind});
                break;
            }
        }
        return false;
    });
    const auto tell = [&warn](const std::string &text) {
        if (warn) {
            warn(text);
        }
    };
    const auto exists = [this](const std::string &name) {
        struct stat st {};
        return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // Renames from to to, which must be free; false, told, where it cannot be.
    const auto giveName = [&](const std::string &from, const std::string &to,
                              const std::string &what) {
        int error = renameWithoutReplacing(fd_, from.c_str(), to.c_str()) == 0 ? 0 : errno;
        if (renameUnsupported(error)) {
            // Without RENAME_NOREPLACE: the name is free, and the lock keeps other runs out.
            error = exists(to) ? EEXIST
                               : (renameReplacing(fd_, from.c_str(), to.c_str()) == 0 ? 0 : errno);
        }
        if (error != 0) {
            tell(because("a killed run left " + what + " as " + pathOf(from) +
                             ", and it cannot be given back its name " + pathOf(to),
                         error));
            return false;
        }
        tell("a killed run left " + what + " as " + pathOf(from) + "; it is " + pathOf(to) +
             " again");
        return true;
    };
    // The name a marker holds, or "" (a name is at most 255 bytes).
    const auto markedName = [this](const std::string &marker) {
        const int fd = openat(fd_, marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            return std::string();
        }
        char text[256];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        return n > 0 && n < 256 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    };
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const std::string &base = finals[i].base;
        const std::string backup = finals[i].backup.empty() ? base + "~" : finals[i].backup;
        std::vector<Leftover> &left = found[i];
        // What spare names is the run's own (an input named like a temporary): left alone,
        // unless it is only a second name of a file with another (a link a killed run made to
        // an input in place), whose removal takes nothing from the file.
        std::vector<std::string> ofNeeded; // second names of files the run needs
        const auto needed = [&](const Leftover &l) {
            struct stat st {};
            if (fstatat(fd_, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                return true;
            }
            if (!spare || !spare(static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino))) {
                return false;
            }
            if (st.st_nlink > 1 && (l.kind == FreshName::New || l.kind == FreshName::Link)) {
                ofNeeded.push_back(l.name);
            }
            return true;
        };
        left.erase(std::remove_if(left.begin(), left.end(), needed), left.end());
        for (const std::string &name : ofNeeded) {
            struct stat st {};
            if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (unlinkat(fd_, name.c_str(), 0) != 0) {
                tell(because("cannot remove " + pathOf(name) + ", left by a killed run", errno));
            } else if (rules.removedName) {
                rules.removedName(static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino), timesOf(st).changed);
            }
        }
        const auto firstOf = [&left](FreshName kind) {
            return std::find_if(left.begin(), left.end(),
                                [kind](const Leftover &l) { return l.kind == kind; });
        };
        // The final name first: a previous file moved aside goes back to it; so does the
        // previous file under the backup name a marker names.
        if (!exists(base)) {
            auto previous = firstOf(FreshName::Previous);
            if (previous != left.end()) {
                if (giveName(previous->name, base, "the previous " + base)) {
                    left.erase(previous);
                }
            } else {
                for (const Leftover &l : left) {
                    const std::string to = l.kind == FreshName::Moved ? markedName(l.name) : "";
                    // Only a name for a backup of base: a marker holds no other.
                    if (to.size() > base.size() && to.compare(0, base.size(), base) == 0 &&
                        to.find('/') == std::string::npos && exists(to)) {
                        (void)giveName(to, base, "the previous " + base);
                        break;
                    }
                }
            }
        }
        // Moved where the user sees it, as a name the clean-up never removes.
        const auto keepAside = [&](const std::string &name, const std::string &what) {
            std::string kept;
            const int error = withFreshName(
                base, kept,
                [&](const std::string &candidate) {
                    if (exists(candidate)) {
                        errno = EEXIST;
                        return false;
                    }
                    return renameReplacing(fd_, name.c_str(), candidate.c_str()) == 0;
                },
                FreshName::Kept);
            tell(error == 0 ? "a killed run left " + what + " as " + pathOf(name) +
                                  "; it is kept as " + pathOf(kept)
                            : because("a killed run left " + what + " as " + pathOf(name) +
                                          ", which cannot be renamed",
                                      error));
        };
        for (const Leftover &l : left) {
            if (l.kind == FreshName::Older && !exists(backup)) {
                (void)giveName(l.name, backup, "the older backup " + backup);
                continue;
            }
            if (l.kind == FreshName::Older && !exists(base)) {
                // The killed run had not replaced the output yet: the older backup stays.
                keepAside(l.name, "the older backup " + backup);
                continue;
            }
            if (l.kind == FreshName::Previous) {
                // The new file has the final name: the previous one stays where the user sees it.
                keepAside(l.name, "the previous " + base);
                continue;
            }
            // A new file, a second name of a file that has its own, or an older backup that
            // the killed run had replaced.
            if (unlinkat(fd_, l.name.c_str(), 0) != 0 && errno != ENOENT) {
                tell(because("cannot remove " + pathOf(l.name) + ", left by a killed run", errno));
            }
        }
    }
}

Status OutputDirectory::sync() const {
    if (syncCall_(fd_) != 0 && errno != EINVAL) {
        return Status::error(path_, because("cannot sync the directory", errno));
    }
    return Status();
}

Status OutputPlan::add(const std::string &dir, const std::string &name, OutputPlace &place,
                       const std::string &asked) {
    place = OutputPlace();
    const std::string label = dir.empty() ? name : (dir.back() == '/' ? dir : dir + "/") + name;
    std::string dirPath;
    std::string base;
    const int error = finalFileOf(label, dirPath, base);
    if (error != 0) {
        return Status::error(label, because("cannot replace", error));
    }
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int openError = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return Status::error(label, because("cannot open the directory " + dirPath, openError));
    }
    OutputDirectory *directory = nullptr;
    for (const auto &known : directories_) {
        if (known->device() == st.st_dev && known->inode() == st.st_ino) {
            ::close(fd);
            directory = known.get();
            // Named in messages the shortest way it was reached ("." rather than the path a
            // link such as /dev/stdout leads to).
            if (dirPath.size() < directory->path().size()) {
                directory->renameForMessages(dirPath);
            }
            break;
        }
    }
    if (directory == nullptr) {
        directories_.push_back(
            std::make_unique<OutputDirectory>(fd, dirPath, st.st_dev, st.st_ino));
        directory = directories_.back().get();
    }
    for (const OutputPlace &other : places_) {
        if (other.directory == directory && other.base == base) {
            // One file cannot receive two outputs: the second would replace the first. An
            // output an option names is the one that would take the other's place.
            aliased_ = true;
            if (!asked.empty() || !other.asked.empty()) {
                const bool mine = !asked.empty();
                const std::string replaced = !mine                 ? label
                                             : other.asked.empty() ? other.label
                                                                   : "the file of " + other.asked;
                return Status::error(mine ? asked : other.asked, "it would replace " + replaced +
                                                                     ", " +
                                                                     directory->pathOf(base));
            }
            return Status::error(label + " and " + other.label,
                                 "both lead to " + directory->pathOf(base));
        }
    }
    place.label = label;
    place.directory = directory;
    place.base = base;
    place.asked = asked;
    places_.push_back(place);
    backups_.emplace_back();
    return Status();
}

void OutputPlan::noteBackup(const OutputPlace &place, const std::string &backupName) {
    for (std::size_t i = 0; i < places_.size(); ++i) {
        if (places_[i].directory == place.directory && places_[i].base == place.base) {
            backups_[i] = backupName;
        }
    }
}

bool OutputPlan::finalNameToRestore() const {
    for (std::size_t i = 0; i < places_.size(); ++i) {
        const OutputDirectory &dir = *places_[i].directory;
        const std::string &base = places_[i].base;
        struct stat st {};
        if (fstatat(dir.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        bool found = false;
        eachNameIn(dir.fd(), [&](const std::string &name) {
            FreshName kind{};
            found = isTemporaryOf(name, base, kind) &&
                    (kind == FreshName::Previous || kind == FreshName::Moved);
            return found;
        });
        if (found) {
            return true;
        }
    }
    return false;
}

void OutputPlan::unlockAll() {
    for (const auto &d : directories_) {
        (void)flock(d->fd(), LOCK_UN);
    }
}

Status OutputPlan::lockAll(const std::function<void(const OutputDirectory &)> &onWait,
                           const LeftoverRules &rules) {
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
        std::vector<OutputDirectory::Final> finals;
        for (std::size_t i = 0; i < places_.size(); ++i) {
            if (places_[i].directory == d) {
                finals.push_back(OutputDirectory::Final{places_[i].base, backups_[i]});
            }
        }
        d->tidyLeftovers(finals, rules);
    }
    return Status();
}

Status checkBackupPlace(const OutputPlace &place, const std::string &suffix) {
    const int dir = place.directory->fd();
    const std::string backup = place.base + suffix;
    const std::string label = place.label + suffix;
    struct stat st {};
    if (fstatat(dir, backup.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status()
                               : Status::error(label, because("cannot keep the previous " +
                                                                  place.label + " under this name",
                                                              errno));
    }
    const bool locked = S_ISREG(st.st_mode) && cannotBeReplaced(dir, backup.c_str());
    const int error =
        S_ISDIR(st.st_mode) ? EISDIR : (locked || stickyForbidsReplacing(dir, st) ? EPERM : 0);
    return error == 0 ? Status()
                      : Status::error(label, because("cannot keep the previous " + place.label +
                                                         " under this name",
                                                     error));
}

Status checkOutputPlace(const OutputPlace &place, const WarningHandler &warn) {
    return checkFinalFile(place, warn);
}

Status checkWritableDirectory(const OutputDirectory &directory) {
    // Probes that make no name, so that the directory keeps its contents and its times: the
    // permission to add names, and where the filesystem has them, an anonymous temporary,
    // which also meets a full disk or an exhausted quota of inodes.
    int error = faccessat(directory.fd(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    struct stat st {};
    if (error == 0 && fstat(directory.fd(), &st) == 0 && st.st_nlink == 0) {
        error = ENOENT; // removed while open: nothing can be created in it
    }
    if (error == 0 && holdsNoFiles(directory.fd())) {
        // /proc and the like: no temporary can be made there, which only the real run would
        // find, after publishing the other outputs.
        return Status::error("folder " + quoteText(directory.path()),
                             "not writable: it holds no files (a folder of the kernel's own)");
    }
    if (error == 0) {
        bool unsupported = false;
        const int fd = openAnonymous(directory.fd(), unsupported);
        error = fd >= 0 || unsupported ? 0 : errno;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return error == 0 ? Status()
                      : Status::error("folder " + quoteText(directory.path()),
                                      because("not writable", error));
}

// Why a name that holds something other than a regular file cannot be replaced.
std::string notAFile(unsigned mode) {
    return S_ISDIR(mode) ? because("cannot replace", EISDIR) : "cannot replace: not a regular file";
}

FileIdentity finalFileIdentity(const OutputPlace &place) {
    FileIdentity id;
    struct stat st {};
    if (fstatat(place.directory->fd(), place.base.c_str(), &st, 0) == 0) {
        id.exists = true;
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return id;
}

bool leadsToFinalFile(const std::string &path, const OutputPlace &place) {
    std::string dir;
    std::string base;
    struct stat st {};
    return finalFileOf(path, dir, base) == 0 && base == place.base && stat(dir.c_str(), &st) == 0 &&
           static_cast<std::uint64_t>(st.st_dev) == place.directory->device() &&
           static_cast<std::uint64_t>(st.st_ino) == place.directory->inode();
}
