// Reads the configuration file format: path lines ("MAP=...", "IDX=...", "STATIC=...") and
// mapping lines ("T:3=4", "A:100-109=200", "H:200=33"), with "//" comments.
#ifndef UPDATEMAP_TOOL_CONFIG_READER_H
#define UPDATEMAP_TOOL_CONFIG_READER_H

#include "tool/byte_stream.h"
#include "tool/status.h"
#include "tool/translation_table.h"

#include <cstddef>
#include <functional>
#include <string>

// Where a configuration's settings go.
struct ConfigTargets {
    std::string &idxPath;      // statics index input, key "IDX"
    std::string &mapPath;      // map input, key "MAP"
    std::string &staticsPath;  // statics data input, key "STATIC"
    TranslationTable &terrain; // type "T": terrain id to terrain id
    TranslationTable &art;     // type "A": art id to art id
    TranslationTable &hue;     // type "H": art id to hue
};

// What a configuration line turned out to be.
enum class ConfigLine {
    Blank,   // nothing left after the comment and whitespace are removed
    Ignored, // not a path or mapping line, or a mapping line without exactly one ":"
    Path,    // set one of the three input paths
    Mapping, // a well-formed mapping line (a type other than T, A and H inserts nothing)
    BadId,   // a mapping line whose id, target or range does not convert
};

// Applies one line (without its line end) to targets.
ConfigLine applyConfigLine(const std::string &line, ConfigTargets &targets);

// Called for each line that does not convert, with its 1-based number and its text.
using BadLineHandler = std::function<void(std::size_t lineNumber, const std::string &line)>;

// Longest configuration line read, in bytes without the line end.
constexpr std::size_t kMaxConfigLine = 65536;

// Reads a whole configuration, line by line: a line ends at a line feed, and one carriage
// return before it (or at the end of the file) is dropped; a UTF-8 byte order mark at the
// start is skipped. A line longer than kMaxConfigLine is skipped in bounded memory and given
// to onLongLine with its start. Fails only when the source cannot be read.
Status readConfig(ByteSource &source, ConfigTargets &targets, const BadLineHandler &onBadLine,
                  const BadLineHandler &onLongLine = {});

// Text (a line, a path) made safe and short for quoting in a message: control bytes are escaped as
// \xNN and a long line is cut with "...".
std::string quoteText(const std::string &line);

#endif // UPDATEMAP_TOOL_CONFIG_READER_H
