// Reading the configuration: each line classified, then read as a path or as a mapping,
// with the warnings a line can earn.
#include "tool/config/config_reader.h"

#include "text/ustring.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Why text, which does not read as an id, does not: quoting it as written.
std::string whyNotAnId(const UString &text, const std::string &written) {
    if (text.empty()) {
        return "a number is missing";
    }
    bool ok = false;
    (void)text.toUInt(&ok, -1);
    const std::size_t digits =
        text.size() > 2 && text[0] == '0' && (text[1] == 'X' || text[1] == 'x') ? 2 : 0;
    const bool allDigits =
        text.find_first_not_of(digits == 2 ? "0123456789abcdefABCDEF" : "0123456789", digits) ==
        std::string::npos;
    if (ok || (allDigits && text.size() > digits)) {
        return quoteText(written) + " is above 65535, the largest id";
    }
    if (text[0] == '-') {
        return quoteText(written) + " is below 0";
    }
    return quoteText(written) + " is not a number";
}

// True when a number read as span (automatic base) skipped text before a hexadecimal prefix
// other than one "+": the value is then not the number the text starts with.
bool readFromFurtherIn(const std::string &text, const UString::ReadSpan &span) {
    const std::size_t before = span.start >= 2 ? span.start - 2 : 0;
    return before > 1 || (before == 1 && text[0] != '+');
}

// True when a number read as span (automatic base) ignored some of text: anything before a
// hexadecimal prefix other than one "+", or anything after the digits.
bool readLeniently(const std::string &text, const UString::ReadSpan &span) {
    return readFromFurtherIn(text, span) || span.end != text.size();
}

// Reads a plain number at text[at...]: 1 to 5 decimal digits, or "0x" or "0X" and 1 to 4
// hexadecimal ones, of at most 65535; at is moved past it. False for anything else, which
// the general reading then judges, with its warnings.
bool readPlainNumber(const std::string &text, std::size_t &at, std::uint16_t &value) {
    const std::size_t size = text.size();
    std::uint32_t v = 0;
    std::size_t digits = 0;
    if (at + 2 < size && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        std::size_t i = at + 2;
        for (; i < size && digits <= 4; ++i, ++digits) {
            const char c = text[i];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) {
                break;
            }
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        if (digits == 0 || digits > 4) {
            return false;
        }
        at = i;
    } else {
        std::size_t i = at;
        for (; i < size && text[i] >= '0' && text[i] <= '9' && digits <= 5; ++i, ++digits) {
            v = v * 10 + static_cast<std::uint32_t>(text[i] - '0');
        }
        if (digits == 0 || digits > 5 || v > 0xFFFF) {
            return false;
        }
        at = i;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

// What a plain mapping line is.
enum class PlainLine {
    No,      // not plain: the general reading judges it
    Mapping, // a mapping that converts, read
    Bad,     // one whose ids do not convert, and nothing else to tell of it
};

// True when text, the ids of a mapping as written, cannot be read as a number: no hexadecimal
// prefix in it, and no digit first (after a "+"), which the reading of decimal numbers needs.
bool notANumber(const std::string &text, std::size_t from, std::size_t to) {
    if (from < to && text[from] == '+') {
        ++from;
    }
    if (from < to && text[from] >= '0' && text[from] <= '9') {
        return false;
    }
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            return false;
        }
    }
    return true;
}

// Reads a mapping line of the plain form that most configurations consist of, TYPE:ID=ID or
// TYPE:FIRST-LAST=ID, with T, A or H as the type, no blanks inside and at most blanks and a
// comment after it, into m (all but its number and its text, which is the first textEnd bytes
// of text): what the general reading gives such a line, without its string operations. The
// same form with ids that are no number at all (TYPE:x1=ID)
// is a line that does not convert. Every other line is left to the general reading.
PlainLine readPlainLine(const std::string &text, MappingLine &m, std::size_t &textEnd) {
    if (text.size() < 4 || text[1] != ':') {
        return PlainLine::No;
    }
    const char type = static_cast<char>(text[0] & ~0x20);
    if (type != 'T' && type != 'A' && type != 'H') {
        return PlainLine::No;
    }
    const std::size_t equals = text.find('=', 2);
    if (equals == std::string::npos) {
        return PlainLine::No;
    }
    // The target, read first as the general reading does, then what may follow it.
    std::size_t at = equals + 1;
    if (!readPlainNumber(text, at, m.target)) {
        return PlainLine::No;
    }
    const std::size_t end = at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    if (at != text.size() && text.compare(at, 2, "//") != 0) {
        return PlainLine::No;
    }
    at = 2;
    if (readPlainNumber(text, at, m.first)) {
        m.last = m.first;
        if (at < equals && text[at] == '-') {
            ++at;
            if (!readPlainNumber(text, at, m.last) || m.last < m.first) {
                return PlainLine::No;
            }
        }
        if (at != equals) {
            return PlainLine::No;
        }
        m.type = type;
        // The text is the line up to the target's end, taken only where the line is kept.
        m.text.clear();
        textEnd = end;
        return PlainLine::Mapping;
    }
    for (std::size_t i = 2; i < equals; ++i) {
        const char c = text[i];
        if (c == '-' || c == ':' || c == '/' || c == ' ' || c == '\t' || c == '\v' || c == '\f' ||
            c == '\r') {
            return PlainLine::No;
        }
    }
    return notANumber(text, 2, equals) ? PlainLine::Bad : PlainLine::No;
}

// Applies configuration lines to a Config, reporting as it goes.
class ConfigBuilder {
public:
    ConfigBuilder(Config &config, const ConfigListener &listener)
        : config_(config), listener_(listener) {}

    // Applies line number n (without its line end): a path, a mapping, or nothing.
    void apply(std::size_t n, const std::string &text);

    // Reports line n as too long; start is its first bytes.
    void longLine(std::size_t n, const std::string &start) {
        line_ = &start;
        warn(ConfigWarning::LongLine, n, [&] {
            return "line longer than " + std::to_string(kMaxConfigLine) +
                   " bytes skipped: " + quoteText(start);
        });
    }

    // Reports a file whose lines end in carriage returns alone, which is read as one line.
    void loneCarriageReturns() {
        line_ = nullptr;
        warn(ConfigWarning::LoneCarriageReturns, 1, [] {
            return std::string("the file uses carriage returns without line feeds, so it is read "
                               "as one line; convert its line ends to line feeds");
        });
    }

    // Reports what only the whole file shows.
    void finish() {
        line_ = nullptr;
        const auto unused = [this](const MappingType &type) {
            return (config_.*type.table).empty();
        };
        if (std::all_of(std::begin(kMappingTypes), std::end(kMappingTypes), unused)) {
            warn(ConfigWarning::NoMappings, 0,
                 [] { return "no " + mappingTypeLetters(" or ") + " mapping: nothing to do"; });
        }
    }

private:
    // True when line, the text of line n without its comment and extra blanks, is a setting
    // "KEY=VALUE"; warns about a line meant as one that has no "=" or more than one. Other text
    // is let be.
    bool isSetting(std::size_t n, const std::string &text, UString &line);
    // Takes value as the path that key names; false when key names no path.
    bool readPath(UString &key, const std::string &value);
    // Reads the mapping "TYPE:FIRST[-LAST]=TARGET" of line n (key and value are its two sides)
    // into the table of its type, or warns or counts it as bad.
    void readMapping(std::size_t n, const std::string &text, UString &line, UString &key,
                     const std::string &value);
    // Counts line n, text, as one that did not convert (why: "" or the reason), and hands it
    // on.
    void badLine(std::size_t n, const std::string &text, const std::string &why) {
        ++config_.badLines;
        if (listener_.badLine) {
            listener_.badLine(n, text, why);
        }
    }
    // Adds the converted mapping m of type kind, written as text, to its table.
    // A plain line (readPlainLine) is given its text, the first plainEnd bytes of text, only
    // here, where it is kept.
    void addMapping(MappingLine &m, const MappingType &kind, const std::string &text,
                    std::size_t plainEnd = 0);
    // Reads the ids of a mapping, "FIRST" or "FIRST-LAST" (writtenIds before upper-casing,
    // for messages), into m; false when one is not a number or LAST comes before FIRST.
    bool readIds(std::size_t n, const std::string &text, UString &ids, UString &writtenIds,
                 MappingLine &m);

    // Counts a warning of kind and hands it on, with the message made by makeMessage only
    // then, while fewer than kShownWarnings of its kind were.
    template <typename MakeMessage>
    void warn(ConfigWarning kind, std::size_t n, MakeMessage makeMessage) {
        std::size_t &count = config_.warnings[static_cast<std::size_t>(kind)];
        if (count++ < kShownWarnings && (listener_.warning || listener_.warningOnLine)) {
            const std::string message = makeMessage();
            if (listener_.warning) {
                listener_.warning(kind, n, message);
            }
            if (listener_.warningOnLine) {
                listener_.warningOnLine(kind, n, message, line_ != nullptr ? *line_ : "");
            }
        }
    }

    // Reads one number of line n from text; warns when part of it was ignored, quoting it as
    // written (text may have been upper-cased, which keeps every byte in place).
    std::uint16_t number(std::size_t n, const std::string &line, const UString &text,
                         const std::string &written, bool &ok) {
        UString::ReadSpan span;
        const std::uint16_t value = text.toUShort(&ok, -1, span);
        const bool hex = span.start != 0;
        if (!ok && why_.empty()) {
            why_ = whyNotAnId(text, written);
        }
        if (ok && readFromFurtherIn(text, span)) {
            readOtherwise_ = true;
        }
        if (ok && readLeniently(text, span)) {
            warn(ConfigWarning::LenientNumber, n, [&] {
                char read[32];
                if (hex) {
                    (void)std::snprintf(read, sizeof read, "0x%X = %u", value, value);
                } else {
                    (void)std::snprintf(read, sizeof read, "%u", value);
                }
                return "number " + quoteText(written) + " read as " + read + " in " +
                       quoteText(line);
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
                        winners.insert(config_.mappingNumbers[lastOrigin]);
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
            const std::string lines = listed(names);
            return std::to_string(ids) + (ids == 1 ? " id" : " ids") + " of " + quoteText(line) +
                   " already mapped to other targets by line" + (winners.size() == 1 ? " " : "s ") +
                   lines + ", which " + (winners.size() == 1 ? "wins" : "win");
        });
    }

    Config &config_;
    const ConfigListener &listener_;
    const std::string *line_ = nullptr; // the line being read, as written, for warningOnLine
    // Of the mapping line being read: a number of it is not the one its text starts with; why
    // it did not convert.
    bool readOtherwise_ = false;
    std::string why_;
};

void ConfigBuilder::apply(std::size_t n, const std::string &text) {
    line_ = &text;
    MappingLine m;
    std::size_t plainEnd = 0;
    switch (readPlainLine(text, m, plainEnd)) {
    case PlainLine::Mapping:
        m.number = n;
        addMapping(m, *mappingType(m.type), text, plainEnd);
        return;
    case PlainLine::Bad:
        // Read the long way, which says why it does not convert.
    case PlainLine::No:
        break;
    }
    UString line(text);
    line = line.removeComment();
    line = line.simplifyWhiteSpace();
    if (!isSetting(n, text, line)) {
        return;
    }
    UString key = line.section("=", 0, 0).upper().stripWhiteSpace();
    const std::string value = line.section("=", 1, -1);
    if (!readPath(key, value)) {
        readMapping(n, text, line, key, value);
    }
}

bool ConfigBuilder::isSetting(std::size_t n, const std::string &text, UString &line) {
    if (line.empty()) {
        return false;
    }
    const std::int32_t equals = line.sectionCount("=");
    if (equals == 1) {
        return true;
    }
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
    return false;
}

bool ConfigBuilder::readPath(UString &key, const std::string &value) {
    if (key == "IDX") {
        config_.idxPath = value;
    } else if (key == "MAP") {
        config_.mapPath = value;
    } else if (key == "STATIC") {
        config_.staticsPath = value;
    } else {
        return false;
    }
    return true;
}

bool ConfigBuilder::readIds(std::size_t n, const std::string &text, UString &ids,
                            UString &writtenIds, MappingLine &m) {
    bool ok = true;
    if (ids.sectionCount("-") != 1) {
        const UString only = ids.stripWhiteSpace();
        m.first = number(n, text, only, writtenIds.stripWhiteSpace(), ok);
        m.last = m.first;
        return ok;
    }
    const UString first = ids.section("-", 0, 0).stripWhiteSpace();
    m.first = number(n, text, first, writtenIds.section("-", 0, 0).stripWhiteSpace(), ok);
    if (!ok) {
        return false;
    }
    const UString last = ids.section("-", 1, -1).stripWhiteSpace();
    m.last = number(n, text, last, writtenIds.section("-", 1, -1).stripWhiteSpace(), ok);
    if (ok && m.last < m.first) {
        why_ = "the range runs backwards (" + std::to_string(m.first) + " is above " +
               std::to_string(m.last) + ")";
        return false;
    }
    return ok;
}

void ConfigBuilder::readMapping(std::size_t n, const std::string &text, UString &line, UString &key,
                                const std::string &value) {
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
    const UString type = key.section(":", 0, 0).simplifyWhiteSpace().upper();
    UString ids = key.section(":", 1, -1).simplifyWhiteSpace();
    // The same bytes before upper-casing, for messages.
    UString writtenIds =
        UString(line.section("=", 0, 0)).stripWhiteSpace().section(":", 1, -1).simplifyWhiteSpace();
    MappingLine m;
    m.number = n;
    // Kept for messages, cut so that the lines of a huge configuration cost bounded memory each.
    constexpr std::size_t kKeptText = 160;
    m.text = line.size() <= kKeptText ? std::string(line) : line.substr(0, kKeptText) + "...";
    m.written = text.size() <= kKeptText ? text : text.substr(0, kKeptText) + "...";
    const UString target = UString(value).stripWhiteSpace();
    bool ok = true;
    readOtherwise_ = false;
    why_.clear();
    m.target = number(n, text, target, target, ok);
    // The ids are read after the target, so that lenient numbers are told in that order.
    if (!ok || !readIds(n, text, ids, writtenIds, m)) {
        badLine(n, text, why_);
        return;
    }
    m.readOtherwise = readOtherwise_;
    const MappingType *kind = type.size() == 1 ? mappingType(type[0]) : nullptr;
    if (kind == nullptr) {
        warn(ConfigWarning::UnknownType, n, [&] {
            return "unknown mapping type " + quoteText(type) + " (the types are " +
                   mappingTypeLetters() + "); line ignored: " + quoteText(text);
        });
        return;
    }
    m.type = kind->letter;
    addMapping(m, *kind, text);
}

void ConfigBuilder::addMapping(MappingLine &m, const MappingType &kind, const std::string &text,
                               std::size_t plainEnd) {
    // Gives m, read by readPlainLine, its text.
    // A plain line is read as it is written.
    const auto keepText = [&] {
        if (plainEnd != 0) {
            constexpr std::size_t kKeptText = 160;
            m.text.assign(text, 0, std::min(plainEnd, kKeptText));
            m.written = text.size() <= kKeptText ? text : text.substr(0, kKeptText) + "...";
            if (plainEnd > kKeptText) {
                m.text += "...";
            }
        }
    };
    checkOverlap(m, text);
    TranslationTable &table = config_.*kind.table;
    m.ids = table.insertRange(m.first, m.last, m.target,
                              static_cast<std::uint32_t>(config_.mappingNumbers.size()));
    if (m.ids != 0) {
        config_.mappingNumbers.push_back(m.number);
        if (config_.keepMappings) {
            keepText();
            config_.mappings.push_back(std::move(m));
        }
    } else if (config_.idleMappingCount++ < kShownWarnings) {
        keepText();
        config_.idleMappings.push_back(std::move(m));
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

std::string readAs(const MappingLine &line) {
    std::string text = std::to_string(line.first);
    if (line.last != line.first) {
        text += "-" + std::to_string(line.last);
    }
    return text + " -> " + std::to_string(line.target);
}

const MappingType *mappingType(char letter) {
    for (const MappingType &type : kMappingTypes) {
        if (type.letter == letter) {
            return &type;
        }
    }
    return nullptr;
}

std::string mappingTypeLetters(const char *last) {
    std::vector<std::string> letters;
    for (const MappingType &type : kMappingTypes) {
        letters.emplace_back(1, type.letter);
    }
    return listed(letters, last);
}

const TranslationTable &MappingTables::table(char type) const {
    return this->*mappingType(type)->table;
}

TranslationTable &MappingTables::table(char type) {
    return this->*mappingType(type)->table;
}

void Config::dropLineOrigins() {
    std::vector<std::size_t>().swap(mappingNumbers);
    for (const MappingType &type : kMappingTypes) {
        (this->*type.table).dropOrigins();
    }
}

void Config::clear() {
    idxPath.clear();
    mapPath.clear();
    staticsPath.clear();
    for (const MappingType &type : kMappingTypes) {
        (this->*type.table).clear();
    }
    mappings.clear();
    mappingNumbers.clear();
    idleMappings.clear();
    idleMappingCount = 0;
    badLines = 0;
    warnings.fill(0);
    problems.clear();
    unlistedProblems = 0;
}

std::size_t ConfigLines::warningCount() const {
    std::size_t total = 0;
    for (const std::size_t count : warnings) {
        total += count;
    }
    return total;
}

const char *warningKind(ConfigWarning kind) {
    switch (kind) {
    case ConfigWarning::LongLine:
        return "long-line";
    case ConfigWarning::LenientNumber:
        return "lenient-number";
    case ConfigWarning::UnknownKey:
        return "unknown-key";
    case ConfigWarning::UnknownType:
        return "unknown-type";
    case ConfigWarning::IgnoredLine:
        return "ignored-line";
    case ConfigWarning::Overlap:
        return "already-mapped";
    case ConfigWarning::NoMappings:
        return "no-mappings";
    case ConfigWarning::LoneCarriageReturns:
        break;
    }
    return "lone-carriage-returns";
}

const char *warningNoun(ConfigWarning kind) {
    switch (kind) {
    case ConfigWarning::LongLine:
        return "lines too long";
    case ConfigWarning::LenientNumber:
        return "numbers read leniently";
    case ConfigWarning::UnknownKey:
        return "unknown keys";
    case ConfigWarning::UnknownType:
        return "unknown mapping types";
    case ConfigWarning::IgnoredLine:
        return "ignored lines";
    case ConfigWarning::Overlap:
        return "mappings overlapping earlier ones";
    case ConfigWarning::NoMappings:
    case ConfigWarning::LoneCarriageReturns:
        break;
    }
    return "warnings";
}

ConfigReading readConfig(ByteSource &source, const ConfigListener &listener,
                         const std::string &name) {
    ConfigReading reading;
    reading.status = readConfig(source, reading.config, listener, name);
    return reading;
}

namespace {

// Bytes looked at to tell UTF-16.
constexpr std::size_t kUtf16Probe = 64;

// True when the first bytes of a file show UTF-16: a byte order mark, or a NUL in every other
// byte of its first characters (text in UTF-8 or ASCII has no NUL bytes at all).
bool looksLikeUtf16(const std::uint8_t *bytes, std::size_t count) {
    if (count >= 2 &&
        ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        return true;
    }
    const std::size_t looked = std::min(count, kUtf16Probe) & ~std::size_t{1};
    if (looked < 4) {
        return false;
    }
    std::size_t evenNuls = 0;
    std::size_t oddNuls = 0;
    for (std::size_t i = 0; i < looked; i += 2) {
        evenNuls += bytes[i] == 0 ? 1 : 0;
        oddNuls += bytes[i + 1] == 0 ? 1 : 0;
    }
    // Only one of the two bytes of each character is NUL: a file of NULs is no text at all.
    return (evenNuls == looked / 2) != (oddNuls == looked / 2);
}

// True when the first bytes of a file are all NUL, as in an empty disk image or /dev/zero.
bool onlyNuls(const std::uint8_t *bytes, std::size_t count) {
    return count >= 4 && std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

// Bytes at the start of a configuration judged to tell text from other data: enough for a
// fair sample, and the cost stays the same whatever the file's size.
constexpr std::size_t kTextSample = 4096;

// True when the first bytes of a file are not text: a NUL byte, or more than a third of the
// bytes neither printable, whitespace nor part of a UTF-8 character. A configuration saved in
// another 8-bit encoding has a few such bytes in its comments, random data about half.
bool looksBinary(const std::uint8_t *bytes, std::size_t count) {
    std::size_t odd = 0;
    for (std::size_t i = 0; i < count;) {
        if (bytes[i] == 0) {
            return true;
        }
        const std::size_t length = utf8Length(bytes + i, count - i);
        // A character cut by the end of the sample counts as text.
        const bool cut = length == 0 && bytes[i] >= 0xC2 && count - i < 4;
        if (length == 0 && !cut) {
            ++odd;
        }
        i += length == 0 ? 1 : length;
    }
    return odd * 3 > count;
}

} // namespace

Status readConfig(ByteSource &source, Config &config, const ConfigListener &listener,
                  const std::string &name) {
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
    bool lineFeeds = false;   // a line feed was seen
    bool innerReturn = false; // the first line holds a carriage return before its end
    const auto finishLine = [&] {
        ++lineNumber;
        if (lineNumber == 1 && !lineFeeds) {
            const std::size_t cr = line.find('\r');
            innerReturn = cr != std::string::npos && cr + 1 < line.size();
        }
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
    // A terminal reports the end of file once (Ctrl-D) and then waits for more: the reading
    // stops at the first end it is told of.
    bool ended = false;
    for (bool first = true; !ended; first = false) {
        std::size_t got = 0;
        // The first bytes are gathered whole, however the source hands them out, so that the
        // encoding is judged the same way every time.
        Status s = first ? readFull(source, chunk.get(), kTextSample, got)
                         : source.read(chunk.get(), kChunk, got);
        if (!s.ok()) {
            return s;
        }
        if (got == 0) {
            break;
        }
        ended = first && got < kTextSample;
        if (first && !onlyNuls(chunk.get(), got) && looksLikeUtf16(chunk.get(), got)) {
            return Status::error(name, "cannot read: the file is in UTF-16; save it as UTF-8 "
                                       "or ASCII");
        }
        // Binary data read as lines would give a page of warnings quoting noise and, with no
        // mapping in it, a run that does nothing; a NUL byte past the sample ends the reading
        // as well, before anything is written.
        if ((first && looksBinary(chunk.get(), got)) ||
            std::memchr(chunk.get(), 0, got) != nullptr) {
            return Status::error(name, "not a text file");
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
            lineFeeds = true;
            p = lf + 1;
        }
    }
    if (pending) {
        finishLine();
    }
    if (innerReturn && !lineFeeds) {
        builder.loneCarriageReturns();
    }
    builder.finish();
    return Status();
}
