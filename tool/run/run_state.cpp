// The steps that read a configuration and translate a run's inputs, over explicit values.
#include "tool/run/run_state.h"
#include "text/ustring.h"
#include "tool/base/listing.h"

#include <algorithm>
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

// Made before main, so that it also covers the objects made before main.
const struct UncaughtHandler {
    UncaughtHandler() { std::set_terminate(endUncaught); }
} uncaughtHandler;

} // namespace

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

std::string inputLabel(const std::string &key, const std::string &path) {
    const char *const blanks = " \t\v\f";
    const std::size_t start = path.find_first_not_of(blanks);
    const std::string shown = start == std::string::npos
                                  ? path
                                  : path.substr(start, path.find_last_not_of(blanks) + 1 - start);
    return key + " input " + quoteText(shown);
}

Status readRunConfig(const std::string &path, Reporter &reporter, Config &config) {
    const bool fromInput = path == "-";
    const std::string name = fromInput ? "standard input" : path;
    const std::string label = fromInput ? name : "configuration file " + quoteText(path);
    InputFile file;
    StandardInput standardInput;
    Status why = fromInput ? Status() : file.open(path, label);
    if (!why.ok()) {
        return why;
    }
    ConfigListener listener;
    std::vector<ConfigProblem> problems;
    std::size_t unlisted = 0;
    listener.badLine = [&](std::size_t lineNumber, const std::string &line,
                           const std::string &reason) {
        const std::string said = reason.empty() ? quoteText(line) : quoteText(line) + ": " + reason;
        reporter.badLine(name + ":" + std::to_string(lineNumber), said);
        if (problems.size() >= kListedProblems) {
            ++unlisted;
            return;
        }
        // A long line is kept by its first bytes, as a long line's warning is.
        const std::string kept =
            line.size() <= kKeptProblemText ? line : line.substr(0, kKeptProblemText) + "...";
        problems.push_back(ConfigProblem{
            lineNumber, "not-converted", kept,
            "error converting id number in " +
                (reason.empty() ? quoteText(kept) : quoteText(kept) + ": " + reason)});
    };
    listener.warningOnLine = [&](ConfigWarning kind, std::size_t lineNumber,
                                 const std::string &text, const std::string &line) {
        reporter.at(lineNumber == 0 ? name : name + ":" + std::to_string(lineNumber),
                    "warning: " + text);
        if (problems.size() < kListedProblems) {
            problems.push_back(ConfigProblem{lineNumber, warningKind(kind), line, text});
        } else {
            ++unlisted;
        }
    };
    if (fromInput && isatty(STDIN_FILENO) == 1) {
        // Otherwise the run would seem to hang, waiting for what is typed.
        reporter.notice("reading the configuration from standard input until end of file "
                        "(Ctrl-D at the start of a line)");
    }
    // Room for a mapping line per shortest line ("T:1=2"), reserved and not touched, so that
    // the lines of a long configuration are not copied each time their list outgrows its room.
    if (!fromInput && file.isRegular()) {
        constexpr std::uint64_t kShortestLine = 6;
        const auto lines = static_cast<std::size_t>(
            std::min<std::uint64_t>(file.size() / kShortestLine + 1, std::uint64_t{1} << 24));
        config.mappingNumbers.reserve(lines);
        if (config.keepMappings) {
            config.mappings.reserve(lines);
        }
    }
    why = fromInput ? readConfig(standardInput, config, listener, name)
                    : readConfig(file, config, listener, name);
    if (!why.ok() && why.message() == name + ": not a text file") {
        // Most likely a data file given where the configuration goes.
        return Status::error(name, "not a text file, yet read as the configuration (which names "
                                   "MAP, IDX and STATIC)");
    }
    if (!why.ok()) {
        return why;
    }
    for (std::size_t kind = 0; kind < kConfigWarningKinds; ++kind) {
        if (config.warnings[kind] > kShownWarnings) {
            reporter.at(name,
                        "warning: " + listingTotal(config.warnings[kind],
                                                   warningNoun(static_cast<ConfigWarning>(kind)),
                                                   "", "shown above"));
        }
    }
    config.problems = std::move(problems);
    config.unlistedProblems = unlisted;
    return Status();
}

Status translateMapInput(Reporter &reporter, ByteSource &map, const std::string &mapPath,
                         const MappingTables &tables, ByteSink &out, MapResult &result,
                         std::vector<std::uint64_t> *cellsById, const PassScope *scope) {
    Status s = translateMap(map, out, tables, result, cellsById, scope);
    if (s.ok() && result.trailingBytes != 0) {
        reporter.warning(inputLabel("MAP", mapPath) + ": " + std::to_string(result.trailingBytes) +
                         " bytes after the last whole " + std::to_string(kMapBlockSize) +
                         "-byte block were copied unchanged");
    }
    return s;
}

Status translateStaticsInputs(Reporter &reporter, const StaticsStreams &streams,
                              const std::string &idxPath, const MappingTables &tables,
                              StaticsResult &result, StaticsTally *tally, const PassScope *scope) {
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
    Status s = translateStatics(streams, tables, onShortEntry, result, tally, scope);
    if (cut.cut()) {
        reporter.warning("statics index: " +
                         cut.total("entries", " run past the end of STATIC input", "listed above"));
    }
    if (s.ok() && result.trailingBytes != 0) {
        reporter.warning(inputLabel("IDX", idxPath) + ": " + std::to_string(result.trailingBytes) +
                         " bytes after the last whole " + std::to_string(kIndexEntrySize) +
                         "-byte entry were copied unchanged");
    }
    return s;
}
