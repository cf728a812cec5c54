// Fresh names for temporaries beside a final file, and the check that tells them from names a
// user made.
#include "tool/files/temporary_name.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

constexpr char kPrefix[] = ".updatemap-";
constexpr char kKeptInfix[] = ".previous-";
// Letters of the random part of a name.
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kLetterCount = sizeof kNameLetters - 1;
constexpr std::size_t kRandomLetters = 6;
// After the random letters: the kind's letter and two check letters.
constexpr std::size_t kTailLetters = 3;
// The longest name most filesystems take.
constexpr std::size_t kNameMax = 255;

// The letter of each kind of temporary, in its name.
constexpr std::pair<FreshName, char> kKindLetters[] = {
    {FreshName::New, 'n'},   {FreshName::Link, 'l'},  {FreshName::Previous, 'p'},
    {FreshName::Older, 'o'}, {FreshName::Moved, 'm'},
};

char letterOf(FreshName kind) {
    for (const auto &[k, letter] : kKindLetters) {
        if (k == kind) {
            return letter;
        }
    }
    return 'n'; // Kept names are no temporaries'
}

// The fixed part of the names for base: the prefix, base cut to fit, and a dash.
std::string stemFor(const std::string &base) {
    constexpr std::size_t room =
        kNameMax - (sizeof kPrefix - 1) - 1 - kRandomLetters - kTailLetters;
    return kPrefix + base.substr(0, room) + "-";
}

// The two check letters of a temporary of base whose random letters and kind letter are tail
// (FNV-1a over the whole final name, which the name itself may hold cut short, and tail): a
// name typed by hand passes with a chance of 1 in 3,844, and so does a temporary of another
// final name that starts with the same 234 bytes.
std::string checkLetters(const std::string &base, const std::string &tail) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::string *part : {&base, &tail}) {
        for (const char c : *part) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
        hash ^= 0xff; // between the parts
        hash *= 0x100000001b3ULL;
    }
    return {kNameLetters[hash % kLetterCount], kNameLetters[(hash / kLetterCount) % kLetterCount]};
}

// stem followed by random letters.
std::string withRandomLetters(std::string stem) {
    // Names are made on the main thread and on the helper that publishes in the background.
    static std::mutex guard;
    const std::lock_guard<std::mutex> hold(guard);
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^
                static_cast<std::uint64_t>(now.tv_sec) << 20 ^
                static_cast<std::uint64_t>(getpid()) << 40 ^ 0x9E3779B97F4A7C15ULL;
    }
    for (std::size_t i = 0; i < kRandomLetters; ++i) {
        // xorshift64: cheap, and the names only have to differ, not be secret.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        stem += kNameLetters[state % kLetterCount];
    }
    return stem;
}

} // namespace

std::string temporaryNameFor(const std::string &base, FreshName kind) {
    const std::string stem = stemFor(base);
    std::string name = withRandomLetters(stem);
    name += letterOf(kind);
    return name + checkLetters(base, name.substr(stem.size()));
}

std::string keptNameFor(const std::string &base) {
    constexpr std::size_t room = kNameMax - (sizeof kKeptInfix - 1) - kRandomLetters;
    return withRandomLetters(base.substr(0, room) + kKeptInfix);
}

bool isTemporaryOf(const std::string &name, const std::string &base, FreshName &kind) {
    const std::string stem = stemFor(base);
    if (name.size() != stem.size() + kRandomLetters + kTailLetters ||
        name.compare(0, stem.size(), stem) != 0) {
        return false;
    }
    const std::size_t tail = name.size() - kTailLetters;
    if (name.find_first_not_of(kNameLetters, stem.size()) != std::string::npos ||
        name.compare(tail + 1, 2,
                     checkLetters(base, name.substr(stem.size(), tail + 1 - stem.size()))) != 0) {
        return false;
    }
    for (const auto &[k, letter] : kKindLetters) {
        if (letter == name[tail]) {
            kind = k;
            return true;
        }
    }
    return false;
}
