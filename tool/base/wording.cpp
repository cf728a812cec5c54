// Quoting and list wording for messages (see wording.h).
#include "tool/base/wording.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::size_t utf8Length(const std::uint8_t *bytes, std::size_t available) {
    const std::uint8_t b = bytes[0];
    if (b < 0x80) {
        const bool control = (b < 0x20 && std::strchr("\t\n\v\f\r", b) == nullptr) || b == 0x7F;
        return control || b == 0 ? 0 : 1;
    }
    // The length of the character and the range its second byte must lie in, which rules
    // out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (available < length || bytes[1] < low || bytes[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) {
            return 0;
        }
    }
    // U+0080 to U+009F are control characters too (C1), which some terminals obey.
    return length == 2 && b == 0xC2 && bytes[1] < 0xA0 ? 0 : length;
}

std::string quoteText(const std::string &line) {
    constexpr std::size_t kShown = 160;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(line.data());
    const std::size_t shown = std::min(line.size(), kShown);
    std::string out = "\"";
    for (std::size_t i = 0; i < shown;) {
        // Only whole characters of printable text reach the terminal as they are.
        const std::size_t length = bytes[i] < 0x20 ? 0 : utf8Length(bytes + i, shown - i);
        if (length == 0) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
            out += escaped;
            ++i;
        } else {
            out.append(line, i, length);
            i += length;
        }
    }
    out += line.size() > kShown ? "\"..." : "\"";
    return out;
}

std::string escapeText(const std::string &text) {
    std::string out;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += byte;
        }
    }
    return out;
}

std::string listed(const std::vector<std::string> &items, const char *last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    }
    return text;
}
