// Every message of a run goes through one Reporter: progress lines on standard output, errors,
// warnings and the summary on standard error, each a line of its own. It is the one place that
// decides what quiet, dry run, verbose and strict mean for the messages: it leaves out what a
// quiet run does not show, marks the summary lines of a dry run, words the end of a run that
// wrote nothing, lists what each mapping line did from counts, and tells when --strict stops a
// run. The run hands it values (what a pass did, which outputs a failed run left how) and it
// words them.
#ifndef UPDATEMAP_TOOL_REPORTER_H
#define UPDATEMAP_TOOL_REPORTER_H

#include "tool/base/status.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// "1 cell", "2 cells".
std::string countOf(std::uint64_t count, const std::string &noun);
// A count with its digits grouped by commas: "1,438,941".
std::string groupDigits(std::uint64_t count);
// " (4.9 %)": part of whole as a percentage with one decimal, " (< 0.1 %)" for a part that is
// not 0 but rounds to 0.0, or "" when whole is 0.
std::string percentOf(std::uint64_t part, std::uint64_t whole);
// "1,438,941 of 29,360,128 cells (4.9 %)": part of whole, grouped, with a percentage.
std::string shareOf(std::uint64_t part, std::uint64_t whole, const std::string &noun);

// What one mapping line did in a dry run, for the listing of the lines.
struct MappingLineCount {
    std::size_t number = 0; // its line number
    std::string where;      // "config:5: T:3=4", where it is and its text
    bool idle = false;      // every id of it was mapped by earlier lines
    std::uint64_t matched = 0;
    std::uint64_t changed = 0;
    const char *unit = "cell"; // what it counts
    // Why a line that matched nothing did, beyond the ids being absent ("" for that).
    std::string whyNothing;
};

// What a pass that ran to its end did, for its summary line.
struct PassSummary {
    enum class Kind { Map, Statics, Picture };
    Kind kind = Kind::Map;
    std::uint64_t units = 0;      // cells or records read
    std::uint64_t changed = 0;    // of them, those whose terrain or art id changed
    std::uint64_t hueChanged = 0; // records whose hue changed
    // The statics pass: the data input's size and the new data file's.
    std::uint64_t dataIn = 0;
    std::uint64_t dataOut = 0;
    // The picture pass: its path as given, and what it shows.
    std::string picturePath;
    std::string pictureDescription;
};

// Where one output stands after a run that failed once an output was published.
struct OutputFate {
    enum class Kind {
        Unchanged,   // identical to the file there, which was kept
        NotWritten,  // its previous file, if any, is still there
        New,         // written, where there was no file
        Replaced,    // written over a file, whose contents are in backupPath
        ReplacedLost // written over a file whose contents were not kept
    };
    std::string label; // the output as messages name it
    Kind kind = Kind::NotWritten;
    std::string backupPath; // with Replaced
};

class Reporter {
public:
    Reporter() = default;
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    // With quiet set, progress and summary lines are not shown; with dryRun set, summary lines
    // say that nothing was written; with verbose set, each mapping line that matched nothing is
    // listed on its own; with strict set, warnings of the configuration stop the run.
    void configure(bool quiet, bool dryRun, bool verbose = false, bool strict = false) {
        quiet_ = quiet;
        dryRun_ = dryRun;
        verbose_ = verbose;
        strict_ = strict;
        idleLines_.clear();
    }
    // With taken set, standard output carries something else (a report): the lines meant for
    // it go to standard error.
    void takeStandardOutput(bool taken) { stdoutTaken_ = taken; }
    // Keeps, besides showing them, the text of every error and warning line in errors and
    // warnings (null: none kept), for a report of the run.
    void keep(std::vector<std::string> *errors, std::vector<std::string> *warnings) {
        keptErrors_ = errors;
        keptWarnings_ = warnings;
    }
    bool quiet() const { return quiet_; }
    bool dryRun() const { return dryRun_; }
    // A reporter configured as this one that holds every line it is given, for work that runs
    // alongside other work whose lines must come first: release() then hands them, in order, to
    // this one, which must outlive it. Only the held reporter is used on the other thread.
    std::unique_ptr<Reporter> holding();
    // Tells through the reporter it was made from, in order, the lines held so far.
    void release();

    // A progress line on standard output ("Updating map"), unless quiet.
    void progress(const std::string &line);
    // A configuration line that did not convert: "Error converting id number" on standard
    // output, and where it is, with its text, on standard error; shown even when quiet.
    void badLine(const std::string &where, const std::string &quotedLine);
    // An error line: "updatemap: text".
    void error(const std::string &text);
    // Each error line of s, in order.
    void error(const Status &s) {
        for (const std::string &text : s.lines()) {
            error(text);
        }
    }
    // A line that tells what the program waits for: "updatemap: text"; shown even when quiet.
    void notice(const std::string &text) { (void)line(stderr, "updatemap: " + text); }
    // A warning line: "updatemap: warning: text".
    void warning(const std::string &text);
    // A summary line, unless quiet: "updatemap: text", or "updatemap: dry run: text".
    void summary(const std::string &text);
    // The summary line of a pass, unless quiet.
    void passSummary(const PassSummary &pass);
    // An output identical to the file there, which is kept (or would be), unless quiet.
    void unchangedOutput(const std::string &label);
    // After a run that failed once an output was published: the error line that tells which
    // outputs were replaced, where their previous files are, and which were not written; none
    // when no output was written.
    void partialRun(const std::vector<OutputFate> &outputs);
    // A line about a place in the configuration, "where: text", as compilers write them
    // (where is "path:line" or "path"); shown even when quiet.
    void at(const std::string &where, const std::string &text);
    // A detail line of the summary, "where: text", unless quiet.
    void detail(const std::string &where, const std::string &text);
    // A line of the usage error's help ("usage: ..."), without the program name.
    void usage(const std::string &text);
    // Text for standard output as it is (help, version); false when it could not be written.
    bool print(const std::string &text);

    // The last error line of a run that stopped before writing anything. It points at the
    // lines before it, so a report, which lists those, does not keep it.
    void nothingWritten() {
        (void)line(stderr, dryRun_
                               ? "updatemap: the run would write nothing: see the problems above"
                               : "updatemap: nothing written: see the problems above");
    }
    // With --strict, the error that stops a run whose configuration (named configName) had
    // warnings or lines that did not convert; otherwise a success.
    Status strictRefusal(const std::string &configName, std::size_t warnings,
                         std::size_t badLines) const;
    // In a dry run, what a mapping line did: listed on its own line, or, when it matched
    // nothing and not verbose, kept for the one line of idleMappingLines.
    void mappingLine(const MappingLineCount &line);
    // In a dry run, after the listing: the one line that numbers the mapping lines that matched
    // nothing (the first 20, then a count), or, with verbose, the count of those every id of
    // which earlier lines took beyond the ones listed. idleCount of them were told in all, of
    // which idleListed by line.
    void idleMappingLines(const std::string &configName, std::size_t idleCount,
                          std::size_t idleListed);

    // Fails when a line could not be written to standard output.
    Status finish() const;

private:
    // A line held by a reporter made by holding(): where it goes, its text, and for an error
    // or warning, the text to keep.
    struct HeldLine {
        enum class Kind { Stdout, Stderr, KeptError, KeptWarning };
        Kind kind;
        std::string text;
    };
    // Writes a whole line to file (or holds it); false when it could not be written.
    bool line(std::FILE *file, const std::string &text);
    // Writes a line to standard output, remembering the first failure.
    void out(const std::string &text);

    bool quiet_ = false;
    bool dryRun_ = false;
    bool verbose_ = false;
    bool strict_ = false;
    // In a dry run without verbose, the numbers of the mapping lines that matched nothing.
    std::vector<std::size_t> idleLines_;
    bool stdoutTaken_ = false;
    std::vector<std::string> *keptErrors_ = nullptr;
    std::vector<std::string> *keptWarnings_ = nullptr;
    int stdoutError_ = 0;         // the first error writing to standard output, or 0
    Reporter *heldFor_ = nullptr; // with holding(): the reporter the held lines go to
    std::vector<HeldLine> held_;
};

#endif // UPDATEMAP_TOOL_REPORTER_H
