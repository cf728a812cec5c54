// Publishing a group of outputs all or nothing, with their backups (see group_swap.h).
#include "tool/files/group_swap.h"

#include "tool/base/wording.h"
#include "tool/platform/process_guard.h"

#include <set>

namespace {

// The labels of outputs in the directory that were replaced (kept set: that were kept), or ""
// for none: "a", "a and b".
std::string labelsIn(const std::vector<OutputFile *> &outputs,
                     const std::set<const OutputFile *> &keptOnes, const OutputDirectory *only,
                     bool kept) {
    std::vector<std::string> names;
    for (const OutputFile *out : outputs) {
        if (out->place().directory == only && (keptOnes.count(out) != 0) == kept) {
            names.push_back(out->label());
        }
    }
    return names.empty() ? std::string() : listed(names);
}

// The suffix the previous file of out is kept under: the group's, else the output's own.
const std::string &suffixOf(const OutputFile *out, const PublishOptions &options) {
    return options.backupSuffix.empty() ? out->backupSuffix() : options.backupSuffix;
}

// Gives the outputs' previous files their backup names before any swap, so that a previous
// file never has only a temporary's name. A failure takes back the backups made so far; the
// text of what that could not restore is added to why.
bool makeBackups(const std::vector<OutputFile *> &group, const PublishOptions &options,
                 Status &why) {
    // Where one output of the group is replaced and keeps a backup, an output kept because it
    // is the file there, whose backup name holds an older backup, gets that name too (a link),
    // so that the backups of a group are of one run: moving them back (the statics pair
    // together) gives a pair that belongs together, not a kept index's older backup beside the
    // data it was not made with.
    bool replacedWithBackup = false;
    for (const OutputFile *out : group) {
        replacedWithBackup =
            replacedWithBackup || (!out->kept() && !suffixOf(out, options).empty() &&
                                   finalFileIdentity(out->place()).exists);
    }
    for (OutputFile *out : group) {
        if (!suffixOf(out, options).empty()) {
            why = out->stageBackup(suffixOf(out, options), replacedWithBackup);
            if (!why.ok()) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        why = group[i]->makeBackup();
        if (why.ok()) {
            continue;
        }
        std::string text = why.message();
        for (std::size_t j = i; j-- > 0;) {
            const Status undo = group[j]->unmakeBackup();
            if (!undo.ok()) {
                text += "; " + undo.message();
            }
        }
        why = Status::failure(text);
        return false;
    }
    return true;
}

// Swaps in every output of group or none, with the clean-up of signals held off by the caller.
// When the swap of one fails, those before it are swapped back; one that cannot be keeps both
// its new file and, under a name the message gives, its previous one.
void swapGroup(const std::vector<OutputFile *> &group, const PublishOptions &options,
               PublishResult &result) {
    for (OutputFile *out : group) {
        result.status = out->nameTemporary();
        if (!result.status.ok()) {
            return;
        }
    }
    if (!makeBackups(group, options, result.status)) {
        return;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        result.status = group[i]->swapIn();
        if (result.status.ok()) {
            continue;
        }
        std::vector<std::string> restored;
        std::string lost;
        for (std::size_t j = i; j-- > 0;) {
            const Status undo = group[j]->swapBack();
            if (undo.ok()) {
                restored.push_back(group[j]->label());
                continue;
            }
            lost += "; " + undo.message();
            if (!group[j]->backupPath().empty()) {
                lost += "; its previous contents are kept as " + group[j]->backupPath();
            } else if (!group[j]->previousName().empty()) {
                lost += "; its previous contents are kept as " + group[j]->setPreviousAside();
            }
            (void)group[j]->settle("");
            group[j]->keepPrevious();
        }
        std::string text = result.status.message();
        if (lost.empty()) {
            // Every name holds its previous file again; so do the backup names.
            for (OutputFile *out : group) {
                const Status undo = out->unmakeBackup();
                if (!undo.ok()) {
                    text += "; " + undo.message();
                }
            }
        }
        if (!lost.empty()) {
            result.state = Published::Mixed;
            text += lost;
        } else if (!restored.empty()) {
            text += "; " + listed(restored) + " restored";
        }
        result.status = Status::failure(text);
        return;
    }
    result.state = Published::Replaced;
}

// Turns the previous files of a replaced group into backups, or leaves them to be removed.
void settleGroup(const std::vector<OutputFile *> &group, const PublishOptions &options,
                 PublishResult &result) {
    std::string failures;
    for (OutputFile *out : group) {
        const Status s = out->settle(suffixOf(out, options));
        if (!s.ok()) {
            failures += (failures.empty() ? "" : "; ") + s.message();
        }
    }
    if (!failures.empty()) {
        result.status = Status::failure(failures);
    }
}

} // namespace

PublishResult publishGroup(const std::vector<OutputFile *> &group, const PublishOptions &options) {
    PublishResult result;
    // Which outputs are the files there, kept: settling makes every output published.
    std::set<const OutputFile *> keptOnes;
    for (const OutputFile *out : group) {
        if (out->kept()) {
            keptOnes.insert(out);
        }
    }
    // Waiting for the data happens before any name changes.
    for (OutputFile *out : group) {
        if (result.status.ok() && options.durable) {
            result.status = out->syncData();
        }
    }
    {
        CleanupHold hold;
        if (result.status.ok()) {
            swapGroup(group, options, result);
        }
        if (result.state == Published::Replaced) {
            settleGroup(group, options, result);
        }
        std::set<OutputDirectory *> touched;
        if (result.state != Published::Kept && options.durable) {
            for (OutputFile *out : group) {
                touched.insert(out->place().directory);
            }
        }
        for (OutputDirectory *dir : touched) {
            const Status s = dir->sync();
            if (!s.ok() && result.state == Published::Replaced && result.status.ok()) {
                // Only what was replaced can be undone; a kept file was there before.
                const std::string replaced = labelsIn(group, keptOnes, dir, false);
                const std::string kept = labelsIn(group, keptOnes, dir, true);
                std::string text = s.message();
                if (!replaced.empty()) {
                    text += "; " + replaced + " replaced, but a crash now could undo that";
                }
                if (!kept.empty()) {
                    text += "; " + kept + " kept as " +
                            (kept.find(" and ") == std::string::npos ? "it was" : "they were");
                }
                result.status = Status::failure(text);
            }
        }
    }
    // The previous files go last: freeing a large file takes time that no longer holds up the
    // names (a signal meanwhile still removes them through their registration).
    for (OutputFile *out : group) {
        if (result.state == Published::Replaced) {
            const Status removed = out->removePrevious();
            if (!removed.ok()) {
                result.removals.push_back(removed);
            }
        }
        out->discard();
        const Status left = out->takeLeftBehind();
        if (!left.ok()) {
            result.removals.push_back(left);
        }
    }
    return result;
}

PublishResult PendingPublish::wait() {
    const Status failed = work_->job.join();
    if (!failed.ok()) {
        // It stopped before the group's outcome was set: nothing was published, and the
        // outputs go as those of any group that could not be published.
        work_->result.status = failed;
        for (OutputFile *out : work_->group) {
            out->discard();
        }
    }
    return work_->result;
}

PendingPublish publishInBackground(std::vector<OutputFile *> group, const PublishOptions &options) {
    PendingPublish pending;
    PendingPublish::Work *work = pending.work_.get();
    work->group = std::move(group);
    work->job.run(
        [work, options] {
            work->result = publishGroup(work->group, options);
            return Status();
        },
        options.background);
    return pending;
}
