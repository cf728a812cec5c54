// One run from the configuration to published outputs: inputs opened, outputs planned and
// checked, passes run, results reported, outputs published or left as they were.
#include "tool/run/run.h"

#include "text/ustring.h"
#include "tool/base/listing.h"
#include "tool/base/wording.h"
#include "tool/files/backup_name.h"
#include "tool/files/delta_sink.h"
#include "tool/files/group_swap.h"
#include "tool/files/output_directory.h"
#include "tool/map/change_picture.h"
#include "tool/platform/background_io.h"
#include "tool/run/passes.h"
#include "tool/run/remembered_run.h"
#include "tool/run/run_files.h"
#include "tool/run/run_record.h"
#include "tool/run/run_state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// When an input path that did not open is a Windows drive path ("C:\maps\map.mul"), a hint
// of where such a drive is found here, else "".
std::string drivePathHint(const std::string &path) {
    const std::size_t start = path.find_first_not_of(" \t");
    if (start == std::string::npos || path.size() < start + 3 ||
        std::isalpha(static_cast<unsigned char>(path[start])) == 0 || path[start + 1] != ':' ||
        (path[start + 2] != '\\' && path[start + 2] != '/')) {
        return "";
    }
    std::string here = path.substr(start + 2);
    UString::replaceSlash(here);
    const auto drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[start])));
    return " (a Windows path; here perhaps " + quoteText("/mnt/" + std::string(1, drive) + here) +
           ")";
}

// When an input path that did not open names a file relative to the configuration's folder,
// a hint that input paths are relative to the working directory, else "".
std::string relativePathHint(const std::string &config, const std::vector<std::string> &paths) {
    const std::size_t slash = config.rfind('/');
    if (config == "-" || slash == std::string::npos) {
        return "";
    }
    for (const std::string &path : paths) {
        if (path.empty() || path[0] == '/') {
            continue;
        }
        const std::string beside = config.substr(0, slash + 1) + path;
        struct stat st {};
        if (stat(beside.c_str(), &st) == 0) {
            return " (input paths are relative to the working directory, not to the "
                   "configuration's folder: did you mean " +
                   quoteText(beside) + "?)";
        }
    }
    return "";
}

// Opens an input at the first of its candidate paths that opens, which opened (when given) is
// set to. Messages name the path as written.
Status openInput(const InputSlot &in, const std::string &config, std::string *opened = nullptr) {
    const std::string &path = *in.path;
    const std::string label = inputLabel(in.key, path);
    if (path.empty()) {
        return Status::error(in.key, "no input path in the configuration");
    }
    const std::vector<std::string> paths = inputPathCandidates(path);
    const InputKind kind = in.regular ? InputKind::Regular : InputKind::Stream;
    Status s = in.file->open(paths[0], label, kind);
    std::size_t at = 0;
    if (!s.ok() && paths.size() > 1 && in.file->open(paths[1], label, kind).ok()) {
        s = Status();
        at = 1;
    }
    if (!s.ok()) {
        const std::string drive = drivePathHint(path);
        return Status::failure(s.message() +
                               (drive.empty() ? relativePathHint(config, paths) : drive));
    }
    if (opened != nullptr) {
        *opened = paths[at];
    }
    return Status();
}

// The key of the open input of state that the final file of place is ("MAP", "IDX",
// "STATIC"), or null.
const char *openInputAt(const RunState &state, const OutputPlace &place) {
    const FileIdentity id = finalFileIdentity(place);
    for (const auto &input : {std::make_pair("MAP", &state.map), std::make_pair("IDX", &state.idx),
                              std::make_pair("STATIC", &state.statics)}) {
        if (id.exists && input.second->isFile(id.device, id.inode)) {
            return input.first;
        }
    }
    return nullptr;
}

// True when the final file of place is one of the open inputs of state.
bool isOpenInput(const RunState &state, const OutputPlace &place) {
    return openInputAt(state, place) != nullptr;
}

// A line a planning step found: a warning or an error, told in the order found.
struct PlanLine {
    bool warning;
    std::string text;
};

// The names of outputs, for messages: "a", "a and b", "a, b and c".
std::string labelsOf(const std::vector<OutputSlot *> &outputs) {
    std::vector<std::string> labels;
    labels.reserve(outputs.size());
    for (const OutputSlot *out : outputs) {
        labels.push_back(out->place.label);
    }
    return listed(labels);
}

// Tells, at the end of a run, the mapping lines that matched nothing (a dry run) and those that
// did not convert.
void tellSkippedLines(Reporter &reporter, const std::string &configName, const ConfigLines &lines) {
    reporter.idleMappingLines(configName, lines.idleMappingCount, lines.idleMappings.size());
    if (lines.badLines != 0) {
        reporter.warning(countOf(lines.badLines, "mapping line") + " of " + configName +
                         " did not convert and " + (lines.badLines == 1 ? "was" : "were") +
                         " skipped (--strict makes that an error)");
    }
}

// Adds to plan the output at the user's path, which asked names in messages.
Status addUserPath(OutputPlan &plan, const std::string &path, OutputPlace &place,
                   const std::string &asked) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? plan.add("", path, place, asked)
                                      : plan.add(slash == 0 ? "/" : path.substr(0, slash),
                                                 path.substr(slash + 1), place, asked);
}

// The run itself, from the configuration read to the exit status.
class Run {
public:
    // With record, the run is recorded there and its report written as --report says.
    Run(const Options &options, Reporter &reporter, RunState &state, std::string configName,
        std::string configPath, RunRecord *record)
        : context_{options, reporter, state, state.config, std::move(configName)},
          configPath_(std::move(configPath)), record_(record) {
        if (record_ != nullptr) {
            context_.inventory = &record_->inventory;
        }
    }

    int execute();

private:
    // The passes, in the order they run: the map before the statics pass, which may read its
    // output.
    std::vector<PassSpec> passes() {
        return {
            {"map",
             "Updating map",
             false,
             {{"MAP", &state().config.mapPath, &state().map, false}},
             {&mapOutput_},
             checkMapPass,
             translateMapPass},
            {"statics",
             "Updating statics",
             false,
             {{"IDX", &state().config.idxPath, &state().idx, false},
              {"STATIC", &state().config.staticsPath, &state().statics, true}},
             {&indexOutput_, &staticsOutput_},
             checkStaticsPass,
             translateStaticsPass},
            // Asked for by --picture; it draws what the passes before it changed.
            {"picture", nullptr, true, {}, {&pictureOutput_}, nullptr, drawPicture},
        };
    }
    // True when a mapping line of the pass's types was read, or for the picture, when it is
    // wanted.
    bool isAsked(const PassSpec &pass) const {
        // A pass whose output is named by a user path is asked by that path.
        const OutputSlot &first = *pass.outputs.front();
        if (first.namedByUser()) {
            return !first.userPath->empty();
        }
        return hasMappings(state().config, pass.name);
    }
    // True when pass is not asked but a dry run with a report takes the inventory of its
    // inputs, which the configuration all names.
    bool takesInventory(const PassSpec &pass) const {
        return record_ != nullptr && context_.options.dryRun && !pass.inputs.empty() &&
               !pass.outputs.front()->namedByUser() &&
               std::all_of(pass.inputs.begin(), pass.inputs.end(),
                           [](const InputSlot &in) { return !in.path->empty(); });
    }
    // Plans and opens a pass taken for the inventory alone, telling nothing: false, its
    // inputs closed and forgotten, where it could not run, which the run then does without,
    // as it would without the report.
    bool prepareInventory(const PassSpec &pass);
    // The planning steps: each finds every problem of its kind before the run gives up.
    Status openInputs(const std::vector<PassSpec> &passes);
    // The output of an earlier pass that in names, or null: such an input is opened when its
    // pass starts, so that it reads what the earlier pass wrote.
    static const OutputSlot *producedBy(const std::vector<PassSpec> &passes, std::size_t pass,
                                        const InputSlot &in);
    // Plans every output's place; lines gets its warnings and errors in the order found, which
    // the run tells as they are.
    Status planOutputs(const std::vector<PassSpec> &passes, std::vector<PlanLine> &lines);
    Status planBackups(const std::vector<PassSpec> &passes);
    // Once the folders are locked: a numbered backup's number, and whether a backup name holds
    // an older backup, as they are now (another run may have made one while this one waited,
    // the clean-up may have given one back); the run's files checked again where that changed.
    Status replanBackups(const std::vector<PassSpec> &passes);
    // The suffix the previous file of out is kept under as the options name backups, now.
    std::string backupSuffixOf(const OutputSlot &out) const;
    // Notes whether out's backup name holds an older backup now (replacesBackup_).
    void noteOlderBackup(const OutputSlot &out);
    Status checkRunFiles(const std::vector<PassSpec> &passes, bool prospective = false);
    // Adds to files every backup that earlier runs kept of the three outputs and of the
    // picture and the report (NAME~, NAME+suffix, NAME.~N~), asked by this run or not: no file
    // an option names may take the place of one.
    void appendKeptBackups(const std::vector<PassSpec> &passes, std::vector<RunFile> &files) const;
    // Adds out's final file and its backup (with prospective, any it could get) to files.
    void appendOutputFiles(const OutputSlot &out, std::vector<RunFile> &files,
                           bool prospective = false) const;
    RunFile configurationFile() const;
    Status lockOutputs();
    Status reserveDescriptors(const std::vector<PassSpec> &passes);
    // After a failure: which outputs were replaced (and where their previous files are), which
    // kept, which not written.
    void reportPartialRun();
    // A pass under way: the sinks it writes (each output's DeltaSink), how it went so far and
    // what it did.
    struct PassRun {
        const PassSpec *pass = nullptr;
        bool dry = false; // its outputs are not written
        std::vector<std::unique_ptr<DeltaSink>> deltas;
        std::vector<ByteSink *> sinks;
        PassOutcome outcome;
        Status status;
        bool outOfMemory = false;
        bool syncWhenDone = false; // its outputs are made durable as soon as they are finished
    };
    // A pass run on a thread of its own alongside the pass before it, with a reporter that holds
    // its lines until that pass has told its own.
    struct Alongside {
        Alongside(const RunContext &of, Reporter &reporter)
            : held(reporter.holding()), context{of.options,    *held,    of.state,    of.lines,
                                                of.configName, of.scope, of.inventory} {}
        // Waits for the thread, so that the pass never outlives what it uses.
        ~Alongside() { join(); }
        Alongside(const Alongside &) = delete;
        Alongside &operator=(const Alongside &) = delete;
        void join() {
            const Status failed = thread.join();
            if (!failed.ok() && run.status.ok()) {
                run.status = failed;
            }
        }
        std::unique_ptr<Reporter> held;
        RunContext context;
        PassRun run;
        HelperThread thread{"statics-pass"};
        bool started = false; // workPass has been given to thread
    };
    Status runPass(const PassSpec &pass, const PassSpec *next,
                   std::unique_ptr<Alongside> &alongside);
    void beginPass(const PassSpec &pass, const RunContext &context, PassRun &run);
    static void workPass(const RunContext &context, PassRun &run);
    Status endPass(PassRun &run);
    // Whether the pass after passes[i] may run alongside it: both read inputs, no later pass
    // reads what the earlier one writes, and threads are wanted.
    bool mayRunAlongside(const std::vector<PassSpec> &passes, std::size_t i) const;
    // Starts pass on a thread of its own where one can be had.
    std::unique_ptr<Alongside> startAlongside(const PassSpec &pass);
    // Waits for a pass started by startAlongside (running it here if no thread could be had),
    // tells its held lines and then how it ended.
    Status finishAlongside(Alongside &alongside);
    PublishOptions publishing() const;
    // What became of an output, in the words of the summary and the report, and where its
    // previous file is kept ("" for nowhere).
    struct Outcome {
        std::string word; // "replaced", "written", "unchanged", "not written", "would be ..."
        std::string backup;
    };
    Outcome outcomeOf(const OutputSlot &out) const;
    // Tells, unless quiet, what became of out (replaced, with its backup, or written).
    void tellOutcome(const OutputSlot &out);
    bool readLater(const PassSpec &pass) const;
    Status settle(const PassSpec &pass, const PublishResult &r);
    int translateAll();
    // Plans the report's file, which must be none of the run's other files; fails when it
    // cannot be written there, with why.
    Status planReport();
    // Records what the run did, with exit status, and writes the report; the exit status then.
    int finishReport(int status);
    void noteInput(const InputSlot &in, const std::string &opened);

    RunState &state() const { return context_.state; }

    RunContext context_;
    std::string configPath_;
    // Inputs that outputs of earlier passes of the run provide, with those outputs.
    std::vector<std::pair<const InputFile *, const OutputSlot *>> produced_;
    std::set<const OutputSlot *> published_;   // outputs this run has published
    std::set<const OutputSlot *> replacing_;   // outputs whose final file existed when created
    std::set<const OutputSlot *> unchanged_;   // outputs identical to their final file, kept
    std::set<const OutputSlot *> passesEnded_; // outputs whose pass ran to its end
    // Outputs that replace an input of the run and keep it as a backup without -b, with the
    // input's key.
    std::map<const OutputSlot *, const char *> keptInputs_;
    OutputPlan plan_;
    bool folderRefused_ = false; // planOutputs found a folder that cannot take outputs
    OutputSlot mapOutput_{"map.mul", OutputNaming::Fixed,    nullptr, nullptr,
                          true,      &context_.state.mapOut, {},      ""};
    OutputSlot indexOutput_{"staidx.mul", OutputNaming::Fixed,      nullptr, nullptr,
                            true,         &context_.state.indexOut, {},      ""};
    OutputSlot staticsOutput_{"statics.mul", OutputNaming::Fixed,        nullptr, nullptr,
                              true,          &context_.state.staticsOut, {},      ""};
    OutputSlot pictureOutput_{
        "picture", OutputNaming::UserPath,     "--picture", &context_.options.picture,
        false,     &context_.state.pictureOut, {},          ""};
    // With --map-size: the regions, the picture and what the passes are given of them.
    RegionSet regions_;
    std::unique_ptr<ChangePicture> picture_;
    PassScope scope_;
    // With --report: what the run did, the report's place ("-": none), the outputs asked.
    RunRecord *record_;
    // The report's file, unless it goes to standard output or is written straight to a pipe
    // or device (reportStream_).
    OutputFile reportFile_;
    OutputSlot reportOutput_{"report", OutputNaming::UserPath, "--report", &context_.options.report,
                             false,    &reportFile_,           {},         ""};
    bool reportStream_ = false;
    bool filesChecked_ = false;  // checkRunFiles ran on the whole plan
    bool reportRefused_ = false; // the report would take the place of another file of the run
    // Outputs whose backup name held an older backup when the run was planned.
    std::set<const OutputSlot *> replacesBackup_;
    std::vector<const OutputSlot *> askedOutputs_;
    std::vector<InputSlot> askedInputs_;
};

void Run::noteInput(const InputSlot &in, const std::string &opened) {
    if (record_ != nullptr) {
        record_->inputs.push_back(
            RecordedInput{in.key, *in.path, opened, in.file->size(), in.file->isRegular()});
    }
}

const OutputSlot *Run::producedBy(const std::vector<PassSpec> &passes, std::size_t pass,
                                  const InputSlot &in) {
    for (std::size_t earlier = 0; earlier < pass; ++earlier) {
        for (const OutputSlot *out : passes[earlier].outputs) {
            for (const std::string &path : inputPathCandidates(*in.path)) {
                if (out->place.directory != nullptr && !path.empty() &&
                    leadsToFinalFile(path, out->place)) {
                    return out;
                }
            }
        }
    }
    return nullptr;
}

Status Run::openInputs(const std::vector<PassSpec> &passes) {
    Status problems;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        bool opened = true;
        // The data file first: it must be a regular file, which is told without waiting, while
        // a pipe as the index waits in its opening for a writer.
        std::vector<InputSlot> inputs = passes[p].inputs;
        std::stable_partition(inputs.begin(), inputs.end(),
                              [](const InputSlot &in) { return in.regular; });
        for (const InputSlot &in : inputs) {
            if (const OutputSlot *out = producedBy(passes, p, in)) {
                produced_.emplace_back(in.file, out);
                continue;
            }
            std::string path;
            const Status s = openInput(in, configPath_, &path);
            if (!s.ok()) {
                problems.add(s);
                opened = false;
            } else {
                noteInput(in, path);
            }
        }
        // An input that an earlier pass writes is checked again when its pass starts; the
        // others are checked now, before anything is written.
        if (opened && passes[p].check != nullptr) {
            problems.add(passes[p].check(context_));
        }
    }
    return problems;
}

Status Run::planOutputs(const std::vector<PassSpec> &passes, std::vector<PlanLine> &lines) {
    const Options &options = context_.options;
    Status problems;
    const auto fail = [&](const Status &s) {
        problems.add(s);
        for (const std::string &text : s.lines()) {
            lines.push_back(PlanLine{false, text});
        }
    };
    if (!options.outputDir.empty()) {
        // One message for a directory that is not there, rather than one per output.
        const int fd = open(options.outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            fail(
                Status::failure("output directory " + quoteText(options.outputDir) +
                                ": cannot open: " + errorText(error) +
                                (error == ENOENT ? " (-o makes no folder: create it first)" : "")));
            return problems;
        }
        (void)close(fd);
    }
    // A real run warns when it creates the output.
    const WarningHandler warn = [&lines](const std::string &text) {
        lines.push_back(PlanLine{true, text});
    };
    const WarningHandler &checkWarn = options.dryRun ? warn : WarningHandler();
    for (const PassSpec &pass : passes) {
        for (OutputSlot *out : pass.outputs) {
            Status s;
            if (out->namedByUser()) {
                // Named by its path, like the inputs, whatever --output-dir says.
                const std::string &path = *out->userPath;
                s = addUserPath(plan_, path, out->place, out->asked());
                // A pipe or device behind links (/dev/stdout) cannot take a temporary's place.
                struct stat st {};
                if (s.ok() && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                    s = Status::error(out->asked(), notAFile(st.st_mode));
                }
            } else {
                s = plan_.add(options.outputDir, out->name, out->place);
            }
            if (s.ok()) {
                s = checkOutputPlace(out->place,
                                     pass.writesInDryRun ? WarningHandler() : checkWarn);
            }
            if (!s.ok() && out->namedByUser()) {
                // Named by the option, once.
                std::string why = s.message();
                for (const std::string &own : {out->asked(), *out->userPath, out->place.label}) {
                    if (!own.empty() && why.rfind(own + ": ", 0) == 0) {
                        why.erase(0, own.size() + 2);
                    }
                }
                s = Status::error(out->asked(), why);
            }
            fail(s);
        }
    }
    // Each directory is probed once, and named once however many outputs it was to take.
    std::vector<std::pair<const OutputDirectory *, std::vector<OutputSlot *>>> directories;
    for (const PassSpec &pass : passes) {
        for (OutputSlot *out : pass.outputs) {
            const OutputDirectory *dir = out->place.directory;
            if (dir == nullptr) {
                continue;
            }
            auto d = std::find_if(directories.begin(), directories.end(),
                                  [dir](const auto &entry) { return entry.first == dir; });
            if (d == directories.end()) {
                directories.push_back({dir, {}});
                d = directories.end() - 1;
            }
            d->second.push_back(out);
        }
    }
    for (const auto &d : directories) {
        const Status s = checkWritableDirectory(*d.first);
        if (!s.ok()) {
            // Said whole in one line, with where else the outputs may go.
            const bool named = d.second.front()->namedByUser();
            fail(Status::failure(
                s.message() + " (for " + labelsOf(d.second) + "); " +
                (options.dryRun ? "the run would write nothing" : "nothing written") +
                (named ? "" : ": -o DIR writes elsewhere")));
            folderRefused_ = true;
        }
    }
    // Two outputs that lead to one file were each named by add, among the lines already.
    if (problems.ok() && plan_.aliased()) {
        problems.add(Status::failure("two outputs lead to one file"));
    }
    return problems;
}

// Decides which outputs keep their previous files, and checks that they can: with -b or
// --suffix every output, and otherwise an output whose final file is an input of the run (a run
// in place), which would be lost with it, unless --no-backup says so; a dry run keeps no
// backup of the picture, the one file it writes.
Status Run::planBackups(const std::vector<PassSpec> &passes) {
    const Options &options = context_.options;
    Status problems;
    for (const PassSpec &pass : passes) {
        for (OutputSlot *out : pass.outputs) {
            out->backup = options.backupSuffix.empty() ? "" : backupSuffixOf(*out);
            const char *input = openInputAt(state(), out->place);
            // A final file with other names keeps them: nothing of the input is lost. A
            // temporary that a killed run linked to it is no such name: the next step removes it.
            const bool onlyName = input != nullptr && otherNamesOf(out->place) == 0;
            if (out->backup.empty() && !options.noBackup && input != nullptr && onlyName) {
                keptInputs_[out] = input;
                out->backup = backupSuffixOf(*out);
            }
            if (options.dryRun && pass.writesInDryRun) {
                out->backup.clear();
            }
            plan_.noteBackup(out->place, out->backup.empty() ? "" : out->place.base + out->backup);
            if (out->backup.empty()) {
                continue;
            }
            noteOlderBackup(*out);
            Status s = checkBackupPlace(out->place, out->backup);
            if (!s.ok() && out->namedByUser()) {
                s = Status::error(out->asked(), s.message());
            }
            problems.add(s);
        }
    }
    return problems;
}

std::string Run::backupSuffixOf(const OutputSlot &out) const {
    const Options &options = context_.options;
    // An input kept by itself is named as -b would name it, "~" where no suffix is given.
    const std::string simple =
        options.backupSuffix.empty() && keptInputs_.count(&out) != 0 ? "~" : options.backupSuffix;
    return backupSuffixFor(out.place.directory->fd(), out.place.base, options.backupControl,
                           simple);
}

void Run::noteOlderBackup(const OutputSlot &out) {
    struct stat older {};
    if (fstatat(out.place.directory->fd(), (out.place.base + out.backup).c_str(), &older,
                AT_SYMLINK_NOFOLLOW) == 0) {
        replacesBackup_.insert(&out);
    } else {
        replacesBackup_.erase(&out);
    }
}

Status Run::replanBackups(const std::vector<PassSpec> &passes) {
    const Options &options = context_.options;
    bool renamed = false;
    for (const PassSpec &pass : passes) {
        for (OutputSlot *out : pass.outputs) {
            if (out->backup.empty() || (options.dryRun && pass.writesInDryRun)) {
                continue;
            }
            if (options.backupControl != BackupControl::Simple) {
                const std::string now = backupSuffixOf(*out);
                if (!now.empty() && now != out->backup) {
                    out->backup = now;
                    plan_.noteBackup(out->place, out->place.base + now);
                    renamed = true;
                }
            }
            noteOlderBackup(*out);
        }
    }
    if (!renamed) {
        return Status();
    }
    Status problems = checkRunFiles(passes);
    if (!problems.ok()) {
        problems.add(Status::failure("nothing written: see the problems above"));
    }
    return problems;
}

// The configuration as an entry of the run's files: for "-", what standard input is.
RunFile Run::configurationFile() const {
    RunFile config = configPath_ == "-" ? fileOfDescriptor(FileRole::Configuration, 0)
                                        : fileAtPath(FileRole::Configuration, configPath_);
    config.label = config.what = "the configuration";
    config.path = configPath_ == "-" ? "standard input" : configPath_;
    return config;
}

void Run::appendOutputFiles(const OutputSlot &out, std::vector<RunFile> &files,
                            bool prospective) const {
    const OutputPlace &place = out.place;
    if (place.directory == nullptr) {
        return;
    }
    const bool named = out.namedByUser();
    const FileRole role = &out == &reportOutput_ ? FileRole::Report
                          : named                ? FileRole::Picture
                                                 : FileRole::Output;
    RunFile file =
        fileInDirectory(role, place.directory->fd(), place.directory->path(), place.base);
    file.label = named ? out.asked() : place.label;
    file.what = named ? std::string("the ") + out.name : place.label;
    files.push_back(file);
    std::string suffix = out.backup;
    if (suffix.empty() && prospective && !context_.options.noBackup) {
        // Not planned yet: whatever name a backup could take.
        suffix = context_.options.backupSuffix.empty() ? "~" : context_.options.backupSuffix;
    }
    if (!suffix.empty()) {
        RunFile backup = fileInDirectory(FileRole::Backup, place.directory->fd(),
                                         place.directory->path(), place.base + suffix);
        const std::string of = named ? std::string("the ") + out.name : place.label;
        backup.label = "backup of " + of;
        backup.what = "the backup of " + of;
        files.push_back(backup);
    }
}

void Run::appendKeptBackups(const std::vector<PassSpec> &passes,
                            std::vector<RunFile> &files) const {
    const Options &options = context_.options;
    struct Final {
        std::string label; // the output as messages name it
        std::string dir;   // the folder of its final file
        std::string base;  // its final file's name
    };
    std::vector<Final> finals;
    for (const OutputSlot *out : {&mapOutput_, &indexOutput_, &staticsOutput_}) {
        const std::string label =
            options.outputDir.empty()
                ? std::string(out->name)
                : (options.outputDir.back() == '/' ? options.outputDir : options.outputDir + "/") +
                      out->name;
        Final f{label, "", ""};
        if (finalFileOf(label, f.dir, f.base) == 0) {
            finals.push_back(f);
        }
    }
    for (const PassSpec &pass : passes) {
        for (const OutputSlot *out : pass.outputs) {
            if (out->namedByUser() && out->place.directory != nullptr) {
                finals.push_back({out->place.label, out->place.directory->path(), out->place.base});
            }
        }
    }
    if (reportOutput_.place.directory != nullptr) {
        finals.push_back({reportOutput_.place.label, reportOutput_.place.directory->path(),
                          reportOutput_.place.base});
    }
    // The outputs share a folder, mostly: each folder is listed once for all of its finals.
    std::vector<bool> listed(finals.size(), false);
    for (std::size_t i = 0; i < finals.size(); ++i) {
        if (listed[i]) {
            continue;
        }
        const int dir = ::open(finals[i].dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            continue;
        }
        std::vector<const Final *> here;
        for (std::size_t j = i; j < finals.size(); ++j) {
            if (finals[j].dir == finals[i].dir) {
                listed[j] = true;
                here.push_back(&finals[j]);
            }
        }
        eachNameIn(dir, [&](const std::string &name) {
            for (const Final *f : here) {
                if (!isBackupName(name, f->base, options.backupSuffix)) {
                    continue;
                }
                RunFile backup = fileInDirectory(FileRole::Backup, dir, f->dir, name);
                // The backup this run makes there is among the files already.
                const bool planned = std::any_of(files.begin(), files.end(), [&](const RunFile &o) {
                    return o.role == FileRole::Backup && o.named && backup.named &&
                           o.directoryDevice == backup.directoryDevice &&
                           o.directoryInode == backup.directoryInode && o.name == backup.name;
                });
                if (!planned) {
                    backup.label = "backup of " + f->label;
                    backup.what = "a backup of " + f->label;
                    files.push_back(backup);
                }
                break;
            }
            return false;
        });
        ::close(dir);
    }
}

// Checks the run's files as one list: no output, backup, picture or report may be the
// configuration, an input it does not replace in place, or another of them. With prospective
// set, the plan failed before its backups were all planned: only what stands in the way of the
// report, the one file such a run writes, is told, any backup the run could make counted.
Status Run::checkRunFiles(const std::vector<PassSpec> &passes, bool prospective) {
    std::vector<RunFile> files;
    files.push_back(configurationFile());
    for (const PassSpec &pass : passes) {
        for (const InputSlot &in : pass.inputs) {
            const std::vector<std::string> paths = inputPathCandidates(*in.path);
            RunFile file = fileAtPath(FileRole::Input, paths.front());
            for (std::size_t i = 1; i < paths.size() && !file.exists; ++i) {
                file = fileAtPath(FileRole::Input, paths[i]);
            }
            file.label = std::string(in.key) + " input " + quoteText(*in.path);
            file.what = "the " + std::string(in.key) + " input";
            file.path = *in.path;
            files.push_back(file);
        }
        for (const OutputSlot *out : pass.outputs) {
            appendOutputFiles(*out, files, prospective);
        }
    }
    appendOutputFiles(reportOutput_, files, prospective);
    // The report on standard output: the file it is, where that is one (a redirection that
    // appends to a backup, say).
    if (context_.options.report == "-") {
        RunFile out = fileOfDescriptor(FileRole::Report, 1);
        out.label = reportOutput_.asked();
        out.what = "the report";
        out.path = "standard output";
        files.push_back(out);
    }
    if (!context_.options.picture.empty() || !context_.options.report.empty()) {
        appendKeptBackups(passes, files);
    }
    Status problems;
    for (const Status &conflict : conflictsOf(files)) {
        const bool ofReport = conflict.message().rfind(reportOutput_.asked() + ": ", 0) == 0;
        if (ofReport) {
            reportRefused_ = true; // not written
        }
        if (!prospective || ofReport) {
            problems.add(conflict);
        }
    }
    return problems;
}

Status Run::lockOutputs() {
    bool waited = false;
    // The clean-up of leftovers spares a file the run reads, whatever its name: open, or, where
    // the clean-up comes before the inputs are opened, at their paths.
    const auto needed = [this](std::uint64_t device, std::uint64_t inode) {
        struct stat config {};
        const bool isConfig =
            configPath_ == "-" ? fstat(0, &config) == 0 : stat(configPath_.c_str(), &config) == 0;
        if (isConfig && static_cast<std::uint64_t>(config.st_dev) == device &&
            static_cast<std::uint64_t>(config.st_ino) == inode) {
            return true;
        }
        for (const auto &[file, path] :
             {std::make_pair(&state().map, &state().config.mapPath),
              std::make_pair(&state().idx, &state().config.idxPath),
              std::make_pair(&state().statics, &state().config.staticsPath)}) {
            if (file->isFile(device, inode)) {
                return true;
            }
            for (const std::string &candidate : inputPathCandidates(*path)) {
                struct stat st {};
                if (!candidate.empty() && stat(candidate.c_str(), &st) == 0 &&
                    static_cast<std::uint64_t>(st.st_dev) == device &&
                    static_cast<std::uint64_t>(st.st_ino) == inode) {
                    return true;
                }
            }
        }
        return false;
    };
    Status s = plan_.lockAll(
        [this, &waited](const OutputDirectory &dir) {
            if (!waited) {
                waited = true;
                context_.reporter.warning("waiting for another run that writes " +
                                          quoteText(dir.path()));
            }
        },
        LeftoverRules{needed, [this](const std::string &text) { context_.reporter.warning(text); },
                      [this](std::uint64_t device, std::uint64_t inode, const timespec &before) {
                          for (InputFile *in : {&state().map, &state().idx, &state().statics}) {
                              if (in->isFile(device, inode)) {
                                  in->nameRemoved(before);
                              }
                          }
                      }});
    if (!s.ok() || !waited) {
        return s;
    }
    // The other run may have replaced what this one opened (a run in place, say): reading on
    // would end in "changed while it was read", which would not say why.
    Status changed;
    for (const InputFile *in : {&state().map, &state().idx, &state().statics}) {
        if (!in->checkUnchanged().ok()) {
            changed.add(
                Status::error(in->label(), "changed while this run waited for the other one"));
        }
    }
    if (!changed.ok()) {
        changed.add(
            Status::failure("nothing written: run again to read the files as they are now"));
    }
    return changed;
}

// Runs a pass up to finished outputs (in a dry run, up to the counts); fails with why, its
// outputs discarded. With next, starts that pass alongside it into alongside, once its own
// outputs are created.
Status Run::runPass(const PassSpec &pass, const PassSpec *next,
                    std::unique_ptr<Alongside> &alongside) {
    PassRun run;
    beginPass(pass, context_, run);
    if (next != nullptr) {
        alongside = startAlongside(*next);
    }
    workPass(context_, run);
    return endPass(run);
}

// Opens the inputs that earlier passes wrote and creates the outputs, telling what it does
// through context's reporter; a failure is left in run.status.
void Run::beginPass(const PassSpec &pass, const RunContext &context, PassRun &run) {
    const Options &options = context_.options;
    Reporter &reporter = context.reporter;
    run.pass = &pass;
    run.dry = options.dryRun && !pass.writesInDryRun;
    Status &s = run.status;
    bool deferred = false;
    for (const InputSlot &in : pass.inputs) {
        for (const auto &p : produced_) {
            if (s.ok() && p.first == in.file) {
                deferred = true;
                // A kept output is the file there, which is then what the pass reads.
                std::string path;
                s = published_.count(p.second) != 0 || unchanged_.count(p.second) != 0
                        ? openInput(in, configPath_, &path)
                        : Status::error(inputLabel(in.key, *in.path),
                                        "it is " + p.second->place.label + ", which this run " +
                                            (options.dryRun ? "does not write in a dry run"
                                                            : "did not write"));
                if (s.ok()) {
                    noteInput(in, path);
                }
            }
        }
    }
    if (s.ok() && deferred && pass.check != nullptr) {
        s = pass.check(context);
    }
    // Each output is compared with the file there as it is written (delta_sink.h).
    for (OutputSlot *out : pass.outputs) {
        if (run.dry) {
            run.deltas.push_back(std::make_unique<DeltaSink>(nullptr, out->place, false));
            run.sinks.push_back(run.deltas.back().get());
            continue;
        }
        if (s.ok()) {
            if (finalFileIdentity(out->place).exists) {
                replacing_.insert(out);
            }
            s = out->file->create(out->place,
                                  [&reporter](const std::string &text) { reporter.warning(text); });
            out->file->keepBackupAs(out->backup);
            out->file->writeBehind(options.durable);
        }
        // The cached pages of the file it replaces are released for its use once they are no
        // longer compared, unless that file is an input the run still reads (a run in place).
        run.deltas.push_back(std::make_unique<DeltaSink>(s.ok() ? out->file : nullptr, out->place,
                                                         !isOpenInput(state(), out->place)));
        run.sinks.push_back(run.deltas.back().get());
    }
    if (s.ok() && pass.progress != nullptr) {
        reporter.progress(pass.progress);
    }
}

// Translates what beginPass opened into its outputs and finishes them; touches nothing of the
// run but the pass's own inputs, outputs and outcome, and tells its warnings through context's
// reporter, so that it may run on a thread of its own.
void Run::workPass(const RunContext &context, PassRun &run) {
    const PassSpec &pass = *run.pass;
    Status &s = run.status;
    try {
        if (s.ok()) {
            const auto start = std::chrono::steady_clock::now();
            s = pass.translate(context, run.sinks, run.outcome);
            run.outcome.figures.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        for (const InputSlot &in : pass.inputs) {
            if (s.ok()) {
                s = in.file->checkUnchanged();
            }
            in.file->close();
        }
        for (std::size_t i = 0; i < pass.outputs.size(); ++i) {
            if (s.ok()) {
                s = run.deltas[i]->finish();
            }
            if (s.ok() && !run.dry) {
                s = pass.outputs[i]->file->finish(context.options.durable);
            }
        }
        // On a thread of its own, while the pass before may still be running: a sync changes no
        // name, and publishing the outputs meets its outcome.
        if (s.ok() && !run.dry && run.syncWhenDone) {
            for (const OutputSlot *out : pass.outputs) {
                static_cast<void>(out->file->syncData());
            }
        }
    } catch (const std::bad_alloc &) {
        run.outOfMemory = true;
    }
}

// Tells how a pass ended and records its outcome; fails with why, its outputs discarded.
Status Run::endPass(PassRun &run) {
    const Options &options = context_.options;
    Reporter &reporter = context_.reporter;
    const PassSpec &pass = *run.pass;
    const Status &s = run.status;
    if (run.outOfMemory || !s.ok()) {
        Status failed = Status::failure(
            run.outOfMemory ? "out of memory; " + labelsOf(pass.outputs) + " not written"
            : run.dry       ? s.message()
                            : s.message() + "; " + labelsOf(pass.outputs) + " not written");
        for (OutputSlot *out : pass.outputs) {
            out->file->discard();
            failed.add(out->file->takeLeftBehind());
        }
        return failed;
    }
    const PassOutcome &outcome = run.outcome;
    reporter.passSummary(summaryOf(outcome));
    if (record_ != nullptr && outcome.figures.ran && outcome.kind != PassOutcome::Kind::Picture) {
        (outcome.kind == PassOutcome::Kind::Map ? record_->map : record_->statics) =
            outcome.figures;
        const LineCounts &counts = outcome.counts;
        for (std::size_t i = 0; i < counts.matched.size() && i < record_->matched.size(); ++i) {
            record_->matched[i] += counts.matched[i];
            record_->changed[i] += counts.changed[i];
        }
    }
    for (std::size_t i = 0; i < pass.outputs.size(); ++i) {
        passesEnded_.insert(pass.outputs[i]);
        if (run.deltas[i]->unchanged()) {
            unchanged_.insert(pass.outputs[i]);
            reporter.unchangedOutput(pass.outputs[i]->place.label);
        } else if (run.dry) {
            tellOutcome(*pass.outputs[i]);
        }
    }
    if (options.dryRun) {
        reportLines(context_, pass.name, outcome.counts);
    }
    return Status();
}

bool Run::mayRunAlongside(const std::vector<PassSpec> &passes, std::size_t i) const {
    if (!context_.options.background || i + 1 >= passes.size() || passes[i].inputs.empty() ||
        passes[i + 1].inputs.empty()) {
        return false;
    }
    return !readLater(passes[i]);
}

std::unique_ptr<Run::Alongside> Run::startAlongside(const PassSpec &pass) {
    auto alongside = std::make_unique<Alongside>(context_, context_.reporter);
    Alongside *a = alongside.get();
    beginPass(pass, a->context, a->run);
    a->run.syncWhenDone = context_.options.durable;
    if (a->run.status.ok()) {
        a->started = a->thread.start([a] {
            workPass(a->context, a->run);
            return Status();
        });
    }
    return alongside;
}

Status Run::finishAlongside(Alongside &alongside) {
    alongside.join();
    if (!alongside.started) {
        workPass(alongside.context, alongside.run);
    }
    alongside.held->release();
    return endPass(alongside.run);
}

Run::Outcome Run::outcomeOf(const OutputSlot &out) const {
    const OutputPlace &place = out.place;
    const auto backupPath = [&] {
        return out.backup.empty() ? std::string()
                                  : place.directory->pathOf(place.base + out.backup);
    };
    // A dry run writes the picture and the report all the same.
    const bool dry = context_.options.dryRun && &out != &pictureOutput_ && &out != &reportOutput_;
    if (unchanged_.count(&out) != 0) {
        return {dry ? "would be unchanged" : "unchanged", ""};
    }
    if (published_.count(&out) != 0) {
        return replacing_.count(&out) != 0 ? Outcome{"replaced", backupPath()}
                                           : Outcome{"written", ""};
    }
    if (dry && place.directory != nullptr && passesEnded_.count(&out) != 0) {
        return finalFileIdentity(place).exists ? Outcome{"would be replaced", backupPath()}
                                               : Outcome{"would be written", ""};
    }
    return {"not written", ""};
}

void Run::tellOutcome(const OutputSlot &out) {
    const Outcome o = outcomeOf(out);
    const bool would = o.word.rfind("would", 0) == 0;
    if (o.word == "unchanged" || o.word == "would be unchanged" || o.word == "not written") {
        return; // told by unchangedOutput, or by the errors
    }
    std::string text = out.place.label + ": " + o.word;
    if (o.word == "written" || o.word == "would be written") {
        text += " (a new file)";
    } else if (o.backup.empty()) {
        text += would ? " (no backup would be kept)" : " (no backup kept)";
    } else {
        text += std::string(would ? "; the previous file would be kept as "
                                  : "; the previous file is kept as ") +
                o.backup +
                (replacesBackup_.count(&out) != 0 ? " (in place of an older backup)" : "");
    }
    context_.reporter.summary(text);
}

// The options that publish the outputs of a run.
PublishOptions Run::publishing() const {
    PublishOptions p;
    p.durable = context_.options.durable;
    p.background = context_.options.background;
    // Each output has its own (see planBackups).
    p.backupSuffix.clear();
    return p;
}

// True when a later pass reads an output of pass, which must then be published before that
// pass starts.
bool Run::readLater(const PassSpec &pass) const {
    for (const auto &p : produced_) {
        for (const OutputSlot *out : pass.outputs) {
            if (p.second == out) {
                return true;
            }
        }
    }
    return false;
}

// Records how publishing the outputs of pass ended; fails with every error of it.
Status Run::settle(const PassSpec &pass, const PublishResult &r) {
    if (r.state == Published::Replaced) {
        for (const OutputSlot *out : pass.outputs) {
            // A kept output replaced nothing, and got no backup, unless the other file of its
            // group did: then its backup name holds it too.
            if (unchanged_.count(out) == 0) {
                published_.insert(out);
                tellOutcome(*out);
            } else if (out->file->backupRefreshed()) {
                context_.reporter.summary(
                    out->place.label + ": unchanged; " +
                    out->place.directory->pathOf(out->place.base + out->backup) +
                    " now holds it as well, so that the backups of " + labelsOf(pass.outputs) +
                    " are of one run");
            }
        }
    }
    Status problems;
    if (!r.status.ok()) {
        problems.add(r.state == Published::Kept
                         ? Status::failure(r.status.message() + "; " + labelsOf(pass.outputs) +
                                           " not written")
                         : Status::failure(r.status.message()));
    }
    for (const Status &removal : r.removals) {
        problems.add(removal);
    }
    return problems;
}

// Makes sure, before anything is published, that the descriptors the rest of the run opens are
// there to be had (each output's temporary, each input that an earlier pass writes, and the
// few the publishing opens for a moment), so that a low "ulimit -n" cannot stop the run halfway.
Status Run::reserveDescriptors(const std::vector<PassSpec> &passes) {
    std::size_t needed = produced_.size() + 4;
    for (const PassSpec &pass : passes) {
        needed += pass.outputs.size();
    }
    std::vector<int> held;
    int error = 0;
    while (held.size() < needed) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            break;
        }
        held.push_back(fd);
    }
    for (const int fd : held) {
        ::close(fd);
    }
    if (error == 0) {
        return Status();
    }
    return Status::failure("the run needs " + std::to_string(needed) +
                           " more open files than it may have: " + errorText(error) +
                           " (ulimit -n); nothing written");
}

// After a run that failed once an output was published: which outputs were replaced, where
// their previous files are, and which were not written.
void Run::reportPartialRun() {
    std::vector<OutputFate> outputs;
    for (const OutputSlot *out : askedOutputs_) {
        OutputFate fate;
        fate.label = out->place.label;
        if (unchanged_.count(out) != 0) {
            fate.kind = OutputFate::Kind::Unchanged;
        } else if (published_.count(out) == 0) {
            fate.kind = OutputFate::Kind::NotWritten;
        } else if (replacing_.count(out) == 0) {
            fate.kind = OutputFate::Kind::New;
        } else if (!out->backup.empty()) {
            fate.kind = OutputFate::Kind::Replaced;
            fate.backupPath = out->place.directory->pathOf(out->place.base + out->backup);
        } else {
            fate.kind = OutputFate::Kind::ReplacedLost;
        }
        outputs.push_back(std::move(fate));
    }
    context_.reporter.partialRun(outputs);
}

int Run::execute() {
    if (record_ == nullptr) {
        return translateAll();
    }
    record_->matched.assign(context_.lines.mappings.size(), 0);
    record_->changed.assign(context_.lines.mappings.size(), 0);
    int status = 1;
    const Status report = planReport();
    if (report.ok()) {
        status = translateAll();
    } else {
        context_.reporter.error(report);
        context_.reporter.nothingWritten();
    }
    return finishReport(status);
}

bool Run::prepareInventory(const PassSpec &pass) {
    // Only regular files: opening a pipe waits for a writer, which the run without the report
    // would never have done.
    for (const InputSlot &in : pass.inputs) {
        bool regular = false;
        for (const std::string &path : inputPathCandidates(*in.path)) {
            struct stat st {};
            if (!path.empty() && stat(path.c_str(), &st) == 0) {
                regular = S_ISREG(st.st_mode);
                break;
            }
        }
        if (!regular) {
            return false;
        }
    }
    const std::size_t noted = record_->inputs.size();
    std::vector<PlanLine> untold;
    const std::vector<PassSpec> one{pass};
    if (planOutputs(one, untold).ok() && openInputs(one).ok()) {
        return true;
    }
    for (const InputSlot &in : pass.inputs) {
        in.file->close();
    }
    record_->inputs.resize(noted);
    return false;
}

int Run::translateAll() {
    const Options &options = context_.options;
    Reporter &reporter = context_.reporter;
    const ConfigLines &lines = context_.lines;
    const Status strict =
        reporter.strictRefusal(context_.configName, lines.warningCount(), lines.badLines);
    if (!strict.ok()) {
        reporter.error(strict);
        return 1;
    }
    std::vector<PassSpec> all = passes();
    std::vector<PassSpec> asked;
    std::vector<std::size_t> inventoryOnly; // of all
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (isAsked(all[i])) {
            asked.push_back(all[i]);
        } else if (takesInventory(all[i])) {
            inventoryOnly.push_back(i);
        }
    }
    // Everything the run needs is checked before anything is created, locked or replaced, so
    // that a typo in the configuration cannot publish half of the job.
    std::vector<PlanLine> outputLines;
    const bool outputsOk = planOutputs(asked, outputLines).ok();
    for (const PlanLine &line : outputLines) {
        if (line.warning) {
            reporter.warning(line.text);
        } else {
            reporter.error(line.text);
        }
    }
    // A killed run may have left the previous file of an output, which a run in place reads,
    // without its name: the clean-up of leftovers, which needs the lock, gives it back first.
    if (outputsOk && !options.dryRun && plan_.finalNameToRestore()) {
        const Status locked = lockOutputs();
        if (!locked.ok()) {
            reporter.error(locked);
            return 1;
        }
    }
    Status planned = openInputs(asked);
    if (!inventoryOnly.empty()) {
        // In pass order among the asked ones, as far as they can run.
        std::vector<PassSpec> merged;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool inventory =
                std::find(inventoryOnly.begin(), inventoryOnly.end(), i) != inventoryOnly.end();
            if (inventory ? prepareInventory(all[i]) : isAsked(all[i])) {
                merged.push_back(all[i]);
            }
        }
        asked = std::move(merged);
    }
    for (const PassSpec &pass : asked) {
        askedOutputs_.insert(askedOutputs_.end(), pass.outputs.begin(), pass.outputs.end());
        askedInputs_.insert(askedInputs_.end(), pass.inputs.begin(), pass.inputs.end());
    }
    if (outputsOk && planned.ok()) {
        planned = planBackups(asked);
        if (planned.ok()) {
            planned = checkRunFiles(asked);
            filesChecked_ = true;
        }
    }
    reporter.error(planned);
    if (!outputsOk || !planned.ok()) {
        if (record_ != nullptr && !filesChecked_) {
            // The report is the one file such a run writes: never over another of the run's.
            const Status clash = checkRunFiles(asked, true);
            reporter.error(clash);
        }
        const bool oneLine = planned.ok() && folderRefused_ &&
                             std::count_if(outputLines.begin(), outputLines.end(),
                                           [](const PlanLine &line) { return !line.warning; }) == 1;
        if (!oneLine) {
            reporter.nothingWritten();
        }
        return 1;
    }
    // A dry run writes only the picture, and takes the locks for it.
    if ((!options.dryRun || !options.picture.empty()) && !asked.empty()) {
        Status ready = lockOutputs();
        if (ready.ok() && !options.dryRun) {
            ready = replanBackups(asked);
        }
        if (ready.ok()) {
            ready = reserveDescriptors(asked);
        }
        if (!ready.ok()) {
            reporter.error(ready);
            return 1;
        }
    }
    if (options.hasMapSize) {
        // Made only now that the inputs are known to fit the map, so their memory is the map's.
        regions_ = RegionSet(options.regions);
        if (!options.picture.empty()) {
            picture_ = std::make_unique<ChangePicture>(options.geometry, options.pictureScale,
                                                       &regions_, backgroundWorkWanted());
        }
        scope_ = PassScope{options.geometry, &regions_, picture_.get()};
        context_.scope = &scope_;
    }
    bool ok = true;
    // Each pass publishes its outputs as soon as it ends, each group replacing all its names or
    // none. The map is made durable and swapped in, and its previous file freed, on the helper
    // thread while the statics pass runs, unless that pass reads it; groups still change names
    // in pass order. A failed pass does not stop the next.
    std::vector<std::pair<const PassSpec *, PendingPublish>> pending;
    const auto joinPending = [&] {
        for (auto &p : pending) {
            const Status settled = settle(*p.first, p.second.wait());
            reporter.error(settled);
            ok = settled.ok() && ok;
        }
        pending.clear();
    };
    // The statics pass runs alongside the map pass where it reads nothing the map pass writes:
    // they share no file, and its lines are told after the map pass's, as if it had run after.
    std::unique_ptr<Alongside> alongside;
    std::size_t alongsideIndex = asked.size();
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const PassSpec &pass = asked[i];
        const bool startsNext = alongside == nullptr && mayRunAlongside(asked, i);
        if (startsNext) {
            alongsideIndex = i + 1;
        }
        if (pass.inputs.empty()) {
            // Whether the passes before it succeeded includes their publishing.
            joinPending();
        }
        if (pass.inputs.empty() && !ok) {
            // The picture draws what the passes before it did; after a failed one it would
            // show a part of the job as all of it.
            reporter.error(labelsOf(pass.outputs) + ": not written, since a pass failed");
            continue;
        }
        bool passed = false;
        try {
            const Status ran = i == alongsideIndex && alongside != nullptr
                                   ? finishAlongside(*alongside)
                                   : runPass(pass, startsNext ? &asked[i + 1] : nullptr, alongside);
            reporter.error(ran);
            passed = ran.ok();
        } catch (const std::bad_alloc &) {
            for (OutputSlot *out : pass.outputs) {
                out->file->discard();
            }
            reporter.error("out of memory; " + labelsOf(pass.outputs) + " not written");
        }
        if (!passed) {
            ok = false;
            continue;
        }
        if (options.dryRun && !pass.writesInDryRun) {
            continue;
        }
        std::vector<OutputFile *> files;
        for (const OutputSlot *out : pass.outputs) {
            files.push_back(out->file);
        }
        const bool publishHere = i + 1 == asked.size() || readLater(pass);
        if (publishHere && !pending.empty() && publishing().durable) {
            // The data of these outputs goes to disk while the group before is still being
            // published: a sync changes no name, so names still change in pass order. Its
            // outcome is what publishing this group meets.
            for (OutputFile *file : files) {
                static_cast<void>(file->syncData());
            }
        }
        joinPending();
        if (publishHere) {
            const Status settled = settle(pass, publishGroup(files, publishing()));
            reporter.error(settled);
            ok = settled.ok() && ok;
        } else {
            pending.emplace_back(&pass, publishInBackground(files, publishing()));
        }
    }
    joinPending();
    if (!ok && !options.dryRun) {
        reportPartialRun();
    }
    if (!keptInputs_.empty()) {
        std::vector<std::string> kept;
        for (const auto &[out, key] : keptInputs_) {
            if (published_.count(out) != 0) {
                kept.push_back(out->place.directory->pathOf(out->place.base + out->backup) +
                               " (the " + key + " input)");
            }
        }
        if (!kept.empty()) {
            reporter.warning("this run replaced its own input" +
                             std::string(kept.size() == 1 ? "" : "s") + "; the previous " +
                             (kept.size() == 1 ? "file is" : "files are") + " kept as " +
                             listed(kept) + " (--no-backup keeps none)");
        }
    }
    tellSkippedLines(reporter, context_.configName, lines);
    const Status written = reporter.finish();
    if (!written.ok()) {
        reporter.error(written);
        ok = false;
    }
    return ok ? 0 : 1;
}

Status Run::planReport() {
    const Options &options = context_.options;
    const std::string &path = options.report;
    if (path == "-") {
        return Status();
    }
    OutputSlot &report = reportOutput_;
    // A pipe, terminal or other device (/dev/stdout, /dev/null) takes the report as standard
    // output does: written straight, with no temporary, backup or rename.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 &&
        (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
        reportStream_ = true;
        return Status();
    }
    Status s = addUserPath(plan_, path, report.place, report.asked());
    if (s.ok()) {
        s = checkOutputPlace(report.place, WarningHandler());
    }
    if (s.ok()) {
        s = checkWritableDirectory(*report.place.directory);
    }
    if (s.ok() && !options.dryRun && !options.backupSuffix.empty()) {
        // Kept as every output is; a dry run keeps none of the files it writes.
        report.backup = backupSuffixFor(report.place.directory->fd(), report.place.base,
                                        options.backupControl, options.backupSuffix);
        plan_.noteBackup(report.place, report.place.base + report.backup);
        s = checkBackupPlace(report.place, report.backup);
    }
    std::vector<Status> conflicts;
    if (s.ok()) {
        // Neither the configuration nor an input, in place or not, may become the report; the
        // outputs and their backups are checked with the run's other files once planned.
        std::vector<RunFile> files;
        files.push_back(configurationFile());
        for (const auto &[key, input] : {std::make_pair("MAP", &state().config.mapPath),
                                         std::make_pair("IDX", &state().config.idxPath),
                                         std::make_pair("STATIC", &state().config.staticsPath)}) {
            for (const std::string &candidate : inputPathCandidates(*input)) {
                if (candidate.empty()) {
                    continue;
                }
                RunFile file = fileAtPath(FileRole::Input, candidate);
                file.label = std::string(key) + " input " + quoteText(*input);
                file.what = "the " + std::string(key) + " input";
                file.path = *input;
                files.push_back(file);
            }
        }
        appendOutputFiles(report, files);
        conflicts = conflictsOf(files);
    }
    if (!s.ok()) {
        report.place.directory = nullptr;
        std::string why = s.message();
        if (why.rfind(report.asked() + ": ", 0) == 0) {
            return s; // named by the option already
        }
        for (const std::string &own : {path, report.place.label}) {
            if (!own.empty() && why.rfind(own + ": ", 0) == 0) {
                why.erase(0, own.size() + 2);
            }
        }
        return Status::error(report.asked(), why);
    }
    Status problems;
    for (const Status &conflict : conflicts) {
        problems.add(conflict);
    }
    if (!problems.ok()) {
        report.place.directory = nullptr;
    }
    return problems;
}

int Run::finishReport(int status) {
    RunRecord &r = *record_;
    const Options &options = context_.options;
#if defined(__GLIBC__)
    // The passes' buffers, freed, stay with the allocator; given back before the report's
    // text is made, they do not add to its peak.
    malloc_trim(0);
#endif
    r.arguments = options.arguments;
    r.config = configPath_;
    r.dryRun = options.dryRun;
    r.exitStatus = status;
    r.problems = context_.lines.problems;
    r.unlistedProblems = context_.lines.unlistedProblems;
    r.mappings = context_.lines.mappings;
    r.idleMappings = context_.lines.idleMappings;
    r.hasMapSize = options.hasMapSize;
    r.geometry = options.geometry;
    r.regions = options.regions;
    r.picture = options.picture;
    for (const InputSlot &in : askedInputs_) {
        const bool noted =
            std::any_of(r.inputs.begin(), r.inputs.end(),
                        [&in](const RecordedInput &known) { return known.key == in.key; });
        if (!noted) {
            r.inputs.push_back(RecordedInput{in.key, *in.path, "", 0, false});
        }
    }
    for (const OutputSlot *out : askedOutputs_) {
        RecordedOutput o;
        o.name = out->name;
        const OutputPlace &place = out->place;
        o.path = place.directory != nullptr ? place.directory->pathOf(place.base) : place.label;
        const bool written = published_.count(out) != 0;
        const bool kept = unchanged_.count(out) != 0 && !options.dryRun;
        const Outcome fate = outcomeOf(*out);
        o.outcome = fate.word;
        struct stat st {};
        if ((written || kept) && fstatat(place.directory->fd(), place.base.c_str(), &st, 0) == 0) {
            o.hasSize = true;
            o.size = static_cast<std::uint64_t>(st.st_size);
        }
        o.backup = fate.backup;
        r.outputs.push_back(o);
    }
    // Where two of the run's files lead to one, the report may be one of them: it is not
    // written then.
    if (reportRefused_ || (options.report != "-" && !reportStream_ &&
                           (reportOutput_.place.directory == nullptr || plan_.aliased()))) {
        return 1;
    }
    // A report that may wait for its reader (standard output, a pipe, a terminal) is written
    // once other runs may write the folders: it touches none of their files.
    if (options.report == "-" || reportStream_) {
        plan_.unlockAll();
    }
    const OutputPlace *place = options.report == "-" ? nullptr : &reportOutput_.place;
    bool replaced = false;
    const Status s = reportStream_ ? writeReportStraight(reportText(r), options.report)
                                   : writeReport(reportText(r), place, options.durable,
                                                 reportOutput_.backup, &replaced);
    if (s.ok()) {
        return status;
    }
    const std::string asked = reportOutput_.asked();
    if (!replaced) {
        context_.reporter.error(Status::error(
            asked, s.message() + (reportCutShort(s) ? std::string() : "; report not written")));
        if (status == 0 && !options.dryRun) {
            reportPartialRun(); // what the run published all the same
        }
        return 1;
    }
    // The report stands but says the run succeeded, which it did not: written again with the
    // failure in it, so that the report and the exit status agree.
    context_.reporter.error(Status::error(asked, s.message()));
    r.exitStatus = 1;
    // Over the report just written: its backup, if any, already holds the previous file.
    const Status again = writeReport(reportText(r), place, false);
    if (!again.ok()) {
        context_.reporter.error(
            Status::error(asked, again.message() + "; the report there says exit status " +
                                     std::to_string(status) + ", which is wrong"));
    }
    return 1;
}

} // namespace

int runUpdate(const Options &options, const std::string &config, Reporter &reporter) {
    reporter.configure(options.quiet, options.dryRun, options.verbose, options.strict);
    // The report keeps every error and warning that follows the configuration's own lines.
    RunRecord record;
    const bool reporting = !options.report.empty();
    reporter.takeStandardOutput(options.report == "-");
    const std::string configName = config == "-" ? "standard input" : config;
    // The run's state lives as long as this call: a second run in the process starts afresh.
    RunState state;
    // Only a dry run and a report list the mapping lines.
    state.config.keepMappings = options.dryRun || reporting;
    const std::string configBeforeRead = RememberedRun::configIdentity(config);
    const Status why = readRunConfig(config, reporter, state.config);
    if (!why.ok()) {
        reporter.error(why);
        return 1;
    }
    if (!state.config.keepMappings) {
        // Nothing counts what each line did.
        state.config.dropLineOrigins();
    }
    // A run whose files are all as the last run here left them would write what they hold.
    const RememberedRun remembered(options, config, state.config, configBeforeRead);
    if (remembered.holds()) {
        reporter.summary(remembered.unchangedText());
        tellSkippedLines(reporter, configName, state.config);
        return 0;
    }
    if (reporting) {
        reporter.keep(&record.errors, &record.warnings);
    }
    Run run(options, reporter, state, configName, config, reporting ? &record : nullptr);
    const int status = run.execute();
    // Recorded while the run still holds the folders' locks, so that no other run's outputs
    // are taken for this one's.
    if (status == 0) {
        remembered.remember();
    }
    reporter.keep(nullptr, nullptr);
    return status;
}
