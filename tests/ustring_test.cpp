// Tests of UString: whitespace, case, sections, comments, numbers and formatting.
#include "text/ustring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A case table row: the input text and the expected text.
struct TextCase {
    // Used by the path test at the end; the other tables declare their own row types because they
    // need more columns.
    std::string in;
    std::string out;
};

// Blanks here are characters such as space, tab and form feed, while line feed and carriage return
// count as text, so "\na\n" comes back whole. Simplifying strips the ends and shrinks each inner
// run to its first character: "a\t  b" becomes "a\tb". Text made only of blanks is special:
// stripping returns it untouched, and simplifying leaves its first character, so "\t \t" gives
// "\t" and not an empty string.
TEST(UStringCore, StripAndSimplifyFollowTheFourByteWhitespaceSet) {
    struct Row {
        std::string in, strip, simplify;
    };
    const std::vector<Row> rows = {
        {"", "", ""},
        {"a", "a", "a"},
        {"  a  ", "a", "a"},
        {"\ta\vb\f", "a\vb", "a\vb"},
        {"  a \t b ", "a \t b", "a b"},
        {"a\t  b", "a\t  b", "a\tb"},
        {"   ", "   ", " "},
        {"\t \t", "\t \t", "\t"},
        {"\na\n", "\na\n", "\na\n"},
        {"a\r", "a\r", "a\r"},
        {" a \r\n  b", "a \r\n  b", "a \r\n b"},
        {"a  b   c", "a  b   c", "a b c"},
    };
    for (const Row &r : rows) {
        const UString s(r.in);
        EXPECT_EQ(s.stripWhiteSpace(), r.strip) << '"' << r.in << '"';
        EXPECT_EQ(s.simplifyWhiteSpace(), r.simplify) << '"' << r.in << '"';
        EXPECT_EQ(s, r.in) << "the object itself is unchanged";
    }
}

// The bytes C4 and E4 are an upper and lower case pair in Latin-1, so a case change that followed
// such a locale would alter one of them. Expecting both unchanged pins the mapping to ASCII.
TEST(UStringCore, CaseChangeTouchesOnlyAsciiLetters) {
    const UString s("AbC-12\xC4\xE4");
    EXPECT_EQ(s.lower(), "abc-12\xC4\xE4");
    EXPECT_EQ(s.upper(), "ABC-12\xC4\xE4");
    EXPECT_EQ(s, "AbC-12\xC4\xE4");
    EXPECT_EQ(UString().lower(), "");
    EXPECT_EQ(UString().upper(), "");
    // Every byte outside a-z / A-Z maps to itself.
    for (int b = 0; b < 256; ++b) {
        // Values from 128 up turn negative where char is signed. Both sides of the comparisons
        // below go through the same cast, so the check holds for either signedness.
        const char c = static_cast<char>(b);
        // The count and character form is needed for b = 0: it makes a string holding one zero
        // byte, where a C string would be empty and have no first character to compare.
        const UString one(1, c);
        const bool lowerLetter = b >= 'a' && b <= 'z';
        const bool upperLetter = b >= 'A' && b <= 'Z';
        // ASCII upper and lower case letters lie 32 apart, for example 'a' is 97 and 'A' is 65.
        EXPECT_EQ(one.upper()[0], lowerLetter ? static_cast<char>(b - 32) : c) << b;
        EXPECT_EQ(one.lower()[0], upperLetter ? static_cast<char>(b + 32) : c) << b;
    }
}

// Concatenation yields a new value and leaves the left operand alone. Equality is exact in case
// and length, so a trailing blank or a shared prefix is not enough.
TEST(UStringCore, AppendAndCompare) {
    UString ab("ab");
    EXPECT_EQ(ab + "cd", "abcd");
    EXPECT_EQ(ab, "ab");
    EXPECT_EQ(ab + "", "ab");

    UString abc("abc");
    EXPECT_TRUE(abc == "abc");
    EXPECT_FALSE(abc == "ABC");
    EXPECT_FALSE(abc == "abc ");
    EXPECT_FALSE(abc == "ab");
    UString empty;
    EXPECT_TRUE(empty == "");
}

TEST(UStringCore, Constructors) {
    const std::string abc("abc");
    EXPECT_EQ(UString(abc, 1), "bc");
    // A start position equal to the length is valid and gives an empty string; one past it throws.
    // For "abc" that puts the border between 3 and 4.
    EXPECT_EQ(UString(abc, 3), "");
    EXPECT_THROW(UString(abc, 4), std::out_of_range);
    const std::string abcdef("abcdef");
    EXPECT_EQ(UString(abcdef, 2, 3), "cde");
    // A count that reaches beyond the end is cut to what remains, so 10 characters from position 4
    // of "abcdef" give "ef".
    EXPECT_EQ(UString(abcdef, 4, 10), "ef");
    EXPECT_THROW(UString(abcdef, 7, 1), std::out_of_range);
    EXPECT_EQ(UString(3, 'x'), "xxx");
    EXPECT_EQ(UString(0, 'x'), "");
    // With an explicit length the zero byte is kept as data. The expected value also needs its
    // length, otherwise it would end after the "a".
    EXPECT_EQ(UString("a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(UString("abc", 0), "");
    EXPECT_EQ(UString("abc"), "abc");
    EXPECT_EQ(UString(), "");
    // A UString passes wherever a standard string is expected.
    const std::string plain = UString("x").upper();
    EXPECT_EQ(plain, "X");
}

// A section is a range of fields, counted from 0 with both ends included, and the separators
// between the chosen fields stay in the result. An end below the start means up to the end of the
// text, so 1,0 and 1,-1 both give "b=c". A start beyond the last field, a start of -1 or an empty
// separator gives an empty string.
TEST(UStringSections, SectionTableOnASeparatedString) {
    struct Row {
        std::string text, separator;
        int start, end;
        std::string out;
    };
    // Neighbouring separators enclose an empty field: "a==b" splits at "=" into "a", "" and "b",
    // so 1,-1 gives "=b". The search resumes after a whole separator, so "a===b" splits at "=="
    // into "a" and "=b", with no third field.
    const std::vector<Row> rows = {
        {"a=b=c", "=", 0, 0, "a"},
        {"a=b=c", "=", 0, 1, "a=b"},
        {"a=b=c", "=", 0, 2, "a=b=c"},
        {"a=b=c", "=", 0, -1, "a=b=c"},
        {"a=b=c", "=", 1, 1, "b"},
        {"a=b=c", "=", 1, -1, "b=c"},
        {"a=b=c", "=", 1, 0, "b=c"},
        {"a=b=c", "=", 2, 2, "c"},
        {"a=b=c", "=", 2, -1, "c"},
        {"a=b=c", "=", 2, 1, "c"},
        {"a=b=c", "=", 3, 3, ""},
        {"a=b=c", "=", -1, -1, ""},
        {"", "=", 0, 0, ""},
        {"", "=", 1, -1, ""},
        {"abc", "=", 0, 0, "abc"},
        {"abc", "=", 0, -1, "abc"},
        {"abc", "=", 1, -1, ""},
        {"a=", "=", 0, 0, "a"},
        {"a=", "=", 1, -1, ""},
        {"=b", "=", 0, 0, ""},
        {"=b", "=", 1, -1, "b"},
        {"a==b", "=", 0, 0, "a"},
        {"a==b", "=", 1, 1, ""},
        {"a==b", "=", 2, 2, "b"},
        {"a==b", "=", 1, -1, "=b"},
        {"IDX=c:\\a b\\x.mul", "=", 0, 0, "IDX"},
        {"IDX=c:\\a b\\x.mul", "=", 1, -1, "c:\\a b\\x.mul"},
        {"T:100-200=300", "=", 0, 0, "T:100-200"},
        {"T:100-200=300", "=", 1, -1, "300"},
        {"T : 5 = 6", "=", 0, 0, "T : 5 "},
        {"T : 5 = 6", "=", 1, -1, " 6"},
        {"A:1=2=3", "=", 0, 0, "A:1"},
        {"A:1=2=3", "=", 1, -1, "2=3"},
        {"MAP", "=", 0, 0, "MAP"},
        {"MAP", "=", 1, -1, ""},
        {"T:100-200", ":", 0, 0, "T"},
        {"T:100-200", ":", 1, -1, "100-200"},
        {"100-200", "-", 0, 0, "100"},
        {"100-200", "-", 1, -1, "200"},
        {"T : 5", ":", 0, 0, "T "},
        {"T : 5", ":", 1, -1, " 5"},
        {"a===b", "==", 0, 0, "a"},
        {"a===b", "==", 1, 1, "=b"},
        {"a===b", "==", 2, 2, ""},
        {"a  b", " ", 0, 0, "a"},
        {"a  b", " ", 1, 1, ""},
        {"a  b", " ", 2, 2, "b"},
        {"abc", "", 0, 0, ""},
        {"abc", "", 0, -1, ""},
        {"abc", "", 2, 5, ""},
    };
    for (const Row &r : rows) {
        UString s(r.text);
        EXPECT_EQ(s.section(r.separator, r.start, r.end), r.out)
            << r.text << " at \"" << r.separator << "\" " << r.start << "," << r.end;
        // The C string overload has to agree with the string overload on each row, and the object
        // is compared afterwards to show that neither call changed it.
        EXPECT_EQ(s.section(r.separator.c_str(), r.start, r.end), r.out) << r.text;
        EXPECT_EQ(s, r.text);
    }
}

// The result is the number of separator hits, not of fields: "a=b=c" gives 2 for three fields.
// Hits may overlap, so "a===b" holds "==" at positions 1 and 2, and an empty separator hits at
// each position including the end, which gives 4 for "abc". Because whitespace is simplified
// first, "a  b" counts one space although section() splits the raw text into three fields. The
// count is therefore not always the last valid section index.
TEST(UStringSections, SectionCountCountsOverlappingHitsInTheSimplifiedText) {
    struct Row {
        std::string text, separator;
        int count;
    };
    const std::vector<Row> rows = {
        {"a=b=c", "=", 2},
        {"", "=", 0},
        {"abc", "=", 0},
        {"a=", "=", 1},
        {"=b", "=", 1},
        {"a==b", "=", 2},
        {"T:100-200=300", "=", 1},
        {"T : 5 = 6", "=", 1},
        {"A:1=2=3", "=", 2},
        {"MAP", "=", 0},
        {"T:100-200", ":", 1},
        {"100-200", "-", 1},
        {"a===b", "==", 2},
        {"a  b", " ", 1},
        {"abc", "", 4},
        // Counted in the text with its whitespace simplified.
        {"  x = y  =  z ", "=", 2},
        {" a  b ", " ", 1},
        {"a\t\tb", "\t", 1},
        {"  a  b ", "", 4},
        {"a =  = b", "= =", 1},
    };
    for (const Row &r : rows) {
        UString s(r.text);
        EXPECT_EQ(s.sectionCount(r.separator), r.count) << r.text << " / " << r.separator;
        EXPECT_EQ(s.sectionCount(r.separator.c_str()), r.count) << r.text;
    }
}

TEST(UStringSections, CommentsStartAtTheFirstDoubleSlash) {
    struct Row {
        std::string text, comment, removed;
    };
    const std::vector<Row> rows = {
        {"a // b // c", " b // c", "a "},
        {"abc", "", "abc"},
        {"abc//", "", "abc"},
        {"//abc", "abc", ""},
        {"///x", "/x", ""},
        {"a/b", "", "a/b"},
        {"MAP=c://maps", "maps", "MAP=c:"},
    };
    for (const Row &r : rows) {
        const UString s(r.text);
        EXPECT_EQ(s.comment(), r.comment) << r.text;
        EXPECT_EQ(s.removeComment(), r.removed) << r.text;
    }
}

// A number read: text, base, whether it succeeds and (when it does) the value.
struct ReadCase {
    std::string text;
    int base;
    bool ok;
    // Not compared when ok is false; the tables put 0 there as a filler.
    long long value;
};

// Base -1 reads hexadecimal after the last "0x" or "0X" wherever it stands, and decimal if there
// is none. So "10X5" gives 5, "0x10 0X20" gives 32, "100x" fails because nothing follows the
// marker, and "010" is ten, not octal. Explicit bases 2 and 0 are refused. Leading whitespace is
// skipped and trailing text ignored, but at least one digit is required and a value above 65535
// fails instead of wrapping.
TEST(UStringNumbers, ToUShortWithTheAutomaticBase) {
    const std::vector<ReadCase> rows = {
        {"100", -1, true, 100},      {" 100 ", -1, true, 100},
        {"0X1F", -1, true, 31},      {"0x1f", -1, true, 31},
        {"0XFFFF", -1, true, 65535}, {"65535", -1, true, 65535},
        {"65536", -1, false, 0},     {"70000", -1, false, 0},
        {"0X10000", -1, false, 0},   {"-1", -1, false, 0},
        {"+7", -1, true, 7},         {"abc", -1, false, 0},
        {"", -1, false, 0},          {"0x", -1, false, 0},
        {"100x", -1, false, 0},      {"10X5", -1, true, 5},
        {"abc0x1F", -1, true, 31},   {"0x10 0X20", -1, true, 32},
        {"0X 1F", -1, true, 31},     {"0x0x5", -1, true, 5},
        {"010", -1, true, 10},       {"12abc", -1, true, 12},
        {"1F", -1, true, 1},         {"12.7", -1, true, 12},
        {"\r\n\v 9", -1, true, 9},   {"99999999999999999999999", -1, false, 0},
        {"17", 8, true, 15},         {"18", 8, true, 1},
        {"8", 8, false, 0},          {"017", 10, true, 17},
        {"0x1F", 10, true, 0},       {"1F", 16, true, 31},
        {"0x1F", 16, true, 31},      {"ffff", 16, true, 65535},
        {"0x", 16, false, 0},        {"0xg", 16, false, 0},
        {"0", 16, true, 0},          {"100", 2, false, 0},
        {"100", 0, false, 0},        {"+", 10, false, 0},
        {"   ", 10, false, 0},
    };
    for (const ReadCase &r : rows) {
        // Starting from the opposite of the expected flag proves that the read writes it on
        // success and on failure alike.
        bool ok = !r.ok;
        const unsigned short v = UString(r.text).toUShort(&ok, r.base);
        EXPECT_EQ(ok, r.ok) << '"' << r.text << "\" base " << r.base;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << '"' << r.text << "\" base " << r.base;
        }
        UString(r.text).toUShort(nullptr, r.base); // a null flag is allowed
    }
}

// One of the integer reads, by name, widened to one type so that a table can hold them all.
struct IntegerRead {
    const char *name;
    // A plain function pointer is enough because the lambdas below capture nothing, and it lets
    // the table copy these objects freely.
    long long (*read)(const UString &s, bool *ok, int base);
};

const IntegerRead kToShort{"toShort", [](const UString &s, bool *ok, int base) -> long long {
                               return s.toShort(ok, base);
                           }};
const IntegerRead kToByte{
    "toByte", [](const UString &s, bool *ok, int base) -> long long { return s.toByte(ok, base); }};
const IntegerRead kToUByte{"toUByte", [](const UString &s, bool *ok, int base) -> long long {
                               return s.toUByte(ok, base);
                           }};
const IntegerRead kToInt{
    "toInt", [](const UString &s, bool *ok, int base) -> long long { return s.toInt(ok, base); }};
const IntegerRead kToUInt{
    "toUInt", [](const UString &s, bool *ok, int base) -> long long { return s.toUInt(ok, base); }};
const IntegerRead kToLong{
    "toLong", [](const UString &s, bool *ok, int base) -> long long { return s.toLong(ok, base); }};
const IntegerRead kToULong{"toULong", [](const UString &s, bool *ok, int base) -> long long {
                               // The cast keeps the values in the table intact, since the largest
                               // one, 4294967295, fits in a long long.
                               return static_cast<long long>(s.toULong(ok, base));
                           }};

// Byte reads are range checked as 16-bit values and then narrowed: toByte turns 200 into 200 - 256
// = -56 and -129 into 127, but refuses 40000; toUByte turns 256 into 0. The wider reads refuse
// what does not fit, and the long ones keep to 32 bits even where long is wider. With the
// automatic base a sign counts only after the marker: "-0x10" is 16 and "0x-10" is -16.
TEST(UStringNumbers, OtherIntegerReads) {
    struct Row {
        IntegerRead member;
        ReadCase c;
    };
    const std::vector<Row> rows = {
        {kToShort, {"-1", -1, true, -1}},
        {kToShort, {"-32768", 10, true, -32768}},
        {kToShort, {"32767", 10, true, 32767}},
        {kToShort, {"32768", 10, false, 0}},
        {kToShort, {"FFFF", 16, false, 0}},
        {kToShort, {"-1F", 16, true, -31}},
        {kToShort, {"-0x10", -1, true, 16}},
        {kToShort, {"0x-10", -1, true, -16}},
        {kToByte, {"200", 10, true, -56}},
        {kToByte, {"-129", 10, true, 127}},
        {kToByte, {"40000", 10, false, 0}},
        {kToUByte, {"256", 10, true, 0}},
        {kToUByte, {"0x1FF", -1, true, 255}},
        {kToUByte, {"-1", 10, false, 0}},
        {kToInt, {"-2147483648", 10, true, -2147483648LL}},
        {kToInt, {"2147483647", 10, true, 2147483647}},
        {kToInt, {"2147483648", 10, false, 0}},
        {kToInt, {"0xFFFFFFFF", -1, false, 0}},
        {kToInt, {"-17", 8, true, -15}},
        {kToUInt, {"0xFFFFFFFF", -1, true, 4294967295LL}},
        {kToUInt, {"4294967296", 10, false, 0}},
        {kToUInt, {"-1", 10, false, 0}},
        {kToUInt, {"1", 3, false, 0}},
        {kToLong, {"-2147483648", 10, true, -2147483648LL}},
        {kToLong, {"2147483648", 10, false, 0}},
        {kToULong, {"4294967295", 10, true, 4294967295LL}},
        {kToULong, {"4294967296", 10, false, 0}},
        {kToULong, {"-1", 10, false, 0}},
    };
    for (const Row &r : rows) {
        bool ok = !r.c.ok;
        const long long v = r.member.read(UString(r.c.text), &ok, r.c.base);
        // The call is spelled out because all reads share one loop, and a failure would otherwise
        // not show which member and base it came from.
        const std::string call =
            std::string(r.member.name) + "(\"" + r.c.text + "\", " + std::to_string(r.c.base) + ")";
        EXPECT_EQ(ok, r.c.ok) << call;
        if (r.c.ok) {
            EXPECT_EQ(v, r.c.value) << call;
        }
    }
}

// The longest leading decimal number is taken and the rest ignored: "2e+x" gives 2 as its exponent
// has no digits, and "0x1A" gives 0. The words nan and inf are refused, and so is a value too
// large for a double, such as 1e999.
TEST(UStringNumbers, FloatingPointReads) {
    struct Row {
        std::string text;
        bool ok;
        double value;
    };
    const std::vector<Row> doubles = {
        {"1.5", true, 1.5},     {" -2.5e3xyz", true, -2500},
        {".5", true, 0.5},      {"1,5", true, 1},
        {"0x1A", true, 0},      {".", false, 0},
        {"nan", false, 0},      {"inf", false, 0},
        {"", false, 0},         {"1e999", false, 0},
        {"+3", true, 3},        {"-", false, 0},
        {"2e", true, 2},        {"2e+x", true, 2},
        {"1.5.5", true, 1.5},   {"\n 7.", true, 7},
        {"-1e-2", true, -0.01},
    };
    for (const Row &r : doubles) {
        bool ok = !r.ok;
        const double v = UString(r.text).toDouble(&ok);
        EXPECT_EQ(ok, r.ok) << '"' << r.text << '"';
        if (r.ok) {
            // Exact comparison is intended: the parsed text must round to the same double as the
            // literal in the table.
            EXPECT_EQ(v, r.value) << '"' << r.text << '"';
        }
    }
    bool ok = false;
    EXPECT_EQ(UString("0.25").toFloat(&ok), 0.25f);
    EXPECT_TRUE(ok);
    ok = false;
    const float big = UString("1e39").toFloat(&ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(std::isinf(big) && big > 0);
    EXPECT_TRUE(std::isinf(UString("-1e39").toFloat(&ok)));
    // Just above FLT_MAX but below the rounding edge narrows to FLT_MAX, as IEEE rounding does.
    EXPECT_EQ(UString("3.4028235e38").toFloat(&ok), std::numeric_limits<float>::max());
    // Set to true first, so that the false below can only come from the failed read.
    ok = true;
    UString("abc").toFloat(&ok);
    EXPECT_FALSE(ok);
}

TEST(UStringNumbers, ResultsDoNotDependOnTheGlobalLocale) {
    // A numeric punctuation that uses "," as decimal point and groups thousands with ".".
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The string holds one character of value 3, meaning groups of three digits, so a stream
        // using this locale would write 1234567 as "1.234.567".
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale owns the facet and deletes it with its last reference, so no delete is needed
    // here. The former global locale is kept so that it can be put back at the end.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // Any installed locale with a comma decimal point makes the C side differ too.
    const char *cLocale = nullptr;
    // setlocale() returns null and changes nothing when a name is not installed, so the loop stops
    // at the first one that works and cLocale stays null if none does.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"}) {
        if ((cLocale = std::setlocale(LC_ALL, name)) != nullptr) {
            break;
        }
    }
    bool ok = false;
    EXPECT_EQ(UString("1.5").toDouble(&ok), 1.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(UString("1,5").toDouble(&ok), 1.0);
    // The dot is the thousands separator of the installed locale; honouring it would give 1234,
    // whereas the expected read stops at the dot.
    EXPECT_EQ(UString("1.234").toInt(&ok, 10), 1);
    EXPECT_EQ(UString::number(1234567.5), "1.23457e+06");
    EXPECT_EQ(UString::number(1.5), "1.5");
    EXPECT_EQ(UString::number(1234567, 10), "1234567");
    EXPECT_EQ(UString().setNum(1234, 10), "1234");
    EXPECT_EQ(UString::sprintf("%.1f", 2.5), "2.5");
    // Both locales are process-wide and must be restored before other tests run. The checks above
    // are EXPECT and not ASSERT, so a failed one does not return early and skip this. The C side
    // goes first because restoring a named C++ locale sets the C locale too.
    std::setlocale(LC_ALL, "C");
    std::locale::global(previous);
    if (cLocale == nullptr) {
        std::printf("note: no comma-decimal C locale installed; checked the C++ locale only\n");
    }
}

// setNum() returns the text and leaves its object alone, as the last check shows. In base 16 it
// writes upper case padded to at least four digits, while number() writes lower case without
// padding: 255 gives "00FF" and "ff". Bases other than 8, 10 and 16 give an empty string.
TEST(UStringFormatting, IntegersInEachBase) {
    const UString s("abc");
    EXPECT_EQ(s.setNum(255, 16), "00FF");
    EXPECT_EQ(UString::number(255, 16), "ff");
    EXPECT_EQ(s.setNum(255, 8), "377");
    EXPECT_EQ(UString::number(255, 8), "377");
    EXPECT_EQ(s.setNum(255, 10), "255");
    EXPECT_EQ(UString::number(255, 10), "255");
    EXPECT_EQ(s.setNum(255, 2), "");
    EXPECT_EQ(s.setNum(255, 0), "");
    EXPECT_EQ(s.setNum(255, -16), "");
    EXPECT_EQ(UString::number(255, 2), "");
    EXPECT_EQ(s.setNum(0, 16), "0000");
    EXPECT_EQ(UString::number(0, 16), "0");
    EXPECT_EQ(s.setNum(10, 16), "000A");
    EXPECT_EQ(UString::number(10, 16), "a");
    EXPECT_EQ(s.setNum(0x12345, 16), "12345");
    // Outside base 10 a negative value is written as the bit pattern of its own width: 16 bits for
    // a short, hence "FFFF" and "177777". An int and a long both use 32 bits, whatever the size of
    // long.
    EXPECT_EQ(s.setNum(static_cast<short>(-1), 16), "FFFF");
    EXPECT_EQ(s.setNum(static_cast<short>(-1), 8), "177777");
    EXPECT_EQ(s.setNum(static_cast<short>(-1), 10), "-1");
    EXPECT_EQ(s.setNum(static_cast<unsigned short>(65535), 16), "FFFF");
    EXPECT_EQ(s.setNum(-1, 16), "FFFFFFFF");
    EXPECT_EQ(s.setNum(-1L, 16), "FFFFFFFF");
    EXPECT_EQ(UString::number(-1, 16), "ffffffff");
    EXPECT_EQ(UString::number(-1L, 16), "ffffffff");
    EXPECT_EQ(UString::number(-1, 8), "37777777777");
    EXPECT_EQ(UString::number(-1L, 8), "37777777777");
    EXPECT_EQ(UString::number(-1, 10), "-1");
    EXPECT_EQ(UString::number(-1L, 10), "-1");
    EXPECT_EQ(UString::number(4294967295u, 10), "4294967295");
    EXPECT_EQ(UString::number(4294967295ul, 16), "ffffffff");
    EXPECT_EQ(s.setNum(4294967295ul, 16), "FFFFFFFF");
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would pick a wider type and another overload.
    EXPECT_EQ(UString::number(-2147483647 - 1, 10), "-2147483648");
    EXPECT_EQ(s.setNum(7, 10), "7");
    EXPECT_EQ(s, "abc");
}

// Six significant digits are kept and trailing zeros dropped. Scientific form starts at exponent 6
// or below -4, judged after rounding: 999999.5 rounds up to 1000000 and so prints as "1e+06",
// while 0.0001 stays in plain form.
TEST(UStringFormatting, FloatingPointInTheGeneralFormat) {
    const std::vector<std::pair<double, std::string>> rows = {
        {1.5, "1.5"},
        {0.1, "0.1"},
        {100.0, "100"},
        {2.0 / 3.0, "0.666667"},
        {3.14159265, "3.14159"},
        {123456.0, "123456"},
        {0.0001, "0.0001"},
        {1234567.0, "1.23457e+06"},
        {999999.5, "1e+06"},
        {0.00001, "1e-05"},
        {-2.5, "-2.5"},
        {0.0, "0"},
    };
    const UString s("abc");
    for (const auto &[value, text] : rows) {
        EXPECT_EQ(UString::number(value), text) << value;
        EXPECT_EQ(s.setNum(value), text) << value;
    }
    // As a double, 0.1f is about 0.1000000015; six digits hide the difference.
    EXPECT_EQ(UString::number(0.1f), "0.1");
    EXPECT_EQ(s.setNum(0.1f), "0.1");
    EXPECT_EQ(s, "abc");
}

TEST(UStringFormatting, SprintfIsBoundedTo2047Characters) {
    EXPECT_EQ(UString::sprintf("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(UString::sprintf("%s", ""), "");
    // The full output would be 2999 spaces and a "1". Cutting it to the first 2047 characters
    // leaves only spaces.
    EXPECT_EQ(UString::sprintf("%3000d", 1), std::string(2047, ' '));
    // The zero character ends the result, so the "b" after it is lost.
    EXPECT_EQ(UString::sprintf("a%cb", 0), "a");
}

// fixDirectory() strips the ends, turns backslashes into slashes and adds a final slash unless one
// is there. Empty text stays empty and does not become the root "/". Text of blanks only survives
// stripping, so it gets a slash appended. Doubled separators are kept: two backslashes become two
// slashes.
TEST(UStringPaths, FixDirectoryAndReplaceSlash) {
    const std::vector<TextCase> rows = {
        {"", ""},
        {"   ", "   /"},
        {"dir", "dir/"},
        {"dir/", "dir/"},
        {"/", "/"},
        {"\\", "/"},
        {"c:\\maps\\old", "c:/maps/old/"},
        {" c:\\maps\\old\\ ", "c:/maps/old/"},
        {"a//", "a//"},
        {"a\\\\b", "a//b/"},
    };
    for (const TextCase &r : rows) {
        UString s(r.in);
        EXPECT_EQ(s.fixDirectory(), r.out) << '"' << r.in << '"';
        EXPECT_EQ(s, r.in);
    }
    std::string plain = "no backslash";
    // replaceSlash() edits its argument in place and returns a reference to it, hence the
    // comparison of addresses, made both with and without a backslash to replace.
    EXPECT_EQ(&UString::replaceSlash(plain), &plain);
    EXPECT_EQ(plain, "no backslash");
    std::string path = "c:\\maps\\old";
    std::string &same = UString::replaceSlash(path);
    EXPECT_EQ(&same, &path);
    EXPECT_EQ(path, "c:/maps/old");
}

} // namespace
