// Every message of a run goes through one Reporter: progress lines on standard output, errors,
// warnings and the summary on standard error, each a line of its own. It leaves out what a
// quiet run does not show and marks the summary lines of a dry run; the callers still word
// what a dry run would do ("would change", "the run would write nothing").
#ifndef UPDATEMAP_TOOL_REPORTER_H
#define UPDATEMAP_TOOL_REPORTER_H

#include "tool/base/status.h"

#include <cstdint>
#include <cstdio>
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

class Reporter {
public:
    Reporter() = default;
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    // With quiet set, progress and summary lines are not shown; with dryRun set, summary lines
    // say that nothing was written.
    void configure(bool quiet, bool dryRun) {
        quiet_ = quiet;
        dryRun_ = dryRun;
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
    // A line about a place in the configuration, "where: text", as compilers write them
    // (where is "path:line" or "path"); shown even when quiet.
    void at(const std::string &where, const std::string &text);
    // A detail line of the summary, "where: text", unless quiet.
    void detail(const std::string &where, const std::string &text);
    // A line of the usage error's help ("usage: ..."), without the program name.
    void usage(const std::string &text);
    // Text for standard output as it is (help, version); false when it could not be written.
    bool print(const std::string &text);

    // Fails when a line could not be written to standard output.
    Status finish() const;

private:
    // Writes a whole line to file; false when it could not be written.
    static bool line(std::FILE *file, const std::string &text);
    // Writes a line to standard output, remembering the first failure.
    void out(const std::string &text);

    bool quiet_ = false;
    bool dryRun_ = false;
    bool stdoutTaken_ = false;
    std::vector<std::string> *keptErrors_ = nullptr;
    std::vector<std::string> *keptWarnings_ = nullptr;
    int stdoutError_ = 0; // the first error writing to standard output, or 0
};

#endif // UPDATEMAP_TOOL_REPORTER_H
