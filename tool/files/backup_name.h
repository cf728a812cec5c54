// The names previous files are kept under, as the standard file tools name backups: simple
// (NAME + suffix, "~" unless another is given) or numbered (NAME.~1~, NAME.~2~, ...), chosen
// by --backup=CONTROL or the VERSION_CONTROL environment variable.
#ifndef UPDATEMAP_TOOL_BACKUP_NAME_H
#define UPDATEMAP_TOOL_BACKUP_NAME_H

#include <string>
#include <string_view>

// How backups are named.
enum class BackupControl {
    None,     // none, off: no backups at all
    Numbered, // numbered, t: NAME.~N~, N one more than the highest there
    Existing, // existing, nil: numbered where the file has numbered backups, else simple
    Simple,   // simple, never: NAME + suffix
};

// Reads a CONTROL word (or a unique prefix of one); false when text is none of them.
bool parseBackupControl(std::string_view text, BackupControl &control);
// The words parseBackupControl reads, for messages: "none, off, numbered, t, ...".
const char *backupControlWords();

// True when name is a backup of base as any run may have kept it: base + "~", base + suffix
// (when not empty) or numbered.
bool isBackupName(const std::string &name, const std::string &base, const std::string &suffix);

// The suffix the previous file of base, in the open directory dir, is kept under: suffix for
// simple backups, ".~N~" for numbered ones; "" with None.
std::string backupSuffixFor(int dir, const std::string &base, BackupControl control,
                            const std::string &suffix);

#endif // UPDATEMAP_TOOL_BACKUP_NAME_H
