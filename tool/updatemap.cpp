// updatemap: rewrites a map file and a statics index/data pair, translating terrain ids, art
// ids and hues as a configuration file says. Usage: updatemap CONFIG
//
// Exit status: 0 on success, 1 when anything failed, 2 for a wrong command line.

#include "text/ustring.h"
#include "tool/config_reader.h"
#include "tool/input_file.h"
#include "tool/map_pass.h"
#include "tool/output_file.h"
#include "tool/process_guard.h"
#include "tool/statics_pass.h"
#include "tool/translation_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

namespace {

// Fixed names of the outputs, in the working directory.
const char *const kMapOutput = "map.mul";
const char *const kIndexOutput = "staidx.mul";
const char *const kStaticsOutput = "statics.mul";

// Writes "updatemap: text" to standard error.
void report(const std::string &text) {
    (void)std::fprintf(stderr, "updatemap: %s\n", text.c_str());
}

// Writes a warning to standard error.
void warn(const std::string &text) {
    report("warning: " + text);
}

// The first error writing to standard output, or 0.
int stdoutError = 0;

// Writes a progress or conversion line to standard output.
void say(const char *line) {
    if (std::fputs(line, stdout) == EOF || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) == EOF) {
        if (stdoutError == 0) {
            stdoutError = errno;
        }
    }
}

} // namespace

// Run state, shared by the steps of the run.
std::string bidxfile; // statics index input (IDX)
std::string bmapfile; // map input (MAP)
std::string bstafile; // statics data input (STATIC)
InputFile idxfile;
InputFile mapfile;
InputFile stafile;
OutputFile tidxfile;
OutputFile tmapfile;
OutputFile tstafile;
TranslationTable terrainmap; // T: terrain id to terrain id
TranslationTable artmap;     // A: art id to art id
TranslationTable huemap;     // H: art id to hue

// Reads the configuration at path into the run state. False when the file cannot be opened or
// read, with the reason in why; bad mapping lines are reported and skipped.
// cppcheck-suppress passedByValue
bool parse_file(std::string path, Status *why) { // NOLINT(performance-unnecessary-value-param)
    InputFile file;
    const std::string label = "configuration file " + quoteText(path);
    Status s = file.open(path, label);
    if (s.ok()) {
        ConfigTargets targets{bidxfile, bmapfile, bstafile, terrainmap, artmap, huemap};
        const auto onBadLine = [&](std::size_t lineNumber, const std::string &line) {
            say("Error converting id number");
            (void)std::fprintf(stderr, "%s:%zu: error converting id number in %s\n", path.c_str(),
                               lineNumber, quoteText(line).c_str());
        };
        const auto onLongLine = [&](std::size_t lineNumber, const std::string &start) {
            (void)std::fprintf(stderr, "%s:%zu: warning: line longer than %zu bytes skipped: %s\n",
                               path.c_str(), lineNumber, kMaxConfigLine, quoteText(start).c_str());
        };
        s = readConfig(file, targets, onBadLine, onLongLine);
    }
    if (why != nullptr) {
        *why = s;
    }
    return s.ok();
}

namespace {

// The paths an input path of the configuration is tried as: as written and, failing that, with
// surrounding whitespace removed and backslashes read as slashes, so that configurations
// written for Windows work.
std::vector<std::string> inputPathCandidates(const std::string &path) {
    std::vector<std::string> paths{path};
    // Trimmed of every whitespace byte, carriage returns included: files whose line ends
    // were converted twice end lines with CR CR LF.
    const char *const blanks = " \t\n\v\f\r";
    const std::size_t start = path.find_first_not_of(blanks);
    std::string alternate = start == std::string::npos
                                ? ""
                                : path.substr(start, path.find_last_not_of(blanks) + 1 - start);
    UString::replaceSlash(alternate);
    if (alternate != path && !alternate.empty()) {
        paths.push_back(alternate);
    }
    return paths;
}

// Opens the input of key at the first of its candidate paths that opens. Messages name the
// path as written. An input read at any position must be a regular file.
Status openInput(InputFile &file, const char *key, const std::string &path,
                 bool randomAccess = false) {
    const std::string label = std::string(key) + " input " + quoteText(path);
    if (path.empty()) {
        return Status::error(key, "no input path in the configuration");
    }
    const std::vector<std::string> paths = inputPathCandidates(path);
    Status s = file.open(paths[0], label);
    if (!s.ok() && paths.size() > 1 && file.open(paths[1], label).ok()) {
        s = Status();
    }
    if (s.ok() && randomAccess && !file.isRegular()) {
        file.close();
        s = Status::error(label, "cannot open: not a regular file, which this input must be");
    }
    if (s.ok() && randomAccess) {
        // Read through a mapping, an index that jumps about costs no more than one in order;
        // without one it is read through a window.
        (void)file.map();
    }
    return s;
}

} // namespace

// Copies the map input to the map output, translating terrain ids.
Status updatemap() {
    MapResult result;
    Status s = translateMap(mapfile, tmapfile, terrainmap, result);
    if (s.ok() && result.trailingBytes != 0) {
        warn("MAP input " + quoteText(bmapfile) + ": " + std::to_string(result.trailingBytes) +
             " bytes after the last whole 196-byte block were copied unchanged");
    }
    return s;
}

// Cut index entries listed one by one; the rest are only counted.
constexpr std::uint64_t kListedShortEntries = 20;

// Rewrites the statics index and data, translating art ids and hues.
Status updatesta() {
    StaticsResult result;
    const auto onShortEntry = [&result](std::uint64_t entry, std::uint32_t offset,
                                        std::uint32_t length, std::uint64_t copied) {
        // The result already counts this entry.
        if (result.shortEntries + result.missingEntries > kListedShortEntries) {
            return;
        }
        const std::string what = "statics index entry " + std::to_string(entry) + " (offset " +
                                 std::to_string(offset) + ", length " + std::to_string(length) +
                                 "): ";
        warn(copied == 0
                 ? what + "no record lies inside STATIC input; written as empty"
                 : what + "cut to the " + std::to_string(copied) + " bytes inside STATIC input");
    };
    Status s = translateStatics(idxfile, stafile, tidxfile, tstafile, artmap, huemap, onShortEntry,
                                result);
    const std::uint64_t cut = result.shortEntries + result.missingEntries;
    if (cut > kListedShortEntries) {
        warn("statics index: " + std::to_string(cut) +
             " entries in all run past the end of STATIC input; the first " +
             std::to_string(kListedShortEntries) + " are listed above");
    }
    if (s.ok() && result.trailingBytes != 0) {
        warn("IDX input " + quoteText(bidxfile) + ": " + std::to_string(result.trailingBytes) +
             " bytes after the last whole 12-byte entry were copied unchanged");
    }
    return s;
}

namespace {

// Where the outputs go and how they are published.
struct RunOptions {
    std::string outputDir; // "" for the working directory
    bool durable = true;   // data and names on disk before the run reports success
};

RunOptions options;

// The final places of the outputs, resolved and locked before any pass runs.
OutputPlan plan;
OutputPlace mapPlace;
OutputPlace indexPlace;
OutputPlace staticsPlace;

// The names of outputs, for messages: "a", "a and b".
std::string labelsOf(const std::vector<const OutputPlace *> &places) {
    std::string labels;
    for (const OutputPlace *place : places) {
        labels += (labels.empty() ? "" : " and ") + place->label;
    }
    return labels;
}

// Ends a pass whose outputs, bound for places, are written: on success starts their writeback
// and returns true; on failure removes them and reports s with the outputs not written.
bool settlePass(Status s, const std::vector<OutputFile *> &outputs,
                const std::vector<const OutputPlace *> &places) {
    for (OutputFile *out : outputs) {
        if (s.ok()) {
            s = out->finish(options.durable);
        }
    }
    if (!s.ok()) {
        for (OutputFile *out : outputs) {
            out->discard();
        }
        report(s.message() + "; " + labelsOf(places) + " not written");
    }
    return s.ok();
}

// Runs the map pass up to a finished temporary; false when it failed, after reporting why.
bool runMapPass() {
    Status s = openInput(mapfile, "MAP", bmapfile);
    if (s.ok()) {
        s = tmapfile.create(mapPlace, warn);
    }
    if (s.ok()) {
        say("Updating map");
        s = updatemap();
    }
    if (s.ok()) {
        s = mapfile.checkUnchanged();
    }
    mapfile.close();
    return settlePass(s, {&tmapfile}, {&mapPlace});
}

// Runs the statics pass up to two finished temporaries; false when it failed, after reporting
// why.
bool runStaticsPass() {
    Status s = openInput(idxfile, "IDX", bidxfile);
    const Status dataOpen = openInput(stafile, "STATIC", bstafile, true);
    if (!s.ok() && !dataOpen.ok()) {
        // Both are reported: the index alone, the data with the outcome.
        report(s.message());
        s = dataOpen;
    } else if (s.ok()) {
        s = dataOpen;
    }
    if (s.ok()) {
        s = tidxfile.create(indexPlace, warn);
    }
    if (s.ok()) {
        s = tstafile.create(staticsPlace, warn);
    }
    if (s.ok()) {
        say("Updating statics");
        s = updatesta();
    }
    if (s.ok()) {
        s = idxfile.checkUnchanged();
    }
    if (s.ok()) {
        s = stafile.checkUnchanged();
    }
    idxfile.close();
    stafile.close();
    return settlePass(s, {&tidxfile, &tstafile}, {&indexPlace, &staticsPlace});
}

// Publishes groups of finished outputs, bound for the places of the same index, each
// replacing all its names or none; false when any failed, after reporting why.
bool publish(const std::vector<std::vector<OutputFile *>> &groups,
             const std::vector<std::vector<const OutputPlace *>> &places) {
    const std::vector<PublishResult> results = publishOutputs(groups, options.durable);
    bool ok = true;
    for (std::size_t g = 0; g < results.size(); ++g) {
        const PublishResult &r = results[g];
        if (r.status.ok()) {
            continue;
        }
        ok = false;
        report(r.state == Published::Kept
                   ? r.status.message() + "; " + labelsOf(places[g]) + " not written"
                   : r.status.message());
    }
    return ok;
}

// True when a statics input is the map output, which must then be published before the
// statics pass reads it.
bool staticsReadMapOutput() {
    for (const std::string *path : {&bidxfile, &bstafile}) {
        for (const std::string &candidate : inputPathCandidates(*path)) {
            if (namesFinalFile(candidate, mapPlace)) {
                return true;
            }
        }
    }
    return false;
}

// Resolves the places of the outputs of the passes that will run and takes the directory
// locks. An output without a place is reported and clears ok; false when the locks cannot be
// taken, after reporting why.
bool planOutputs(bool mapPass, bool staticsPass, bool &ok) {
    const auto add = [](const char *name, OutputPlace &place) {
        const Status s = plan.add(options.outputDir, name, place);
        if (!s.ok()) {
            report(s.message());
        }
        return s.ok();
    };
    if (mapPass) {
        ok = add(kMapOutput, mapPlace) && ok;
    }
    if (staticsPass) {
        ok = add(kIndexOutput, indexPlace) && add(kStaticsOutput, staticsPlace) && ok;
    }
    bool waited = false;
    const Status s = plan.lockAll([&waited](const OutputDirectory &dir) {
        if (!waited) {
            waited = true;
            warn("waiting for another run that writes " + dir.path());
        }
    });
    if (!s.ok()) {
        report(s.message());
    }
    return s.ok();
}

// The usage line, printed after a usage error.
const char *const kUsage = "usage: updatemap [--no-sync] CONFIG";

// Reads the options into options; returns the configuration path, or null after a usage
// error has been reported.
const char *parseArguments(int argc, char **argv) {
    enum { kNoSync = 256 };
    static const option kOptions[] = {
        {"no-sync", no_argument, nullptr, kNoSync},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
        if (c == kNoSync) {
            options.durable = false;
        } else {
            const std::string bad = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                : std::string(argv[optind - 1]);
            report("unknown option \"" + bad + "\"");
            (void)std::fprintf(stderr, "%s\n", kUsage);
            return nullptr;
        }
    }
    if (argc - optind != 1) {
        (void)std::fputs("No configuration file specified\n", stderr);
        (void)std::fprintf(stderr, "%s\n", kUsage);
        return nullptr;
    }
    return argv[optind];
}

} // namespace

int main(int argc, char **argv) {
    ensureStandardDescriptors();
    const char *config = parseArguments(argc, argv);
    if (config == nullptr) {
        return 2;
    }
    installSignalCleanup();
    Status why;
    if (!parse_file(config, &why)) {
        report(why.message());
        return 1;
    }
    const bool mapPass = !terrainmap.empty();
    const bool staticsPass = !artmap.empty() || !huemap.empty();
    bool ok = true;
    if (!planOutputs(mapPass, staticsPass, ok)) {
        return 1;
    }
    // Finished outputs wait to be published together at the end, in groups that each replace
    // all their names or none.
    std::vector<std::vector<OutputFile *>> ready;
    std::vector<std::vector<const OutputPlace *>> places;
    if (mapPass && mapPlace.directory != nullptr) {
        if (runMapPass()) {
            ready.push_back({&tmapfile});
            places.push_back({&mapPlace});
            if (staticsPass && staticsReadMapOutput()) {
                ok = publish(ready, places) && ok;
                ready.clear();
                places.clear();
            }
        } else {
            ok = false;
        }
    }
    // A failed map pass does not stop the statics pass.
    if (staticsPass && indexPlace.directory != nullptr && staticsPlace.directory != nullptr) {
        if (runStaticsPass()) {
            ready.push_back({&tidxfile, &tstafile});
            places.push_back({&indexPlace, &staticsPlace});
        } else {
            ok = false;
        }
    }
    if (!ready.empty()) {
        ok = publish(ready, places) && ok;
    }
    if (stdoutError != 0) {
        report(std::string("standard output: cannot write: ") + std::strerror(stdoutError));
        ok = false;
    }
    return ok ? 0 : 1;
}
