// updatemap: rewrites a map file and a statics index/data pair, translating terrain ids, art
// ids and hues as a configuration file says. Usage: updatemap CONFIG
//
// Exit status: 0 on success, 1 when anything failed, 2 for a wrong command line.

#include "text/ustring.h"
#include "tool/config_reader.h"
#include "tool/file_io.h"
#include "tool/map_pass.h"
#include "tool/statics_pass.h"
#include "tool/translation_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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
        s = readConfig(file, targets, [&](std::size_t lineNumber, const std::string &line) {
            say("Error converting id number");
            (void)std::fprintf(stderr, "%s:%zu: error converting id number in %s\n", path.c_str(),
                               lineNumber, quoteText(line).c_str());
        });
    }
    if (why != nullptr) {
        *why = s;
    }
    return s.ok();
}

namespace {

// Opens the input of key at path as written or, failing that, with surrounding whitespace
// removed and backslashes read as slashes, so that configurations written for Windows work.
// Messages name the path as written. An input read at any position must be a regular file.
Status openInput(InputFile &file, const char *key, const std::string &path,
                 bool randomAccess = false) {
    const std::string label = std::string(key) + " input " + quoteText(path);
    if (path.empty()) {
        return Status::error(key, "no input path in the configuration");
    }
    Status s = file.open(path, label);
    if (!s.ok()) {
        std::string alternate = UString(path).stripWhiteSpace();
        UString::replaceSlash(alternate);
        if (alternate != path && !alternate.empty() && file.open(alternate, label).ok()) {
            s = Status();
        }
    }
    if (s.ok() && randomAccess && !file.isRegular()) {
        file.close();
        s = Status::error(label, "cannot open: not a regular file, which this input must be");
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

// Rewrites the statics index and data, translating art ids and hues.
Status updatesta() {
    StaticsResult result;
    const auto onShortEntry = [](std::uint64_t entry, std::uint32_t offset, std::uint32_t length,
                                 std::uint64_t copied) {
        const std::string what = "statics index entry " + std::to_string(entry) + " (offset " +
                                 std::to_string(offset) + ", length " + std::to_string(length) +
                                 "): ";
        warn(copied == 0
                 ? what + "no record lies inside STATIC input; written as empty"
                 : what + "cut to the " + std::to_string(copied) + " bytes inside STATIC input");
    };
    Status s = translateStatics(idxfile, stafile, tidxfile, tstafile, artmap, huemap, onShortEntry,
                                result);
    if (s.ok() && result.trailingBytes != 0) {
        warn("IDX input " + quoteText(bidxfile) + ": " + std::to_string(result.trailingBytes) +
             " bytes after the last whole 12-byte entry were copied unchanged");
    }
    return s;
}

namespace {

// Runs the map pass; false when it failed, after reporting why.
bool runMapPass() {
    Status s = openInput(mapfile, "MAP", bmapfile);
    if (s.ok()) {
        s = tmapfile.create(kMapOutput, mapfile.isFile(kMapOutput));
    }
    if (s.ok()) {
        say("Updating map");
        s = updatemap();
    }
    mapfile.close();
    if (s.ok()) {
        s = tmapfile.finish();
    }
    if (s.ok()) {
        s = tmapfile.publish();
    }
    tmapfile.discard();
    if (!s.ok()) {
        report(s.message() + "; " + kMapOutput + " not written");
    }
    return s.ok();
}

// Runs the statics pass; false when it failed, after reporting why. Both outputs replace
// their names only when both are complete.
bool runStaticsPass() {
    Status s = openInput(idxfile, "IDX", bidxfile);
    const Status dataOpen = openInput(stafile, "STATIC", bstafile, true);
    if (s.ok()) {
        s = dataOpen;
    }
    const auto replacesInput = [](const char *name) {
        return idxfile.isFile(name) || stafile.isFile(name);
    };
    if (s.ok()) {
        s = tidxfile.create(kIndexOutput, replacesInput(kIndexOutput));
    }
    if (s.ok()) {
        s = tstafile.create(kStaticsOutput, replacesInput(kStaticsOutput));
    }
    if (s.ok()) {
        say("Updating statics");
        s = updatesta();
    }
    idxfile.close();
    stafile.close();
    if (s.ok()) {
        s = tidxfile.finish();
    }
    if (s.ok()) {
        s = tstafile.finish();
    }
    if (s.ok()) {
        s = tidxfile.publish();
    }
    if (s.ok()) {
        s = tstafile.publish();
    }
    tidxfile.discard();
    tstafile.discard();
    if (!s.ok()) {
        report(s.message() + "; " + kIndexOutput + " and " + kStaticsOutput + " not written");
    }
    return s.ok();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        (void)std::fputs("No configuration file specified\n", stderr);
        return 2;
    }
    installOutputCleanup();
    Status why;
    if (!parse_file(argv[1], &why)) {
        report(why.message());
        return 1;
    }
    bool ok = true;
    if (!terrainmap.empty()) {
        ok = runMapPass() && ok;
    }
    if (!artmap.empty() || !huemap.empty()) {
        ok = runStaticsPass() && ok;
    }
    if (stdoutError != 0) {
        report(std::string("standard output: cannot write: ") + std::strerror(stdoutError));
        ok = false;
    }
    return ok ? 0 : 1;
}
