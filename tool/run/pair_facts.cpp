// The facts of statics pairs in the cache folder: one line per pair, the latest first, a few
// pairs at most, with a hash of the whole so that a torn or edited file reads as none.
#include "tool/run/pair_facts.h"

#include "tool/run/remembered_run.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The first line of the file; a file of another layout reads as none.
const char kHeader[] = "updatemap statics pairs 1\n";
// Pairs kept: a user works on a few maps at a time.
constexpr std::size_t kKeptPairs = 16;

std::int64_t nanoseconds(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What tells the open pair from any other, hashed, and the latest time of its two files; false
// when it is no pair of regular files on filesystems whose times can be trusted.
bool identityOf(int indexFd, int dataFd, std::string &key, std::int64_t &youngest) {
    std::string text;
    youngest = 0;
    for (const int fd : {indexFd, dataFd}) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !finelyTimedFile(fd)) {
            return false;
        }
        text += std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                std::to_string(st.st_size) + " " + std::to_string(nanoseconds(st.st_mtim)) + " " +
                std::to_string(nanoseconds(st.st_ctim)) + "\n";
        youngest = std::max({youngest, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)});
    }
    key = textHash(text);
    return true;
}

std::string factsPath() {
    const std::string folder = recordFolder();
    return folder.empty() ? "" : folder + "/statics-pairs";
}

// One pair's line: its key, when noted, and its facts.
struct Line {
    std::string key;
    long long recorded = 0;
    int packed = 0;
    int inBlocks = 0;
};

// The lines of the file, or none when it is missing or damaged.
std::vector<Line> readLines() {
    std::vector<Line> lines;
    const std::string path = factsPath();
    const std::string text = path.empty() ? "" : readRecordFile(path);
    const std::size_t check = text.rfind("check ");
    if (text.compare(0, sizeof kHeader - 1, kHeader) != 0 || check == std::string::npos ||
        text.size() != check + 6 + 32 + 1 ||
        text.compare(check + 6, 32, textHash(text.substr(0, check))) != 0) {
        return lines;
    }
    for (std::size_t at = sizeof kHeader - 1; at < check;) {
        const std::size_t end = text.find('\n', at);
        Line line;
        char key[33] = {};
        if (end == std::string::npos ||
            std::sscanf(text.c_str() + at, "%32s %lld %d %d", key, &line.recorded, &line.packed,
                        &line.inBlocks) != 4) {
            return {};
        }
        line.key = key;
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::int64_t now() {
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

} // namespace

PairFacts recallPairFacts(int indexFd, int dataFd) {
    std::string key;
    std::int64_t youngest = 0;
    if (!identityOf(indexFd, dataFd, key, youngest)) {
        return {};
    }
    for (const Line &line : readLines()) {
        // Noted when both files were older than the racy window (remembered_run.h), and under
        // the clock that runs now.
        if (line.key == key && youngest + kRacyWindowNs <= line.recorded &&
            line.recorded <= now()) {
            return PairFacts{line.packed == 1, line.inBlocks == 1};
        }
    }
    return {};
}

void notePairFacts(int indexFd, int dataFd, const PairFacts &facts) {
    const std::int64_t recorded = now();
    std::string key;
    std::int64_t youngest = 0;
    const std::string path = factsPath();
    if (path.empty() || !identityOf(indexFd, dataFd, key, youngest) ||
        youngest + kRacyWindowNs > recorded) {
        return;
    }
    std::string text = kHeader;
    text += key + " " + std::to_string(recorded) + " " + (facts.packed ? "1" : "0") + " " +
            (facts.recordsInBlocks ? "1" : "0") + "\n";
    std::size_t kept = 1;
    for (const Line &line : readLines()) {
        if (line.key != key && kept < kKeptPairs) {
            text += line.key + " " + std::to_string(line.recorded) + " " +
                    std::to_string(line.packed) + " " + std::to_string(line.inBlocks) + "\n";
            ++kept;
        }
    }
    text += "check " + textHash(text) + "\n";
    (void)writeRecordFile(path, text);
}
