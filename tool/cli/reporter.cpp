// Wording and printing of every message of a run (see reporter.h).
#include "tool/cli/reporter.h"

#include "tool/base/listing.h"
#include "tool/base/wording.h"

#include <algorithm>
#include <cerrno>

// Turns counts and outcomes into message text and sends the lines to standard output or standard
// error. Small formatting functions build the numbers, the wording methods assemble sentences from
// them, and these pass through a few filters for quiet and dry run down to line(), which writes or
// holds. A reporter made by holding() queues its lines instead, and release() replays them through
// the one it came from. The first failed write to standard output is remembered until finish()
// turns it into a Status, so finish() belongs after the last line and after any release().
std::string countOf(std::uint64_t count, const std::string &noun) {
    return groupDigits(count) + " " + noun + (count == 1 ? "" : "s");
}

// Works from the right, so a comma put in never shifts the positions still to be visited:
// "1438941" becomes "1438,941", then "1,438,941". Stopping at three digits or fewer keeps a comma
// from landing in front of "941".
std::string groupDigits(std::uint64_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string percentOf(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return "";
    }
    // Tenths of a percent, rounded half up; long double holds any product of two counts here
    // closely enough.
    const long double tenths =
        static_cast<long double>(part) * 1000.0L / static_cast<long double>(whole);
    // The cast truncates, so adding a half rounds: 1,438,941 of 29,360,128 is 49.01 tenths, which
    // gives 49 and prints as 4.9 %. For 1 of 3,000, 0.33 tenths gives 0, the case caught next.
    const auto rounded = static_cast<std::uint64_t>(tenths + 0.5L);
    // A change too small to show in tenths is still a change.
    if (rounded == 0 && part != 0) {
        return " (< 0.1 %)";
    }
    return " (" + std::to_string(rounded / 10) + "." + std::to_string(rounded % 10) + " %)";
}

// The noun follows whole, not part: "1 of 2 cells", but "0 of 1 cell".
std::string shareOf(std::uint64_t part, std::uint64_t whole, const std::string &noun) {
    return groupDigits(part) + " of " + groupDigits(whole) + " " + noun + (whole == 1 ? "" : "s") +
           percentOf(part, whole);
}

// Settings are copied as they stand now, so a later configure() here does not reach the held
// reporter. The lists given to keep() are not copied, because release() adds to this reporter's
// own.
std::unique_ptr<Reporter> Reporter::holding() {
    auto held = std::make_unique<Reporter>();
    held->configure(quiet_, dryRun_, verbose_, strict_);
    held->stdoutTaken_ = stdoutTaken_;
    held->heldFor_ = this;
    return held;
}

// Writes through the receiving reporter without a lock, so it must not run while another thread
// uses that one. Going through its out() also records a failed write there, where finish() looks.
void Reporter::release() {
    for (HeldLine &held : held_) {
        switch (held.kind) {
        case HeldLine::Kind::Stdout:
            heldFor_->out(held.text);
            break;
        case HeldLine::Kind::Stderr:
            (void)heldFor_->line(stderr, held.text);
            break;
        // Whether the text is kept is decided only now, by the receiver's lists; the shown line is
        // a separate entry that follows this one.
        case HeldLine::Kind::KeptError:
            if (heldFor_->keptErrors_ != nullptr) {
                heldFor_->keptErrors_->push_back(std::move(held.text));
            }
            break;
        case HeldLine::Kind::KeptWarning:
            if (heldFor_->keptWarnings_ != nullptr) {
                heldFor_->keptWarnings_->push_back(std::move(held.text));
            }
            break;
        }
    }
    // Some texts were moved from, and clearing also keeps a second release() from repeating lines.
    held_.clear();
}

// A held line counts as written, and file is not stored: out() queues its own lines as Stdout, so
// what arrives here while holding is meant for standard error. Flushing each line keeps the two
// streams in order when they share a terminal and makes a write failure show at once.
bool Reporter::line(std::FILE *file, const std::string &text) {
    if (heldFor_ != nullptr) {
        held_.push_back(HeldLine{HeldLine::Kind::Stderr, text});
        return true;
    }
    return std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
           std::fputc('\n', file) != EOF && std::fflush(file) != EOF;
}

void Reporter::out(const std::string &text) {
    // Tested before holding, so a held reporter queues such a line as Stderr.
    if (stdoutTaken_) {
        (void)line(stderr, text);
        return;
    }
    if (heldFor_ != nullptr) {
        held_.push_back(HeldLine{HeldLine::Kind::Stdout, text});
        return;
    }
    // Cleared first so that an old value is not taken for this failure's cause; if the write fails
    // without setting errno, EIO stands in, since 0 would mean no failure.
    errno = 0;
    if (!line(stdout, text) && stdoutError_ == 0) {
        stdoutError_ = errno != 0 ? errno : EIO;
    }
}

void Reporter::progress(const std::string &text) {
    if (!quiet_) {
        out(text);
    }
}

// Does not go through error(), so the line is not added to the kept errors.
void Reporter::badLine(const std::string &where, const std::string &quotedLine) {
    out("Error converting id number");
    at(where, "error converting id number in " + quotedLine);
}

// The kept text has no "updatemap: " prefix. While holding, one error makes two entries, the text
// to keep and the line to show.
void Reporter::error(const std::string &text) {
    if (heldFor_ != nullptr) {
        held_.push_back(HeldLine{HeldLine::Kind::KeptError, text});
    } else if (keptErrors_ != nullptr) {
        keptErrors_->push_back(text);
    }
    (void)line(stderr, "updatemap: " + text);
}

void Reporter::warning(const std::string &text) {
    if (heldFor_ != nullptr) {
        held_.push_back(HeldLine{HeldLine::Kind::KeptWarning, text});
    } else if (keptWarnings_ != nullptr) {
        keptWarnings_->push_back(text);
    }
    (void)line(stderr, "updatemap: warning: " + text);
}

void Reporter::summary(const std::string &text) {
    if (!quiet_) {
        (void)line(stderr, std::string("updatemap: ") + (dryRun_ ? "dry run: " : "") + text);
    }
}

void Reporter::passSummary(const PassSummary &pass) {
    const std::string change = dryRun_ ? "would change" : "changed";
    switch (pass.kind) {
    case PassSummary::Kind::Map:
        summary("map: terrain id " + change + " in " + shareOf(pass.changed, pass.units, "cell"));
        return;
    case PassSummary::Kind::Statics:
        // Both percentages are of the records read, so a record whose art id and hue both changed
        // counts in each.
        summary("statics: art id " + change + " in " + shareOf(pass.changed, pass.units, "record") +
                ", hue in " + groupDigits(pass.hueChanged) +
                percentOf(pass.hueChanged, pass.units) + "; data " + groupDigits(pass.dataOut) +
                " bytes (input " + groupDigits(pass.dataIn) + " bytes" +
                (pass.dataOut > pass.dataIn
                     ? "; larger because records that several index entries share are copied "
                       "for each)"
                     : ")"));
        return;
    case PassSummary::Kind::Picture:
        // What the picture shows, for a reader who has not read the manual.
        summary("picture " + quoteText(pass.picturePath) + ": " + pass.pictureDescription);
        return;
    }
}

void Reporter::unchangedOutput(const std::string &label) {
    summary(label + ": " + (dryRun_ ? "would be unchanged" : "unchanged") +
            " (identical to the file there)");
}

void Reporter::partialRun(const std::vector<OutputFate> &outputs) {
    std::vector<std::string> done;
    std::vector<std::string> notDone;
    for (const OutputFate &out : outputs) {
        switch (out.kind) {
        case OutputFate::Kind::Unchanged:
            done.push_back(out.label + " unchanged");
            break;
        case OutputFate::Kind::NotWritten:
            notDone.push_back(out.label);
            break;
        case OutputFate::Kind::New:
            done.push_back(out.label + " written (it was new)");
            break;
        case OutputFate::Kind::Replaced:
            done.push_back(out.label + " replaced (its previous contents are in " + out.backupPath +
                           ")");
            break;
        case OutputFate::Kind::ReplacedLost:
            done.push_back(out.label + " replaced (its previous contents were not kept)");
            break;
        }
    }
    // An unchanged output counts as done here.
    if (!done.empty() && !notDone.empty()) {
        error("the run is only partly done: " + listed(done) + "; " + listed(notDone) +
              " not written");
    } else if (std::any_of(outputs.begin(), outputs.end(), [](const OutputFate &out) {
                   // Reached with nothing left unwritten, so done names all outputs; if they were
                   // all unchanged, no line is printed.
                   return out.kind != OutputFate::Kind::Unchanged &&
                          out.kind != OutputFate::Kind::NotWritten;
               })) {
        // Failed after every output was published (a folder's sync, the report).
        error("the run failed, but every output was published: " + listed(done));
    }
}

void Reporter::at(const std::string &where, const std::string &text) {
    (void)line(stderr, where + ": " + text);
}

void Reporter::detail(const std::string &where, const std::string &text) {
    if (!quiet_) {
        at(where, text);
    }
}

void Reporter::usage(const std::string &text) {
    (void)line(stderr, text);
}

// Adds no newline and bypasses both holding and the failure finish() reports, so the caller must
// check the result.
bool Reporter::print(const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) != EOF;
}

// Only builds the error; showing it and stopping are left to the caller.
Status Reporter::strictRefusal(const std::string &configName, std::size_t warnings,
                               std::size_t badLines) const {
    if (!strict_ || (badLines == 0 && warnings == 0)) {
        return Status();
    }
    // Only what there is: "2 warnings", "1 mapping line that did not convert", or both.
    std::vector<std::string> found;
    if (warnings != 0) {
        found.push_back(countOf(warnings, "warning"));
    }
    if (badLines != 0) {
        found.push_back(countOf(badLines, "mapping line") + " that did not convert");
    }
    return Status::failure(configName + ": " + listed(found) + "; nothing written (--strict)");
}

void Reporter::mappingLine(const MappingLineCount &line) {
    // Comes first, so without verbose a line that matched nothing is only numbered, even if it is
    // idle.
    if (line.matched == 0 && !verbose_) {
        idleLines_.push_back(line.number);
    } else if (line.idle) {
        detail(line.where, "matched nothing: every id was mapped by earlier lines");
    } else if (line.matched == 0) {
        detail(line.where, "matched nothing" +
                               (line.whyNothing.empty() ? std::string() : ": " + line.whyNothing));
    } else {
        detail(line.where, "would change " + groupDigits(line.changed) + " of the " +
                               countOf(line.matched, line.unit) + " it matches");
    }
}

void Reporter::idleMappingLines(const std::string &configName, std::size_t idleCount,
                                std::size_t idleListed) {
    if (!dryRun_) {
        return;
    }
    if (!verbose_ && !idleLines_.empty()) {
        // Lines every id of which earlier lines took are counted beyond those known by number.
        std::vector<std::size_t> idle = idleLines_;
        // With 25 numbered lines, idleCount 10 and idleListed 4, count is 31; if 20 are shown, the
        // list ends in "11 more".
        const std::size_t count = idle.size() + idleCount - idleListed;
        std::sort(idle.begin(), idle.end());
        const std::size_t shown = std::min(idle.size(), kListedItems);
        std::vector<std::string> numbers;
        for (std::size_t i = 0; i < shown; ++i) {
            numbers.push_back(std::to_string(idle[i]));
        }
        if (shown < count) {
            numbers.push_back(groupDigits(count - shown) + " more");
        }
        detail(configName, countOf(count, "mapping line") +
                               " matched nothing: " + (count == 1 ? "line " : "lines ") +
                               listed(numbers) + " (--verbose lists each, with why)");
    } else if (idleCount > idleListed) {
        // Reached with verbose, or when no line was kept by number; equal counts mean there is
        // nothing to add.
        detail(configName,
               listingTotal(idleCount, "mapping lines",
                            " matched nothing because earlier lines had mapped all their ids",
                            "listed"));
    }
}

Status Reporter::finish() const {
    if (stdoutError_ != 0) {
        return Status::error("standard output", "cannot write: " + errorText(stdoutError_));
    }
    return Status();
}
