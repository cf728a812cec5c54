// UString's operations on bytes: whitespace clean-up, case change, sections, comments,
// numbers and path clean-up (see ustring.h).
#include "text/ustring.h"

#include "text/bounded_format.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <string_view>
#include <system_error>

namespace {

// The class's whitespace: space, tab, vertical tab, form feed. Line feed and carriage return
// are ordinary bytes here.
bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The "C" locale's space class, which number reads skip: 0x09 to 0x0D and space.
bool isNumberSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Value of c as a digit of radix, or -1.
int digitValue(char c, int radix) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v < radix ? v : -1;
}

// The text a number read looks at and its radix; false for an unsupported base. Base -1 reads
// hexadecimal behind the first "0X" (or, failing that, the first "0x"), else decimal.
bool selectNumberText(const std::string &s, int base, std::string_view &text, int &radix) {
    text = s;
    switch (base) {
    case 8:
    case 10:
    case 16:
        radix = base;
        return true;
    case -1: {
        std::size_t p = s.find("0X");
        if (p == std::string::npos) {
            p = s.find("0x");
        }
        if (p == std::string::npos) {
            radix = 10;
        } else {
            text = text.substr(p + 2);
            radix = 16;
        }
        return true;
    }
    default:
        return false;
    }
}

// Reads an integer in [minValue, maxValue] from the start of text: whitespace, an optional
// sign ("-" only when minValue < 0), in radix 16 an optional "0x"/"0X", then one or more
// digits; anything after the digits is ignored. Out-of-range values fail, never clamp.
bool readInteger(std::string_view text, int radix, long long minValue, long long maxValue,
                 long long &out, std::size_t &end) {
    std::size_t i = 0;
    while (i < text.size() && isNumberSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        if (negative && minValue >= 0) {
            return false;
        }
        ++i;
    }
    if (radix == 16 && i + 1 < text.size() && text[i] == '0' &&
        (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    // The magnitude limit is at most 2^63; once past it the read has failed, but the digits
    // are still consumed so that nothing depends on where the overflow happened.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(-(minValue + 1)) + 1
                                              : static_cast<unsigned long long>(maxValue);
    unsigned long long magnitude = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i], radix);
        if (d < 0) {
            break;
        }
        ++digits;
        if (!overflow) {
            magnitude = magnitude * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
            overflow = magnitude > limit;
        }
    }
    end = i;
    if (digits == 0 || overflow) {
        return false;
    }
    out = negative ? -static_cast<long long>(magnitude - 1) - 1 : static_cast<long long>(magnitude);
    return true;
}

// Selects the text for base and reads an integer in [minValue, maxValue]; reports through ok,
// and through span, when given, which bytes of s the read looked at.
long long parseInteger(const std::string &s, bool *ok, int base, long long minValue,
                       long long maxValue, UString::ReadSpan *span = nullptr) {
    std::string_view text;
    int radix = 0;
    long long value = 0;
    std::size_t end = 0;
    const bool selected = selectNumberText(s, base, text, radix);
    const bool good = selected && readInteger(text, radix, minValue, maxValue, value, end);
    if (ok != nullptr) {
        *ok = good;
    }
    if (span != nullptr) {
        span->start = s.size() - text.size();
        span->end = selected ? span->start + end : 0;
    }
    return good ? value : 0;
}

// Reads a decimal floating-point number: whitespace, then the longest run of sign, digits with
// at most one point, and (after a digit) an exponent; the run is converted in the "C" form.
// No "inf", "nan" or hexadecimal forms; a magnitude beyond double's range fails.
double parseDouble(const std::string &s, bool *ok) {
    std::size_t i = 0;
    while (i < s.size() && isNumberSpace(s[i])) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const std::size_t begin = i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            ++j;
        }
        if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                ++j;
            }
            i = j;
        }
    }
    double value = 0;
    bool good = false;
    if (digits > 0) {
        const char *first = s.data() + begin;
        const auto result = std::from_chars(first, s.data() + i, value);
        good = result.ec == std::errc() && result.ptr == s.data() + i;
        if (negative) {
            value = -value;
        }
    }
    if (ok != nullptr) {
        *ok = good;
    }
    return good ? value : 0;
}

// Narrows as IEEE 754 round-to-nearest does, infinities included, without the undefined
// behaviour a plain cast has for values beyond float's range.
float narrowToFloat(double d) {
    if (std::isnan(d) || std::fabs(d) <= static_cast<double>(FLT_MAX)) {
        return static_cast<float>(d);
    }
    // Values at or above FLT_MAX plus half a unit in the last place round to infinity.
    const double overflowEdge = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    const float magnitude =
        std::fabs(d) >= overflowEdge ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -magnitude : magnitude;
}

// How an integer is written in base 16.
enum class HexStyle { Padded, Plain };

// Digits of value in base 8, 10 or 16, behind a "-" when minus is set; setNum's hexadecimal is
// upper case with at least four digits. Any other base gives an empty string.
UString digitsText(unsigned long long value, bool minus, int base, HexStyle style) {
    if (base != 8 && base != 10 && base != 16) {
        return UString();
    }
    char buffer[72];
    char *first = buffer + 1;
    const auto r = std::to_chars(first, buffer + sizeof buffer, value, base);
    if (base == 16 && style == HexStyle::Padded) {
        for (char *c = first; c != r.ptr; ++c) {
            if (*c >= 'a' && *c <= 'f') {
                *c = static_cast<char>(*c - 'a' + 'A');
            }
        }
        std::string text(first, r.ptr);
        if (text.size() < 4) {
            text.insert(0, 4 - text.size(), '0');
        }
        return UString(text);
    }
    if (minus) {
        *--first = '-';
    }
    return UString(first, static_cast<std::uint32_t>(r.ptr - first));
}

// Text of a signed value: in base 10 with its sign, in bases 8 and 16 as its bit pattern at
// the given width, so no sign is ever written there.
UString signedText(long long value, unsigned bits, int base, HexStyle style) {
    const auto pattern = static_cast<unsigned long long>(value);
    if (base == 10) {
        return digitsText(value < 0 ? 0 - pattern : pattern, value < 0, base, style);
    }
    return digitsText(bits < 64 ? pattern & ((1ULL << bits) - 1) : pattern, false, base, style);
}

// Width of the bit pattern a long is written with: 32 bits while the value fits, as on
// platforms where long is 32 bits wide; the full width otherwise, so nothing is cut.
unsigned longBits(long value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
                   value <= std::numeric_limits<std::int32_t>::max()
               ? 32
               : 64;
}

// General format with 6 significant digits, as printf's "%g" in the "C" locale.
UString doubleText(double value) {
    char buffer[64];
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return UString(std::string(buffer, r.ptr));
}

} // namespace

UString::UString() = default;
UString::UString(const std::string &s) : std::string(s) {}
UString::UString(const std::string &s, std::uint32_t pos) : std::string(s, pos) {}
UString::UString(const std::string &s, std::uint32_t pos, std::uint32_t n)
    : std::string(s, pos, n) {}
UString::UString(const char *p) : std::string(p) {}
UString::UString(const char *p, std::uint32_t n) : std::string(p, n) {}
UString::UString(std::uint32_t n, char c) : std::string(n, c) {}

UString UString::stripWhiteSpace() const {
    std::size_t first = 0;
    while (first < size() && isWhite((*this)[first])) {
        ++first;
    }
    if (first == size()) {
        return *this; // empty, or whitespace only: unchanged
    }
    std::size_t last = size() - 1;
    while (isWhite((*this)[last])) {
        --last;
    }
    return UString(*this, static_cast<std::uint32_t>(first),
                   static_cast<std::uint32_t>(last - first + 1));
}

UString UString::simplifyWhiteSpace() const {
    const UString t = stripWhiteSpace();
    UString result;
    result.reserve(t.size());
    bool inRun = false;
    for (char b : t) {
        if (!isWhite(b)) {
            inRun = false;
            result.push_back(b);
        } else if (!inRun) {
            inRun = true;
            result.push_back(b);
        }
    }
    return result;
}

UString UString::lower() const {
    UString result(*this);
    for (char &c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

UString UString::upper() const {
    UString result(*this);
    for (char &c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

UString UString::operator+(const char *p) {
    UString result(*this);
    result.append(p);
    return result;
}

bool UString::operator==(const char *p) {
    return compare(p) == 0;
}

// The separator is taken by value, as the class's interface has always done.
UString UString::section(std::string separator, // NOLINT(performance-unnecessary-value-param)
                         std::int32_t start, std::int32_t end) {
    // An empty separator splits nothing off: every section would be empty.
    if (separator.empty()) {
        return UString();
    }
    const std::size_t none = std::string::npos;
    const std::size_t length = separator.size();
    long long k = -1;
    std::size_t b = 0;
    std::size_t h = find(separator, 0);
    bool found = false;
    while (b != none) {
        ++k;
        if (k == start) {
            found = true;
            while (h != none && k != end) {
                h = find(separator, h + length);
                ++k;
            }
            break;
        }
        b = h == none ? none : h + length;
        h = b == none ? none : find(separator, b);
    }
    if (!found) {
        return UString();
    }
    return UString(substr(b, h == none ? none : h - b));
}

UString UString::section(const char *separator, std::int32_t start, std::int32_t end) {
    return section(std::string(separator), start, end);
}

std::int32_t
UString::sectionCount(std::string separator) { // NOLINT(performance-unnecessary-value-param)
    // Simplifying only shortens runs of whitespace: a separator without any is found as often
    // in the text as it is, which spares the copy (a configuration reads three a line). An
    // empty one is found at every place, which simplifying changes.
    const bool simplify =
        separator.empty() || std::any_of(separator.begin(), separator.end(), isWhite);
    const UString copy = simplify ? simplifyWhiteSpace() : UString();
    const std::string &text = simplify ? copy : *this;
    std::int32_t count = 0;
    for (std::size_t p = text.find(separator, 0); p != std::string::npos;
         p = text.find(separator, p + 1)) {
        ++count;
    }
    return count;
}

std::int32_t UString::sectionCount(const char *separator) {
    return sectionCount(std::string(separator));
}

UString UString::comment() const {
    const std::size_t p = find("//");
    return p == npos ? UString() : UString(substr(p + 2));
}

UString UString::removeComment() const {
    const std::size_t p = find("//");
    return p == npos ? *this : UString(substr(0, p));
}

float UString::toFloat(bool *ok) const {
    return narrowToFloat(parseDouble(*this, ok));
}

double UString::toDouble(bool *ok) const {
    return parseDouble(*this, ok);
}

std::int8_t UString::toByte(bool *ok, int base) const {
    return static_cast<std::int8_t>(toShort(ok, base));
}

std::uint8_t UString::toUByte(bool *ok, int base) const {
    return static_cast<std::uint8_t>(toUShort(ok, base));
}

short UString::toShort(bool *ok, int base) const {
    return static_cast<short>(parseInteger(*this, ok, base, -32768, 32767));
}

unsigned short UString::toUShort(bool *ok, int base) const {
    return static_cast<unsigned short>(parseInteger(*this, ok, base, 0, 65535));
}

unsigned short UString::toUShort(bool *ok, int base, ReadSpan &span) const {
    return static_cast<unsigned short>(parseInteger(*this, ok, base, 0, 65535, &span));
}

int UString::toInt(bool *ok, int base) const {
    return static_cast<int>(parseInteger(*this, ok, base, INT32_MIN, INT32_MAX));
}

unsigned int UString::toUInt(bool *ok, int base) const {
    return static_cast<unsigned int>(parseInteger(*this, ok, base, 0, UINT32_MAX));
}

long UString::toLong(bool *ok, int base) const {
    return static_cast<long>(parseInteger(*this, ok, base, INT32_MIN, INT32_MAX));
}

unsigned long UString::toULong(bool *ok, int base) const {
    return static_cast<unsigned long>(parseInteger(*this, ok, base, 0, UINT32_MAX));
}

UString UString::setNum(float value) const {
    return doubleText(static_cast<double>(value));
}
UString UString::setNum(double value) const {
    return doubleText(value);
}
UString UString::setNum(short value, int base) const {
    return signedText(value, 16, base, HexStyle::Padded);
}
UString UString::setNum(unsigned short value, int base) const {
    return signedText(value, 16, base, HexStyle::Padded);
}
UString UString::setNum(int value, int base) const {
    return signedText(value, 32, base, HexStyle::Padded);
}
UString UString::setNum(unsigned int value, int base) const {
    return signedText(value, 32, base, HexStyle::Padded);
}
UString UString::setNum(long value, int base) const {
    return signedText(value, longBits(value), base, HexStyle::Padded);
}
UString UString::setNum(unsigned long value, int base) const {
    return digitsText(value, false, base, HexStyle::Padded);
}

UString UString::number(float value) {
    return doubleText(static_cast<double>(value));
}
UString UString::number(double value) {
    return doubleText(value);
}
UString UString::number(long value, int base) {
    return signedText(value, longBits(value), base, HexStyle::Plain);
}
UString UString::number(unsigned long value, int base) {
    return digitsText(value, false, base, HexStyle::Plain);
}
UString UString::number(int value, int base) {
    return signedText(value, 32, base, HexStyle::Plain);
}
UString UString::number(unsigned int value, int base) {
    return signedText(value, 32, base, HexStyle::Plain);
}

UString UString::sprintf(const char *format, ...) {
    char buffer[2048] = {};
    va_list args;
    va_start(args, format);
    boundedFormat(buffer, sizeof buffer, format, args);
    va_end(args);
    return UString(static_cast<const char *>(buffer));
}

std::string &UString::replaceSlash(std::string &text) {
    for (std::size_t p = text.find('\\'); p != std::string::npos; p = text.find('\\', p)) {
        text[p] = '/';
    }
    return text;
}

UString UString::fixDirectory() {
    UString copy(*this);
    copy = copy.stripWhiteSpace();
    replaceSlash(copy);
    if (!copy.empty() && copy.back() != '/') {
        copy = copy + "/";
    }
    return copy;
}
