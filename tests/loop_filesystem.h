// A small filesystem of a given type on a loop device, for the tests of the paths that only
// filesystems sharing blocks take (XFS with reflink, btrfs). Only root can make one, and only
// where the tools for the type are installed; otherwise why() says what is missing, and the
// test skips with it. Unmounted, detached and removed with the object.
#ifndef UPDATEMAP_TESTS_LOOP_FILESYSTEM_H
#define UPDATEMAP_TESTS_LOOP_FILESYSTEM_H

#include "tool_runner.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <stdlib.h>
#include <unistd.h>

class LoopFilesystem {
public:
    // type is "xfs", "btrfs" or "ext4-128" (ext4 with 128-byte inodes, which keep times in
    // whole seconds).
    explicit LoopFilesystem(const std::string &type) : type_(type) {
        if (geteuid() != 0) {
            why_ = "only root can make a loop filesystem";
            return;
        }
        const bool ext4 = type == "ext4-128";
        const std::string mkfs = ext4 ? "mkfs.ext4" : "mkfs." + type;
        if (!run("command -v " + mkfs + " >/dev/null 2>&1")) {
            why_ = mkfs + " is not installed (" +
                   (type == "xfs" ? "xfsprogs"
                    : ext4        ? "e2fsprogs"
                                  : "btrfs-progs") +
                   ")";
            return;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/updatemap-loop.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            why_ = "cannot make a folder for the image";
            return;
        }
        base_ = pattern;
        image_ = base_ + "/image";
        path_ = base_ + "/mnt";
        const std::string options = type == "xfs" ? "-q -m reflink=1"
                                    : ext4        ? "-q -F -I 128"
                                                  : "-q";
        // XFS wants at least 300 MiB; the image is sparse, so it costs what is written.
        if (!run("truncate -s 320M " + image_ + " && " + mkfs + " " + options + " " + image_ +
                 " >/dev/null 2>&1 && mkdir " + path_)) {
            why_ = mkfs + " failed";
            return;
        }
        if (!run("mount -o loop " + image_ + " " + path_ + " >/dev/null 2>&1")) {
            why_ = "cannot mount a loop device here (in a container without loop devices?)";
            return;
        }
        mounted_ = true;
    }
    ~LoopFilesystem() {
        if (mounted_) {
            // A loop device attached by mount is detached when it is unmounted.
            // Lazily where a file is still open on it (a test that failed midway).
            (void)run("umount " + path_ + " 2>/dev/null || umount -l " + path_);
        }
        if (!base_.empty()) {
            (void)run("rm -rf " + base_);
        }
    }
    LoopFilesystem(const LoopFilesystem &) = delete;
    LoopFilesystem &operator=(const LoopFilesystem &) = delete;

    // True when the filesystem is mounted at path().
    bool ready() const { return mounted_; }
    // Why it is not, for the skip message.
    std::string why() const { return type_ + ": " + why_; }
    const std::string &path() const { return path_; }

private:
    static bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

    std::string type_;
    std::string why_;
    std::string base_, image_, path_;
    bool mounted_ = false;
};

// A scratch folder under base ("" for the usual place), such as a loop filesystem's path.
inline std::unique_ptr<ScratchDir> scratchIn(const std::string &base) {
    const char *was = std::getenv("TMPDIR");
    const std::string saved = was != nullptr ? was : "";
    if (!base.empty()) {
        setenv("TMPDIR", base.c_str(), 1);
    }
    auto dir = std::make_unique<ScratchDir>();
    if (was != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    return dir;
}

// Calls body(type, dir) with a scratch folder on each filesystem type that shares blocks (XFS
// with reflink, btrfs) that can be made here; each that cannot is told as skipped, with why.
inline void
onSharingFilesystems(const std::function<void(const char *type, const ScratchDir &dir)> &body) {
    for (const char *type : {"xfs", "btrfs"}) {
        LoopFilesystem fs(type);
        if (!fs.ready()) {
            std::printf("skipped on %s\n", fs.why().c_str());
            continue;
        }
        body(type, *scratchIn(fs.path()));
    }
}

#endif // UPDATEMAP_TESTS_LOOP_FILESYSTEM_H
