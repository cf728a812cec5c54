// How messages quote text, list names and word a --strict refusal, checked against the wording
// written out by hand.
#include "tool/base/wording.h"
#include "tool/cli/reporter.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Wording, QuotedTextNeverHoldsControlBytesAndLongTextIsCut) {
    struct Row {
        std::string text, quoted;
    };
    const std::vector<Row> rows = {
        {"T:x\t=1", "\"T:x\\x09=1\""},
        {"a\x1B[2Jb", "\"a\\x1B[2Jb\""}, // an escape sequence
        {"a\x7F\x9B"
         "1m",
         "\"a\\x7F\\x9B1m\""}, // DEL, and CSI of 8-bit terminals
        {"a\xC2\x9B"
         "1m",
         "\"a\\xC2\\x9B1m\""}, // the same as a UTF-8 C1 character
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""}, // UTF-8 stays
        {"caf\xE9", "\"caf\\xE9\""},                                  // Latin-1 is no UTF-8
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},                      // a surrogate
        {"\xC0\xAF", "\"\\xC0\\xAF\""},                               // an overlong "/"
    };
    for (const Row &r : rows) {
        EXPECT_EQ(quoteText(r.text), r.quoted) << r.quoted;
    }
    EXPECT_EQ(quoteText(std::string(160, 'a')), "\"" + std::string(160, 'a') + "\"");
    EXPECT_EQ(quoteText(std::string(300, 'a')), "\"" + std::string(160, 'a') + "\"...");
    // Whatever the bytes, none below 0x20, nor 0x7F, nor a lone byte of 0x80 or more, is left.
    const std::string quoted = quoteText(fixture::noisyBytes(150, 3));
    for (std::size_t i = 0; i < quoted.size();) {
        const auto *b = reinterpret_cast<const std::uint8_t *>(quoted.data() + i);
        const std::size_t length = utf8Length(b, quoted.size() - i);
        ASSERT_NE(length, 0U) << "byte " << i << " of " << quoted;
        i += length;
    }
}

TEST(Wording, ListsReadAsASentence) {
    struct Row {
        std::vector<std::string> items;
        const char *last;
        std::string text;
    };
    const std::vector<Row> rows = {
        {{}, " and ", ""},
        {{"map.mul"}, " and ", "map.mul"},
        {{"a", "b"}, " and ", "a and b"},
        {{"a", "b", "c"}, " and ", "a, b and c"},
        {{"1", "2", "3", "4 more"}, " and ", "1, 2, 3 and 4 more"},
        {{"T", "A", "H"}, " or ", "T, A or H"},
        {{"8x8", "16x4"}, " or ", "8x8 or 16x4"},
        {{"", "b"}, " and ", " and b"}, // an empty item keeps its place
    };
    for (const Row &r : rows) {
        EXPECT_EQ(listed(r.items, r.last), r.text) << r.text;
    }
    EXPECT_EQ(listed({"a", "b", "c"}), "a, b and c");
}

} // namespace

TEST(Reporter, StrictStopsARunOnlyWhenItIsAskedAndThereIsSomethingToStopFor) {
    struct Case {
        bool strict;
        std::size_t warnings;
        std::size_t badLines;
        const char *refusal; // "" for none
    };
    const Case cases[] = {
        {false, 3, 2, ""},
        {true, 0, 0, ""},
        {true, 2, 0, "my.cfg: 2 warnings; nothing written (--strict)"},
        {true, 0, 1, "my.cfg: 1 mapping line that did not convert; nothing written (--strict)"},
        {true, 1, 1234,
         "my.cfg: 1 warning and 1,234 mapping lines that did not convert; nothing written "
         "(--strict)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal);
        Reporter reporter;
        reporter.configure(false, false, false, c.strict);
        const Status s = reporter.strictRefusal("my.cfg", c.warnings, c.badLines);
        EXPECT_EQ(s.ok(), *c.refusal == '\0');
        EXPECT_EQ(s.message(), c.refusal);
    }
}
