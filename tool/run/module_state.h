// The module-level run state and the three functions that work on it by name: parse_file sets
// the objects, and updatemap and updatesta read them, each a thin layer over the steps of
// run_state.h. For callers that work through these names; the program's own run keeps its
// state in a RunState value and does not use them.
#ifndef UPDATEMAP_TOOL_MODULE_STATE_H
#define UPDATEMAP_TOOL_MODULE_STATE_H

#include "tool/run/run_state.h"

#include <cstdint>
#include <string>
#include <vector>

// The module-level run state, set by parse_file and read by updatemap and updatesta only.
extern std::string bidxfile; // statics index input (IDX)
extern std::string bmapfile; // map input (MAP)
extern std::string bstafile; // statics data input (STATIC)
extern InputFile idxfile;
extern InputFile mapfile;
extern InputFile stafile;
extern OutputFile tidxfile;
extern OutputFile tmapfile;
extern OutputFile tstafile;
extern OutputFile tpicfile;          // the change picture (--picture)
extern TranslationTable &terrainmap; // T: terrain id to terrain id
extern TranslationTable &artmap;     // A: art id to art id
extern TranslationTable &huemap;     // H: art id to hue

// Reads the configuration at path ("-" for standard input) into the module-level run state,
// reporting its warnings and bad lines; lines gets what is known about its lines. False when it
// cannot be read, with the reason in why.
bool parse_file(const std::string &path, Reporter &reporter, ConfigLines &lines, Status &why);
// Copies the map input of the module-level run state to out, translating terrain ids (within
// scope's regions, drawing its picture, when given); with cellsById, also counts the cells of each
// terrain id as read. With source, the map input is read through it (a source that counts what it
// reads).
Status updatemap(Reporter &reporter, ByteSink &out, MapResult &result,
                 std::vector<std::uint64_t> *cellsById, const PassScope *scope,
                 ByteSource *source = nullptr);
// Writes the statics index and data of the module-level run state to indexOut and dataOut,
// translating art ids and hues (within scope's regions, drawing its picture, when given); with
// tally, also counts records by art id.
Status updatesta(Reporter &reporter, ByteSink &indexOut, ByteSink &dataOut, StaticsResult &result,
                 StaticsTally *tally, const PassScope *scope);

#endif // UPDATEMAP_TOOL_MODULE_STATE_H
