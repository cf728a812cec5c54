// The run state and the three steps that work on it: reading the configuration into it, and
// the two passes over the files it holds.
#include "tool/run/run_state.h"
#include "tool/base/listing.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <unistd.h>

namespace {

// Reports running out of memory where no caller can catch it (while the run state is made,
// before main), as a run that ran out of memory in main is reported.
[[noreturn]] void endUncaught() {
    try {
        if (std::current_exception()) {
            std::rethrow_exception(std::current_exception());
        }
    } catch (const std::bad_alloc &) {
        static const char text[] = "updatemap: out of memory\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        _exit(1);
    } catch (...) {
    }
    std::abort();
}

// Made before the run state, whose tables are the first allocations of a run.
const struct UncaughtHandler {
    UncaughtHandler() { std::set_terminate(endUncaught); }
} uncaughtHandler;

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
OutputFile tpicfile;
TranslationTable terrainmap; // T: terrain id to terrain id
TranslationTable artmap;     // A: art id to art id
TranslationTable huemap;     // H: art id to hue

namespace {

// Standard input as a byte stream, for a configuration given as "-".
class StandardInput : public ByteSource {
public:
    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override {
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return Status();
            }
            if (errno != EINTR) {
                return Status::error("standard input", "cannot read: " + errorText(errno));
            }
        }
    }
};

} // namespace

std::string inputLabel(const std::string &key, const std::string &path) {
    const char *const blanks = " \t\v\f";
    const std::size_t start = path.find_first_not_of(blanks);
    const std::string shown = start == std::string::npos
                                  ? path
                                  : path.substr(start, path.find_last_not_of(blanks) + 1 - start);
    return key + " input " + quoteText(shown);
}

bool parse_file(const std::string &path, Reporter &reporter, ConfigLines &lines, Status &why) {
    const bool fromInput = path == "-";
    const std::string name = fromInput ? "standard input" : path;
    const std::string label = fromInput ? name : "configuration file " + quoteText(path);
    InputFile file;
    StandardInput standardInput;
    why = fromInput ? Status() : file.open(path, label);
    if (!why.ok()) {
        return false;
    }
    ConfigListener listener;
    std::vector<ConfigProblem> problems;
    listener.badLine = [&](std::size_t lineNumber, const std::string &line) {
        reporter.badLine(name + ":" + std::to_string(lineNumber), quoteText(line));
        problems.push_back(ConfigProblem{lineNumber, "not-converted", line,
                                         "error converting id number in " + quoteText(line)});
    };
    listener.warningOnLine = [&](ConfigWarning kind, std::size_t lineNumber,
                                 const std::string &text, const std::string &line) {
        reporter.at(lineNumber == 0 ? name : name + ":" + std::to_string(lineNumber),
                    "warning: " + text);
        problems.push_back(ConfigProblem{lineNumber, warningKind(kind), line, text});
    };
    if (fromInput && isatty(STDIN_FILENO) == 1) {
        // Otherwise the run would seem to hang, waiting for what is typed.
        reporter.notice("reading the configuration from standard input until end of file "
                        "(Ctrl-D at the start of a line)");
    }
    ConfigReading reading =
        fromInput ? readConfig(standardInput, listener, name) : readConfig(file, listener, name);
    why = reading.status;
    if (!why.ok()) {
        return false;
    }
    Config &c = reading.config;
    for (std::size_t kind = 0; kind < kConfigWarningKinds; ++kind) {
        if (c.warnings[kind] > kShownWarnings) {
            reporter.at(name,
                        "warning: " + listingTotal(c.warnings[kind],
                                                   warningNoun(static_cast<ConfigWarning>(kind)),
                                                   "", "shown above"));
        }
    }
    bidxfile = std::move(c.idxPath);
    bmapfile = std::move(c.mapPath);
    bstafile = std::move(c.staticsPath);
    terrainmap = std::move(c.terrain);
    artmap = std::move(c.art);
    huemap = std::move(c.hue);
    lines = std::move(static_cast<ConfigLines &>(c));
    lines.problems = std::move(problems);
    return true;
}

Status updatemap(Reporter &reporter, ByteSink &out, MapResult &result,
                 std::vector<std::uint64_t> *cellsById, const PassScope *scope,
                 ByteSource *source) {
    Status s = translateMap(source != nullptr ? *source : mapfile, out, terrainmap, result,
                            cellsById, scope);
    if (s.ok() && result.trailingBytes != 0) {
        reporter.warning(inputLabel("MAP", bmapfile) + ": " + std::to_string(result.trailingBytes) +
                         " bytes after the last whole " + std::to_string(kMapBlockSize) +
                         "-byte block were copied unchanged");
    }
    return s;
}

Status updatesta(Reporter &reporter, ByteSink &indexOut, ByteSink &dataOut, StaticsResult &result,
                 StaticsTally *tally, const PassScope *scope) {
    Listing cut;
    const auto onShortEntry = [&](std::uint64_t entry, std::uint32_t offset, std::uint32_t length,
                                  std::uint64_t copied) {
        if (!cut.take()) {
            return;
        }
        const std::string what = "statics index entry " + std::to_string(entry) + " (offset " +
                                 std::to_string(offset) + ", length " + std::to_string(length) +
                                 "): ";
        reporter.warning(copied == 0 ? what + "no record lies inside STATIC input; written as "
                                              "empty"
                                     : what + "cut to the " + std::to_string(copied) +
                                           " bytes inside STATIC input");
    };
    Status s = translateStatics({idxfile, stafile, indexOut, dataOut}, artmap, huemap, onShortEntry,
                                result, tally, scope);
    if (cut.cut()) {
        reporter.warning("statics index: " +
                         cut.total("entries", " run past the end of STATIC input", "listed above"));
    }
    if (s.ok() && result.trailingBytes != 0) {
        reporter.warning(inputLabel("IDX", bidxfile) + ": " + std::to_string(result.trailingBytes) +
                         " bytes after the last whole " + std::to_string(kIndexEntrySize) +
                         "-byte entry were copied unchanged");
    }
    return s;
}
