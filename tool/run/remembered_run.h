// What a successful run read and wrote, remembered in the user's cache folder, so that a later
// run that would read the same bytes and write the same files can say so without reading them.
//
// The record holds the identity of everything the run's outputs follow from: the program (its
// file's device, inode, size and times), the version, the arguments, the working directory, the
// configuration's bytes (a hash), and each input and output (device, inode, size, modification
// and change times to the nanosecond). It is kept under $XDG_CACHE_HOME/updatemap (or
// ~/.cache/updatemap), one file per output folder, named for the folder's path and identity.
//
// A record is trusted only when every file lies on a local filesystem with fine-grained times
// (ext4, XFS, btrfs, tmpfs) and every recorded time was older than kRacyWindow when the record
// was made: a file changed within the granularity of its filesystem's clock may keep its times,
// so a record taken that soon after a change could not tell the change from no change.
#ifndef UPDATEMAP_TOOL_REMEMBERED_RUN_H
#define UPDATEMAP_TOOL_REMEMBERED_RUN_H

#include "tool/cli/options.h"
#include "tool/config/config_reader.h"

#include <cstdint>
#include <string>
#include <vector>

// How much older than the record every time it holds must be for the record to be trusted:
// well above the clock granularity of the filesystems it trusts (a few milliseconds).
constexpr std::int64_t kRacyWindowNs = 50'000'000;

// The folder of the records, $XDG_CACHE_HOME/updatemap or ~/.cache/updatemap; "" for none.
std::string recordFolder();
// A 128-bit hash of text in 32 hexadecimal digits, to tell one text from another.
std::string textHash(const std::string &text);
// Replaces the file at path (in recordFolder(), which is made if missing) with text, whole or
// not at all; false when it could not.
bool writeRecordFile(const std::string &path, const std::string &text);
// The contents of the record file at path, at most 1 MiB, or "".
std::string readRecordFile(const std::string &path);
// True when the file of descriptor fd lies on a local filesystem whose times have nanoseconds
// and follow every change at once (ext4, XFS, btrfs, tmpfs), and its own change time has a
// fraction of a second (ext4 with 128-byte inodes, and ext2 and ext3, keep whole seconds).
bool finelyTimedFile(int fd);

// One run's record: what the run at hand would depend on, taken before it runs, checked against
// the record there, and written after the run succeeded.
class RememberedRun {
public:
    // Looks at the files a run with options on the configuration at configPath, read as config,
    // reads and writes. Nothing is looked at for a run that is never remembered: a dry run, one
    // with --report, --picture or --no-remember, a configuration on standard input.
    // configBeforeRead is configIdentity before the configuration was read: a configuration
    // changed meanwhile is never remembered.
    RememberedRun(const Options &options, const std::string &configPath, const Config &config,
                  const std::string &configBeforeRead);
    // The identity of the configuration at configPath (device, inode, size, times), or "".
    static std::string configIdentity(const std::string &configPath);

    // True when the record there says the run would write what the files already hold.
    bool holds() const { return holds_; }
    // "map.mul, staidx.mul, statics.mul: unchanged since the last run", for a run that holds.
    std::string unchangedText() const;
    // After a run that succeeded: records it, when every input is still what it was before the
    // run and the configuration's bytes too; otherwise removes the folder's record. Never fails:
    // without a record the next run is the ordinary one.
    void remember() const;

    // The record's file for the folder at outputDir ("" for the working directory), or "" when
    // there is no cache folder; for tests.
    static std::string recordPath(const std::string &outputDir);

private:
    // What the run depends on, as the record holds it.
    struct Snapshot {
        bool complete = false;     // every file was found on a filesystem the record may trust
        std::string key;           // everything that must match, as one text
        std::int64_t youngest = 0; // the latest modification or change time among the files
    };
    Snapshot take() const;

    bool eligible_ = false;
    const Options *options_ = nullptr;
    std::string configPath_;
    std::vector<std::string> inputs_;  // the input paths the passes asked for open
    std::vector<std::string> outputs_; // the outputs those passes write, as messages name them
    std::string record_;               // the record's file, or ""
    Snapshot before_;
    bool holds_ = false;
};

#endif // UPDATEMAP_TOOL_REMEMBERED_RUN_H
