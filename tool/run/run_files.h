// Every file a run reads, writes or keeps, in one list checked once before anything is written:
// the configuration, the inputs, the outputs' final files, their backups, the picture and the
// report, each
// with its role and its identity (device and inode where the file exists, and the name as its
// directory compares names). Two roles on one file are refused unless a run in place asks for
// them (an input that is also an output), so that no output, backup or picture can take the
// place of a file the run needs or another output.
#ifndef UPDATEMAP_TOOL_RUN_FILES_H
#define UPDATEMAP_TOOL_RUN_FILES_H

#include "tool/base/status.h"

#include <cstdint>
#include <string>
#include <vector>

// What a run does with a file.
enum class FileRole {
    Configuration, // read
    Input,         // read; may also be an output (a run in place)
    Output,        // replaced by the run's new file
    Backup,        // replaced by the previous file of an output
    Picture,       // replaced by the change picture
    Report,        // replaced by the report of the run
};

// One file of the run.
struct RunFile {
    FileRole role = FileRole::Input;
    std::string label; // the file as the user named it, starting the message about it
    std::string what;  // the file as the object of a message ("the MAP input", "the backup of X")
    std::string path;  // where it is, for messages
    // The file, where it exists.
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Its name: the directory holding it and the name as that directory compares names
    // (case-folded where it folds case); named is false for a file known only by a descriptor.
    bool named = false;
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    std::string name;
};

// The file named base in the open directory dir (whose path is dirPath), as it is: a symbolic
// link there is the file, since a rename over the name replaces the link.
RunFile fileInDirectory(FileRole role, int dir, const std::string &dirPath,
                        const std::string &base);
// The file that path leads to after following symbolic links, as reading it or renaming over
// it would reach; where the path cannot be followed, a file that does not exist.
RunFile fileAtPath(FileRole role, const std::string &path);
// The file open as fd, known by its identity only.
RunFile fileOfDescriptor(FileRole role, int fd);

// Each pair of files in files that are one file (one identity, or one name in one directory)
// where the roles may not share it, as one error each, worded from the file that would take
// the other's place. Two outputs are left to the output plan, which names them already.
std::vector<Status> conflictsOf(const std::vector<RunFile> &files);

// The name as a directory that folds case (folds) compares it: ASCII letters in lower case.
std::string comparedName(const std::string &name, bool folds);
// True when the directory dir looks names up without regard to letter case: marked so
// (casefold flag), or answering for another spelling of a name it holds that it does not list.
// Creates nothing.
bool foldsCase(int dir);
// Seam for tests: every directory is taken to fold case (a filesystem mounted through FUSE
// from a device that folds names, which a test cannot make).
void pretendCaseFolding(bool on);

#endif // UPDATEMAP_TOOL_RUN_FILES_H
