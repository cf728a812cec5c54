// The state one run of the program shares between its steps: the input paths the
// configuration names, the six files, and the three translation tables. These are objects of
// the program's main module, made before main starts; the steps of a run reach them by name.
#ifndef UPDATEMAP_TOOL_RUN_STATE_H
#define UPDATEMAP_TOOL_RUN_STATE_H

#include "tool/cli/reporter.h"
#include "tool/config/config_reader.h"
#include "tool/config/translation_table.h"
#include "tool/files/input_file.h"
#include "tool/files/output_file.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/map_pass.h"
#include "tool/passes/statics_pass.h"

#include <cstdint>
#include <string>
#include <vector>

extern std::string bidxfile; // statics index input (IDX)
extern std::string bmapfile; // map input (MAP)
extern std::string bstafile; // statics data input (STATIC)
extern InputFile idxfile;
extern InputFile mapfile;
extern InputFile stafile;
extern OutputFile tidxfile;
extern OutputFile tmapfile;
extern OutputFile tstafile;
extern OutputFile tpicfile;         // the change picture (--picture)
extern TranslationTable terrainmap; // T: terrain id to terrain id
extern TranslationTable artmap;     // A: art id to art id
extern TranslationTable huemap;     // H: art id to hue

// An input for messages, "MAP input \"in/map.mul\"": the path as the configuration gives it,
// without the blanks around it, which only show where the "=" was.
std::string inputLabel(const std::string &key, const std::string &path);

// Reads the configuration at path ("-" for standard input) into the run state, reporting its
// warnings and bad lines; lines gets what is known about its lines. False when it cannot be
// read, with the reason in why.
bool parse_file(const std::string &path, Reporter &reporter, ConfigLines &lines, Status &why);
// Copies the map input to out, translating terrain ids (within scope's regions, drawing its
// picture, when given); with cellsById, also counts the cells of each terrain id as read. With
// source, the map input is read through it (a source that counts what it reads).
Status updatemap(Reporter &reporter, ByteSink &out, MapResult &result,
                 std::vector<std::uint64_t> *cellsById, const PassScope *scope,
                 ByteSource *source = nullptr);
// Writes the statics index and data to indexOut and dataOut, translating art ids and hues
// (within scope's regions, drawing its picture, when given); with tally, also counts records by
// art id.
Status updatesta(Reporter &reporter, ByteSink &indexOut, ByteSink &dataOut, StaticsResult &result,
                 StaticsTally *tally, const PassScope *scope);

#endif // UPDATEMAP_TOOL_RUN_STATE_H
