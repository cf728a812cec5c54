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
        warn(place.label + ": " + std::to_string(old.st_nlink - 1) +
             " other hard link(s) to it keep the previous contents");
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

void OutputDirectory::removeLeftovers(
    const std::vector<std::string> &bases,
    const std::function<bool(std::uint64_t, std::uint64_t)> &spare) const {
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
            struct stat finalFile {};
            // Where the final name is missing, a run on a filesystem without exchange or links
            // was killed between moving the previous file aside and moving the new one in: one
            // of these holds the previous contents, so they stay for the user.
            if (isTemporaryOf(e->d_name, base) &&
                fstatat(fd_, base.c_str(), &finalFile, AT_SYMLINK_NOFOLLOW) == 0) {
                found.emplace_back(e->d_name);
                break;
            }
        }
    }
    closedir(list);
    for (const std::string &name : found) {
        struct stat st {};
        if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            (!spare || !spare(static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)))) {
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
            // One file cannot receive two outputs: the second would replace the first.
            aliased_ = true;
            return Status::error(label + " and " + other.label,
                                 "both lead to " + directory->pathOf(base));
        }
    }
    place.label = label;
    place.directory = directory;
    place.base = base;
    places_.push_back(place);
    return Status();
}

void OutputPlan::unlockAll() {
    for (const auto &d : directories_) {
        (void)flock(d->fd(), LOCK_UN);
    }
}

Status OutputPlan::lockAll(const std::function<void(const OutputDirectory &)> &onWait,
                           const std::function<bool(std::uint64_t, std::uint64_t)> &spare) {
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
        d->removeLeftovers(bases, spare);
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
