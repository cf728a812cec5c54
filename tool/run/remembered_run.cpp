// The record of a successful run in the user's cache folder, and the check that trusts it.
#include "tool/run/remembered_run.h"

#include "text/ustring.h"
#include "tool/cli/version.h"
#include "tool/files/output_directory.h"
#include "tool/files/temporary_name.h"
#include "tool/run/passes.h"
#include "tool/run/run_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// The first line of a record; a record of another layout reads as none.
const char kRecordHeader[] = "updatemap remembered run 1\n";
// The longest record read: a few hundred bytes per file, a few files.
constexpr std::size_t kMaxRecord = std::size_t{1} << 20;

// A 128-bit hash of a byte stream, as two 64-bit lanes mixed a word at a time: it tells a
// configuration from an edited one; nobody is expected to make two collide on purpose.
class StreamHash {
public:
    void add(const std::uint8_t *bytes, std::size_t count) {
        length_ += count;
        while (count != 0 && pending_ != 0) {
            word_ |= std::uint64_t{*bytes++} << (8 * pending_);
            --count;
            pending_ = (pending_ + 1) % 8;
            if (pending_ == 0) {
                mix(word_);
                word_ = 0;
            }
        }
        for (; count >= 8; bytes += 8, count -= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes, 8);
            mix(w);
        }
        for (; count != 0; --count) {
            word_ |= std::uint64_t{*bytes++} << (8 * pending_);
            ++pending_;
        }
    }
    void add(const std::string &text) {
        add(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    }
    // The hash in 32 hexadecimal digits.
    std::string hex() const {
        std::uint64_t a = a_;
        std::uint64_t b = b_;
        const std::uint64_t tail = word_ ^ (length_ << 3U);
        a = finish(a ^ tail);
        b = finish(b + tail * 0x9E3779B97F4A7C15ULL);
        char text[33];
        (void)std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                            static_cast<unsigned long long>(b));
        return text;
    }

private:
    void mix(std::uint64_t w) {
        a_ = (a_ ^ w) * 0xFF51AFD7ED558CCDULL;
        a_ ^= a_ >> 31U;
        b_ = ((b_ + w) ^ (b_ >> 27U)) * 0xC4CEB9FE1A85EC53ULL;
    }
    static std::uint64_t finish(std::uint64_t x) {
        x ^= x >> 33U;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 33U;
        x *= 0xC4CEB9FE1A85EC53ULL;
        return x ^ (x >> 33U);
    }
    std::uint64_t a_ = 0x243F6A8885A308D3ULL;
    std::uint64_t b_ = 0x13198A2E03707344ULL;
    std::uint64_t word_ = 0;
    unsigned pending_ = 0; // bytes of word_ filled
    std::uint64_t length_ = 0;
};

std::int64_t nanoseconds(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now() {
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

// True for the local filesystems whose times have nanoseconds and follow every change at once.
bool allowedFilesystem(const struct statfs &fs) {
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC;
}

// True when the file of status st keeps times finer than a second: one of those filesystems
// may not (ext2 and ext3, and ext4 with 128-byte inodes, share ext4's magic number but keep
// whole seconds), and a change time a kernel sets there has a fraction of a second but for one
// time in a billion.
bool finerThanSeconds(const struct stat &st) {
    return st.st_ctim.tv_nsec != 0;
}

// True when the file at path, of status st, lies on such a filesystem and has such times.
bool finelyTimed(const std::string &path, const struct stat &st) {
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 && allowedFilesystem(fs) && finerThanSeconds(st);
}

// A text field that may hold any byte: its length, then the bytes.
std::string field(const std::string &text) {
    return std::to_string(text.size()) + ":" + text;
}

// The identity of the file at path as the record holds it, with youngest raised to its latest
// time; false when it is not a regular file on a filesystem the record may trust.
bool identityOf(const std::string &path, std::string &out, std::int64_t &youngest) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !finelyTimed(path, st)) {
        return false;
    }
    out += std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(nanoseconds(st.st_mtim)) + " " +
           std::to_string(nanoseconds(st.st_ctim)) + "\n";
    youngest = std::max({youngest, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)});
    return true;
}

// The hash and size of the bytes of the file at path, or "" when it cannot be read.
std::string contentHash(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "";
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        return "";
    }
    StreamHash hash;
    std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            (void)close(fd);
            return "";
        }
        if (n == 0) {
            break;
        }
        hash.add(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    (void)close(fd);
    return hash.hex() + " " + std::to_string(total);
}

// The path of the folder at path with every link resolved, or "".
std::string resolved(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return "";
    }
    std::string text = real;
    std::free(real);
    return text;
}

// The input path of the run: the first candidate that opens, as the run opens it; "" when none
// does, or when it is no regular file (a pipe is never remembered).
std::string inputPath(const std::string &path) {
    for (const std::string &candidate : inputPathCandidates(path)) {
        struct stat st {};
        if (candidate.empty() || stat(candidate.c_str(), &st) != 0) {
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            return "";
        }
        const int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            (void)close(fd);
            return candidate;
        }
    }
    return "";
}

// Makes the folder at path and those above it, private to the user as a cache is.
bool makeFolders(const std::string &path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// The text of a record: key, the moment it was taken and the youngest time of its files, then
// a hash of all that, so that a torn or edited record reads as none.
std::string recordText(const std::string &key, std::int64_t recorded, std::int64_t youngest) {
    std::string text = key + "recorded " + std::to_string(recorded) + "\nyoungest " +
                       std::to_string(youngest) + "\n";
    StreamHash hash;
    hash.add(text);
    return text + "check " + hash.hex() + "\n";
}

// Reads a record made by recordText into key, recorded and youngest; false when it is none.
bool parseRecord(const std::string &text, std::string &key, std::int64_t &recorded,
                 std::int64_t &youngest) {
    const std::size_t check = text.rfind("check ");
    if (check == std::string::npos || text.size() != check + 6 + 32 + 1 || text.back() != '\n') {
        return false;
    }
    StreamHash hash;
    hash.add(reinterpret_cast<const std::uint8_t *>(text.data()), check);
    if (text.compare(check + 6, 32, hash.hex()) != 0) {
        return false;
    }
    const std::size_t at = text.rfind("recorded ", check);
    if (at == std::string::npos) {
        return false;
    }
    long long r = 0;
    long long y = 0;
    if (std::sscanf(text.c_str() + at, "recorded %lld\nyoungest %lld\n", &r, &y) != 2) {
        return false;
    }
    key = text.substr(0, at);
    recorded = r;
    youngest = y;
    return true;
}

} // namespace

std::string recordFolder() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return std::string(cache) + "/updatemap";
    }
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.cache/updatemap";
    }
    return "";
}

std::string readRecordFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxRecord) {
            text = n == 0 ? text : "";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    (void)close(fd);
    return text;
}

std::string textHash(const std::string &text) {
    StreamHash hash;
    hash.add(text);
    return hash.hex();
}

bool finelyTimedFile(int fd) {
    struct statfs fs {};
    struct stat st {};
    return fstatfs(fd, &fs) == 0 && allowedFilesystem(fs) && fstat(fd, &st) == 0 &&
           finerThanSeconds(st);
}

bool writeRecordFile(const std::string &path, const std::string &text) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || !makeFolders(path.substr(0, slash))) {
        return false;
    }
    // Written whole under another name and renamed: a reader sees the old record or the new.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool written = close(fd) == 0 && done == text.size();
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        (void)unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string RememberedRun::recordPath(const std::string &outputDir) {
    const std::string folder = recordFolder();
    const std::string dir = resolved(outputDir.empty() ? "." : outputDir);
    struct stat st {};
    if (folder.empty() || dir.empty() || stat(dir.c_str(), &st) != 0) {
        return "";
    }
    // Named for the folder's path and identity: a folder moved, or made anew under the same
    // name, has no record.
    StreamHash hash;
    hash.add(dir + "\n" + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
    return folder + "/" + hash.hex() + ".run";
}

std::string RememberedRun::configIdentity(const std::string &configPath) {
    std::string identity;
    std::int64_t youngest = 0;
    return configPath != "-" && identityOf(configPath, identity, youngest) ? identity : "";
}

namespace {

// True when a killed run left a temporary beside the output at path, which only an ordinary
// run deals with.
bool leftoverBeside(const std::string &path) {
    std::string dir;
    std::string base;
    if (finalFileOf(path, dir, base) != 0) {
        return true;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    bool found = false;
    eachNameIn(fd, [&](const std::string &name) {
        found = isTemporaryOf(name, base);
        return found;
    });
    (void)close(fd);
    return found;
}

} // namespace

RememberedRun::RememberedRun(const Options &options, const std::string &configPath,
                             const Config &config, const std::string &configBeforeRead)
    : options_(&options), configPath_(configPath) {
    // What a dry run, a report or a picture does is more than the files it writes, and a
    // configuration on standard input cannot be read twice.
    if (!options.remember || options.dryRun || !options.report.empty() ||
        !options.picture.empty() || configPath == "-") {
        return;
    }
    const bool map = hasMappings(config, "map");
    const bool statics = hasMappings(config, "statics");
    const std::string &dir = options.outputDir;
    const std::string prefix = dir.empty() ? "" : dir.back() == '/' ? dir : dir + "/";
    for (const auto &[asked, path] :
         {std::make_pair(map, &config.mapPath), std::make_pair(statics, &config.idxPath),
          std::make_pair(statics, &config.staticsPath)}) {
        if (asked) {
            const std::string opened = inputPath(*path);
            if (opened.empty()) {
                return; // the run tells why; a record would not help it
            }
            inputs_.push_back(opened);
        }
    }
    if (map) {
        outputs_.push_back(prefix + "map.mul");
    }
    if (statics) {
        outputs_.push_back(prefix + "staidx.mul");
        outputs_.push_back(prefix + "statics.mul");
    }
    record_ = recordPath(dir);
    if (outputs_.empty() || record_.empty()) {
        return;
    }
    // A configuration changed while it was read: the tables may hold what its bytes do not.
    if (configBeforeRead.empty() || configIdentity(configPath) != configBeforeRead) {
        return;
    }
    eligible_ = true;
    before_ = take();
    if (!before_.complete) {
        return;
    }
    for (const std::string &out : outputs_) {
        if (leftoverBeside(out)) {
            return;
        }
    }
    std::string key;
    std::int64_t recorded = 0;
    std::int64_t youngest = 0;
    // A record taken in the future was taken under another clock: it proves nothing.
    holds_ = parseRecord(readRecordFile(record_), key, recorded, youngest) && key == before_.key &&
             youngest == before_.youngest && youngest + kRacyWindowNs <= recorded &&
             recorded <= now();
}

RememberedRun::Snapshot RememberedRun::take() const {
    Snapshot s;
    std::string key = kRecordHeader;
    key += "version " + field(kUpdatemapVersion) + "\nprogram ";
    std::int64_t youngest = 0;
    if (!identityOf("/proc/self/exe", key, youngest)) {
        return s;
    }
    const std::string cwd = resolved(".");
    const std::string hash = contentHash(configPath_);
    if (cwd.empty() || hash.empty()) {
        return s;
    }
    key += "cwd " + field(cwd) + "\nconfig " + hash + " ";
    if (!identityOf(configPath_, key, youngest)) {
        return s;
    }
    key += "arguments";
    for (const std::string &argument : options_->arguments) {
        key += " " + field(argument);
    }
    key += "\n";
    for (const std::string &path : inputs_) {
        key += "input " + field(path) + " ";
        if (!identityOf(path, key, youngest)) {
            return s;
        }
    }
    for (const std::string &path : outputs_) {
        key += "output " + field(path) + " ";
        if (!identityOf(path, key, youngest)) {
            return s;
        }
    }
    s.complete = true;
    s.key = std::move(key);
    s.youngest = youngest;
    return s;
}

std::string RememberedRun::unchangedText() const {
    std::string names;
    for (const std::string &out : outputs_) {
        names += (names.empty() ? "" : ", ") + out;
    }
    return names + ": unchanged since the last run";
}

void RememberedRun::remember() const {
    if (!eligible_) {
        return;
    }
    // Taken before the files are looked at: a file changed after that has a later time.
    const std::int64_t recorded = now();
    const Snapshot after = take();
    // What comes before the first output: everything the run read. An input the run replaced
    // (a run in place) or changed under it would make the record a lie.
    const std::size_t outputsAt = after.key.find("\noutput ");
    const bool sameInputs = after.complete && before_.complete && outputsAt != std::string::npos &&
                            before_.key.compare(0, outputsAt + 1, after.key, 0, outputsAt + 1) == 0;
    if (!sameInputs) {
        (void)unlink(record_.c_str());
        return;
    }
    if (!writeRecordFile(record_, recordText(after.key, recorded, after.youngest))) {
        (void)unlink(record_.c_str());
    }
}
