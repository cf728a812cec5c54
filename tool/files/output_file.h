// One output, from its temporary to its final name. The output is written to a temporary in the
// directory of its final file (anonymous where the filesystem allows, so a run that dies leaves
// nothing) and swapped in under its final name by the group swap (group_swap.h).
//
// The states of an OutputFile:
//
//   Empty     no file. create() -> Writing.
//   Writing   the temporary is open: anonymous (temporaryName() is "") or named and registered
//             for removal on a fatal signal. write(), finish(); discard() -> Empty.
//             nameTemporary() gives an anonymous temporary its name; swapIn() -> Swapped.
//             With a backup, stageBackup() and makeBackup() give the previous file its backup
//             name (a hard link) before swapIn(), so that it never has only a temporary's name.
//   Swapped   the new file holds the final name; the previous file, if there was one, is kept
//             under previousName() (registered as the temporary was), so swapBack() can put it
//             back (-> Writing, still a temporary to discard). settle() -> Published.
//   Kept      the output is byte for byte the final file there, which stays: the temporary is
//             gone and the descriptor is the final file's, for the sync. Every step of the
//             swap leaves the final name as it is; settle() -> Published, with no backup.
//   Published the final name is the new file's; the previous file was removed or kept as the
//             backup, or, when that failed, is kept under previousName(), moved where possible
//             to a name the clean-up of leftovers never removes (reported). The descriptor is
//             closed. discard() does nothing; create() starts again.
//
// A run killed by SIGKILL in Swapped leaves the previous file under a temporary's name; the next
// run that writes the directory removes it.
#ifndef UPDATEMAP_TOOL_OUTPUT_FILE_H
#define UPDATEMAP_TOOL_OUTPUT_FILE_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/files/output_directory.h"

#include <cstdint>
#include <string>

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
    Status write(const std::uint8_t *data, std::size_t count) override;
    // With on set, starts writing to disk what was written every writeBehindEvery_ bytes.
    void writeBehind(bool on);
    // For a writer that puts pages at offsets of its own choosing on the descriptor (not
    // through write): notes that count bytes at offset were written, so that, with writeBehind
    // on, they are handed to the disk early as write() does for what it writes.
    void wrotePages(std::uint64_t offset, std::uint64_t count);
    // Ends the writing; with durable set, starts writing the data to disk so that this
    // overlaps with the rest of the run.
    Status finish(bool durable);
    // Closes and removes the temporary, if any; the final name keeps what it held.
    void discard();
    // The names that discard, settle or removePrevious could not remove, each told as an error
    // naming where it remains (the next run's clean-up removes them); cleared by the call.
    Status takeLeftBehind();

    // The suffix the previous file is kept under when the group's options name none ("" for
    // no backup); kept until changed.
    void keepBackupAs(const std::string &suffix) { keepAs_ = suffix; }
    const std::string &backupSuffix() const { return keepAs_; }

    // For writing only what changed (delta_sink.h), while Writing: the temporary's descriptor;
    // seekTo makes later writes go on at offset, as if everything before it had been written.
    int descriptor() const { return fd_; }
    Status seekTo(std::uint64_t offset);
    // Drops the temporary, Writing -> Kept: the final file, open as finalFd (read-only, now owned
    // by this object), is the output.
    void keepFinal(int finalFd);
    // True in Kept.
    bool kept() const { return state_ == State::Kept; }

    // The output as the user knows it.
    const std::string &label() const { return place_.label; }
    // The place it is bound for.
    const OutputPlace &place() const { return place_; }
    // The name of the temporary in the directory while Writing, or "" while it is anonymous.
    const std::string &temporaryName() const { return temporary_; }
    // The path of the backup that makeBackup made, or "" when it made none.
    std::string backupPath() const {
        return backupMade_ ? place_.directory->pathOf(backup_) : std::string();
    }
    // In Swapped and after, the name the previous file is under ("" when there was none).
    const std::string &previousName() const { return previous_; }

    // Waits until the data is on disk. Called again with nothing written since, it gives what
    // the first call gave without syncing again (a failed sync is reported once by the
    // system, so a second one could pass over lost data): the data may be made durable ahead
    // of the group swap, which then meets the same outcome.
    Status syncData();
    // Steps of the group swap, on one thread while the signal clean-up is held off.
    // Gives an anonymous temporary a name in the directory.
    Status nameTemporary();
    // Swaps the temporary in under the final name, keeping the previous file under another
    // name.
    Status swapIn();
    // Undoes swapIn.
    Status swapBack();
    // Before the swap, links the final file under a temporary name, and the older backup
    // NAME+suffix (if any) under another, so that making the backup frees nothing. Where the
    // filesystem has no hard links, does nothing: settle() renames the previous file then.
    // A kept output (Kept) is staged only with evenIfKept, and only where there are hard links:
    // its backup name then holds the file there too.
    Status stageBackup(const std::string &suffix, bool evenIfKept = false);
    // True once the backup name of a kept output was given the file there (stageBackup with
    // evenIfKept, then makeBackup).
    bool backupRefreshed() const { return refreshed_; }
    // Renames the staged link over NAME+suffix: the final file now has its backup name too.
    Status makeBackup();
    // Undoes makeBackup after a swap that did not happen: the older backup gets its name back
    // (or the name goes, when there was none). A failure says where the older backup is.
    Status unmakeBackup();
    // Ends a swap: the previous file becomes the backup NAME+suffix (suffix not empty), or, with
    // an empty suffix, stays under previousName() until removePrevious(). A failure keeps it
    // where it is and says where.
    Status settle(const std::string &backupSuffix);
    // Ends a swap that cannot be undone: the previous file stays under previousName() for the
    // user, and is no longer removed on a signal.
    void keepPrevious();
    // Moves the previous file that a failure leaves for the user from its temporary's name to
    // a kept one (see keptNameFor), which the next run's clean-up of leftovers does not
    // remove; returns the path it is under.
    std::string setPreviousAside();
    // Removes the previous file left by settle with no suffix (the slow part: freeing a large
    // file); a failure names where the previous contents remain.
    Status removePrevious();

private:
    enum class State { Empty, Writing, Kept, Swapped, Published };
    // The swap without exchange: the previous file moved or linked aside, then a rename.
    Status swapInByRename();
    // Without hard links: renames the final file to its backup name (the older backup moved
    // aside first), which previous is set to; 0 or the errno of the failure.
    int moveToBackup(std::string &previous);
    // Closes the descriptor, drops any registration and forgets what was written to it.
    void release();
    // Removes the links that stageBackup made and no step took over.
    void dropStaged();
    // Removes the marker that moveToBackup made, if any.
    void dropMarker();
    // Removes name from the directory; where that fails, adds to leftBehind_ that what remains
    // under it.
    void removeName(const std::string &name, const std::string &what);

    OutputPlace place_;
    State state_ = State::Empty;
    int fd_ = -1;            // Writing, Swapped: the new file
    std::string temporary_;  // Writing: the temporary's name, "" while anonymous
    std::string previous_;   // Swapped, Published: the previous file's name, "" when none
    bool exchanged_ = false; // Swapped: names were exchanged, so swapBack exchanges again
    int ticket_ = -1;        // registration of temporary_ or previous_ for removal on a signal
    std::string backup_;     // the backup's name, while stageBackup or makeBackup hold it
    std::string staged_;     // a link to the final file, until makeBackup renames it
    std::string older_;      // a link to the older backup, removed with the previous file
    int stagedTicket_ = -1;  // registrations of staged_ and older_
    int olderTicket_ = -1;
    std::string marker_; // without links: names the backup the previous file moved to
    int markerTicket_ = -1;
    bool backupMade_ = false; // makeBackup gave the final file its backup name
    bool refreshed_ = false;  // ... of a kept output
    std::string keepAs_;
    Status leftBehind_; // removals that failed, for takeLeftBehind
    bool writeBehind_ = false;
    std::uint64_t written_ = 0;     // bytes written
    std::uint64_t writtenBack_ = 0; // bytes handed to the disk by writeBehind
    // wrotePages: the span of the pages written since writeback last started, and their bytes.
    std::uint64_t pagesFrom_ = 0, pagesTo_ = 0, pagesPending_ = 0;
    bool synced_ = false; // syncData ran, with syncResult_, and nothing was written since
    Status syncResult_;
    // Bytes written between two starts of writeback: small enough that the disk starts early
    // (a first run at full size took about 4 % less than with 16 MiB), large enough that each
    // start is one request of good size (1 MiB was slower again).
    static constexpr std::uint64_t kWriteBehindEvery = std::uint64_t{4} << 20;
    // On btrfs, where a first run at full size took a third longer with 4 MiB than with 64 MiB,
    // which took as long as handing nothing before the end (on XFS 64 MiB was 9 % slower, on
    // ext4 4 %).
    static constexpr std::uint64_t kWriteBehindEveryOnBtrfs = std::uint64_t{64} << 20;
    std::uint64_t writeBehindEvery_ = kWriteBehindEvery;
    // The same for pages written here and there (a region run writes about 1 MiB): small, so
    // that most of them are on their way to the disk by the time the pass ends.
    static constexpr std::uint64_t kPagesBehindEvery = std::uint64_t{256} << 10;
    // Hands the span of pages written since the last start to the disk.
    void startPagesWriteback();
};

#endif // UPDATEMAP_TOOL_OUTPUT_FILE_H
