// Names of the temporaries that publishing makes beside a final file. They start with a dot and
// the program's name, and end with a letter that says what the name holds and two check letters
// (".updatemap-<final name>-XXXXXXKCC"), so that the clean-up of a killed run's leftovers can
// tell what each holds, and never takes a name a user made (a user's own
// ".updatemap-map.mul-AbCdEf" fails the check and is left alone).
//
// What each kind of temporary holds, and what the next run does with it:
//
//   New      a new output (half-written, or finished and not swapped in yet), or, after an
//            exchange of names, the previous file of an output that asked for no backup (with
//            a backup, the previous file has its backup name too). Removed.
//   Link     a second name of a file that has its own: the final file before its backup name
//            is made, or the older backup while the new one takes its name. Removed: the file
//            keeps its own name, or it is an older backup that the run replaced.
//   Previous the previous file itself, moved aside where there are no hard links, until the
//            new file takes the final name. Given back the final name where that is missing;
//            otherwise kept under a name the user sees ("<final name>.previous-XXXXXX").
//   Older    the older backup, moved aside where there are no hard links, until the previous
//            file takes the backup name. Given back the backup name where that is missing;
//            otherwise it is an older backup that the run replaced, and goes.
//   Moved    a marker made where there are no hard links just before the previous file moves
//            to its backup name, which it holds, and removed once the new file has the final
//            name: where the final name is missing, the previous file gets it back from the
//            backup name. Removed.
#ifndef UPDATEMAP_TOOL_TEMPORARY_NAME_H
#define UPDATEMAP_TOOL_TEMPORARY_NAME_H

#include <cerrno>
#include <string>

// The kinds of fresh names: temporaries of the kinds above, and kept names for the previous
// contents that a failed publishing leaves for the user.
enum class FreshName { New, Link, Previous, Older, Moved, Kept };

// A fresh name of kind (not Kept) for a temporary of the final file base, at most 255 bytes
// however long base is.
std::string temporaryNameFor(const std::string &base, FreshName kind = FreshName::New);
// A fresh name ("<final name>.previous-XXXXXX") for the previous contents of base that a failed
// publishing leaves for the user: unlike a temporary's, the clean-up of leftovers never
// removes it.
std::string keptNameFor(const std::string &base);

// True when name is a temporary that a run made for base, with kind set to what it holds.
bool isTemporaryOf(const std::string &name, const std::string &base, FreshName &kind);
inline bool isTemporaryOf(const std::string &name, const std::string &base) {
    FreshName kind{};
    return isTemporaryOf(name, base, kind);
}

// Makes a new name of kind for base through make(name), which returns false with errno set on
// failure, trying other names while the name exists; 0 with name set, or the errno of the
// failure with name empty.
template <class MakeName>
int withFreshName(const std::string &base, std::string &name, const MakeName &make,
                  FreshName kind = FreshName::New) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = kind == FreshName::Kept ? keptNameFor(base) : temporaryNameFor(base, kind);
        if (make(name)) {
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int error = errno;
    name.clear();
    return error;
}

#endif // UPDATEMAP_TOOL_TEMPORARY_NAME_H
