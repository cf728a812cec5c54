// The list of a run's files and its one check before anything is written.
#include "tool/run/run_files.h"

#include "tool/files/output_directory.h"
#include "tool/platform/linux_calls.h"

#include <atomic>
#include <cctype>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> pretendFolding{false};

// True when the roles a and b may be one file: reading it twice, or reading and replacing it
// in one run in place.
bool mayShare(FileRole a, FileRole b) {
    const auto onlyRead = [](FileRole r) {
        return r == FileRole::Configuration || r == FileRole::Input;
    };
    // A backup replaces an older one of the same name by design.
    return (onlyRead(a) && onlyRead(b)) || (a == FileRole::Input && b == FileRole::Output) ||
           (a == FileRole::Output && b == FileRole::Input) ||
           (a == FileRole::Backup && b == FileRole::Backup);
}

// Which of two files a message about them starts with: the one that takes the other's place,
// the report before the picture before a backup before an output.
int replacing(FileRole role) {
    return role == FileRole::Report    ? 4
           : role == FileRole::Picture ? 3
           : role == FileRole::Backup  ? 2
           : role == FileRole::Output  ? 1
                                       : 0;
}

// name with the case of each ASCII letter turned over.
std::string otherCase(std::string name) {
    for (char &c : name) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::islower(u) != 0 ? std::toupper(u) : std::tolower(u));
    }
    return name;
}

// Sets the name part of file: the directory dir and base as that directory compares it.
void setName(RunFile &file, int dir, const std::string &base) {
    struct stat d {};
    if (fstat(dir, &d) != 0) {
        return;
    }
    file.named = true;
    file.directoryDevice = static_cast<std::uint64_t>(d.st_dev);
    file.directoryInode = static_cast<std::uint64_t>(d.st_ino);
    file.name = comparedName(base, foldsCase(dir));
}

} // namespace

std::string comparedName(const std::string &name, bool folds) {
    if (!folds) {
        return name;
    }
    std::string folded = name;
    for (char &c : folded) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

bool foldsCase(int dir) {
    if (pretendFolding.load()) {
        return true;
    }
    if (saysItFoldsCase(dir)) {
        return true;
    }
    // A filesystem that folds case without saying so (exFAT and FAT through FUSE, which even
    // report another inode for each spelling): a name it holds, spelt otherwise, still opens,
    // though no entry is spelt so.
    std::string spelt;
    eachNameIn(dir, [&spelt](const std::string &name) {
        if (name != otherCase(name)) {
            spelt = name;
        }
        return !spelt.empty();
    });
    if (spelt.empty()) {
        return false;
    }
    const std::string other = otherCase(spelt);
    struct stat st {};
    if (fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    bool listed = false;
    eachNameIn(dir, [&](const std::string &name) {
        listed = name == other;
        return listed;
    });
    return !listed;
}

void pretendCaseFolding(bool on) {
    pretendFolding = on;
}

RunFile fileInDirectory(FileRole role, int dir, const std::string &dirPath,
                        const std::string &base) {
    RunFile file;
    file.role = role;
    file.path = dirPath + "/" + base;
    struct stat st {};
    if (fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        file.exists = true;
        file.device = static_cast<std::uint64_t>(st.st_dev);
        file.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    setName(file, dir, base);
    return file;
}

RunFile fileAtPath(FileRole role, const std::string &path) {
    RunFile file;
    file.role = role;
    file.path = path;
    std::string dirPath;
    std::string base;
    if (finalFileOf(path, dirPath, base) != 0) {
        return file;
    }
    const int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return file;
    }
    file = fileInDirectory(role, dir, dirPath, base);
    file.path = path;
    ::close(dir);
    return file;
}

RunFile fileOfDescriptor(FileRole role, int fd) {
    RunFile file;
    file.role = role;
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode) &&
        !S_ISSOCK(st.st_mode)) {
        file.exists = true;
        file.device = static_cast<std::uint64_t>(st.st_dev);
        file.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return file;
}

std::vector<Status> conflictsOf(const std::vector<RunFile> &files) {
    std::vector<Status> conflicts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            const RunFile *a = &files[i];
            const RunFile *b = &files[j];
            // A backup replaces a name only: another name of the file it replaces (a hard
            // link, as an older backup of the output may be) keeps the file. A file known only
            // by a descriptor (standard output) is written into, whatever its names.
            const bool byDescriptor = !a->named || !b->named;
            const bool sameFile =
                a->exists && b->exists && a->device == b->device && a->inode == b->inode &&
                ((a->role != FileRole::Backup && b->role != FileRole::Backup) || byDescriptor);
            const bool sameName = a->named && b->named &&
                                  a->directoryDevice == b->directoryDevice &&
                                  a->directoryInode == b->directoryInode && a->name == b->name;
            if ((!sameFile && !sameName) || mayShare(a->role, b->role) ||
                (a->role == FileRole::Output && b->role == FileRole::Output)) {
                continue;
            }
            if (replacing(a->role) > replacing(b->role)) {
                std::swap(a, b);
            }
            conflicts.push_back(
                Status::error(b->label, "it would replace " + a->what + ", " + b->path));
        }
    }
    return conflicts;
}
