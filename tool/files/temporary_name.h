// Names of the temporaries that publishing makes beside a final file. They start with a dot and
// the program's name (".updatemap-<final name>-XXXXXX"), so that no name a user would choose is
// mistaken for one when the leftovers of a killed run are removed.
#ifndef UPDATEMAP_TOOL_TEMPORARY_NAME_H
#define UPDATEMAP_TOOL_TEMPORARY_NAME_H

#include <cerrno>
#include <string>

// A fresh name for a temporary of the final file base, at most 255 bytes however long base is.
std::string temporaryNameFor(const std::string &base);
// A fresh name ("<final name>.previous-XXXXXX") for the previous contents of base that a failed
// publishing leaves for the user: unlike a temporary's, the clean-up of leftovers never
// removes it.
std::string keptNameFor(const std::string &base);

// The kinds of fresh names.
enum class FreshName { Temporary, Kept };

// True when name is a temporary that a run made for base.
bool isTemporaryOf(const std::string &name, const std::string &base);

// Makes a new temporary (or kept) name for base through make(name), which returns false with errno
// set on failure, trying other names while the name exists; 0 with name set, or the errno of the
// failure with name empty.
template <class MakeName>
int withFreshName(const std::string &base, std::string &name, const MakeName &make,
                  FreshName kind = FreshName::Temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = kind == FreshName::Temporary ? temporaryNameFor(base) : keptNameFor(base);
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
