// The state of one run: the configuration read (input paths, tables, what is known about its
// lines), the three inputs and the four outputs, as one value that the run passes to its steps;
// and the steps that read a configuration and translate the inputs, over explicit values.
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
#include "tool/run/pair_facts.h"

#include <cstdint>
#include <string>
#include <vector>

// One run's configuration, files and tables. The run owns it and hands it to each step; nothing
// of it lives beyond the run.
// What the check of the statics pass found of the pair it read, so that the pass need not read
// the whole index again: whether it is packed, and of which files.
struct CheckedPair {
    bool packed = false;
    std::uint64_t indexDevice = 0, indexInode = 0, indexSize = 0;
    std::uint64_t dataDevice = 0, dataInode = 0, dataSize = 0;
};

struct RunState {
    Config config; // input paths, the T, A and H tables, and what is known about the lines
    InputFile idx;
    InputFile map;
    InputFile statics;
    OutputFile indexOut;
    OutputFile mapOut;
    OutputFile staticsOut;
    OutputFile pictureOut;   // the change picture (--picture)
    CheckedPair checkedPair; // set by the statics pass's check, taken by the pass
    // What is known of the open statics pair, from the record of an earlier run (set by the
    // check) and from this run.
    PairFacts pairFacts;
    bool pairFactsRecalled = false; // pairFacts as the check found them noted
};

// The paths an input path of the configuration is tried as: as written and, failing that, with
// surrounding whitespace removed and backslashes read as slashes (configurations written for
// Windows).
std::vector<std::string> inputPathCandidates(const std::string &path);

// An input for messages, "MAP input \"in/map.mul\"": the path as the configuration gives it,
// without the blanks around it, which only show where the "=" was.
std::string inputLabel(const std::string &key, const std::string &path);

// Reads the configuration at path ("-" for standard input) into config, reporting its warnings
// and bad lines, which config.problems also holds; fails when it cannot be read.
Status readRunConfig(const std::string &path, Reporter &reporter, Config &config);
// Copies map to out, translating terrain ids through the map's tables (within scope's regions,
// drawing its picture, when given), and warns of bytes after the last whole block, naming the input
// by mapPath; with cellsById, also counts the cells of each terrain id as read.
Status translateMapInput(Reporter &reporter, ByteSource &map, const std::string &mapPath,
                         const MappingTables &tables, ByteSink &out, MapResult &result,
                         std::vector<std::uint64_t> *cellsById, const PassScope *scope);
// Writes the statics index and data of streams, translating art ids and then hues through the
// statics' tables (within scope's regions, drawing its picture, when given), and warns of index
// entries cut short and of bytes after the last whole entry, naming the index by idxPath; with
// tally, also counts records by art id.
Status translateStaticsInputs(Reporter &reporter, const StaticsStreams &streams,
                              const std::string &idxPath, const MappingTables &tables,
                              StaticsResult &result, StaticsTally *tally, const PassScope *scope);

#endif // UPDATEMAP_TOOL_RUN_STATE_H
