// Feeds arbitrary bytes to the configuration reader as a configuration file.
#include "tool/config/config_reader.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One reading of a configuration.
struct Reading {
    Config config;
    std::size_t badLines = 0;
    std::size_t lastBadLine = 0;
    bool refused = false; // the reader refused the encoding

    void read(std::string_view text, std::size_t maxRead) {
        refused = false;
        badLines = 0;
        lastBadLine = 0;
        MemorySource source(text, maxRead);
        ConfigListener listener;
        listener.badLine = [&](std::size_t n, const std::string &line, const std::string &) {
            // Lines are reported in order, once each, and hold no line feed.
            if (n <= lastBadLine || line.find('\n') != std::string::npos) {
                std::abort();
            }
            (void)quoteText(line);
            lastBadLine = n;
            ++badLines;
        };
        listener.warning = [&](ConfigWarning, std::size_t, const std::string &message) {
            if (message.find('\n') != std::string::npos) {
                std::abort();
            }
        };
        // The same Config is read into again and again, as building tables anew would cost
        // more than the reading.
        // Only an encoding it refuses (UTF-16, or bytes that are no text at all) fails a
        // reading from memory.
        const Status s = readConfig(source, config, listener);
        refused = !s.ok();
        if ((refused && s.message().find("UTF-16") == std::string::npos &&
             s.message().find("not a text file") == std::string::npos) ||
            (!refused && config.badLines != badLines)) {
            std::abort();
        }
    }
};

bool sameTable(const TranslationTable &a, const TranslationTable &b) {
    if (a.keys() != b.keys()) {
        return false;
    }
    for (std::size_t id = 0; id < TranslationTable::kSlots; ++id) {
        const auto key = static_cast<std::uint16_t>(id);
        if (a.lookup(key) != b.lookup(key)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    static Reading whole;
    static Reading pieces;
    whole.read(text, SIZE_MAX);
    // However the bytes arrive, the configuration reads the same.
    pieces.read(text, 1 + size % 7);
    if (whole.refused != pieces.refused) {
        std::abort();
    }
    if (whole.refused) {
        return 0;
    }
    const Config &a = whole.config;
    const Config &b = pieces.config;
    if (a.idxPath != b.idxPath || a.mapPath != b.mapPath || a.staticsPath != b.staticsPath ||
        whole.badLines != pieces.badLines || a.warnings != b.warnings ||
        !sameTable(a.terrain, b.terrain) || !sameTable(a.art, b.art) || !sameTable(a.hue, b.hue)) {
        std::abort();
    }
    // Every id with a value names the line that gave it, which is of its table's type.
    for (const char type : {'T', 'A', 'H'}) {
        for (const std::uint16_t key : a.table(type).keys()) {
            const std::uint32_t origin = a.table(type).origin(key);
            if (origin >= a.mappings.size() || a.mappings[origin].type != type) {
                std::abort();
            }
        }
    }
    // Every key is in the table once, and only keys have a value other than themselves.
    static std::vector<std::uint8_t> seen(TranslationTable::kSlots, 0);
    for (const std::uint16_t key : a.terrain.keys()) {
        if (seen[key]++ != 0 || !a.terrain.contains(key)) {
            std::abort();
        }
    }
    for (const std::uint16_t key : a.terrain.keys()) {
        seen[key] = 0;
    }
    return 0;
}
