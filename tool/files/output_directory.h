// Where outputs go: the directories of their final files (found by following symbolic links),
// each opened once and locked for the run, and the checks a run makes on an output's place
// before it writes anything.
#ifndef UPDATEMAP_TOOL_OUTPUT_DIRECTORY_H
#define UPDATEMAP_TOOL_OUTPUT_DIRECTORY_H

#include "tool/base/status.h"
#include "tool/platform/linux_calls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

// Receives a warning line (without the program name).
using WarningHandler = std::function<void(const std::string &text)>;

// What the clean-up of leftovers must know of the run (tidyLeftovers).
struct LeftoverRules {
    // True for a file (device, inode) that the run needs: an input or its configuration.
    std::function<bool(std::uint64_t, std::uint64_t)> spare;
    // Told what the clean-up did that the user should know, and what it could not do.
    std::function<void(const std::string &)> warn;
    // Told each file that spare names whose second name was removed, with its change time
    // before.
    std::function<void(std::uint64_t, std::uint64_t, const timespec &)> removedName;
};

// A directory that receives outputs, held open for the run.
class OutputDirectory {
public:
    OutputDirectory(int fd, std::string path, std::uint64_t device, std::uint64_t inode)
        : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory &) = delete;
    OutputDirectory &operator=(const OutputDirectory &) = delete;

    // Descriptor of the directory, the base of every name inside it.
    int fd() const { return fd_; }
    // Path of the directory, for messages.
    const std::string &path() const { return path_; }
    // Names the directory path in messages from now on.
    void renameForMessages(std::string path) { path_ = std::move(path); }
    // Path of name inside the directory, for messages.
    std::string pathOf(const std::string &name) const { return path_ + "/" + name; }
    // Identity of the directory, to share one object among outputs and to order locks.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // Takes the advisory lock that runs writing this directory hold until they end; onWait is
    // called first when another run holds it.
    Status lock(const std::function<void(const OutputDirectory &)> &onWait);
    // Deals with the temporaries that earlier runs left for the final files of finals when they
    // were killed, by what each holds (temporary_name.h), in one pass over the directory:
    // previous files and older backups get their names back, or a name the user sees; the
    // rest is removed. Files spare says the run needs (by device and inode: an input named
    // like a temporary) are left alone. Each name given back or kept, and each that could not
    // be removed or renamed, is told to warn. Only called while the lock is held.
    struct Final {
        std::string base;   // the final file's name
        std::string backup; // the name of its backup ("" for base + "~")
    };
    // A second name of a file that spare names is removed all the same (the file keeps its
    // other name), after which removedName is told the file and the change time it had, which
    // the removal changed.
    void tidyLeftovers(const std::vector<Final> &finals, const LeftoverRules &rules) const;
    // Makes the directory's entries durable.
    Status sync() const;
    // Replaces the call that sync makes (syncDirectory), so that tests can make it fail.
    void replaceSyncCall(int (*call)(int)) { syncCall_ = call; }

private:
    int (*syncCall_)(int) = syncDirectory;
    int fd_;
    std::string path_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

// Where an output's bytes end up: a directory and the name of the final file in it, found by
// following symbolic links from the name the user knows.
struct OutputPlace {
    std::string label;                    // the output as named for the user, for messages
    OutputDirectory *directory = nullptr; // the directory of the final file
    std::string base;                     // the name of the final file in that directory
    // For an output an option names, how messages name it ("--report 'r.json'"), else "".
    std::string asked;
};

// The directories of a run's outputs, each opened once.
class OutputPlan {
public:
    // Finds the final file of name in directory dir ("" for the working directory), following
    // symbolic links; a dangling link names the file to create. Fails, naming both, when an
    // output already added ends at the same final file.
    // asked is how messages name an output that an option gives ("" for the others).
    Status add(const std::string &dir, const std::string &name, OutputPlace &place,
               const std::string &asked = "");
    // Notes the name that the previous file of place is kept under, for the clean-up of
    // leftovers.
    void noteBackup(const OutputPlace &place, const std::string &backupName);
    // Locks every directory, in one order for all runs so that two runs cannot deadlock, then
    // deals with the leftovers of dead runs for each output (tidyLeftovers), except the files
    // spare names, telling warn what it did that the user should know.
    Status lockAll(const std::function<void(const OutputDirectory &)> &onWait,
                   const LeftoverRules &rules = {});
    // True when a killed run left the previous file of an output whose final name is missing
    // under a temporary's name, which the clean-up gives back (tidyLeftovers): an input of the
    // run may be that file, to be found only then.
    bool finalNameToRestore() const;
    // Lets other runs into every directory at once: for what the run still does that may wait
    // on a reader (a report into a pipe) and touches none of its files.
    void unlockAll();
    // True when add found two outputs leading to one file: the run must write nothing.
    bool aliased() const { return aliased_; }

private:
    bool aliased_ = false;
    std::vector<std::unique_ptr<OutputDirectory>> directories_;
    std::vector<OutputPlace> places_;
    std::vector<std::string> backups_; // for each of places_, its backup's name, or ""
};

// Calls each with the name of every entry of the open directory dir until it returns true;
// false when the directory cannot be listed.
bool eachNameIn(int dir, const std::function<bool(const std::string &)> &each);

// How many names the final file of place has besides its own, not counting the temporaries
// of killed runs that are links to it (which the clean-up removes): 0 where it has no other or
// does not exist.
std::uint64_t otherNamesOf(const OutputPlace &place);

// Checks that the final file of place, if there is one, may be replaced: a regular file the
// caller may write and, in a sticky directory, rename. Warns when other hard links keep the
// old contents.
Status checkFinalFile(const OutputPlace &place, const WarningHandler &warn);

// Checks what publishing to place will need of its final file, before anything is written
// (checkFinalFile); checkWritableDirectory checks its directory.
Status checkOutputPlace(const OutputPlace &place, const WarningHandler &warn);
// Checks, in a dry run and a real run alike and before any input is read, that outputs can be
// made in directory: the permission to add names in it (which a read-only filesystem refuses
// as well) and, where the filesystem has them, a file without a name. No name is made, so that
// a dry run, or a run that fails before writing, leaves the directory and its times as they
// were; what the probe cannot foresee, a real run meets when it makes its temporaries. Fails
// with "folder "PATH": not writable: why".
Status checkWritableDirectory(const OutputDirectory &directory);
// Checks that the previous file of place can be kept as its name plus suffix: that name is
// free or holds something a rename replaces, not a directory nor a file marked immutable or
// append-only. Found only after the swap, that would leave the previous contents under a
// temporary name and a set of backups from two runs.
Status checkBackupPlace(const OutputPlace &place, const std::string &suffix);

// Why a name that holds something other than a regular file (of mode) cannot be replaced.
std::string notAFile(unsigned mode);

// The identity of a file, to compare it with open files.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// The identity of the final file of place as it is now (say, to find whether it is an open
// input), with one stat.
FileIdentity finalFileIdentity(const OutputPlace &place);

// True when the file at path (following symbolic links, as for an output) would be the final
// file of place, whether or not it exists yet.
bool leadsToFinalFile(const std::string &path, const OutputPlace &place);

// Follows the symbolic links from path to the file that a rename over path would replace, as
// the kernel would, and splits that into its directory and name; 0 or an errno value.
int finalFileOf(std::string path, std::string &dir, std::string &base);

#endif // UPDATEMAP_TOOL_OUTPUT_DIRECTORY_H
