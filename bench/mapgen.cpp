// mapgen: writes a realistic map, statics index and statics data set and a configuration
// for it, from a seed, so that benchmarks and examples need no outside data.
//
//   mapgen --out DIR [--factor F | --blocks N] [--seed N] [--gapless] [--order ORDER]
//                                               map.mul, staidx.mul, statics.mul, updatemap.cfg
//   mapgen --config FILE --lines N [--seed N]    a configuration of N lines only
//
// A factor of 1 gives a full-size map of 896 x 512 blocks (89,915,392 bytes), one index entry
// per block (about 10% empty, the others 1 to 15 records) and its data file. The data file has
// a few unreferenced bytes and a few entries share the records of the one before; with
// --gapless neither, so each entry's records follow the previous entry's. --order reversed or
// random writes the same index entries in that order instead of the order of their records
// (sequential), so the statics pass jumps about the data file.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Blocks of a full-size map.
constexpr std::uint64_t kFullBlocks = 896ULL * 512ULL;

// A small, fast, seeded generator (splitmix64), so data sets are the same on every machine.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A value in [0, n).
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // True with probability percent / 100.
    bool chance(std::uint32_t percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Writes bytes to a file in large pieces, failing loudly.
class Writer {
public:
    explicit Writer(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) {
            die(path + ": cannot create: " + std::strerror(errno));
        }
        buffer_.reserve(1 << 20);
    }
    ~Writer() { close(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void u8(std::uint8_t v) {
        buffer_.push_back(static_cast<char>(v));
        if (buffer_.size() >= (1 << 20)) {
            flush();
        }
    }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void text(const std::string &s) {
        for (char c : s) {
            u8(static_cast<std::uint8_t>(c));
        }
    }
    std::uint64_t written() const { return written_ + buffer_.size(); }
    void close() {
        if (file_ != nullptr) {
            flush();
            if (std::fclose(file_) != 0) {
                die(path_ + ": cannot write: " + std::strerror(errno));
            }
            file_ = nullptr;
        }
    }

    [[noreturn]] static void die(const std::string &why) {
        (void)std::fprintf(stderr, "mapgen: %s\n", why.c_str());
        std::exit(1);
    }

private:
    void flush() {
        if (!buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            die(path_ + ": cannot write: " + std::strerror(errno));
        }
        written_ += buffer_.size();
        buffer_.clear();
    }

    std::string path_;
    std::FILE *file_;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// A palette of count distinct-ish ids below limit, common values first.
std::vector<std::uint16_t> palette(Random &random, std::size_t count, std::uint32_t limit) {
    std::vector<std::uint16_t> ids(count);
    for (auto &id : ids) {
        id = static_cast<std::uint16_t>(random.below(limit));
    }
    return ids;
}

// An id from a palette, skewed towards its first entries as real terrain is.
std::uint16_t pick(Random &random, const std::vector<std::uint16_t> &ids) {
    const std::uint32_t n = static_cast<std::uint32_t>(ids.size());
    return ids[random.below(random.chance(70) ? std::max<std::uint32_t>(n / 10, 1) : n)];
}

void writeMap(const std::string &path, std::uint64_t blocks, Random &random) {
    const auto terrain = palette(random, 300, 0x4000);
    Writer out(path);
    std::uint16_t current = terrain[0];
    for (std::uint64_t b = 0; b < blocks; ++b) {
        out.u32(static_cast<std::uint32_t>(random.next()));
        for (int c = 0; c < 64; ++c) {
            if (random.chance(20)) { // terrain comes in patches
                current = pick(random, terrain);
            }
            out.u16(current);
            out.u8(static_cast<std::uint8_t>(random.below(256)));
        }
    }
}

// Where the index entries go relative to the order of their records in the data file.
enum class Order { Sequential, Reversed, Random };

// An index entry.
struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
};

void writeStatics(const std::string &indexPath, const std::string &dataPath, std::uint64_t blocks,
                  bool gapless, Order order, Random &random) {
    const auto art = palette(random, 2000, 0x4000);
    Writer data(dataPath);
    std::vector<Entry> entries;
    entries.reserve(blocks);
    std::uint32_t lastOffset = 0;
    std::uint32_t lastLength = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        if (random.chance(10)) {
            entries.push_back({0xFFFFFFFF, 0});
            continue;
        }
        const bool shared = lastLength != 0 && random.chance(1);
        if (shared && !gapless) { // an entry sharing earlier records
            entries.push_back({lastOffset, lastLength});
            continue;
        }
        const bool junk = !shared && random.chance(1);
        if (junk && !gapless) { // unreferenced bytes left by an editor
            for (std::uint32_t i = random.below(20) + 1; i > 0; --i) {
                data.u8(0xEE);
            }
        }
        const std::uint32_t count = random.below(15) + 1;
        lastOffset = static_cast<std::uint32_t>(data.written());
        lastLength = count * 7;
        entries.push_back({lastOffset, lastLength});
        for (std::uint32_t r = 0; r < count; ++r) {
            data.u16(pick(random, art));
            data.u8(static_cast<std::uint8_t>(random.below(8)));
            data.u8(static_cast<std::uint8_t>(random.below(8)));
            data.u8(static_cast<std::uint8_t>(random.below(128)));
            data.u16(random.chance(90) ? 0 : static_cast<std::uint16_t>(random.below(3000)));
        }
    }
    if (order == Order::Reversed) {
        std::reverse(entries.begin(), entries.end());
    } else if (order == Order::Random) {
        // A generator of its own, so that the configuration written next stays the same.
        Random shuffle(0x5DEECE66DULL);
        for (std::size_t i = entries.size(); i > 1; --i) {
            std::swap(entries[i - 1], entries[shuffle.below(static_cast<std::uint32_t>(i))]);
        }
    }
    Writer index(indexPath);
    for (const Entry &e : entries) {
        index.u32(e.offset);
        index.u32(e.length);
        index.u32(0);
    }
}

// A mapping line of type, as users write them: decimal or hexadecimal, single ids or ranges.
std::string mappingLine(Random &random, char type, std::uint32_t maxRange) {
    const std::uint32_t first = random.below(0x4000);
    const std::uint32_t target = random.below(0x4000);
    const bool hex = random.chance(30);
    const auto number = [hex](std::uint32_t v) {
        char text[16];
        (void)std::snprintf(text, sizeof text, hex ? "0x%X" : "%u", v);
        return std::string(text);
    };
    std::string line(1, type);
    line += ":" + number(first);
    if (maxRange > 0 && random.chance(10)) {
        line += "-" + number(first + random.below(maxRange) + 1);
    }
    line += "=" + number(target);
    if (random.chance(10)) {
        line += "   // " + std::string(1, type) + " mapping";
    }
    return line + "\n";
}

void writeConfig(const std::string &path, const std::string &inputs, std::uint64_t lines,
                 std::uint32_t maxRange, Random &random) {
    Writer out(path);
    out.text("// generated by mapgen\n" + inputs);
    const char types[] = {'T', 'A', 'H'};
    for (std::uint64_t i = 0; i < lines; ++i) {
        out.text(mappingLine(random, types[random.below(3)], maxRange));
    }
}

// Creates DIR and any missing parents, as mkdir -p does.
void makeDirectories(const std::string &dir) {
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        (void)mkdir(dir.substr(0, slash).c_str(), 0777);
    }
    struct stat st {};
    if (mkdir(dir.c_str(), 0777) != 0 && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        Writer::die(dir + ": cannot create the folder: " + std::strerror(errno));
    }
}

[[noreturn]] void usage() {
    (void)std::fputs("usage: mapgen --out DIR [--factor F | --blocks N] [--seed N] [--gapless]\n"
                     "              [--order sequential|reversed|random]\n"
                     "       mapgen --config FILE --lines N [--seed N]\n",
                     stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    std::string out;
    std::string config;
    double factor = 1.0;
    std::uint64_t seed = 1;
    std::uint64_t lines = 0;
    std::uint64_t blocks = 0;
    bool gapless = false;
    Order order = Order::Sequential;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--gapless") {
            gapless = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
        }
        const char *value = argv[++i];
        if (arg == "--out") {
            out = value;
        } else if (arg == "--config") {
            config = value;
        } else if (arg == "--factor") {
            factor = std::strtod(value, nullptr);
        } else if (arg == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (arg == "--blocks") {
            blocks = std::strtoull(value, nullptr, 10);
        } else if (arg == "--lines") {
            lines = std::strtoull(value, nullptr, 10);
        } else if (arg == "--order") {
            const std::string name = value;
            if (name == "sequential") {
                order = Order::Sequential;
            } else if (name == "reversed") {
                order = Order::Reversed;
            } else if (name == "random") {
                order = Order::Random;
            } else {
                usage();
            }
        } else {
            usage();
        }
    }
    Random random(seed);
    if (!config.empty()) {
        if (lines == 0) {
            usage();
        }
        writeConfig(config, "", lines, 400, random);
        return 0;
    }
    if (out.empty() || !(factor > 0)) {
        usage();
    }
    if (blocks == 0) {
        blocks =
            static_cast<std::uint64_t>(std::llround(static_cast<double>(kFullBlocks) * factor));
    }
    makeDirectories(out);
    writeMap(out + "/map.mul", blocks, random);
    writeStatics(out + "/staidx.mul", out + "/statics.mul", blocks, gapless, order, random);
    writeConfig(out + "/updatemap.cfg",
                "MAP=" + out + "/map.mul\nIDX=" + out + "/staidx.mul\nSTATIC=" + out +
                    "/statics.mul\n",
                600, 50, random);
    return 0;
}
