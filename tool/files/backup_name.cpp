// Simple and numbered backup names.
#include "tool/files/backup_name.h"

#include "tool/files/output_directory.h"

#include <cstdint>
#include <utility>

namespace {

// The words of each control, as the standard file tools spell them.
constexpr std::pair<const char *, BackupControl> kWords[] = {
    {"none", BackupControl::None},         {"off", BackupControl::None},
    {"numbered", BackupControl::Numbered}, {"t", BackupControl::Numbered},
    {"existing", BackupControl::Existing}, {"nil", BackupControl::Existing},
    {"simple", BackupControl::Simple},     {"never", BackupControl::Simple},
};

// The number N of a numbered backup name "base.~N~", or 0 when name is none.
std::uint64_t backupNumber(const std::string &name, const std::string &base) {
    const std::string stem = base + ".~";
    if (name.size() < stem.size() + 2 || name.compare(0, stem.size(), stem) != 0 ||
        name.back() != '~') {
        return 0;
    }
    std::uint64_t n = 0;
    for (std::size_t i = stem.size(); i + 1 < name.size(); ++i) {
        const char c = name[i];
        // More than 18 digits is no number a run made.
        if (c < '0' || c > '9' || i - stem.size() >= 18 || (n == 0 && c == '0')) {
            return 0;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

} // namespace

bool isBackupName(const std::string &name, const std::string &base, const std::string &suffix) {
    return name == base + "~" || (!suffix.empty() && name == base + suffix) ||
           backupNumber(name, base) != 0;
}

bool parseBackupControl(std::string_view text, BackupControl &control) {
    if (text.empty()) {
        return false;
    }
    // An exact word first ("t", "nil"), then a prefix that fits the words of one control only.
    for (const auto &[word, value] : kWords) {
        if (text == word) {
            control = value;
            return true;
        }
    }
    bool found = false;
    BackupControl match = BackupControl::Existing;
    for (const auto &[word, value] : kWords) {
        if (std::string_view(word).substr(0, text.size()) == text) {
            if (found && match != value) {
                return false;
            }
            found = true;
            match = value;
        }
    }
    if (found) {
        control = match;
    }
    return found;
}

const char *backupControlWords() {
    return "none, off, numbered, t, existing, nil, simple, never";
}

std::string backupSuffixFor(int dir, const std::string &base, BackupControl control,
                            const std::string &suffix) {
    if (control == BackupControl::None) {
        return "";
    }
    if (control == BackupControl::Simple) {
        return suffix;
    }
    std::uint64_t highest = 0;
    eachNameIn(dir, [&](const std::string &name) {
        const std::uint64_t n = backupNumber(name, base);
        highest = n > highest ? n : highest;
        return false;
    });
    if (control == BackupControl::Existing && highest == 0) {
        return suffix;
    }
    return ".~" + std::to_string(highest + 1) + "~";
}
