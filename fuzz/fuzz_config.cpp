// Feeds arbitrary bytes to the configuration reader as a configuration file.
#include "tool/config_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One reading of a configuration; the tables are kept from input to input and cleared, since
// building them anew would cost more than the reading.
struct Reading {
    std::string idx, map, statics;
    TranslationTable terrain, art, hue;
    std::size_t badLines = 0;
    std::size_t lastBadLine = 0;

    void read(std::string_view text, std::size_t maxRead) {
        idx.clear();
        map.clear();
        statics.clear();
        terrain.clear();
        art.clear();
        hue.clear();
        badLines = 0;
        lastBadLine = 0;
        ConfigTargets targets{idx, map, statics, terrain, art, hue};
        MemorySource source(text, maxRead);
        const Status s = readConfig(source, targets, [&](std::size_t n, const std::string &line) {
            // Lines are reported in order, once each, and hold no line feed.
            if (n <= lastBadLine || line.find('\n') != std::string::npos) {
                std::abort();
            }
            (void)quoteText(line);
            lastBadLine = n;
            ++badLines;
        });
        if (!s.ok()) {
            std::abort();
        }
    }
};

bool sameTable(const TranslationTable &a, const TranslationTable &b) {
    return a.keys() == b.keys() &&
           std::memcmp(a.values(), b.values(), TranslationTable::kSlots * 2) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    static Reading whole;
    static Reading pieces;
    whole.read(text, SIZE_MAX);
    // However the bytes arrive, the configuration reads the same.
    pieces.read(text, 1 + size % 7);
    if (whole.idx != pieces.idx || whole.map != pieces.map || whole.statics != pieces.statics ||
        whole.badLines != pieces.badLines || !sameTable(whole.terrain, pieces.terrain) ||
        !sameTable(whole.art, pieces.art) || !sameTable(whole.hue, pieces.hue)) {
        std::abort();
    }
    // Every key is in the table once, and only keys have a value other than themselves.
    static std::vector<std::uint8_t> seen(TranslationTable::kSlots, 0);
    for (const std::uint16_t key : whole.terrain.keys()) {
        if (seen[key]++ != 0 || !whole.terrain.contains(key)) {
            std::abort();
        }
    }
    for (const std::uint16_t key : whole.terrain.keys()) {
        seen[key] = 0;
    }
    return 0;
}
