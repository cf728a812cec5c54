#include "tool/config_reader.h"

#include "text/ustring.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The table a mapping type fills; null for types the tool does not know.
TranslationTable *tableOf(UString &type, ConfigTargets &targets) {
    if (type == "T") {
        return &targets.terrain;
    }
    if (type == "A") {
        return &targets.art;
    }
    if (type == "H") {
        return &targets.hue;
    }
    return nullptr;
}

} // namespace

ConfigLine applyConfigLine(const std::string &text, ConfigTargets &targets) {
    UString line(text);
    line = line.removeComment();
    line = line.simplifyWhiteSpace();
    if (line.empty()) {
        return ConfigLine::Blank;
    }
    if (line.sectionCount("=") != 1) {
        return ConfigLine::Ignored;
    }
    UString key = line.section("=", 0, 0).upper().stripWhiteSpace();
    const std::string value = line.section("=", 1, -1);
    if (key == "IDX") {
        targets.idxPath = value;
        return ConfigLine::Path;
    }
    if (key == "MAP") {
        targets.mapPath = value;
        return ConfigLine::Path;
    }
    if (key == "STATIC") {
        targets.staticsPath = value;
        return ConfigLine::Path;
    }

    bool ok = true;
    bool range = false;
    if (key.sectionCount(":") != 1) {
        return ConfigLine::Ignored;
    }
    UString type = key.section(":", 0, 0).simplifyWhiteSpace().upper();
    UString ids = key.section(":", 1, -1).simplifyWhiteSpace();
    std::uint16_t target = UString(value).stripWhiteSpace().toUShort(&ok, -1);
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    if (ok) {
        if (ids.sectionCount("-") == 1) {
            range = true;
            first = ids.section("-", 0, 0).stripWhiteSpace().toUShort(&ok, -1);
            if (ok) {
                last = ids.section("-", 1, -1).stripWhiteSpace().toUShort(&ok, -1);
                if (ok && last < first) {
                    ok = false;
                }
            }
        } else {
            first = ids.stripWhiteSpace().toUShort(&ok, -1);
        }
    }
    if (!ok) {
        return ConfigLine::BadId;
    }
    TranslationTable *table = tableOf(type, targets);
    if (table == nullptr) {
        return ConfigLine::Mapping;
    }
    if (!range) {
        last = first;
    }
    table->insertRange(first, last, target);
    return ConfigLine::Mapping;
}

Status readConfig(ByteSource &source, ConfigTargets &targets, const BadLineHandler &onBadLine,
                  const BadLineHandler &onLongLine) {
    std::vector<std::uint8_t> chunk(std::size_t{64} * 1024);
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
            if (onLongLine) {
                onLongLine(lineNumber, line);
            }
        } else {
            if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
                line.erase(0, 3);
            }
            if (applyConfigLine(line, targets) == ConfigLine::BadId) {
                onBadLine(lineNumber, line);
            }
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
        Status s = source.read(chunk.data(), chunk.size(), got);
        if (!s.ok()) {
            return s;
        }
        if (got == 0) {
            break;
        }
        const char *p = reinterpret_cast<const char *>(chunk.data());
        const char *end = p + got;
        while (p != end) {
            const auto *lf = static_cast<const char *>(std::memchr(p, '\n', end - p));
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
