// The option table, read into Options, and the help made from the same table.
#include "tool/cli/options.h"

#include "tool/base/wording.h"
#include "tool/cli/version.h"
#include "tool/config/config_reader.h"
#include "tool/platform/background_io.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Reads a whole decimal number of at most kMaxMapSide: digits only, no sign, space or leading
// zero, since these values are written by hand on a command line and a typo must not pass.
bool readNumber(std::string_view text, std::uint64_t &value) {
    // A lone "0" passes here and "08" does not. An empty text is refused too, which is what a
    // missing number such as the one in "8x" or "1,,3,4" comes down to.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    // On a false return value may hold the digits read so far, so callers use it only after
    // success.
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // The limit is tested after each digit, so a very long run of digits stops at the first
        // value past the limit instead of wrapping round to a small one.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxMapSide) {
            return false;
        }
    }
    return true;
}

// Splits text at each sep into exactly count numbers.
bool readNumbers(std::string_view text, char sep, std::size_t count, std::uint64_t *values) {
    for (std::size_t i = 0; i < count; ++i) {
        // The last number takes the whole rest of the text, so a separator too many is caught by
        // readNumber as a character that is no digit: of "8x16x24" with count 2 the second number
        // would be "16x24". A separator too few gives npos and fails here.
        const std::size_t end = i + 1 < count ? text.find(sep) : text.size();
        if (end == std::string_view::npos || !readNumber(text.substr(0, end), values[i])) {
            return false;
        }
        // Steps over the number and its separator; after the last number there is no separator to
        // skip.
        text.remove_prefix(i + 1 < count ? end + 1 : end);
    }
    return true;
}

} // namespace

// Changes geometry only once both sides have passed, so a failed call leaves the caller's size as
// it was. "6144x4096" is accepted, while "100x64" is refused naming 100, since 100 % 8 is 4.
Status parseMapSize(std::string_view text, MapGeometry &geometry) {
    std::uint64_t side[2] = {};
    if (!readNumbers(text, 'x', 2, side)) {
        return Status::failure("option \"--map-size\" needs WIDTHxHEIGHT in cells, not " +
                               quoteText(std::string(text)));
    }
    for (const std::uint64_t v : side) {
        // The first test is there for 0, which the remainder alone would let through as a
        // multiple.
        if (v < kBlockSide || v % kBlockSide != 0) {
            return Status::failure("option \"--map-size\": " + std::to_string(v) + " in " +
                                   quoteText(std::string(text)) +
                                   " is not a multiple of 8 cells of at least 8");
        }
    }
    geometry.width = static_cast<std::uint32_t>(side[0]);
    geometry.height = static_cast<std::uint32_t>(side[1]);
    return Status();
}

// Needs geometry to hold the final map size already, which is why parseCommandLine calls it after
// the last option is read. rect is set only on success, and both of its corners belong to the
// region.
Status parseRegion(std::string_view text, const MapGeometry &geometry, CellRect &rect) {
    std::uint64_t v[4] = {};
    if (!readNumbers(text, ',', 4, v)) {
        return Status::failure("option \"--region\" needs X1,Y1,X2,Y2 in cells, not " +
                               quoteText(std::string(text)));
    }
    // Equal coordinates are fine and give a region one cell wide or high. When both pairs are
    // reversed, the message names X.
    if (v[0] > v[2] || v[1] > v[3]) {
        return Status::failure("option \"--region\": " + quoteText(std::string(text)) + " has " +
                               (v[0] > v[2] ? "X1 greater than X2" : "Y1 greater than Y2"));
    }
    // Testing the far corner is enough: after the order check above, the near corner is no further
    // out on either axis.
    if (!geometry.contains(v[2], v[3])) {
        return Status::failure("option \"--region\": " + quoteText(std::string(text)) +
                               " reaches past the map of " + std::to_string(geometry.width) + "x" +
                               std::to_string(geometry.height) + " cells");
    }
    rect = CellRect{v[0], v[1], v[2], v[3]};
    return Status();
}

// Leaves scale alone on failure. The value goes through readNumber first, so "08" is refused even
// though it would count as 8.
Status parsePictureScale(std::string_view text, std::uint32_t &scale) {
    std::uint64_t v = 0;
    if (!readNumber(text, v) || (v != 1 && v != 2 && v != 4 && v != 8)) {
        return Status::failure("option \"--picture-scale\" needs 1, 2, 4 or 8, not " +
                               quoteText(std::string(text)));
    }
    scale = static_cast<std::uint32_t>(v);
    return Status();
}

namespace {

// One option: its names, its argument's name (null when it takes none), its help, and what it
// does to the command line given its argument; apply returns a usage error, or "".
struct OptionSpec {
    // Without the leading dashes, as getopt_long wants it; messages and the help put them in
    // front.
    const char *name;
    char letter; // 0 when it has no short form
    // A text that starts with "[" marks an argument that may be left out (see takesOptional).
    const char *argument;
    const char *help; // lines after the first are indented under it
    // A plain function pointer, so the lambdas in the table capture nothing and keep their results
    // in line. value is null when the option was given without an argument, which for an option
    // that requires one cannot happen.
    std::string (*apply)(CommandLine &line, const char *value);
};

// The options, in the order the help lists them.
const OptionSpec kOptions[] = {
    {"output-dir", 'o', "DIR",
     "write the outputs into DIR instead of the working\n"
     "directory (input paths stay relative to the working\n"
     "directory)",
     [](CommandLine &line, const char *value) -> std::string {
         // An empty argument, as in --output-dir= or from an unset shell variable in quotes, does
         // reach this function, because getopt_long counts it as given.
         if (*value == '\0') {
             return "option \"--output-dir\" needs a directory, not \"\"";
         }
         line.options.outputDir = value;
         return "";
     }},
    {"dry-run", 'n', nullptr,
     "read and translate everything but write nothing\n"
     "(except a --picture); report what would change, per\n"
     "mapping line",
     [](CommandLine &line, const char *) -> std::string {
         line.options.dryRun = true;
         return "";
     }},
    {"backup", 'b', "[=CONTROL]",
     "keep each output that is replaced as NAME~\n"
     "(map.mul~, ...); undo a run by moving them back;\n"
     "CONTROL: numbered (NAME.~1~, ...), existing (numbered\n"
     "where there are numbered ones, the default), simple,\n"
     "or none; -b takes it from VERSION_CONTROL",
     [](CommandLine &line, const char *value) -> std::string {
         // With a value, the word given here replaces what VERSION_CONTROL said, even a word that
         // was not understood. Without one, the control already in the options stays, and a bad
         // VERSION_CONTROL is reported now that it matters.
         if (value != nullptr) {
             BackupControl control = BackupControl::Existing;
             if (!parseBackupControl(value, control)) {
                 return "option \"--backup\" needs one of " + std::string(backupControlWords()) +
                        ", not " + quoteText(value);
             }
             line.options.backupControl = control;
         } else if (!line.controlError.empty()) {
             return line.controlError;
         }
         // The suffix is cleared as well, so "none" also undoes a --suffix given earlier on the
         // line.
         if (line.options.backupControl == BackupControl::None) {
             line.options.backupSuffix.clear();
             line.options.noBackup = true;
             return "";
         }
         // A suffix set earlier is kept: "--suffix=.orig --backup" and "--backup --suffix=.orig"
         // both end with ".orig".
         if (line.options.backupSuffix.empty()) {
             line.options.backupSuffix = "~";
         }
         // Takes back an earlier --no-backup; of the two, the one given last decides.
         line.options.noBackup = false;
         return "";
     }},
    {"suffix", 0, "SUFFIX",
     "keep backups as NAME+SUFFIX instead of NAME~\n"
     "(implies --backup)",
     [](CommandLine &line, const char *value) -> std::string {
         const std::string suffix = value;
         // With an empty suffix the backup's name, NAME+SUFFIX, would be the name of the output
         // itself.
         if (suffix.empty()) {
             return "option \"--suffix\" needs a non-empty suffix, such as \"~\" or \".orig\"";
         }
         // A slash would make NAME+SUFFIX a path into another directory instead of a name beside
         // the output.
         if (suffix.find('/') != std::string::npos) {
             return "option \"--suffix\" needs a suffix without \"/\", not " + quoteText(suffix);
         }
         if (!line.controlError.empty()) {
             return line.controlError;
         }
         // "none" (--backup=none, VERSION_CONTROL=none) means none, whatever the suffix.
         if (line.options.backupControl == BackupControl::None) {
             return "";
         }
         line.options.backupSuffix = suffix;
         line.options.noBackup = false;
         return "";
     }},
    {"no-backup", 0, nullptr,
     "keep no backup, not even of an input that an output\n"
     "replaces (a run in the data's own folder keeps those\n"
     "as NAME~ otherwise)",
     [](CommandLine &line, const char *) -> std::string {
         // backupControl is not touched, so a later --backup or --suffix can turn backups on again
         // under the same control.
         line.options.backupSuffix.clear();
         line.options.noBackup = true;
         return "";
     }},
    {"map-size", 0, "WxH",
     "the map is W cells along x (across the columns of\n"
     "blocks) by H cells along y, both multiples of 8; the\n"
     "map and index must be exactly that size",
     [](CommandLine &line, const char *value) -> std::string {
         // If the option is repeated, the last size counts. message() is empty on success, which
         // is just what apply returns for "no error", so it can be passed on directly.
         const Status s = parseMapSize(value, line.options.geometry);
         line.options.hasMapSize = s.ok();
         return s.message();
     }},
    {"region", 0, "X1,Y1,X2,Y2",
     "translate only in these cells (corners included);\n"
     "may be given many times; needs --map-size",
     [](CommandLine &line, const char *value) -> std::string {
         // Read once the map's size is known, wherever --map-size stands.
         line.regionTexts.emplace_back(value);
         // The text is not looked at yet, so a malformed region is reported after any error in the
         // options that follow it.
         return "";
     }},
    {"picture", 0, "FILE",
     "write a PNG of what changed to FILE, also in a dry\n"
     "run: the map before in gray, red: terrain, green:\n"
     "statics, yellow: both, blue: regions; needs --map-size",
     [](CommandLine &line, const char *value) -> std::string {
         if (*value == '\0') {
             return "option \"--picture\" needs a file, not \"\"";
         }
         line.options.picture = value;
         return "";
     }},
    {"picture-scale", 0, "S", "one pixel per S x S cells: 1, 2, 4 or 8 (default 8)",
     [](CommandLine &line, const char *value) -> std::string {
         return parsePictureScale(value, line.options.pictureScale).message();
     }},
    {"report", 0, "FILE",
     "write what the run did, and which ids the files hold\n"
     "before and after, to FILE as JSON (\"-\": standard\n"
     "output), also in a dry run; see docs/report.md",
     [](CommandLine &line, const char *value) -> std::string {
         if (*value == '\0') {
             return "option \"--report\" needs a file, not \"\"";
         }
         line.options.report = value;
         return "";
     }},
    {"verbose", 'v', nullptr,
     "in a dry run, list each mapping line that matched\n"
     "nothing, and why (else one line gives their numbers)",
     [](CommandLine &line, const char *) -> std::string {
         line.options.verbose = true;
         return "";
     }},
    {"quiet", 'q', nullptr, "print only warnings and errors",
     [](CommandLine &line, const char *) -> std::string {
         line.options.quiet = true;
         return "";
     }},
    {"strict", 0, nullptr,
     "fail before writing anything when the configuration\n"
     "has a warning or a mapping line that does not convert",
     [](CommandLine &line, const char *) -> std::string {
         line.options.strict = true;
         return "";
     }},
    {"no-sync", 0, nullptr,
     "do not wait for the outputs to reach the disk\n"
     "(faster, but a crash soon after can lose them)",
     [](CommandLine &line, const char *) -> std::string {
         line.options.durable = false;
         return "";
     }},
    {"no-remember", 0, nullptr,
     "read and compare everything even when the files are\n"
     "as the last run here left them (see README: a re-run\n"
     "that changes nothing)",
     [](CommandLine &line, const char *) -> std::string {
         line.options.remember = false;
         return "";
     }},
    {"help", 'h', nullptr, "print this help and exit",
     [](CommandLine &line, const char *) -> std::string {
         // parseCommandLine returns as soon as it sees an action other than Run, so what follows
         // --help is not read and a missing CONFIG is no error. The same holds for --version.
         line.action = CommandLine::Action::Help;
         return "";
     }},
    {"version", 'V', nullptr, "print the version and exit",
     [](CommandLine &line, const char *) -> std::string {
         line.action = CommandLine::Action::Version;
         return "";
     }},
};

// True when the option's argument may be left out ("[=CONTROL]"): given only as --name=VALUE.
bool takesOptional(const OptionSpec &o) {
    // The bracket decides three things together: the argument kind told to getopt_long, the
    // missing colon in the short option string, and the missing space in the help
    // ("--backup[=CONTROL]"). As a result "--backup simple" takes no value, and "simple" is left
    // over as CONFIG.
    return o.argument != nullptr && o.argument[0] == '[';
}

// Codes that getopt_long returns for options without a short form.
constexpr int kFirstLongCode = 256;

// The code getopt_long returns for option i.
int codeOf(std::size_t i) {
    // Letters are below 256, so the two kinds of code cannot meet. "suffix", at index 3 and
    // without a letter, gets 259. Moving a table row changes such a code, which does no harm
    // because each use computes it here.
    return kOptions[i].letter != 0 ? kOptions[i].letter : kFirstLongCode + static_cast<int>(i);
}

// A usage error.
CommandLine usageError(std::string text) {
    // Starts from a fresh CommandLine, so none of the options read before the error are passed on
    // with it.
    CommandLine line;
    line.action = CommandLine::Action::Usage;
    line.error = std::move(text);
    return line;
}

// The configuration syntax, for the help: the paths, then a line per mapping type, then the rest.
const char *const kSyntaxPaths =
    "CONFIG is a text file (\"-\" reads it from standard input). Each line is one of:\n"
    "  MAP=PATH, IDX=PATH, STATIC=PATH   the map, statics index and statics data\n"
    "                                    inputs (relative to the working directory)\n";
const char *const kSyntax =
    "  T:FIRST-LAST=ID   a range: FIRST becomes ID, FIRST+1 becomes ID+1, ...\n"
    "Keys and types are read in any letter case; \"//\" starts a comment. Ids are 0\n"
    "to 65535, decimal or hexadecimal after \"0x\"; text after a number's digits is\n"
    "ignored with a warning. The first line that maps an id wins. Example:\n"
    "  MAP=old/map.mul\n"
    "  IDX=old/staidx.mul\n"
    "  STATIC=old/statics.mul\n"
    "  T:3=4                  // terrain 3 becomes 4\n"
    "  A:0x100-0x10F=0x200\n"
    "  H:0x200=33\n";

// The edits (a byte added, removed, changed, or two swapped) that turn a into b.
std::size_t editDistance(const std::string &a, const std::string &b) {
    // d[i][j] is the number of edits that turn the first i bytes of a into the first j bytes of b.
    // Each cell needs just the cells above and to the left of it, so the loops fill the table row
    // by row.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                // Against an empty text, the edits are i removals or j additions; one of the two
                // is 0 here.
                d[i][j] = i + j;
                continue;
            }
            // The cheapest of removing a byte of a, adding a byte of b, and changing one into the
            // other, where equal bytes cost nothing.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbouring bytes in the wrong order count as one edit. For "dry-rnu" and
            // "dry-run" the last cell takes the 0 reached at "dry-r" plus 1; without this step it
            // would be 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// " (did you mean --dry-run?)" for a long option written with a typo, else "".
std::string suggestion(const std::string &given) {
    // A command line is short, but the text compared is cut all the same.
    if (given.rfind("--", 0) != 0 || given.size() > 40) {
        return "";
    }
    const std::string name = given.substr(2);
    std::string best;
    // The comparison below is strict, so at most 2 edits are accepted.
    std::size_t bestDistance = 3; // more edits than this is another word
    for (const OptionSpec &o : kOptions) {
        const std::size_t distance = editDistance(name, o.name);
        // Short names allow fewer edits: two need a name of at least 6 bytes, so "strict" may be
        // off by two and "quiet", with 5, by one. Among equally close names the first in the table
        // stays.
        if (distance < bestDistance && distance * 3 <= std::string(o.name).size()) {
            bestDistance = distance;
            best = o.name;
        }
    }
    return best.empty() ? "" : " (did you mean --" + best + "?)";
}

} // namespace

const char *const kUsageLine = "usage: updatemap [OPTIONS] CONFIG (see updatemap --help)";

std::string helpText() {
    std::string text = "usage: updatemap [OPTIONS] CONFIG\n"
                       "Rewrites the map and statics files that CONFIG names into map.mul,\n"
                       "staidx.mul and statics.mul, translating terrain ids, art ids and hues\n"
                       "as CONFIG says.\n\n";
    constexpr std::size_t kHelpColumn = 24;
    for (const OptionSpec &o : kOptions) {
        // The six spaces stand in for "  -o, ", so that the long names line up whether or not
        // there is a letter.
        std::string names = o.letter != 0 ? std::string("  -") + o.letter + ", " : "      ";
        names += std::string("--") + o.name +
                 (o.argument != nullptr && !takesOptional(o) ? " " : "") +
                 (o.argument != nullptr ? o.argument : "");
        // A long name puts its help on the next line, in the help's column.
        if (names.size() + 2 > kHelpColumn) {
            // At least two spaces must part the names from the help. "  -o, --output-dir DIR" has
            // 22 characters and just fits before column 24; "      --picture-scale S" has 23 and
            // takes this branch.
            names += '\n';
            names.append(kHelpColumn, ' ');
        } else {
            // The subtraction cannot wrap, since names has at most 22 characters in this branch.
            names.append(kHelpColumn - names.size(), ' ');
        }
        std::string help = o.help;
        // The search goes on behind the newline just handled; the spaces inserted there hold no
        // newline, so the loop ends with the original lines.
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1)) {
            help.insert(at + 1, std::string(kHelpColumn, ' '));
        }
        text += names + help + "\n";
    }
    text += "\n";
    text += kSyntaxPaths;
    for (const MappingType &type : kMappingTypes) {
        text += std::string("  ") + type.help + "\n";
    }
    text += kSyntax;
    text += "\nExit status: 0 when everything asked for was written, 1 when anything\n"
            "failed, 2 for a wrong command line. See updatemap(1).\n";
    // The project has no public tracker: the README, installed with the documents, says what
    // to include in a report and whom to tell.
    text += "Reporting problems: see the section of that name in the README\n"
            "(/usr/share/doc/updatemap/README.md, or under /usr/local when installed from\n"
            "the sources).\n";
    return text;
}

// Works in stages: builds getopt_long's tables from kOptions, takes the defaults from the
// environment, applies the options in the order given, then makes the checks that depend on
// several options together. The first error found ends the reading. getopt_long keeps its position
// in global variables and may reorder argv, so this must not run in two threads at once.
CommandLine parseCommandLine(int argc, char **argv) {
    std::vector<option> longOptions;
    // The leading colon makes getopt_long return ':' for a missing argument, instead of the '?' it
    // returns for an unknown option, so the two can be worded differently.
    std::string shortOptions = ":";
    for (std::size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        const OptionSpec &o = kOptions[i];
        // Entries keep the order of kOptions, so one index serves both tables in the loop below.
        longOptions.push_back(option{o.name,
                                     o.argument == nullptr ? no_argument
                                     : takesOptional(o)    ? optional_argument
                                                           : required_argument,
                                     nullptr, codeOf(i)});
        if (o.letter != 0) {
            shortOptions += o.letter;
            // The short form of an option whose argument may be left out takes none.
            shortOptions += o.argument != nullptr && !takesOptional(o) ? ":" : "";
        }
    }
    // getopt_long finds the end of the table by this entry of zeros. Loops over longOptions here
    // leave it out or test for its null name.
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    CommandLine line;
    line.options.background = backgroundWorkWanted();
    // The standard file tools' variable for how backups are named; a word it does not know is
    // an error once a backup is asked for.
    if (const char *control = std::getenv("VERSION_CONTROL")) {
        // The error is stored rather than returned, so a bad value in the environment does not
        // stop a run that asks for no backup. An empty variable counts as unset.
        if (*control != '\0' && !parseBackupControl(control, line.options.backupControl)) {
            line.controlError = "VERSION_CONTROL needs one of " +
                                std::string(backupControlWords()) + ", not " + quoteText(control);
        }
    }
    // Before getopt_long reorders them.
    for (int i = 1; i < argc; ++i) {
        line.options.arguments.emplace_back(argv[i]);
    }
    // Keeps getopt_long from printing messages of its own, since errors are returned as text; the
    // next line starts it at the first argument after the program name.
    opterr = 0;
    optind = 1;
    int c = 0;
    // When the last argument went to an option, what took it, for the message of a command
    // line without CONFIG.
    std::string lastTaken;
    while ((c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        // The option of an error as written: a long one is the whole argument, a short one
        // its letter.
        const auto written = [&] {
            // For a long option, optind has already moved past the argument that holds it.
            // "--strict=yes" is cut to "--strict"; for a short option the letter comes from
            // optopt.
            const std::string arg = argv[optind - 1];
            return arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('='))
                                           : std::string("-") + static_cast<char>(optopt);
        };
        if (c == ':') {
            return usageError("option \"" + written() + "\" needs an argument");
        }
        std::size_t i = 0;
        // No option has the letter '?', so the code for an error matches nothing and the index
        // ends at the closing entry.
        while (i < longOptions.size() - 1 && codeOf(i) != c) {
            ++i;
        }
        if (i == longOptions.size() - 1) {
            // getopt_long answers '?' for "--quiet=x" as well as for an unknown name, so an option
            // that exists but takes no argument has to be found by its name.
            for (const option &o : longOptions) {
                if (o.name != nullptr && o.has_arg == no_argument &&
                    written() == std::string("--") + o.name) {
                    return usageError("option \"" + written() + "\" takes no argument");
                }
            }
            // getopt_long refuses a prefix of several long options the same way as an
            // unknown one.
            const std::string given = written();
            std::string matches;
            for (const option &o : longOptions) {
                const std::string name = o.name != nullptr ? std::string("--") + o.name : "";
                // The length test leaves out short options and a bare "--", which is the start of
                // every long name.
                if (given.size() > 2 && name.rfind(given, 0) == 0) {
                    matches += (matches.empty() ? "" : ", ") + name;
                }
            }
            // Option names hold no comma, so a comma means at least two matches: "--ver" gives
            // "--verbose, --version". A prefix of a single option does not come here, as
            // getopt_long accepts it as that option.
            if (matches.find(',') != std::string::npos) {
                std::string text = "option \"" + given;
                text += "\" is ambiguous: ";
                text += matches;
                return usageError(text);
            }
            // Within a group of letters ("-n.cfg"): the whole argument, which may be a file.
            std::string group;
            // optind moves past a group of letters only when its last letter has been read. In
            // "-n.cfg" the unknown "." has letters behind it, so the group is still at optind; had
            // the unknown letter been the last, it would be at optind - 1.
            for (const int k : {optind, optind - 1}) {
                const std::string arg = k >= 1 && k < argc ? argv[k] : "";
                // The unknown letter must occur in the argument, so that an unrelated neighbour is
                // not taken for the group.
                if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
                    arg.find(static_cast<char>(optopt), 1) != std::string::npos) {
                    group = arg;
                    break;
                }
            }
            if (!group.empty() && given.rfind("--", 0) != 0) {
                return usageError("unknown option " + quoteText(given) + " in " + quoteText(group) +
                                  " (a file of that name is given as " + quoteText("./" + group) +
                                  ")");
            }
            return usageError("unknown option " + quoteText(written()) + suggestion(given));
        }
        // This compares pointers, not text: optarg is the start of the last argument only when the
        // value stood apart from its option. "--report my.cfg" is remembered, as my.cfg may have
        // been meant as CONFIG; in "--report=my.cfg" optarg points into the middle of the argument
        // and is not.
        if (optarg != nullptr && optind == argc && optarg == argv[argc - 1]) {
            lastTaken = std::string("option \"--") + kOptions[i].name + "\" took \"" + optarg +
                        "\" as its " + kOptions[i].argument;
        } else {
            lastTaken.clear();
        }
        // optarg is null for an option given without an argument, which is how --backup tells its
        // two forms apart.
        std::string error = kOptions[i].apply(line, optarg);
        if (!error.empty()) {
            return usageError(error);
        }
        if (line.action != CommandLine::Action::Run) {
            return line; // --help and --version end the reading
        }
    }
    // Checked after the loop because --map-size may stand behind the options that need it. When
    // both are present, --region is the one named.
    if (!line.options.hasMapSize && (!line.regionTexts.empty() || !line.options.picture.empty())) {
        return usageError(std::string("option \"") +
                          (line.regionTexts.empty() ? "--picture" : "--region") +
                          "\" needs \"--map-size\"");
    }
    if (line.regionTexts.size() > kMaxRegions) {
        return usageError("option \"--region\" is given " +
                          std::to_string(line.regionTexts.size()) + " times; at most " +
                          std::to_string(kMaxRegions) +
                          " regions are taken (join regions that touch into one)");
    }
    // The map size is final now, so every region is checked against the last --map-size given, and
    // the regions keep their order on the command line.
    for (const std::string &text : line.regionTexts) {
        CellRect rect;
        const Status s = parseRegion(text, line.options.geometry, rect);
        if (!s.ok()) {
            return usageError(s.message());
        }
        line.options.regions.push_back(rect);
    }
    // What getopt_long did not take as options or their arguments stands from argv[optind] on.
    const int given = argc - optind;
    if (given == 0) {
        // For "updatemap --report my.cfg" the message adds that --report took "my.cfg" as its
        // FILE, which shows where the file name went.
        return usageError("No configuration file specified" +
                          (lastTaken.empty() ? std::string() : " (" + lastTaken + ")"));
    }
    if (given > 1) {
        return usageError("one CONFIG expected, " + std::to_string(given) + " given");
    }
    // A lone "-" is no option to getopt_long, so it arrives here as CONFIG like a path.
    line.config = argv[optind];
    return line;
}
