// mapgen: writes a realistic map, statics index and statics data set and a configuration
// for it, from a seed, so that benchmarks and examples need no outside data.
//
//   mapgen --out DIR [--factor F | --blocks N | --map-size WxH] [--seed N] [--gapless]
//          [--order ORDER] [--landscape]     map.mul, staidx.mul, statics.mul, updatemap.cfg
//   mapgen --config FILE --lines N [--seed N]    a configuration of N lines only
//   mapgen --help                                every option, on standard output
//
// A factor of 1 gives a full-size map of 896 x 512 blocks (89,915,392 bytes), one index entry
// per block (about 10% empty, the others 1 to 15 records) and its data file. The data file has
// a few unreferenced bytes and a few entries share the records of the one before; with
// --gapless neither, so each entry's records follow the previous entry's. --order reversed or
// random writes the same index entries in that order instead of the order of their records
// (sequential), so the statics pass jumps about the data file. That data is what the benchmark
// measures: terrain in short patches and records spread evenly, with no picture of a place.
//
// --landscape instead lays the map out as a place, for pictures and examples: smooth noise
// cut into bands gives areas of one terrain (water, sand, grass, forest, rock, snow, each a
// main id and a few variants) with borders between them, and statics cluster where a second
// noise is high (trees in forests, bushes on grass, stones on rock); its configuration maps a
// few of those ids, so that what a run changes lies in some areas and not in others. It needs
// the map's size, --map-size, since the areas are laid out in cells.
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

// The map's size in cells, for --landscape and --map-size.
struct Shape {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t blockRows() const { return height / 8; }
    std::uint64_t blocks() const { return width / 8 * (height / 8); }
};

// Smooth noise over the cells of a map: octaves of values at the corners of square lattices,
// blended smoothly between them, from cells 512 apart down to 16; in [0, 1).
class Noise {
public:
    explicit Noise(std::uint64_t seed) : seed_(seed) {}
    double at(double x, double y) const {
        double sum = 0;
        double weight = 1;
        double total = 0;
        for (double spacing = 512; spacing >= 16; spacing /= 2, weight /= 2) {
            sum += weight * octave(x / spacing, y / spacing, static_cast<std::uint64_t>(spacing));
            total += weight;
        }
        return sum / total;
    }

private:
    double corner(std::int64_t x, std::int64_t y, std::uint64_t octave) const {
        Random r(seed_ ^ (static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ULL) ^
                 (static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4FULL) ^ (octave << 48));
        return static_cast<double>(r.next() >> 11) / 9007199254740992.0;
    }
    double octave(double x, double y, std::uint64_t octave) const {
        const double fx = std::floor(x);
        const double fy = std::floor(y);
        const auto ix = static_cast<std::int64_t>(fx);
        const auto iy = static_cast<std::int64_t>(fy);
        const auto smooth = [](double t) { return t * t * (3 - 2 * t); };
        const double tx = smooth(x - fx);
        const double ty = smooth(y - fy);
        const double top = corner(ix, iy, octave) * (1 - tx) + corner(ix + 1, iy, octave) * tx;
        const double bottom =
            corner(ix, iy + 1, octave) * (1 - tx) + corner(ix + 1, iy + 1, octave) * tx;
        return top * (1 - ty) + bottom * ty;
    }

    std::uint64_t seed_;
};

// The areas of a landscape, from low to high ground: the noise's upper bound of each, and
// its terrain ids (a main one, then three variants) and the art ids of its statics.
struct Area {
    double below;
    std::uint16_t terrain; // main id; the variants follow it
    std::uint16_t art;     // first of 8 art ids, or 0 for none
    std::uint32_t density; // most records on a block where the statics cluster
};
constexpr Area kAreas[] = {
    {0.37, 0x100, 0, 0},       // water
    {0.395, 0x200, 0, 0},      // sand
    {0.45, 0x300, 0x1100, 4},  // grass, with bushes
    {0.52, 0x400, 0x1000, 15}, // forest, with trees
    {0.59, 0x500, 0x1200, 10}, // rock, with stones
    {2.00, 0x600, 0, 0},       // snow
};

const Area &areaOf(double height) {
    std::size_t i = 0;
    while (height >= kAreas[i].below) {
        ++i;
    }
    return kAreas[i];
}

// Writes a landscape of shape: areas of one terrain from the ground noise, with statics where
// the cluster noise is high, blocks column by column as the map file holds them.
void writeLandscape(const std::string &dir, const Shape &shape, std::uint64_t seed,
                    Random &random) {
    const Noise ground(seed);
    const Noise cluster(seed ^ 0x5851F42D4C957F2DULL);
    Writer map(dir + "/map.mul");
    Writer data(dir + "/statics.mul");
    Writer index(dir + "/staidx.mul");
    const std::uint64_t rows = shape.blockRows();
    for (std::uint64_t b = 0; b < shape.blocks(); ++b) {
        const std::uint64_t x0 = b / rows * 8;
        const std::uint64_t y0 = b % rows * 8;
        map.u32(static_cast<std::uint32_t>(random.next()));
        for (std::uint64_t k = 0; k < 64; ++k) {
            const double height =
                ground.at(static_cast<double>(x0 + k % 8), static_cast<double>(y0 + k / 8));
            // Most cells hold the area's main id, the others a variant of it.
            const std::uint32_t variant = random.chance(88) ? 0 : random.below(3) + 1;
            map.u16(static_cast<std::uint16_t>(areaOf(height).terrain + variant));
            map.u8(static_cast<std::uint8_t>(std::min(height * 100, 255.0)));
        }
        const double centre = ground.at(static_cast<double>(x0 + 4), static_cast<double>(y0 + 4));
        const Area &area = areaOf(centre);
        const double dense =
            cluster.at(static_cast<double>(x0 + 4) * 4, static_cast<double>(y0 + 4) * 4);
        const auto count = static_cast<std::uint32_t>(
            area.art == 0 || dense < 0.5 ? 0
                                         : std::llround((dense - 0.5) * 2 * area.density * 1.5));
        const auto offset = static_cast<std::uint32_t>(data.written());
        for (std::uint32_t r = 0; r < count; ++r) {
            data.u16(static_cast<std::uint16_t>(area.art + random.below(8)));
            data.u8(static_cast<std::uint8_t>(random.below(8)));
            data.u8(static_cast<std::uint8_t>(random.below(8)));
            data.u8(static_cast<std::uint8_t>(random.below(20)));
            data.u16(0);
        }
        index.u32(count == 0 ? 0xFFFFFFFF : offset);
        index.u32(count * 7);
        index.u32(0);
    }
    Writer config(dir + "/updatemap.cfg");
    config.text("// generated by mapgen --landscape\nMAP=" + dir + "/map.mul\nIDX=" + dir +
                "/staidx.mul\nSTATIC=" + dir +
                "/statics.mul\n"
                "T:0x201=0x200        // a variant of sand becomes its main id\n"
                "T:0x500=0x501        // rock's main id becomes a variant\n"
                "A:0x1000-0x1002=0x1003 // three of the eight trees\n"
                "H:0x1200-0x1207=33   // stones get hues\n");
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

const char kUsage[] =
    "usage: mapgen --out DIR [--factor F | --blocks N | --map-size WxH] [--seed N]\n"
    "              [--gapless] [--order sequential|reversed|random] [--landscape]\n"
    "       mapgen --config FILE --lines N [--seed N]\n"
    "       mapgen --help\n";

[[noreturn]] void usage() {
    (void)std::fputs(kUsage, stderr);
    std::exit(2);
}

[[noreturn]] void help() {
    const char text[] =
        "\n"
        "Writes a map, its statics index and data and a configuration for them into DIR\n"
        "(map.mul, staidx.mul, statics.mul, updatemap.cfg), all from the seed, so that the\n"
        "same options give the same bytes on every machine.\n"
        "\n"
        "  --out DIR         the folder to write into, created with its parents if missing\n"
        "  --factor F        the number of blocks as a share of a full-size map of 896 x 512\n"
        "                    blocks (89,915,392 bytes of map): 1 (the default) is full size,\n"
        "                    0.5 half of it, 4 four times it\n"
        "  --blocks N        exactly N blocks of 8 x 8 cells (and index entries) instead;\n"
        "                    (a map of 512 x 512 cells has 4096)\n"
        "  --map-size WxH    a map of W x H cells (multiples of 8), so W/8 x H/8 blocks\n"
        "  --seed N          the seed of the data (1)\n"
        "  --gapless         no unreferenced bytes in the data file and no entries that share\n"
        "                    records: each entry's records follow the previous entry's\n"
        "  --order ORDER     the order of the index entries against their records in the data\n"
        "                    file: sequential (the default), reversed or random\n"
        "  --landscape       a map that looks like a place: areas of one terrain with borders\n"
        "                    between them and statics in clusters, with a configuration that\n"
        "                    changes some of them; needs --map-size. Without it the terrain\n"
        "                    comes in short patches and the statics evenly, as the benchmark\n"
        "                    measures, with a configuration of 600 random mapping lines\n"
        "  --config FILE     write only a configuration of random mapping lines to FILE\n"
        "  --lines N         how many lines it has (with --config)\n"
        "  -h, --help        this help, exit 0\n";
    if (std::fputs(kUsage, stdout) == EOF || std::fputs(text, stdout) == EOF ||
        std::fflush(stdout) != 0) {
        std::exit(1);
    }
    std::exit(0);
}

// Reads --map-size's "WxH" into shape; false unless both are multiples of 8 of at least 8.
bool readShape(const char *text, Shape &shape) {
    char *end = nullptr;
    shape.width = std::strtoull(text, &end, 10);
    if (*end != 'x') {
        return false;
    }
    shape.height = std::strtoull(end + 1, &end, 10);
    return *end == '\0' && shape.width >= 8 && shape.height >= 8 && shape.width % 8 == 0 &&
           shape.height % 8 == 0;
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
    bool landscape = false;
    Shape shape;
    Order order = Order::Sequential;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            help();
        }
        if (arg == "--gapless") {
            gapless = true;
            continue;
        }
        if (arg == "--landscape") {
            landscape = true;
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
        } else if (arg == "--map-size") {
            if (!readShape(value, shape)) {
                usage();
            }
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
        // A large data set takes seconds: what is being made is said first.
        (void)std::fprintf(stderr, "mapgen: writing %s: a configuration of %llu mapping lines\n",
                           config.c_str(), static_cast<unsigned long long>(lines));
        writeConfig(config, "", lines, 400, random);
        return 0;
    }
    if (out.empty() || !(factor > 0)) {
        usage();
    }
    if (landscape && shape.blocks() == 0) {
        usage();
    }
    if (shape.blocks() != 0) {
        blocks = shape.blocks();
    }
    if (blocks == 0) {
        blocks =
            static_cast<std::uint64_t>(std::llround(static_cast<double>(kFullBlocks) * factor));
    }
    makeDirectories(out);
    {
        std::string size = std::to_string(blocks) + " blocks";
        if (shape.blocks() != 0) {
            size = std::to_string(shape.width) + " x " + std::to_string(shape.height) + " cells (" +
                   size + ")";
        }
        (void)std::fprintf(stderr,
                           "mapgen: writing map.mul, staidx.mul, statics.mul and updatemap.cfg "
                           "into %s: a map of %s, %s, seed %llu\n",
                           out.c_str(), size.c_str(),
                           landscape ? "laid out as a place" : "terrain in short patches",
                           static_cast<unsigned long long>(seed));
    }
    if (landscape) {
        writeLandscape(out, shape, seed, random);
        return 0;
    }
    writeMap(out + "/map.mul", blocks, random);
    writeStatics(out + "/staidx.mul", out + "/statics.mul", blocks, gapless, order, random);
    writeConfig(out + "/updatemap.cfg",
                "MAP=" + out + "/map.mul\nIDX=" + out + "/staidx.mul\nSTATIC=" + out +
                    "/statics.mul\n",
                600, 50, random);
    return 0;
}
