// The passes of a run as data: what each reads, writes and translates, what asks for it, and
// how its outcome is told. The run (run.cpp) loops over a table of these, so that a new pass or
// output is one new entry.
#ifndef UPDATEMAP_TOOL_PASSES_H
#define UPDATEMAP_TOOL_PASSES_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/cli/options.h"
#include "tool/cli/reporter.h"
#include "tool/config/config_reader.h"
#include "tool/files/input_file.h"
#include "tool/files/output_directory.h"
#include "tool/files/output_file.h"
#include "tool/map/map_geometry.h"
#include "tool/run/run_record.h"

#include <cstdint>
#include <string>
#include <vector>

// An input of a pass: its configuration key, where its path is and the file it opens into.
struct InputSlot {
    const char *key;
    const std::string *path;
    InputFile *file;
    bool regular; // read at any position, so it must be a regular file
};

// How an output's final file is named.
enum class OutputNaming {
    Fixed,    // by its fixed name, in --output-dir or the working directory
    UserPath, // by the path an option gives, whatever --output-dir says
};

// An output, one row: how it is named, whether it may replace an input of the run, its file,
// (once planned) the place of its final file, and the suffix its previous file is kept under
// ("" for none). The pass that writes it lists it among its outputs.
struct OutputSlot {
    const char *name; // its fixed name, or what reports call an output named by a user path
    OutputNaming naming;
    const char *option;          // for a user path, the option that gives it ("--picture")
    const std::string *userPath; // for a user path, that path; empty when the output is not asked
    bool mayReplaceInput;        // a run in place may write it over an input it reads
    OutputFile *file;
    OutputPlace place;
    std::string backup;

    bool namedByUser() const { return naming == OutputNaming::UserPath; }
    // How messages name it where they name the file it is asked as: "--picture 'x.png'".
    std::string asked() const;
};

// What the mapping lines did, as counts indexed like ConfigLines::mappings.
struct LineCounts {
    std::vector<std::uint64_t> matched; // cells or records whose id the line maps
    std::vector<std::uint64_t> changed; // of those, the ones it changed
};

// What a pass did, as values: the summary line (summaryOf), a report and the per-line
// listing of a dry run are each worded from these.
struct PassOutcome {
    using Kind = PassSummary::Kind; // which pass, as the reporter tells them apart
    Kind kind = Kind::Map;
    LineCounts counts;   // in a dry run or for a report, what each mapping line did
    PassFigures figures; // what it read, changed and wrote
    // The statics pass: the data input's size and the new data file's.
    std::uint64_t dataIn = 0;
    std::uint64_t dataOut = 0;
    // The picture pass: the picture written and its path as given.
    const class ChangePicture *picture = nullptr;
    std::string picturePath;
};

// What the text reporter needs to word the summary line of a pass that ran to its end.
PassSummary summaryOf(const PassOutcome &outcome);

struct RunState;

// One run's shared view: its options, messages, and its state (configuration, files, tables).
struct RunContext {
    const Options &options;
    Reporter &reporter;
    RunState &state;
    const ConfigLines &lines;         // state's configuration lines
    std::string configName;           // the configuration as messages name it
    const PassScope *scope = nullptr; // regions and picture, with --map-size
    // For a report: the ids the passes meet are counted here (null: not counted), and each
    // mapping line's counts are made in a real run too.
    Inventory *inventory = nullptr;
    // True when the passes count what each mapping line did.
    bool countsLines() const { return options.dryRun || inventory != nullptr; }
};

// A pass: what asks for it, what it reads and writes, and how it translates.
struct PassSpec {
    const char *name;                  // what mapping types name it by ("map", "statics")
    const char *progress;              // the line that tells it has started, or null
    bool writesInDryRun;               // its outputs are written in a dry run too
    std::vector<InputSlot> inputs;     // opened before anything is written
    std::vector<OutputSlot *> outputs; // published together: all or none
    // Checks the opened inputs before anything is written, skipping those not open yet (made by
    // an earlier pass); null when there is nothing to check.
    Status (*check)(const RunContext &run);
    // Translates the opened inputs into sinks, one per output in order; in a dry run also
    // counts what each mapping line did.
    Status (*translate)(const RunContext &run, const std::vector<ByteSink *> &sinks,
                        PassOutcome &outcome);
};

// True when a mapping line that pass applies was read: a table of a mapping type whose row
// names the pass is not empty.
bool hasMappings(const Config &config, const std::string &pass);

// The passes' translations, checks and reports, for PassSpec entries.
Status translateMapPass(const RunContext &run, const std::vector<ByteSink *> &sinks,
                        PassOutcome &outcome);
Status translateStaticsPass(const RunContext &run, const std::vector<ByteSink *> &sinks,
                            PassOutcome &outcome);
// Writes the change picture the passes before it drew.
Status drawPicture(const RunContext &run, const std::vector<ByteSink *> &sinks,
                   PassOutcome &outcome);
// Fails when the map input does not hold the blocks of --map-size.
Status checkMapPass(const RunContext &run);
// Fails when the index does not hold the blocks of --map-size, or asks for more new data than
// 32-bit offsets can point at.
Status checkStaticsPass(const RunContext &run);

// Hands the reporter, after a dry run, what each mapping line of the types the pass applies
// did, in line order.
void reportLines(const RunContext &run, const std::string &pass, const LineCounts &counts);

#endif // UPDATEMAP_TOOL_PASSES_H
