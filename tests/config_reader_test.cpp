// Tests of the configuration reader: path and mapping lines, warnings, refusals, encodings.
#include "tool/config/config_reader.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A configuration read, with what the reader reported.
struct Loaded {
    Config config;
    // These references are bound to members of config, so they show what the constructor moves
    // into it. A copied Loaded would still refer to the first one's config, so pass it by
    // reference.
    const std::string &idx = config.idxPath;
    const std::string &map = config.mapPath;
    const std::string &statics = config.staticsPath;
    const TranslationTable &terrain = config.terrain;
    const TranslationTable &art = config.art;
    const TranslationTable &hue = config.hue;
    std::vector<std::pair<std::size_t, std::string>> badLines;
    // Filled together with badLines, so the same index in both speaks of the same line.
    std::vector<std::string> whyBad; // why each of badLines did not convert
    std::vector<std::pair<std::size_t, std::string>> longLines;
    // Every warning but the long lines, as "N: message".
    std::vector<std::string> warnings;

    // For texts that are to be accepted: a refusal fails the test here. Tests of refusals call
    // readConfig themselves and look at the status.
    explicit Loaded(const std::string &text, std::size_t maxRead = SIZE_MAX) {
        MemorySource source(text, maxRead);
        ConfigListener listener;
        // The callbacks hold this object's address and run during readConfig below; the listener
        // ends with the constructor.
        listener.badLine = [this](std::size_t n, const std::string &l, const std::string &why) {
            badLines.emplace_back(n, l);
            whyBad.push_back(why);
        };
        // Long lines are kept apart so that tests can compare the other warnings word for word.
        listener.warning = [this](ConfigWarning kind, std::size_t n, const std::string &message) {
            if (kind == ConfigWarning::LongLine) {
                longLines.emplace_back(n, message);
            } else {
                warnings.push_back(std::to_string(n) + ": " + message);
            }
        };
        ConfigReading reading = readConfig(source, listener);
        EXPECT_TRUE(reading.status.ok()) << reading.status.message();
        config = std::move(reading.config);
    }

    const TranslationTable &table(char type) const { return config.table(type); }
};

// One expected slot: table letter, id, and its value (-1: the id has none).
struct Slot {
    char table;
    std::uint16_t id;
    // An int, so that -1 lies outside the 16-bit targets: 0 is a real target and cannot stand for
    // "none".
    int value;
};

TEST(ConfigReader, MappingLines) {
    struct Row {
        std::string text;
        std::size_t badLines;
        std::vector<Slot> slots;
        // Ids mapped, not lines: T:1-3=10 makes 3. The sizes reveal ids mapped by mistake that no
        // slot asks about.
        std::size_t terrainSize, artSize, hueSize;
    };
    // Targets count up with the ids and wrap at 16 bits, so T:1-2=65535 sends 2 to 0. The first
    // mapping of an id wins: after T:1-3=10, T:2=99 leaves 2 at 11. A leading zero does not mean
    // octal. Junk after digits is tolerated (12abc is 12), but a number without digits makes a bad
    // line, even under an unknown type. Lines of the wrong shape, such as T:1=2=3, are ignored
    // without being bad.
    const std::vector<Row> rows = {
        {"T:3=4", 0, {{'T', 3, 4}, {'T', 4, -1}}, 1, 0, 0},
        {"T:5=6\nT:5=7", 0, {{'T', 5, 6}}, 1, 0, 0},
        {"T:1-3=10", 0, {{'T', 1, 10}, {'T', 2, 11}, {'T', 3, 12}, {'T', 4, -1}}, 3, 0, 0},
        {"T:3-1=10", 1, {}, 0, 0, 0},
        {"T:abc=1", 1, {}, 0, 0, 0},
        {"T:1=xyz", 1, {}, 0, 0, 0},
        {"T:70000=1", 1, {}, 0, 0, 0},
        {"T:5=", 1, {}, 0, 0, 0},
        {"T:-1=5", 1, {}, 0, 0, 0},
        {"T:1-=5", 1, {}, 0, 0, 0},
        {"T:0x10=0x20", 0, {{'T', 16, 32}}, 1, 0, 0},
        {"t:16=32", 0, {{'T', 16, 32}}, 1, 0, 0},
        {"t:0x1f=5\nT:0X1F=6", 0, {{'T', 31, 5}}, 1, 0, 0},
        {"T:010=1", 0, {{'T', 10, 1}, {'T', 8, -1}}, 1, 0, 0},
        {"T:65534-65535=1", 0, {{'T', 65534, 1}, {'T', 65535, 2}}, 2, 0, 0},
        {"T:1-2=65535", 0, {{'T', 1, 65535}, {'T', 2, 0}}, 2, 0, 0},
        {"T:0-65535=0", 0, {{'T', 0, 0}, {'T', 65535, 65535}}, 65536, 0, 0},
        {"T:7-7=1", 0, {{'T', 7, 1}}, 1, 0, 0},
        {"T:1-3=10\nT:2=99", 0, {{'T', 2, 11}}, 3, 0, 0},
        {"X:1=2", 0, {}, 0, 0, 0},
        {"X:abc=2", 1, {}, 0, 0, 0},
        {"T:1=2=3", 0, {}, 0, 0, 0},
        {"T1=2", 0, {}, 0, 0, 0},
        {"T:1:2=3", 0, {}, 0, 0, 0},
        {"T : 0x100 - 0x10F = 0x200", 0, {{'T', 0x100, 0x200}, {'T', 0x10F, 0x20F}}, 16, 0, 0},
        {"a:1000-1009=2000\nH:2000=33", 0, {{'A', 1009, 2009}, {'H', 2000, 33}}, 0, 10, 1},
        {"T:3=4 // terrain 3 becomes 4", 0, {{'T', 3, 4}}, 1, 0, 0},
        {"\tT:\t3 =\t4\t", 0, {{'T', 3, 4}}, 1, 0, 0},
        {"T:+7=+8", 0, {{'T', 7, 8}}, 1, 0, 0},
        {"T:12abc=5", 0, {{'T', 12, 5}}, 1, 0, 0},
        {"// only comments\n\n   \n// more", 0, {}, 0, 0, 0},
        {"T:1=2\r\nT:3=4\r\n", 0, {{'T', 1, 2}, {'T', 3, 4}}, 2, 0, 0},
        {"\xEF\xBB\xBFT:1=2", 0, {{'T', 1, 2}}, 1, 0, 0},
        {"T:1=2\nT:2=3", 0, {{'T', 1, 2}, {'T', 2, 3}}, 2, 0, 0},
    };
    for (const Row &r : rows) {
        const Loaded c(r.text);
        EXPECT_EQ(c.badLines.size(), r.badLines) << r.text;
        for (const Slot &s : r.slots) {
            const TranslationTable &t = c.table(s.table);
            // An id without a mapping looks up as itself, so only contains can tell it from one
            // mapped to itself.
            if (s.value < 0) {
                EXPECT_FALSE(t.contains(s.id)) << r.text << " id " << s.id;
            } else {
                EXPECT_TRUE(t.contains(s.id)) << r.text << " id " << s.id;
                EXPECT_EQ(t.lookup(s.id), s.value) << r.text << " id " << s.id;
            }
        }
        // All three tables are checked for each row, so a line that lands in the wrong table
        // fails.
        EXPECT_EQ(c.terrain.size(), r.terrainSize) << r.text;
        EXPECT_EQ(c.art.size(), r.artSize) << r.text;
        EXPECT_EQ(c.hue.size(), r.hueSize) << r.text;
    }
}

TEST(ConfigReader, PathLines) {
    struct Row {
        std::string text, idx, map, statics;
    };
    const std::vector<Row> rows = {
        {"MAP=a\nMAP=b", "", "b", ""},
        {"MAP = in\\map.mul", "", " in\\map.mul", ""},
        {"map=old\\map.mul // comment", "", "old\\map.mul", ""},
        {"MAP=c://x", "", "c:", ""},
        {"IDX=c:\\a b\\x.mul\nStatic=s.mul", "c:\\a b\\x.mul", "", "s.mul"},
        {"MAP=a=b", "", "", ""},
        {"MAP=a.mul\r\n", "", "a.mul", ""},
    };
    for (const Row &r : rows) {
        const Loaded c(r.text);
        EXPECT_EQ(c.idx, r.idx) << r.text;
        EXPECT_EQ(c.map, r.map) << r.text;
        EXPECT_EQ(c.statics, r.statics) << r.text;
        // Bad lines are mapping lines whose numbers do not convert; a path line that is ignored is
        // not one.
        EXPECT_TRUE(c.badLines.empty()) << r.text;
    }
}

TEST(ConfigReader, Warnings) {
    struct Row {
        std::string text;
        std::vector<std::string> warnings; // "line: message", line 0 for the whole file
    };
    const std::string noMappings = "0: no T, A or H mapping: nothing to do";
    // A "0x" inside a number wins over digits before it, so "7 # old 0x10" is 16. Where both sides
    // of a line are odd, the target is warned of first. An overlap counts only where targets
    // differ: after T:1-10=100, T:5=104 agrees (100 + 4) and is silent. T:1-30=0 clashes on ids 1
    // to 10 and on 20, hence 11 ids. Tables do not clash with each other, so A:5=7 passes.
    const std::vector<Row> rows = {
        // A clean configuration gives none.
        {"// inputs\nMAP=in\\map.mul\nidx = a b.mul\nStatic=s.mul\n\nT:3=4 // c\n"
         "T : 0x100 - 0x10F = 0x200\na:1000-1009=2000\nH:2000=33\nT:+7=+0x8\nT:0X 1F=010\n"
         "T:3=4\nT:0x100=0x200\nA:1=2\nH:1=3\nsome free text, no setting\n",
         {}},
        {"T:1528=7 # old 0x10",
         {R"(1: number "7 # old 0x10" read as 0x10 = 16 in "T:1528=7 # old 0x10")"}},
        // Numbers are quoted as written, though the key side is read upper-cased.
        {"T:12abc=5", {R"(1: number "12abc" read as 12 in "T:12abc=5")"}},
        {"T:1e3=5", {R"(1: number "1e3" read as 1 in "T:1e3=5")"}},
        {"T:1-2x=5 ; old 3",
         {R"(1: number "5 ; old 3" read as 5 in "T:1-2x=5 ; old 3")",
          R"(1: number "2x" read as 2 in "T:1-2x=5 ; old 3")"}},
        {"T:id0x20=5", {R"(1: number "id0x20" read as 0x20 = 32 in "T:id0x20=5")"}},
        // Line ends of carriage returns alone make one line, which is said.
        {"MAP=m.mul\rT:1=2\r",
         {R"(1: line ignored: more than one "=": "MAP=m.mul\x0DT:1=2")",
          "1: the file uses carriage returns without line feeds, so it is read as one line; "
          "convert its line ends to line feeds",
          noMappings}},
        {"STATICS=s.mul\nT:1=2",
         {R"(1: unknown key "STATICS" (the keys are IDX, MAP and STATIC) in "STATICS=s.mul")"}},
        {"X:1=2",
         {R"(1: unknown mapping type "X" (the types are T, A and H); line ignored: "X:1=2")",
          noMappings}},
        {"T:1=2=3\nT:1:2=3\nMAP in/map.mul\nT 5: 6\nT:4=5",
         {R"(1: line ignored: more than one "=": "T:1=2=3")",
          R"(2: line ignored: more than one ":" before "=": "T:1:2=3")",
          R"(3: line ignored: no "=": "MAP in/map.mul")", R"(4: line ignored: no "=": "T 5: 6")"}},
        {"T:1-10=100\nT:5=7\nT:5=104\nT:20=1\nT:1-30=0\nA:5=7",
         {R"(2: 1 id of "T:5=7" already mapped to other targets by line 1, which wins)",
          R"(5: 11 ids of "T:1-30=0" already mapped to other targets by lines 1 and 4, which win)"}},
        {"T:1=9\nT:2=9\nT:3=9\nT:4=9\nT:5=9\nT:1-5=0",
         {R"(6: 5 ids of "T:1-5=0" already mapped to other targets by lines 1, 2, 3 and 2 more, which win)"}},
        {"", {noMappings}},
        {"// nothing but a comment\nMAP=m.mul", {noMappings}},
        {"T:x=1", {noMappings}},
    };
    for (const Row &r : rows) {
        const Loaded c(r.text);
        EXPECT_EQ(c.warnings, r.warnings) << r.text;
        // The count kept in the configuration must agree with the calls to the listener; no row
        // has enough warnings of a kind to reach the display limit.
        EXPECT_EQ(c.config.warningCount(), r.warnings.size()) << r.text;
    }
}

TEST(ConfigReader, WarningsOfAKindAreShownUpToALimitAndCounted) {
    std::string text = "T:1=2\n";
    for (int i = 0; i < 25; ++i) {
        text += "Q=" + std::to_string(i) + "\nT:1=" + std::to_string(i + 3) + "\n";
    }
    const Loaded c(text);
    // The limit holds for each kind separately, so a flood of one kind does not hide the other.
    EXPECT_EQ(c.warnings.size(), 2 * kShownWarnings);
    // The counts go on past the limit: 25 of each kind, though fewer are shown.
    EXPECT_EQ(c.config.warnings[static_cast<std::size_t>(ConfigWarning::UnknownKey)], 25u);
    EXPECT_EQ(c.config.warnings[static_cast<std::size_t>(ConfigWarning::Overlap)], 25u);
    EXPECT_EQ(c.config.warningCount(), 50u);
    // Lines that mapped nothing new are kept up to the same limit.
    EXPECT_EQ(c.config.mappings.size(), 1u);
    // A line that maps no new id is idle. It is counted in full, but only the first ones are kept,
    // in file order, so the first is T:1=3.
    EXPECT_EQ(c.config.idleMappingCount, 25u);
    EXPECT_EQ(c.config.idleMappings.size(), kShownWarnings);
    EXPECT_EQ(mappingText(c.config.idleMappings[0]), "T:1=3");
}

TEST(ConfigReader, BadLinesAreNumberedAndQuotedWhole) {
    const Loaded c("T:1=2\n\nT:x=1\r\nMAP=m\nA:2-1=0");
    // ASSERT, because the lines below index into badLines and must not run when it is shorter.
    ASSERT_EQ(c.badLines.size(), 2u);
    EXPECT_EQ(c.badLines[0], std::make_pair(std::size_t{3}, std::string("T:x=1")));
    EXPECT_EQ(c.badLines[1], std::make_pair(std::size_t{5}, std::string("A:2-1=0")));
}

TEST(ConfigReader, LinesOfAnyLengthSurviveShortReads) {
    // A path longer than any fixed line buffer, read a few bytes at a time.
    const std::string longPath(5000, 'p');
    // Reads of one byte part the carriage return from its line feed, and it still must not end up
    // in the path. The last line has no line feed and must count too.
    const std::string text = "MAP=" + longPath + "\r\nT:1=2\nT:3=4";
    for (std::size_t maxRead : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
        const Loaded c(text, maxRead);
        EXPECT_EQ(c.map, longPath);
        EXPECT_EQ(c.terrain.size(), 2u);
        EXPECT_EQ(c.terrain.lookup(3), 4);
    }
}

TEST(ConfigReader, OnlyALeadingByteOrderMarkIsSkipped) {
    const Loaded c("T:1=2\n\xEF\xBB\xBFT:3=4");
    EXPECT_TRUE(c.terrain.contains(1));
    EXPECT_FALSE(c.terrain.contains(3)); // a mark inside the file belongs to the key
}

TEST(ConfigReader, Utf16IsRefusedWithItsName) {
    // "T:1=2\n" in UTF-16, little- and big-endian, with and without a byte order mark.
    const std::string le("T\0:\0001\0=\0002\0\n\0", 12);
    // The length is given because the text holds NUL bytes, at which a plain string constructor
    // would stop. An octal escape takes at most three digits, so \0001 is a NUL followed by the
    // character 1.
    const std::string be("\0T\0:\0001\0=\0002\0\n", 12);
    // The last two have no mark, so UTF-16 has to be recognised from the NUL bytes beside the
    // characters, in either byte order.
    for (const std::string &text : {"\xFF\xFE" + le, "\xFE\xFF" + be, le, be}) {
        // However the bytes arrive.
        for (const std::size_t maxRead : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
            MemorySource source(text, maxRead);
            // The last argument names the file at the head of the message. With reads of 1 or 3
            // bytes, two-byte units are split between reads, and the message must stay the same.
            const ConfigReading reading = readConfig(source, {}, "configuration file \"c\"");
            EXPECT_EQ(reading.status.message(), "configuration file \"c\": cannot read: the file "
                                                "is in UTF-16; save it as UTF-8 or ASCII");
        }
    }
    // Nothing but NUL bytes (an empty disk image, /dev/zero) is not taken for UTF-16.
    for (const std::size_t nuls : {std::size_t{4}, std::size_t{64}, std::size_t{1000}}) {
        const std::string text(nuls, '\0');
        MemorySource source(text);
        EXPECT_EQ(readConfig(source, {}, "c").status.message(), "c: not a text file") << nuls;
    }
}

TEST(ConfigReader, WhatIsNotTextIsRefusedBeforeAnyLineIsReported) {
    struct Row {
        const char *what;
        std::string text;
        bool isText;
    };
    const std::string lines = "MAP=m.mul\nT:1=2\n";
    // These single bytes above 0x7F are not valid UTF-8. Older configurations in Latin-1 must
    // still be read, so invalid UTF-8 alone is no ground for refusal.
    std::string latin1 = "// Caf\xE9, cr\xE8me, \xE0 la carte: comments in Latin-1\n" + lines;
    // Control bytes are judged by their share: 40 of 100 are refused, 10 of 58 pass. A NUL is
    // refused wherever it stands, even after a megabyte of good lines. In the last row the
    // two-byte character has its first byte at offset 4095 and its second at 4096, so a check of
    // the first 4096 bytes sees half of it and must not take that for noise.
    const std::vector<Row> rows = {
        {"random bytes without NUL", fixture::noisyBytes(3000, 1), false},
        {"random bytes, another seed, past the sample", fixture::noisyBytes(100000, 7), false},
        {"a NUL in the first line", std::string("T:1=2\0\n", 7), false},
        {"a NUL after a megabyte of text", std::string(1 << 20, '\n') + "T:1=2" + '\0', false},
        {"control bytes, a third and more", std::string(40, '\x01') + std::string(60, 'a'), false},
        {"UTF-8 beyond ASCII", "MAP=\xC3\xA9.mul\n// \xE2\x82\xAC \xF0\x9F\x97\xBA\n" + lines,
         true},
        {"Latin-1 in comments", latin1, true},
        {"a few control bytes",
         std::string(10, '\x01') + "\n" + std::string(30, '/') + "\n" + lines, true},
        {"a UTF-8 character cut by the sample's end",
         std::string(4095, '\n') + "\xC3\xA9\n" + lines, true},
    };
    for (const Row &r : rows) {
        for (const std::size_t maxRead : {SIZE_MAX, std::size_t{7}}) {
            MemorySource source(r.text, maxRead);
            // Starts at 0 for each reading. Bad lines and warnings both add to it, so any word
            // about a refused file's lines shows.
            std::size_t reported = 0;
            ConfigListener listener;
            listener.badLine = [&](std::size_t, const std::string &, const std::string &) {
                ++reported;
            };
            listener.warning = [&](ConfigWarning, std::size_t, const std::string &) { ++reported; };
            const ConfigReading reading = readConfig(source, listener, "x.cfg");
            // For real text only the status is checked, since such a file may well give warnings.
            if (r.isText) {
                EXPECT_TRUE(reading.status.ok()) << r.what << ": " << reading.status.message();
            } else {
                EXPECT_EQ(reading.status.message(), "x.cfg: not a text file") << r.what;
                // No "line" of it was reported, neither noise nor the lines before a NUL.
                EXPECT_EQ(reported, 0U) << r.what;
            }
        }
    }
}

TEST(ConfigReader, MappingLinesKeepTheirTextAsWritten) {
    // The text keeps its case and inner blanks but loses the comment and the blank before it,
    // while the type is stored in upper case.
    const Loaded c("t : 0x100 - 0x10F = 0x200 // comment\nH:1=2\n");
    ASSERT_EQ(c.config.mappings.size(), 2u);
    EXPECT_EQ(c.config.mappings[0].text, "t : 0x100 - 0x10F = 0x200");
    EXPECT_EQ(c.config.mappings[0].type, 'T');
    EXPECT_EQ(c.config.mappings[1].text, "H:1=2");
}

TEST(ConfigReader, LineEndsAndLongLines) {
    // With the four bytes of "MAP=" this makes exactly kMaxConfigLine bytes, so one more byte tips
    // the line over the limit.
    const std::string limit(kMaxConfigLine - 4, 'p'); // "MAP=" and this: the longest line
    struct Row {
        const char *what;
        std::string text;
        std::string map;                  // the map path read
        std::vector<std::size_t> skipped; // numbers of the lines skipped as too long
    };
    // A carriage return before the line feed is not counted towards the limit, and only one is
    // removed. Every row also holds T:1=2. In the row with the long T:1= line, that line comes
    // first and the first mapping wins, so finding 2 for id 1 proves the long line mapped nothing.
    const std::vector<Row> rows = {
        {"CR at the end of the file", "T:1=2\nMAP=m.mul\r", "m.mul", {}},
        {"CR LF", "MAP=m.mul\r\nT:1=2", "m.mul", {}},
        {"CR CR LF keeps one CR", "MAP=m.mul\r\r\nT:1=2", "m.mul\r", {}},
        {"a line at the limit", "MAP=" + limit + "\nT:1=2", limit, {}},
        {"at the limit with CR LF", "MAP=" + limit + "\r\nT:1=2", limit, {}},
        {"one byte over", "MAP=" + limit + "x\nT:1=2", "", {1}},
        {"far over, in the middle",
         "MAP=a\nT:1=" + std::string(1 << 20, '2') + "\nT:1=2",
         "a",
         {2}},
        {"far over at the end", "T:1=2\nMAP=a\n" + std::string(200000, 'x'), "a", {3}},
    };
    for (const Row &r : rows) {
        // Reads of 1000 bytes spread a long line over many reads, while SIZE_MAX puts no bound on
        // a read.
        for (std::size_t maxRead : {std::size_t{1000}, SIZE_MAX}) {
            const Loaded c(r.text, maxRead);
            EXPECT_EQ(c.map, r.map) << r.what;
            // Gathers the numbers alone, as the message is only checked for its length: a line of
            // a megabyte must not be quoted whole.
            std::vector<std::size_t> skipped;
            for (const auto &line : c.longLines) {
                skipped.push_back(line.first);
                EXPECT_LE(line.second.size(), 250u) << r.what; // the start of the line, shortened
            }
            EXPECT_EQ(skipped, r.skipped) << r.what;
            // The line after a long one is read normally.
            EXPECT_EQ(c.terrain.lookup(1), 2) << r.what;
            // A line that is too long is skipped before its numbers are looked at, so it is told
            // as long and not as bad.
            EXPECT_TRUE(c.badLines.empty()) << r.what;
        }
    }
}

TEST(ConfigReader, HostileConfigurations) {
    // Full-width ranges on many lines: the first one wins every id.
    std::string wide;
    // Line i would send each id to id + i, wrapping at 16 bits. Only the first line, with i = 0,
    // leaves 0 at 0 and 65535 at 65535, so those two lookups show that none of the 199 later lines
    // replaced it.
    for (int i = 0; i < 200; ++i) {
        wide += "T:0-65535=" + std::to_string(i) + "\n";
    }
    const Loaded w(wide);
    EXPECT_EQ(w.terrain.size(), 65536u);
    EXPECT_EQ(w.terrain.lookup(0), 0);
    EXPECT_EQ(w.terrain.lookup(65535), 65535);

    // A megabyte of printable noise without a line feed is one line, skipped; binary garbage is
    // refused (WhatIsNotTextIsRefusedBeforeAnyLineIsReported).
    std::string garbage(1 << 20, '\0');
    // A fixed start and 32-bit unsigned arithmetic, which wraps by definition, give the same noise
    // in every run.
    std::uint32_t x = 12345;
    for (char &c : garbage) {
        x = x * 1103515245 + 12345;
        // The remainder is 0 to 94, which gives the characters from blank (32) to "~" (126): no
        // line feed and no control byte, so the text check lets it pass and the length limit has
        // to catch it.
        c = static_cast<char>(' ' + (x >> 16) % 95);
    }
    // The "=1" at the end makes it look like a setting, yet nothing may be mapped from it.
    const Loaded g(garbage + "=1");
    EXPECT_EQ(g.terrain.size() + g.art.size() + g.hue.size(), 0u);
    EXPECT_EQ(g.longLines.size(), 1u);
    // A short last line without a line feed is read as usual; it is the length that made the other
    // one skipped.
    const Loaded noLineFeed("T:1=2");
    EXPECT_EQ(noLineFeed.terrain.lookup(1), 2);
}

} // namespace

namespace {

// What a reading made of its mapping lines, to compare two readings whole.
std::string mappingsOf(const Loaded &l) {
    // Put into one string, so that a single comparison covers the kept lines, the three tables,
    // the warnings and the counts, and a failure prints both sides. Of bad lines only the number
    // goes in, not their text.
    std::string text;
    for (const MappingLine &m : l.config.mappings) {
        text += std::to_string(m.number) + " " + m.type + " " + std::to_string(m.first) + "-" +
                std::to_string(m.last) + "=" + std::to_string(m.target) + " [" + m.text + "]\n";
    }
    for (const char type : {'T', 'A', 'H'}) {
        for (const std::uint16_t id : l.table(type).keys()) {
            text += std::string(1, type) + std::to_string(id) + ">" +
                    std::to_string(l.table(type).lookup(id)) + " ";
        }
    }
    for (const std::string &w : l.warnings) {
        text += "\n" + w;
    }
    return text + "\nbad " + std::to_string(l.badLines.size()) + " idle " +
           std::to_string(l.config.idleMappingCount);
}

TEST(ConfigReader, PlainMappingLinesReadAsEveryOtherLine) {
    // Plain lines are read without string operations; a vertical tab at the end of one, which
    // the clean-up of a line removes, makes it go the way of every other line, which must give
    // the same mappings, texts, warnings (but for the tab they quote) and counts.
    struct Row {
        const char *line;
        std::vector<Slot> slots; // expected of the plain line itself
    };
    // The rows sit at the edges of the plain form. Ranges wrap here too: A:0X1f-0x20=0Xffff sends
    // 31 to 65535 and 32 to 0. Letters before a hexadecimal number are passed over, so H:x0x10=1
    // maps 16, whereas x1 is no number at all.
    const std::vector<Row> rows = {
        {"T:3=4", {{'T', 3, 4}}},
        {"t:0x10=0x20", {{'T', 16, 32}}},
        {"A:0X1f-0x20=0Xffff", {{'A', 31, 65535}, {'A', 32, 0}}},
        {"h:010=1", {{'H', 10, 1}, {'H', 8, -1}}},
        {"T:65534-65535=1", {{'T', 65534, 1}, {'T', 65535, 2}}},
        {"T:1=2   // comment = with : signs", {{'T', 1, 2}}},
        {"T:1=2\t//", {{'T', 1, 2}}},
        {"T:1=2//x", {{'T', 1, 2}}},
        {"T:5=5", {{'T', 5, 5}}},
        // Not plain: each takes the general way, with its warning or error.
        {"T:65536=1", {{'T', 0, -1}}},
        {"T:00001=2", {{'T', 1, 2}}},
        {"T:000001=2", {{'T', 1, 2}}},
        {"T:0x10000=2", {{'T', 0, -1}}},
        {"T:0x=2", {{'T', 0, -1}}},
        {"T:5-3=1", {{'T', 5, -1}}},
        {"T:5=6x", {{'T', 5, 6}}},
        {"T:5=6 7", {{'T', 5, 6}}},
        {"T:-1=5", {{'T', 1, -1}}},
        {"T:5==6", {{'T', 5, -1}}},
        {"X:1=2", {{'T', 1, -1}}},
        {"T:1=+2", {{'T', 1, 2}}},
        {"T:1-=2", {{'T', 1, -1}}},
        // Ids that are no number: lines that do not convert, told as such either way.
        {"T:x1=1", {{'T', 1, -1}}},
        {"a:abc=0x10", {{'A', 0, -1}}},
        {"T:=1", {{'T', 0, -1}}},
        {"T:+=1", {{'T', 0, -1}}},
        {"T:+x=1 // c", {{'T', 0, -1}}},
        {"H:x0x10=1", {{'H', 16, 1}}},
        {"T:x=1y", {{'T', 0, -1}}},
        {"T:x 1=1", {{'T', 1, -1}}},
        {"T:x:1=1", {{'T', 1, -1}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // After an earlier line for the overlap warning, and twice for an idle line.
        const std::string before = "T:1-2=9\n";
        // The line before takes ids 1 and 2 (to 9 and 10), so a row such as T:1=2 clashes with it.
        // Where a row does map something, its second copy finds the ids taken and becomes idle.
        const Loaded plain(before + row.line + "\n" + row.line + "\n");
        // Differs from plain only by the vertical tab before each line feed.
        const Loaded general(before + row.line + "\v\n" + row.line + "\v\n");
        std::string generalText = mappingsOf(general);
        // Warnings quote the tab as the four characters \x0B. Taking them out leaves just the
        // differences that matter; each pass shortens the text, so the loop ends.
        for (std::size_t at; (at = generalText.find("\\x0B")) != std::string::npos;) {
            generalText.erase(at, 4);
        }
        EXPECT_EQ(mappingsOf(plain), generalText);
        // Read without the line before, which would win ids 1 and 2 and hide what the row itself
        // maps.
        const Loaded alone(std::string(row.line) + "\n");
        for (const Slot &s : row.slots) {
            const TranslationTable &t = alone.table(s.table);
            // The braces widen the 16-bit value to int, so that it compares with the -1 of an id
            // without a mapping.
            EXPECT_EQ(t.contains(s.id) ? int{t.lookup(s.id)} : -1, s.value) << s.id;
        }
    }
}

} // namespace

namespace {

TEST(ConfigReader, WithoutTheLinesKeptTheTablesAndWarningsAreTheSame) {
    // A run that lists no mapping line keeps only their line numbers: the warnings that name
    // the lines that won must name the same lines.
    const std::string text = "T:1-4=10\nT:9=1\n t:3 = 7\nA:5=5\nT:1-9=2\nT:2=2\n";
    std::string kept, notKept;
    std::vector<std::size_t> numbers[2];
    for (const bool keep : {true, false}) {
        MemorySource source(text);
        Config config;
        // Must be set before readConfig, which fills the configuration passed in and goes by this
        // setting.
        config.keepMappings = keep;
        std::string &warnings = keep ? kept : notKept;
        ConfigListener listener;
        listener.warning = [&](ConfigWarning, std::size_t n, const std::string &message) {
            warnings += std::to_string(n) + ": " + message + "\n";
        };
        ASSERT_TRUE(readConfig(source, config, listener).ok());
        EXPECT_EQ(config.mappings.size(), keep ? 4U : 0U);
        // The lookups go into the same string as the warnings, so one comparison covers both. Ids
        // 0, 10 and 11 have no mapping and look up as themselves.
        for (std::uint16_t id = 0; id < 12; ++id) {
            warnings += std::to_string(config.terrain.lookup(id)) + " ";
        }
        numbers[keep ? 0 : 1] = config.mappingNumbers;
    }
    EXPECT_EQ(kept, notKept);
    EXPECT_EQ(numbers[0], numbers[1]);
    EXPECT_EQ(numbers[0], (std::vector<std::size_t>{1, 2, 4, 5}));
    EXPECT_NE(kept.find("by lines 1 and 2"), std::string::npos) << kept;
}

TEST(ConfigReader, LineOriginsDroppedLeaveTheTablesAsRead) {
    // A run that counts no line gives back the line numbers and the origins once the
    // configuration is read; the tables translate as before, and a later reading into the same
    // configuration records both again.
    const std::string text = "T:1-4=10\nT:5=5\nA:0-65535=0\nA:7=8\nH:3=4\n";
    Config config;
    config.keepMappings = false;
    MemorySource source(text);
    ASSERT_TRUE(readConfig(source, config, ConfigListener()).ok());
    config.dropLineOrigins();
    EXPECT_TRUE(config.mappingNumbers.empty());
    // Capacity and not just size, because the point of dropping the numbers is to give their
    // memory back.
    EXPECT_EQ(config.mappingNumbers.capacity(), 0U);
    struct Row {
        const TranslationTable *table;
        std::uint16_t id, value;
        bool has;
    };
    // Terrain 5 and 6 both look up as themselves, but only 5 is mapped. A:0-65535=0 maps each art
    // id to itself first, so A:7=8 comes too late and 7 stays 7.
    const std::vector<Row> rows = {
        {&config.terrain, 1, 10, true}, {&config.terrain, 4, 13, true},
        {&config.terrain, 5, 5, true},  {&config.terrain, 6, 6, false},
        {&config.art, 7, 7, true},      {&config.art, 65535, 65535, true},
        {&config.hue, 3, 4, true},      {&config.hue, 4, 4, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.table->contains(r.id), r.has) << r.id;
        EXPECT_EQ(r.table->lookup(r.id), r.value) << r.id;
    }
    // Needed before reading again: the first mapping wins, so the old line that covers every art
    // id would leave A:4=5 without effect.
    config.clear();
    MemorySource again("T:2=3\nA:4=5\n");
    ASSERT_TRUE(readConfig(again, config, ConfigListener()).ok());
    EXPECT_EQ(config.mappingNumbers, (std::vector<std::size_t>{1, 2}));
    // Origins count from 0 through the mapping lines of all tables together: T:2=3 is 0 and A:4=5
    // is 1, matching the positions of their line numbers 1 and 2 in mappingNumbers.
    EXPECT_EQ(config.terrain.origin(2), 0U);
    EXPECT_EQ(config.art.origin(4), 1U);
}

} // namespace
