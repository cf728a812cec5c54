// UString: the standard byte string with whitespace clean-up, case change, sections at a
// separator, line comments, number parsing and formatting, and directory path clean-up.
//
// Text is bytes: positions and counts are in bytes, matching is exact, and only the 26 ASCII
// letters have a case. Numbers are read and written in the classic "C" form ("." as decimal
// point, no digit grouping) whatever locale the program has set.
#ifndef UPDATEMAP_TEXT_USTRING_H
#define UPDATEMAP_TEXT_USTRING_H

#include <cstdint>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define USTRING_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define USTRING_PRINTF_FORMAT(fmt, args)
#endif

class UString : public std::string {
public:
    // An empty string.
    UString();
    // A copy of all of s.
    UString(const std::string &s);
    // The bytes of s from pos to its end; pos beyond the end throws std::out_of_range.
    UString(const std::string &s, std::uint32_t pos);
    // At most n bytes of s from pos.
    UString(const std::string &s, std::uint32_t pos, std::uint32_t n);
    // The bytes of p before its terminating NUL.
    UString(const char *p);
    // Exactly the first n bytes at p, NUL bytes included.
    UString(const char *p, std::uint32_t n);
    // n copies of c.
    UString(std::uint32_t n, char c);

    // Copy without space, tab, vertical tab and form feed at both ends; a string made only of
    // those bytes comes back unchanged.
    UString stripWhiteSpace() const;
    // Stripped copy in which every inner whitespace run shrinks to its first byte.
    UString simplifyWhiteSpace() const;
    // Copy with "A" to "Z" turned into "a" to "z".
    UString lower() const;
    // Copy with "a" to "z" turned into "A" to "Z".
    UString upper() const;
    // New string: this text followed by the bytes of p.
    UString operator+(const char *p);
    // Whole-text, case-sensitive comparison with p.
    bool operator==(const char *p);

    // Sections start to end (inclusive) at separator, with the separators between them; an end
    // below start runs to the end of the text.
    UString section(std::string separator, std::int32_t start, std::int32_t end);
    // As above, for a NUL-terminated separator.
    UString section(const char *separator, std::int32_t start, std::int32_t end);
    // Number of (possibly overlapping) separator occurrences in the simplified text.
    std::int32_t sectionCount(std::string separator);
    // As above, for a NUL-terminated separator.
    std::int32_t sectionCount(const char *separator);
    // Everything behind the first "//", or empty when there is none.
    UString comment() const;
    // Everything before the first "//", or the whole text when there is none.
    UString removeComment() const;

    // Decimal floating-point number narrowed to single precision.
    float toFloat(bool *ok = nullptr) const;
    // Decimal floating-point number.
    double toDouble(bool *ok = nullptr) const;
    // Low 8 bits of toShort.
    std::int8_t toByte(bool *ok = nullptr, int base = 10) const;
    // Low 8 bits of toUShort.
    std::uint8_t toUByte(bool *ok = nullptr, int base = 10) const;
    // Integer in -32768 to 32767; base 8, 10, 16 or -1 (hex behind "0X"/"0x", else decimal).
    short toShort(bool *ok = nullptr, int base = 10) const;
    // Integer in 0 to 65535, no "-" accepted; bases as toShort.
    unsigned short toUShort(bool *ok = nullptr, int base = 10) const;
    // Which bytes a number read looked at: it skipped those before start (text before a
    // hexadecimal prefix, and the prefix) and stopped reading at end; bytes from end on were
    // ignored.
    struct ReadSpan {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    // toUShort that also tells where it started and stopped reading.
    unsigned short toUShort(bool *ok, int base, ReadSpan &span) const;
    // Integer in the signed 32-bit range; bases as toShort.
    int toInt(bool *ok = nullptr, int base = 10) const;
    // Integer in the unsigned 32-bit range, no "-" accepted; bases as toShort.
    unsigned int toUInt(bool *ok = nullptr, int base = 10) const;
    // As toInt: a long is read within the 32-bit range on every platform.
    long toLong(bool *ok = nullptr, int base = 10) const;
    // As toUInt: an unsigned long is read within the 32-bit range on every platform.
    unsigned long toULong(bool *ok = nullptr, int base = 10) const;

    // Text of the value in the general format with 6 significant digits; this string is unchanged.
    UString setNum(float value) const;
    UString setNum(double value) const;
    // Text of the value in base 8, 10 or 16 (16: upper case, at least four digits); any other
    // base gives an empty string. This string is unchanged.
    UString setNum(short value, int base = 10) const;
    UString setNum(unsigned short value, int base = 10) const;
    UString setNum(int value, int base = 10) const;
    UString setNum(unsigned int value, int base = 10) const;
    UString setNum(long value, int base = 10) const;
    UString setNum(unsigned long value, int base = 10) const;

    // Text of the value in the general format with 6 significant digits.
    static UString number(float value);
    static UString number(double value);
    // Text of the value in base 8, 10 or 16 (16: lower case, no padding); any other base gives
    // an empty string.
    static UString number(long value, int base = 10);
    static UString number(unsigned long value, int base = 10);
    static UString number(int value, int base = 10);
    static UString number(unsigned int value, int base = 10);

    // printf-style text, cut after 2047 characters.
    static UString sprintf(const char *format, ...) USTRING_PRINTF_FORMAT(1, 2);

    // Turns every backslash of text into "/" in place and returns text.
    static std::string &replaceSlash(std::string &text);
    // Stripped copy with forward slashes only and a "/" at the end (an empty copy stays empty).
    UString fixDirectory();
};

#endif // UPDATEMAP_TEXT_USTRING_H
