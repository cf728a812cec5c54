// Reads the configuration file format: path lines ("MAP=...", "IDX=...", "STATIC=...") and
// mapping lines ("T:3=4", "A:100-109=200", "H:200=33"), with "//" comments.
#ifndef UPDATEMAP_TOOL_CONFIG_READER_H
#define UPDATEMAP_TOOL_CONFIG_READER_H

#include "tool/base/byte_stream.h"
#include "tool/base/listing.h"
#include "tool/base/status.h"
#include "tool/base/wording.h"
#include "tool/config/translation_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Longest configuration line read, in bytes without the line end.
constexpr std::size_t kMaxConfigLine = 65536;

// Problems a configuration's reading lists for a report (warnings and lines that did not
// convert); the rest are only counted, so that a huge bad configuration costs bounded memory.
constexpr std::size_t kListedProblems = 500;

// Warnings of one kind handed on to be shown; the rest are only counted.
constexpr std::size_t kShownWarnings = kListedItems;
// Bytes of a line kept with a problem: a line may be 64 KiB long.
constexpr std::size_t kKeptProblemText = 200;

// The kinds of thing in a configuration that is read but probably not meant.
enum class ConfigWarning {
    LongLine,      // a line over kMaxConfigLine bytes, skipped
    LenientNumber, // a number read with text before its hexadecimal prefix or after its digits
    UnknownKey,    // "KEY=value" whose key is no path key and has no ":"
    UnknownType,   // a mapping type other than T, A and H
    IgnoredLine,   // a line that looks like a setting but has not exactly one "=" or ":"
    Overlap,       // a mapping whose ids earlier lines already mapped to other targets
    NoMappings,    // no T, A or H mapping at all (reported with line 0)
    LoneCarriageReturns, // carriage returns without line feeds, so the file is one line
};
// Number of ConfigWarning kinds.
constexpr std::size_t kConfigWarningKinds = 8;
// The kind as a stable identifier, for reports: "lenient-number", "already-mapped", ...
const char *warningKind(ConfigWarning kind);
// The kind's warnings counted in a total line, in the plural ("unknown keys").
const char *warningNoun(ConfigWarning kind);

// The tables a configuration's mapping lines fill, one per mapping type: what the passes apply.
// The passes take them whole, so a new type is its row and its table here, and the pass code
// that applies it.
struct MappingTables {
    TranslationTable terrain; // type "T": terrain id to terrain id
    TranslationTable art;     // type "A": art id to art id
    TranslationTable hue;     // type "H": art id to hue

    // The table of a mapping type's letter (one of kMappingTypes).
    const TranslationTable &table(char type) const;
    TranslationTable &table(char type);
};

// A kind of mapping line, one row: its letter, the table its lines fill, what they count and the
// pass that applies the table. A line is a mapping line only through its type's row, so a letter
// without one reaches no table and no pass.
struct MappingType {
    char letter;                            // as written before the ":", upper-cased
    TranslationTable MappingTables::*table; // the table the lines fill
    const char *unit;                       // what the lines count: "cell" or "record"
    const char *pass; // the name of the pass that applies it: "map" or "statics"
    const char *help; // its line of the help: its form, then what it does
};

// What a pass counted for the lines of one mapping type: byId, the units by the id the type's
// table is looked up by (65536 counters), and changedById, those of them that the table changed
// (null: every unit whose id the table maps to another).
struct LineTally {
    const std::vector<std::uint64_t> *byId = nullptr;
    const std::vector<std::uint64_t> *changedById = nullptr;
};

// The type of letter (upper case), or null when there is none.
const MappingType *mappingType(char letter);
// "T, A and H" for messages; with last " or ", "T, A or H".
std::string mappingTypeLetters(const char *last = " and ");

// A T, A or H line that converted.
struct MappingLine {
    std::size_t number = 0; // line number, from 1
    char type = 'T';        // the letter of one of kMappingTypes
    std::uint16_t first = 0;
    std::uint16_t last = 0; // equal to first for a single id
    std::uint16_t target = 0;
    std::string text;    // the line as written, without its comment and with whitespace simplified
    std::string written; // the line as written, whole (the first bytes of a long one)
    std::size_t ids = 0; // how many ids it gave a value: those no earlier line had taken
    // A number of it was read from further into its text than it starts (after text before a
    // hexadecimal prefix): its ids or target are not what the text seems to say.
    bool readOtherwise = false;
};

// The line in canonical form, such as "T:3-5=10" (also for "t : 0x3 - 0x5 = 0xA").
std::string mappingText(const MappingLine &line);
// The ids and target of the line as read, such as "3-5 -> 10" or "13005 -> 32".
std::string readAs(const MappingLine &line);

// A warning or a line that did not convert, as a report lists it.
struct ConfigProblem {
    std::size_t line = 0; // line number, from 1, or 0 for the whole file
    std::string kind;     // a warningKind, or "not-converted"
    std::string text;     // the line as written ("" for the whole file)
    std::string message;  // as shown, without the place
};

// What is known about a configuration's lines once it is read.
struct ConfigLines {
    // The mapping lines that gave at least one id its value, in file order, each with its
    // line number in mappingNumbers too; the origin() of an id in a table is an index into
    // both. With keepMappings unset, mappings stays empty: only a dry run and a report list the
    // lines, and 131,000 of them take 6 MB.
    bool keepMappings = true;
    std::vector<MappingLine> mappings;
    std::vector<std::size_t> mappingNumbers;
    // The first kShownWarnings mapping lines of T, A or H that gave no id a value, and how
    // many there are in all.
    std::vector<MappingLine> idleMappings;
    std::size_t idleMappingCount = 0;
    std::size_t badLines = 0;                                // lines that did not convert
    std::array<std::size_t, kConfigWarningKinds> warnings{}; // how many of each kind
    // The first kListedProblems of the warnings handed on (the first kShownWarnings of each
    // kind) and the lines that did not convert, in the order they were found; filled by the
    // program's reading.
    std::vector<ConfigProblem> problems;
    // Problems found beyond the first kListedProblems, which are only counted.
    std::size_t unlistedProblems = 0;

    // Warnings of every kind.
    std::size_t warningCount() const;
};

// Everything a configuration sets, and what is known about its lines.
struct Config : ConfigLines, MappingTables {
    std::string idxPath;     // statics index input, key "IDX"
    std::string mapPath;     // map input, key "MAP"
    std::string staticsPath; // statics data input, key "STATIC"

    // Forgets everything, keeping the tables' memory for the next reading.
    void clear();
    // Gives back what only counting each mapping line's cells or records needs (the line
    // numbers of the mapping lines and the tables' origins), for a run that counts none: a
    // configuration that maps every id holds 1.5 MiB of them at 131,000 lines.
    void dropLineOrigins();
};

// The mapping types, in the order the help and the messages list them. A new type is a row here
// with its table in MappingTables, and the pass code that applies the table.
inline const MappingType kMappingTypes[] = {
    {'T', &MappingTables::terrain, "cell", "map",
     "T:ID=ID      terrain id to terrain id, in map.mul"},
    {'A', &MappingTables::art, "record", "statics",
     "A:ID=ID      art id to art id, in statics.mul"},
    {'H', &MappingTables::hue, "record", "statics",
     "H:ID=HUE     hue of the statics whose art id (after A) is ID"},
};

// Receives what the reader finds, as it finds it.
struct ConfigListener {
    // Every line that does not convert, with its number, its text and why it does not
    // ("70000 is above 65535").
    std::function<void(std::size_t lineNumber, const std::string &line, const std::string &why)>
        badLine;
    // The first kShownWarnings warnings of each kind, with the line number (0 for the whole
    // file) and the message, which quotes the line.
    std::function<void(ConfigWarning kind, std::size_t lineNumber, const std::string &message)>
        warning;
    // The same with the line as written (a long line's first bytes; "" for the whole file).
    std::function<void(ConfigWarning kind, std::size_t lineNumber, const std::string &message,
                       const std::string &line)>
        warningOnLine;
};

// A configuration read, or why it could not be.
struct ConfigReading {
    Status status;
    Config config;
};

// Reads a whole configuration, line by line: a line ends at a line feed, and one carriage
// return before it (or at the end of the file) is dropped; a UTF-8 byte order mark at the
// start is skipped. A line longer than kMaxConfigLine is skipped in bounded memory. Fails when
// the source cannot be read, is in UTF-16 (which reads as nothing to do), or is not text: a
// NUL byte anywhere, or mostly bytes that are no text in its first kilobytes; name starts that
// error.
ConfigReading readConfig(ByteSource &source, const ConfigListener &listener = {},
                         const std::string &name = "configuration");
// The same into config, which is cleared first; for callers that read many configurations.
Status readConfig(ByteSource &source, Config &config, const ConfigListener &listener = {},
                  const std::string &name = "configuration");

#endif // UPDATEMAP_TOOL_CONFIG_READER_H
