#include "tool/config_reader.h"

#include "text/ustring.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace {

// True for the bytes a number read skips before its digits.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// True for a digit: decimal, or hexadecimal when hex is set.
bool isDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// True when reading text as a number (automatic base) ignores some of it: text before a
// hexadecimal prefix other than a "+", or anything after the digits. Follows the reading of
// UString::toUShort, of which it is the strict counterpart.
bool readLeniently(const std::string &text, bool &hex) {
    std::size_t prefix = text.find("0X");
    if (prefix == std::string::npos) {
        prefix = text.find("0x");
    }
    hex = prefix != std::string::npos;
    std::size_t i = 0;
    if (hex) {
        if (prefix > 1 || (prefix == 1 && text[0] != '+')) {
            return true;
        }
        i = prefix + 2;
    }
    while (i < text.size() && isSpace(text[i])) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    if (hex && i + 2 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X') && isDigit(text[i + 2], true)) {
        i += 2;
    }
    while (i < text.size() && isDigit(text[i], hex)) {
        ++i;
    }
    return i != text.size();
}

// Applies configuration lines to a Config, reporting as it goes.
class ConfigBuilder {
public:
    ConfigBuilder(Config &config, const ConfigListener &listener)
        : config_(config), listener_(listener) {}

    // Applies line number n (without its line end).
    void apply(std::size_t n, const std::string &text);

    // Reports line n as too long; start is its first bytes.
    void longLine(std::size_t n, const std::string &start) {
        warn(ConfigWarning::LongLine, n, [&] {
            return "line longer than " + std::to_string(kMaxConfigLine) +
                   " bytes skipped: " + quoteText(start);
        });
    }

    // Reports what only the whole file shows.
    void finish() {
        if (config_.terrain.empty() && config_.art.empty() && config_.hue.empty()) {
            warn(ConfigWarning::NoMappings, 0,
                 [] { return std::string("no T, A or H mapping: nothing to do"); });
        }
    }

private:
    // Counts a warning of kind and hands it on, with the message made by makeMessage only
    // then, while fewer than kShownWarnings of its kind were.
    template <typename MakeMessage>
    void warn(ConfigWarning kind, std::size_t n, MakeMessage makeMessage) {
        std::size_t &count = config_.warnings[static_cast<std::size_t>(kind)];
        if (count++ < kShownWarnings && listener_.warning) {
            listener_.warning(kind, n, makeMessage());
        }
    }

    // Reads one number of line n; warns when part of its text was ignored.
    std::uint16_t number(std::size_t n, const std::string &line, const UString &text, bool &ok) {
        const std::uint16_t value = UString(text).toUShort(&ok, -1);
        bool hex = false;
        if (ok && readLeniently(text, hex)) {
            warn(ConfigWarning::LenientNumber, n, [&] {
                char read[32];
                if (hex) {
                    (void)std::snprintf(read, sizeof read, "0x%X = %u", value, value);
                } else {
                    (void)std::snprintf(read, sizeof read, "%u", value);
                }
                return "number " + quoteText(text) + " read as " + read + " in " + quoteText(line);
            });
        }
        return value;
    }

    // Warns about the ids of m that earlier lines mapped to other targets.
    void checkOverlap(const MappingLine &m, const std::string &line) {
        const TranslationTable &table = config_.table(m.type);
        if (table.agrees(m.first, m.last, m.target)) {
            return;
        }
        warn(ConfigWarning::Overlap, m.number, [&] {
            std::size_t ids = 0;
            std::set<std::size_t> winners;
            std::uint32_t lastOrigin = UINT32_MAX; // neighbouring ids mostly share a line
            for (std::uint32_t id = m.first; id <= m.last; ++id) {
                const auto key = static_cast<std::uint16_t>(id);
                if (table.contains(key) &&
                    table.lookup(key) != static_cast<std::uint16_t>(m.target + (id - m.first))) {
                    ++ids;
                    if (table.origin(key) != lastOrigin) {
                        lastOrigin = table.origin(key);
                        winners.insert(config_.mappings[lastOrigin].number);
                    }
                }
            }
            // "2", "2 and 5", "2, 5, 9 and 4 more".
            std::vector<std::string> names;
            for (const std::size_t w : winners) {
                if (names.size() == 3) {
                    names.push_back(std::to_string(winners.size() - 3) + " more");
                    break;
                }
                names.push_back(std::to_string(w));
            }
            std::string lines = names[0];
            for (std::size_t i = 1; i < names.size(); ++i) {
                lines += (i + 1 == names.size() ? " and " : ", ") + names[i];
            }
            return std::to_string(ids) + (ids == 1 ? " id" : " ids") + " of " + quoteText(line) +
                   " already mapped to other targets by line" + (winners.size() == 1 ? " " : "s ") +
                   lines + ", which " + (winners.size() == 1 ? "wins" : "win");
        });
    }

    Config &config_;
    const ConfigListener &listener_;
};

void ConfigBuilder::apply(std::size_t n, const std::string &text) {
    UString line(text);
    line = line.removeComment();
    line = line.simplifyWhiteSpace();
    if (line.empty()) {
        return;
    }
    const std::int32_t equals = line.sectionCount("=");
    if (equals != 1) {
        // Free text is let be; a line that names a setting or has an "=" or ":" was meant as one.
        const UString head = UString(line.substr(0, line.find(' '))).upper();
        const bool setting = equals > 1 || line.find(':') != std::string::npos || head == "MAP" ||
                             head == "IDX" || head == "STATIC";
        if (setting) {
            warn(ConfigWarning::IgnoredLine, n, [&] {
                return std::string("line ignored: ") +
                       (equals > 1 ? "more than one \"=\"" : "no \"=\"") + ": " + quoteText(text);
            });
        }
        return;
    }
    UString key = line.section("=", 0, 0).upper().stripWhiteSpace();
    const std::string value = line.section("=", 1, -1);
    if (key == "IDX") {
        config_.idxPath = value;
        return;
    }
    if (key == "MAP") {
        config_.mapPath = value;
        return;
    }
    if (key == "STATIC") {
        config_.staticsPath = value;
        return;
    }

    const std::int32_t colons = key.sectionCount(":");
    if (colons == 0) {
        warn(ConfigWarning::UnknownKey, n, [&] {
            return "unknown key " + quoteText(key) + " (the keys are IDX, MAP and STATIC) in " +
                   quoteText(text);
        });
        return;
    }
    if (colons != 1) {
        warn(ConfigWarning::IgnoredLine, n,
             [&] { return "line ignored: more than one \":\" before \"=\": " + quoteText(text); });
        return;
    }
    bool ok = true;
    bool range = false;
    UString type = key.section(":", 0, 0).simplifyWhiteSpace().upper();
    UString ids = key.section(":", 1, -1).simplifyWhiteSpace();
    MappingLine m;
    m.number = n;
    m.target = number(n, text, UString(value).stripWhiteSpace(), ok);
    if (ok) {
        if (ids.sectionCount("-") == 1) {
            range = true;
            m.first = number(n, text, ids.section("-", 0, 0).stripWhiteSpace(), ok);
            if (ok) {
                m.last = number(n, text, ids.section("-", 1, -1).stripWhiteSpace(), ok);
                if (ok && m.last < m.first) {
                    ok = false;
                }
            }
        } else {
            m.first = number(n, text, ids.stripWhiteSpace(), ok);
        }
    }
    if (!ok) {
        ++config_.badLines;
        if (listener_.badLine) {
            listener_.badLine(n, text);
        }
        return;
    }
    if (type != "T" && type != "A" && type != "H") {
        warn(ConfigWarning::UnknownType, n, [&] {
            return "unknown mapping type " + quoteText(type) +
                   " (the types are T, A and H); line ignored: " + quoteText(text);
        });
        return;
    }
    m.type = type[0];
    if (!range) {
        m.last = m.first;
    }
    checkOverlap(m, text);
    TranslationTable &table = m.type == 'T'   ? config_.terrain
                              : m.type == 'A' ? config_.art
                                              : config_.hue;
    if (table.insertRange(m.first, m.last, m.target,
                          static_cast<std::uint32_t>(config_.mappings.size())) != 0) {
        config_.mappings.push_back(m);
    } else if (config_.idleMappingCount++ < kShownWarnings) {
        config_.idleMappings.push_back(m);
    }
}

} // namespace

std::string mappingText(const MappingLine &line) {
    std::string text = std::string(1, line.type) + ":" + std::to_string(line.first);
    if (line.last != line.first) {
        text += "-" + std::to_string(line.last);
    }
    return text + "=" + std::to_string(line.target);
}

const TranslationTable &Config::table(char type) const {
    return type == 'T' ? terrain : type == 'A' ? art : hue;
}

TranslationTable &Config::table(char type) {
    return type == 'T' ? terrain : type == 'A' ? art : hue;
}

void Config::clear() {
    idxPath.clear();
    mapPath.clear();
    staticsPath.clear();
    terrain.clear();
    art.clear();
    hue.clear();
    mappings.clear();
    idleMappings.clear();
    idleMappingCount = 0;
    badLines = 0;
    warnings.fill(0);
}

std::size_t Config::warningCount() const {
    std::size_t total = 0;
    for (const std::size_t count : warnings) {
        total += count;
    }
    return total;
}

ConfigReading readConfig(ByteSource &source, const ConfigListener &listener) {
    ConfigReading reading;
    reading.status = readConfig(source, reading.config, listener);
    return reading;
}

Status readConfig(ByteSource &source, Config &config, const ConfigListener &listener) {
    config.clear();
    ConfigBuilder builder(config, listener);
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    const ByteBuffer chunk = makeByteBuffer(kChunk);
    std::string line;
    std::size_t lineNumber = 0;
    bool pending = false; // bytes seen since the last line feed
    bool tooLong = false; // the current line outgrew kMaxConfigLine and is being skipped
    // Bytes of a skipped line kept for its message.
    constexpr std::size_t kShownStart = 200;
    const auto finishLine = [&] {
        ++lineNumber;
        // A carriage return ends a line too, also at the end of the file.
        if (!tooLong && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (tooLong || line.size() > kMaxConfigLine) {
            line.resize(std::min(line.size(), kShownStart));
            builder.longLine(lineNumber, line);
        } else {
            if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
                line.erase(0, 3);
            }
            builder.apply(lineNumber, line);
        }
        line.clear();
        pending = false;
        tooLong = false;
    };
    // Appends bytes to the line. A line that grows too long keeps only its start, for the
    // message, so memory stays bounded whatever the line length. One byte beyond the limit
    // may be the carriage return of the line end.
    const auto append = [&](const char *from, const char *to) {
        const auto count = static_cast<std::size_t>(to - from);
        if (!tooLong && line.size() + count > kMaxConfigLine + 1) {
            tooLong = true;
        }
        if (!tooLong) {
            line.append(from, to);
        } else if (line.size() < kShownStart) {
            line.append(from, std::min(count, kShownStart - line.size()));
        }
    };
    for (;;) {
        std::size_t got = 0;
        Status s = source.read(chunk.get(), kChunk, got);
        if (!s.ok()) {
            return s;
        }
        if (got == 0) {
            break;
        }
        const char *p = reinterpret_cast<const char *>(chunk.get());
        const char *end = p + got;
        while (p != end) {
            const auto *lf =
                static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (lf == nullptr) {
                append(p, end);
                pending = true;
                break;
            }
            append(p, lf);
            finishLine();
            p = lf + 1;
        }
    }
    if (pending) {
        finishLine();
    }
    builder.finish();
    return Status();
}

std::string quoteText(const std::string &line) {
    constexpr std::size_t kShown = 160;
    std::string out = "\"";
    for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += line.size() > kShown ? "\"..." : "\"";
    return out;
}
