// Outputs that become visible only complete and durable. Each output is written to a temporary
// in the directory of its final file (anonymous where the filesystem allows, so a run that dies
// leaves nothing), and a group of outputs is swapped in with its names all at once or not at
// all. Runs that write one directory take turns through a lock on the directory.
#ifndef UPDATEMAP_TOOL_OUTPUT_FILE_H
#define UPDATEMAP_TOOL_OUTPUT_FILE_H

#include "tool/byte_stream.h"
#include "tool/status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

// Receives a warning line (without the program name).
using WarningHandler = std::function<void(const std::string &text)>;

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
    // Identity of the directory, to share one object among outputs and to order locks.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // Takes the advisory lock that runs writing this directory hold until they end; onWait is
    // called first when another run holds it.
    Status lock(const std::function<void(const OutputDirectory &)> &onWait);
    // Removes the temporaries for the final files named in bases that earlier runs left when
    // they were killed, in one pass over the directory; only safe while the lock is held.
    void removeLeftovers(const std::vector<std::string> &bases) const;
    // Makes the directory's entries durable.
    Status sync() const;
    // Replaces the call that sync makes (fsync), so that tests can make it fail.
    void replaceSyncCall(int (*call)(int)) { syncCall_ = call; }

private:
    int (*syncCall_)(int) = fsync;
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
};

// The directories of a run's outputs, each opened once.
class OutputPlan {
public:
    // Finds the final file of name in directory dir ("" for the working directory), following
    // symbolic links; a dangling link names the file to create.
    Status add(const std::string &dir, const std::string &name, OutputPlace &place);
    // Locks every directory, in one order for all runs so that two runs cannot deadlock, then
    // removes the leftovers of dead runs for each output.
    Status lockAll(const std::function<void(const OutputDirectory &)> &onWait);

private:
    std::vector<std::unique_ptr<OutputDirectory>> directories_;
    std::vector<OutputPlace> places_;
};

// Checks, creating nothing, what OutputFile::create checks: that the directory of place takes
// new files and that an existing final file is a regular file the caller may write.
Status checkOutputPlace(const OutputPlace &place, const WarningHandler &warn);

// Suffix of the names of temporaries: "<final name>.tmp.XXXXXX".
constexpr const char *kTemporaryInfix = ".tmp.";

// An output written to a temporary and swapped in under its final name by publishOutputs.
class OutputFile : public ByteSink {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() override { discard(); }

    // Creates the temporary for place. An existing final file must be a regular file the
    // caller may write; the output gets its mode, owner and group where permitted, and a
    // warning when other hard links keep its old contents. With anonymous false, or on a
    // filesystem without anonymous files, the temporary is named from the start.
    Status create(const OutputPlace &place, const WarningHandler &warn, bool anonymous = true);
    // Drops the cached pages of the file this output is to replace, so that writing the output
    // reuses their memory instead of taking memory the system has not touched lately (which on
    // a virtual machine can cost as much as the writing). For a previous file that the run no
    // longer reads; its contents are untouched.
    void releasePreviousCache() const;
    Status write(const std::uint8_t *data, std::size_t count) override;
    // With on set, starts writing to disk what was written every kWriteBehindEvery bytes.
    void writeBehind(bool on) { writeBehind_ = on; }
    // Ends the writing; with durable set, starts writing the data to disk so that this
    // overlaps with the rest of the run.
    Status finish(bool durable);
    // Closes and removes the temporary, if any; the final name keeps what it held.
    void discard();

    // The output as the user knows it.
    const std::string &label() const { return place_.label; }
    // True between a successful create and publishing or discarding.
    bool active() const { return fd_ >= 0; }
    // The name of the temporary in the directory, or "" while it is anonymous.
    const std::string &temporaryName() const { return temporary_; }
    // Waits until the previous file that publishing replaced is removed (publishing only starts
    // that); a failure names where the previous contents remain.
    Status awaitRemoval();

private:
    friend class Publisher;
    // Starts writing count bytes at offset to disk, without waiting for it.
    void startWriteback(std::uint64_t offset, std::uint64_t count) const;
    // Waits until the data is on disk.
    Status syncData();
    // Gives an anonymous temporary a name in the directory.
    Status nameTemporary();
    // Swaps the temporary in under the final name; the previous file, if any, is left under
    // the temporary's name.
    Status swapIn();
    // Undoes swapIn.
    Status swapBack();
    // Removes the previous file that swapIn left under the temporary's name.
    Status removeReplaced();
    // Starts removing that previous file in the background where the system allows, else
    // removes it now; awaitRemoval gives the outcome.
    void startRemoval();
    // Closes the descriptor after publishing, keeping the final name.
    void release();

    OutputPlace place_;
    int fd_ = -1;
    std::string temporary_; // name of the temporary (then of the previous file) in the directory
    int ticket_ = -1;       // registration for removal on a fatal signal
    bool swapped_ = false;
    bool hadFile_ = false; // the final name held a file when swapIn ran
    int removal_ = -1;     // the background removal of the previous file, while in flight
    Status removed_;       // the outcome of removing it, once known
    bool writeBehind_ = false;
    std::uint64_t written_ = 0;     // bytes written
    std::uint64_t writtenBack_ = 0; // bytes handed to the disk by writeBehind
    // Bytes written between two starts of writeback.
    static constexpr std::uint64_t kWriteBehindEvery = std::uint64_t{16} << 20;
};

// How publishing a group ended.
enum class Published {
    Kept,     // no name changed; the names keep their previous contents
    Replaced, // every name holds its new contents
    Mixed,    // a name changed and could not be restored; the message says which
};

// The outcome of publishing one group.
struct PublishResult {
    Published state = Published::Kept;
    Status status; // why, when the group is not cleanly replaced
};

// Publishes groups of finished outputs: within a group, every output replaces its final name
// or none does. With durable set, each output's data is on disk before its name changes and
// the directories are synced after. Catchable signals wait until the names are settled. The
// previous files are then removed in the background; each output's awaitRemoval tells how
// that ended.
std::vector<PublishResult> publishOutputs(const std::vector<std::vector<OutputFile *>> &groups,
                                          bool durable);

#endif // UPDATEMAP_TOOL_OUTPUT_FILE_H
