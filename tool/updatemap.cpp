// updatemap: rewrites a map file and a statics index/data pair, translating terrain ids, art
// ids and hues as a configuration file says. Usage: updatemap [OPTIONS] CONFIG
//
// Exit status: 0 on success, 1 when anything failed, 2 for a wrong command line.

#include "text/ustring.h"
#include "tool/change_picture.h"
#include "tool/config_reader.h"
#include "tool/input_file.h"
#include "tool/map_geometry.h"
#include "tool/map_pass.h"
#include "tool/output_file.h"
#include "tool/process_guard.h"
#include "tool/statics_pass.h"
#include "tool/translation_table.h"
#include "tool/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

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
OutputFile tpicfile;         // the change picture
TranslationTable terrainmap; // T: terrain id to terrain id
TranslationTable artmap;     // A: art id to art id
TranslationTable huemap;     // H: art id to hue

namespace {
// Regions and the change picture: the geometry, regions and picture of the run, and the scope
// both passes are given (null without --map-size).
MapGeometry geometry;
std::vector<CellRect> regionRects;
RegionSet regionSet;
std::unique_ptr<ChangePicture> changePicture;
PassScope passScope;
const PassScope *scope = nullptr;
} // namespace

namespace {

// What the configuration said beyond the paths and tables of the run state: its mapping lines,
// for the dry run, and its diagnostics, for --strict.
Config configuration;
// The configuration's path as given, which locates its lines in messages.
std::string configPath;

// The configuration's warnings of one kind counted in a total line, in the plural.
const char *warningNoun(ConfigWarning kind) {
    switch (kind) {
    case ConfigWarning::LongLine:
        return "lines too long";
    case ConfigWarning::LenientNumber:
        return "numbers read leniently";
    case ConfigWarning::UnknownKey:
        return "unknown keys";
    case ConfigWarning::UnknownType:
        return "unknown mapping types";
    case ConfigWarning::IgnoredLine:
        return "ignored lines";
    case ConfigWarning::Overlap:
        return "mappings overlapping earlier ones";
    case ConfigWarning::NoMappings:
        break;
    }
    return "warnings";
}

} // namespace

// Reads the configuration at path into the run state. False when the file cannot be opened or
// read, with the reason in why; bad mapping lines and warnings are reported as they are found.
// cppcheck-suppress passedByValue
bool parse_file(std::string path, Status *why) { // NOLINT(performance-unnecessary-value-param)
    InputFile file;
    const std::string label = "configuration file " + quoteText(path);
    Status s = file.open(path, label);
    if (s.ok()) {
        ConfigListener listener;
        listener.badLine = [&](std::size_t lineNumber, const std::string &line) {
            say("Error converting id number");
            (void)std::fprintf(stderr, "%s:%zu: error converting id number in %s\n", path.c_str(),
                               lineNumber, quoteText(line).c_str());
        };
        listener.warning = [&](ConfigWarning, std::size_t lineNumber, const std::string &text) {
            if (lineNumber == 0) {
                (void)std::fprintf(stderr, "%s: warning: %s\n", path.c_str(), text.c_str());
            } else {
                (void)std::fprintf(stderr, "%s:%zu: warning: %s\n", path.c_str(), lineNumber,
                                   text.c_str());
            }
        };
        ConfigReading reading = readConfig(file, listener);
        s = reading.status;
        if (s.ok()) {
            Config &c = reading.config;
            for (std::size_t kind = 0; kind < kConfigWarningKinds; ++kind) {
                if (c.warnings[kind] > kShownWarnings) {
                    (void)std::fprintf(
                        stderr, "%s: warning: %zu %s in all; the first %zu are shown above\n",
                        path.c_str(), c.warnings[kind],
                        warningNoun(static_cast<ConfigWarning>(kind)), kShownWarnings);
                }
            }
            bidxfile = std::move(c.idxPath);
            bmapfile = std::move(c.mapPath);
            bstafile = std::move(c.staticsPath);
            terrainmap = std::move(c.terrain);
            artmap = std::move(c.art);
            huemap = std::move(c.hue);
            configuration = std::move(c);
        }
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

// Copies the map input to out, translating terrain ids; with cellsById, also counts the
// cells of each terrain id as read.
Status updatemap(ByteSink &out, MapResult &result, std::vector<std::uint64_t> *cellsById) {
    Status s = translateMap(mapfile, out, terrainmap, result, cellsById, scope);
    if (s.ok() && result.trailingBytes != 0) {
        warn("MAP input " + quoteText(bmapfile) + ": " + std::to_string(result.trailingBytes) +
             " bytes after the last whole " + std::to_string(kMapBlockSize) +
             "-byte block were copied unchanged");
    }
    return s;
}

// Cut index entries listed one by one; the rest are only counted.
constexpr std::uint64_t kListedShortEntries = 20;

// Writes the statics index and data to indexOut and dataOut, translating art ids and hues;
// with tally, also counts records by art id.
Status updatesta(ByteSink &indexOut, ByteSink &dataOut, StaticsResult &result,
                 StaticsTally *tally) {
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
    Status s = translateStatics({idxfile, stafile, indexOut, dataOut}, artmap, huemap, onShortEntry,
                                result, tally, scope);
    const std::uint64_t cut = result.shortEntries + result.missingEntries;
    if (cut > kListedShortEntries) {
        warn("statics index: " + std::to_string(cut) +
             " entries in all run past the end of STATIC input; the first " +
             std::to_string(kListedShortEntries) + " are listed above");
    }
    if (s.ok() && result.trailingBytes != 0) {
        warn("IDX input " + quoteText(bidxfile) + ": " + std::to_string(result.trailingBytes) +
             " bytes after the last whole " + std::to_string(kIndexEntrySize) +
             "-byte entry were copied unchanged");
    }
    return s;
}

namespace {

// What the command line asked for.
struct RunOptions {
    std::string outputDir;            // "" for the working directory
    bool durable = true;              // data and names on disk before the run reports success
    bool dryRun = false;              // translate, but write, create and replace nothing
    bool quiet = false;               // no summary
    bool strict = false;              // any configuration warning or bad line fails the run
    bool mapSize = false;             // --map-size given: geometry holds it
    std::vector<std::string> regions; // --region values, read once the size is known
    std::string picture;              // --picture FILE, or ""
    std::uint32_t pictureScale = 8;
};

RunOptions options;

// The final places of the outputs, resolved and locked before any pass runs.
OutputPlan plan;
OutputPlan picturePlan; // the picture's, in a dry run
OutputPlace picturePlace;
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
        report(options.dryRun ? s.message()
                              : s.message() + "; " + labelsOf(places) + " not written");
    }
    return s.ok();
}

// Writes a line of the summary, unless it is not wanted.
void summarise(const std::string &text) {
    if (!options.quiet) {
        report((options.dryRun ? "dry run: " : "") + text);
    }
}

// "1 cell", "2 cells".
std::string countOf(std::uint64_t count, const char *noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// What the mapping lines of some types did, as counts indexed like configuration.mappings.
struct LineCounts {
    // Zero counts for every line of configuration.mappings.
    LineCounts() : matched(configuration.mappings.size()), changed(matched.size()) {}
    std::vector<std::uint64_t> matched; // cells or records whose id the line maps
    std::vector<std::uint64_t> changed; // of those, the ones it changed
};

// Adds to counts, for each id of table, what its line did: byId counts the units with that
// id, changedById (or, when null, byId where the id maps to another) those it changed.
void countLines(const TranslationTable &table, const std::vector<std::uint64_t> &byId,
                const std::vector<std::uint64_t> *changedById, LineCounts &counts) {
    for (const std::uint16_t id : table.keys()) {
        const std::uint32_t line = table.origin(id);
        counts.matched[line] += byId[id];
        counts.changed[line] += changedById != nullptr   ? (*changedById)[id]
                                : table.lookup(id) != id ? byId[id]
                                                         : 0;
    }
}

// Lists, for the dry run, what each mapping line of the given types did, in line order, with
// the lines that matched nothing.
void reportLines(const std::string &types, const LineCounts &counts, const char *unit) {
    if (options.quiet) {
        return;
    }
    const std::vector<MappingLine> &lines = configuration.mappings;
    const std::vector<MappingLine> &idle = configuration.idleMappings;
    const std::string &config = configPath;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < lines.size() || j < idle.size()) {
        const bool fromIdle =
            i == lines.size() || (j < idle.size() && idle[j].number < lines[i].number);
        const MappingLine &m = fromIdle ? idle[j++] : lines[i++];
        if (types.find(m.type) == std::string::npos) {
            continue;
        }
        const std::string where = config + ":" + std::to_string(m.number) + ": " + mappingText(m);
        const std::uint64_t matched = fromIdle ? 0 : counts.matched[i - 1];
        if (fromIdle) {
            (void)std::fprintf(stderr,
                               "%s: matched nothing: every id was mapped by earlier lines\n",
                               where.c_str());
        } else if (matched == 0) {
            (void)std::fprintf(stderr, "%s: matched nothing\n", where.c_str());
        } else {
            (void)std::fprintf(stderr, "%s: would change %s of the %s it matches\n", where.c_str(),
                               std::to_string(counts.changed[i - 1]).c_str(),
                               countOf(matched, unit).c_str());
        }
    }
}

// Tells, after a dry run, how many lines matched nothing because earlier lines had mapped all
// their ids, when there were more than could be listed.
void reportIdleTotal() {
    const Config &c = configuration;
    if (!options.quiet && c.idleMappingCount > c.idleMappings.size()) {
        (void)std::fprintf(stderr,
                           "%s: %zu mapping lines in all matched nothing because earlier lines "
                           "had mapped all their ids; the first %zu are listed\n",
                           configPath.c_str(), c.idleMappingCount, c.idleMappings.size());
    }
}

// True when the final file of place is one of the open inputs.
bool isOpenInput(const OutputPlace &place) {
    struct stat st {};
    if (fstatat(place.directory->fd(), place.base.c_str(), &st, 0) != 0) {
        return false;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    return mapfile.isFile(device, inode) || idxfile.isFile(device, inode) ||
           stafile.isFile(device, inode);
}

// Creates out for place. The cached pages of the file it replaces are released for its use,
// unless that file is an input the pass still reads (a run in place).
Status createOutput(OutputFile &out, const OutputPlace &place) {
    Status s = out.create(place, warn);
    if (s.ok() && !isOpenInput(place)) {
        out.releasePreviousCache();
    }
    return s;
}

// Runs the map pass up to a finished temporary (in a dry run, up to the counts); false when it
// failed, after reporting why.
bool runMapPass() {
    Status s = openInput(mapfile, "MAP", bmapfile);
    if (s.ok()) {
        s = options.dryRun ? checkOutputPlace(mapPlace, warn) : createOutput(tmapfile, mapPlace);
        tmapfile.writeBehind(options.durable);
    }
    MapResult result;
    std::vector<std::uint64_t> cellsById;
    if (s.ok()) {
        say("Updating map");
        CountingSink nowhere;
        s = options.dryRun ? updatemap(nowhere, result, &cellsById)
                           : updatemap(tmapfile, result, nullptr);
    }
    if (s.ok()) {
        s = mapfile.checkUnchanged();
    }
    mapfile.close();
    if (!settlePass(
            s, options.dryRun ? std::vector<OutputFile *>{} : std::vector<OutputFile *>{&tmapfile},
            {&mapPlace})) {
        return false;
    }
    summarise(std::string("map: terrain id ") + (options.dryRun ? "would change" : "changed") +
              " in " + std::to_string(result.cellsChanged) + " of " +
              countOf(result.blocks * kMapCellsPerBlock, "cell"));
    if (options.dryRun) {
        LineCounts counts;
        countLines(terrainmap, cellsById, nullptr, counts);
        reportLines("T", counts, "cell");
    }
    return true;
}

// Runs the statics pass up to two finished temporaries (in a dry run, up to the counts); false
// when it failed, after reporting why.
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
        s = options.dryRun ? checkOutputPlace(indexPlace, warn)
                           : createOutput(tidxfile, indexPlace);
        tidxfile.writeBehind(options.durable);
    }
    if (s.ok()) {
        s = options.dryRun ? checkOutputPlace(staticsPlace, warn)
                           : createOutput(tstafile, staticsPlace);
        tstafile.writeBehind(options.durable);
    }
    StaticsResult result;
    StaticsTally tally;
    const std::uint64_t inputBytes = stafile.size();
    if (s.ok()) {
        say("Updating statics");
        CountingSink nowhere;
        CountingSink nowhereEither;
        s = options.dryRun ? updatesta(nowhere, nowhereEither, result, &tally)
                           : updatesta(tidxfile, tstafile, result, nullptr);
    }
    if (s.ok()) {
        s = idxfile.checkUnchanged();
    }
    if (s.ok()) {
        s = stafile.checkUnchanged();
    }
    idxfile.close();
    stafile.close();
    if (!settlePass(s,
                    options.dryRun ? std::vector<OutputFile *>{}
                                   : std::vector<OutputFile *>{&tidxfile, &tstafile},
                    {&indexPlace, &staticsPlace})) {
        return false;
    }
    summarise(std::string("statics: art id ") + (options.dryRun ? "would change" : "changed") +
              " in " + std::to_string(result.artChanged) + " of " +
              countOf(result.records, "record") + ", hue in " + std::to_string(result.hueChanged) +
              "; data " + countOf(result.dataBytes, "byte") + " (input " +
              countOf(inputBytes, "byte") + ")");
    if (options.dryRun) {
        LineCounts counts;
        countLines(artmap, tally.byArt, nullptr, counts);
        countLines(huemap, tally.byNewArt, &tally.hueChangedByArt, counts);
        reportLines("AH", counts, "record");
    }
    return true;
}

// Publishes the finished outputs of a pass, bound for places, replacing all their names or
// none; false when that failed, after reporting why.
bool publish(const std::vector<OutputFile *> &outputs,
             const std::vector<const OutputPlace *> &places) {
    const PublishResult r = publishOutputs({outputs}, options.durable).front();
    if (!r.status.ok()) {
        report(r.state == Published::Kept
                   ? r.status.message() + "; " + labelsOf(places) + " not written"
                   : r.status.message());
    }
    return r.status.ok();
}

// Checks that the inputs of the passes that run hold the blocks of the map's size; false
// after reporting why not. An input that cannot be looked at is left to its pass to report.
bool checkGeometry(bool mapPass, bool staticsPass) {
    const auto check = [](const std::string &path, const char *label, std::uint64_t unit) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            return true;
        }
        const std::string what = std::string(label) + " input " + quoteText(path);
        const Status s =
            checkFileSize(geometry, what.c_str(), static_cast<std::uint64_t>(st.st_size), unit);
        if (!s.ok()) {
            report(s.message() + " (--map-size); nothing written");
        }
        return s.ok();
    };
    return (!mapPass || check(bmapfile, "MAP", kMapBlockSize)) &&
           (!staticsPass || check(bidxfile, "IDX", kIndexEntrySize));
}

// Writes the change picture and publishes it; false after reporting why when that failed.
bool writePicture() {
    Status s = createOutput(tpicfile, picturePlace);
    if (s.ok()) {
        s = changePicture->write(tpicfile);
    }
    const bool dryRun = options.dryRun;
    // The picture is written even in a dry run.
    options.dryRun = false;
    const bool settled = settlePass(s, {&tpicfile}, {&picturePlace});
    options.dryRun = dryRun;
    return settled && publish({&tpicfile}, {&picturePlace});
}

// Resolves the places of the outputs of the passes that will run and, unless this is a dry
// run, takes the directory locks. An output without a place is reported and clears ok; false
// when the locks cannot be taken, after reporting why.
bool planOutputs(bool mapPass, bool staticsPass, bool &ok) {
    if (!options.outputDir.empty() && (mapPass || staticsPass)) {
        // One message for a directory that is not there, rather than one per output.
        const int fd = open(options.outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            report("output directory " + quoteText(options.outputDir) +
                   ": cannot open: " + errorText(errno));
            return false;
        }
        (void)close(fd);
    }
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
    if (changePicture) {
        // The picture's path is taken as given, like the inputs'; in a dry run it is the only
        // output, in a plan of its own that is locked.
        const std::size_t slash = options.picture.rfind('/');
        const std::string dir = slash == std::string::npos ? ""
                                : slash == 0               ? "/"
                                                           : options.picture.substr(0, slash);
        const std::string base =
            slash == std::string::npos ? options.picture : options.picture.substr(slash + 1);
        OutputPlan &where = options.dryRun ? picturePlan : plan;
        const Status s = where.add(dir, base, picturePlace);
        if (!s.ok()) {
            report(s.message());
            return false;
        }
        if (options.dryRun) {
            const Status locked = picturePlan.lockAll([](const OutputDirectory &) {});
            if (!locked.ok()) {
                report(locked.message());
            }
            return locked.ok();
        }
    }
    if (options.dryRun) {
        return true;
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
const char *const kUsage = "usage: updatemap [OPTIONS] CONFIG (see updatemap --help)";

// The help text.
const char *const kHelp =
    "usage: updatemap [OPTIONS] CONFIG\n"
    "Rewrites the map and statics files that CONFIG names into map.mul, staidx.mul and\n"
    "statics.mul, translating terrain ids, art ids and hues as CONFIG says.\n"
    "\n"
    "  -o, --output-dir DIR  write the outputs into DIR instead of the working directory\n"
    "                        (input paths stay relative to the working directory)\n"
    "  -n, --dry-run         read and translate everything but write nothing; report what\n"
    "                        would change, per mapping line\n"
    "  -q, --quiet           print no summary of what changed\n"
    "      --strict          fail before writing anything when the configuration has a\n"
    "                        warning or a mapping line that does not convert\n"
    "      --no-sync         do not wait for the outputs to reach the disk (faster, but a\n"
    "                        crash soon after can lose them)\n"
    "      --map-size WxH    the map is W x H cells (multiples of 8); its files must fit it\n"
    "      --region X1,Y1,X2,Y2\n"
    "                        translate only in these cells (corners included); may be\n"
    "                        given many times; needs --map-size\n"
    "      --picture FILE    write a PNG of what changed to FILE (also in a dry run); red:\n"
    "                        terrain, green: statics, blue: regions; needs --map-size\n"
    "      --picture-scale S one pixel per S x S cells: 1, 2, 4 or 8 (default 8)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Exit status: 0 when everything asked for was written, 1 when anything failed, 2 for a\n"
    "wrong command line. See updatemap(1).\n";

// How the command line ends: run with a configuration, or exit with a status.
struct Command {
    const char *config = nullptr; // null: exit with status
    int status = 0;
};

// Reports a usage error; the status of a wrong command line.
Command usageError(const std::string &text) {
    report(text);
    (void)std::fprintf(stderr, "%s\n", kUsage);
    return Command{nullptr, 2};
}

// Reads the options into options and returns the configuration path, or the status to exit
// with after --help, --version or a usage error.
Command parseArguments(int argc, char **argv) {
    enum { kNoSync = 256, kStrict, kMapSize, kRegion, kPicture, kPictureScale };
    static const option kOptions[] = {
        {"dry-run", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"no-sync", no_argument, nullptr, kNoSync},
        {"output-dir", required_argument, nullptr, 'o'},
        {"quiet", no_argument, nullptr, 'q'},
        {"strict", no_argument, nullptr, kStrict},
        {"version", no_argument, nullptr, 'V'},
        {"map-size", required_argument, nullptr, kMapSize},
        {"region", required_argument, nullptr, kRegion},
        {"picture", required_argument, nullptr, kPicture},
        {"picture-scale", required_argument, nullptr, kPictureScale},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":hno:qV", kOptions, nullptr)) != -1) {
        // The option of an error as written: a long one is the whole argument, a short one its
        // letter.
        const auto written = [&] {
            const std::string arg = argv[optind - 1];
            return arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('='))
                                           : std::string("-") + static_cast<char>(optopt);
        };
        switch (c) {
        case 'h':
            if (std::fputs(kHelp, stdout) == EOF || std::fflush(stdout) == EOF) {
                return Command{nullptr, 1};
            }
            return Command{nullptr, 0};
        case 'V':
            if (std::printf("updatemap %s\n", kUpdatemapVersion) < 0 ||
                std::fflush(stdout) == EOF) {
                return Command{nullptr, 1};
            }
            return Command{nullptr, 0};
        case 'n':
            options.dryRun = true;
            break;
        case 'o':
            if (*optarg == '\0') {
                return usageError("option \"--output-dir\" needs a directory, not \"\"");
            }
            options.outputDir = optarg;
            break;
        case 'q':
            options.quiet = true;
            break;
        case kStrict:
            options.strict = true;
            break;
        case kNoSync:
            options.durable = false;
            break;
        case kMapSize: {
            const Status s = parseMapSize(optarg, geometry);
            if (!s.ok()) {
                return usageError(s.message());
            }
            options.mapSize = true;
            break;
        }
        case kRegion:
            options.regions.emplace_back(optarg);
            break;
        case kPicture:
            if (*optarg == '\0') {
                return usageError("option \"--picture\" needs a file, not \"\"");
            }
            options.picture = optarg;
            break;
        case kPictureScale: {
            const Status s = parsePictureScale(optarg, options.pictureScale);
            if (!s.ok()) {
                return usageError(s.message());
            }
            break;
        }
        case ':':
            return usageError("option \"" + written() + "\" needs an argument");
        default:
            for (const option &o : kOptions) {
                if (o.name != nullptr && o.has_arg == no_argument &&
                    written() == std::string("--") + o.name) {
                    return usageError("option \"" + written() + "\" takes no argument");
                }
            }
            return usageError("unknown option \"" + written() + "\"");
        }
    }
    if (!options.mapSize && (!options.regions.empty() || !options.picture.empty())) {
        return usageError(std::string("option \"") +
                          (options.regions.empty() ? "--picture" : "--region") +
                          "\" needs \"--map-size\"");
    }
    for (const std::string &text : options.regions) {
        CellRect rect;
        const Status s = parseRegion(text, geometry, rect);
        if (!s.ok()) {
            return usageError(s.message());
        }
        regionRects.push_back(rect);
    }
    if (argc - optind != 1) {
        (void)std::fputs("No configuration file specified\n", stderr);
        (void)std::fprintf(stderr, "%s\n", kUsage);
        return Command{nullptr, 2};
    }
    return Command{argv[optind], 0};
}

} // namespace

int main(int argc, char **argv) {
    ensureStandardDescriptors();
    const Command command = parseArguments(argc, argv);
    if (command.config == nullptr) {
        return command.status;
    }
    installSignalCleanup();
    configPath = command.config;
    Status why;
    if (!parse_file(configPath, &why)) {
        report(why.message());
        return 1;
    }
    if (options.strict && (configuration.badLines != 0 || configuration.warningCount() != 0)) {
        report(configPath + ": " + countOf(configuration.warningCount(), "warning") + " and " +
               countOf(configuration.badLines, "mapping line") +
               " that did not convert; nothing written (--strict)");
        return 1;
    }
    const bool mapPass = !terrainmap.empty();
    const bool staticsPass = !artmap.empty() || !huemap.empty();
    if (options.mapSize) {
        if (!checkGeometry(mapPass, staticsPass)) {
            return 1;
        }
        regionSet = RegionSet(regionRects);
        if (!options.picture.empty()) {
            changePicture =
                std::make_unique<ChangePicture>(geometry, options.pictureScale, &regionSet);
        }
        passScope = PassScope{geometry, &regionSet, changePicture.get()};
        scope = &passScope;
    }
    bool ok = true;
    if (!planOutputs(mapPass, staticsPass, ok)) {
        return 1;
    }
    // Each pass publishes its outputs as soon as it ends: the map before the statics pass
    // (which may read it), the statics pair as one group that replaces both names or neither.
    // Freeing the previous map then overlaps the statics pass.
    if (mapPass && mapPlace.directory != nullptr) {
        if (!runMapPass()) {
            ok = false;
        } else if (!options.dryRun) {
            ok = publish({&tmapfile}, {&mapPlace}) && ok;
        }
    }
    // A failed map pass does not stop the statics pass.
    if (staticsPass && indexPlace.directory != nullptr && staticsPlace.directory != nullptr) {
        if (!runStaticsPass()) {
            ok = false;
        } else if (!options.dryRun) {
            ok = publish({&tidxfile, &tstafile}, {&indexPlace, &staticsPlace}) && ok;
        }
    }
    if (changePicture && picturePlace.directory != nullptr) {
        ok = writePicture() && ok;
    }
    for (OutputFile *out : {&tmapfile, &tidxfile, &tstafile, &tpicfile}) {
        const Status removed = out->awaitRemoval();
        if (!removed.ok()) {
            report(removed.message());
            ok = false;
        }
    }
    if (options.dryRun) {
        reportIdleTotal();
    }
    if (stdoutError != 0) {
        report(std::string("standard output: cannot write: ") + std::strerror(stdoutError));
        ok = false;
    }
    return ok ? 0 : 1;
}
