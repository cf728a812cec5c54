// Fresh names for temporaries beside a final file.
#include "tool/files/temporary_name.h"

#include <cstdint>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace {

constexpr char kPrefix[] = ".updatemap-";
constexpr char kKeptInfix[] = ".previous-";
// Letters of the random part of a name.
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;
// The longest name most filesystems take.
constexpr std::size_t kNameMax = 255;

// The fixed part of the names for base: the prefix, base cut to fit, and a dash.
std::string stemFor(const std::string &base) {
    constexpr std::size_t room = kNameMax - (sizeof kPrefix - 1) - 1 - kRandomLetters;
    return kPrefix + base.substr(0, room) + "-";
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
        stem += kNameLetters[state % (sizeof kNameLetters - 1)];
    }
    return stem;
}

} // namespace

std::string temporaryNameFor(const std::string &base) {
    return withRandomLetters(stemFor(base));
}

std::string keptNameFor(const std::string &base) {
    constexpr std::size_t room = kNameMax - (sizeof kKeptInfix - 1) - kRandomLetters;
    return withRandomLetters(base.substr(0, room) + kKeptInfix);
}

bool isTemporaryOf(const std::string &name, const std::string &base) {
    const std::string stem = stemFor(base);
    if (name.size() != stem.size() + kRandomLetters || name.compare(0, stem.size(), stem) != 0) {
        return false;
    }
    return name.find_first_not_of(kNameLetters, stem.size()) == std::string::npos;
}
