// Publishing a group of finished outputs: every output of the group replaces its final name, or
// none does. With durable set, each output's data is on disk before its name changes and the
// directories are synced after. The clean-up of a fatal signal waits while names change. The
// previous files are then freed, or kept as backups.
#ifndef UPDATEMAP_TOOL_GROUP_SWAP_H
#define UPDATEMAP_TOOL_GROUP_SWAP_H

#include "tool/base/status.h"
#include "tool/files/output_file.h"
#include "tool/platform/background_io.h"

#include <memory>
#include <string>
#include <vector>

// How a run publishes.
struct PublishOptions {
    bool durable = true;      // data and names on disk before a group counts as published
    bool background = true;   // publishInBackground uses a helper thread (backgroundWorkWanted)
    std::string backupSuffix; // each replaced file is kept as NAME+suffix; "" keeps none
};

// How publishing a group ended.
enum class Published {
    Kept,     // no name changed; the names keep their previous contents
    Replaced, // every name holds its new contents
    Mixed,    // a name changed and could not be restored; the message says which
};

// The outcome of publishing one group.
struct PublishResult {
    Published state = Published::Kept;
    Status status;                // why, when the group is not cleanly replaced
    std::vector<Status> removals; // previous files that could not be removed, and where they are
};

// Publishes group now, on the calling thread.
PublishResult publishGroup(const std::vector<OutputFile *> &group, const PublishOptions &options);

// A group being published on the helper thread.
class PendingPublish {
public:
    PendingPublish() : work_(std::make_unique<Work>()) {}
    // Waits for the publishing when nobody did.
    ~PendingPublish() = default;
    PendingPublish(PendingPublish &&) = default;
    PendingPublish &operator=(PendingPublish &&) = default;

    // Waits until the group is published and its previous files freed; the outcome. Once.
    PublishResult wait();

private:
    friend PendingPublish publishInBackground(std::vector<OutputFile *> group,
                                              const PublishOptions &options);
    struct Work {
        PublishResult result;
        std::vector<OutputFile *> group;
        HelperThread job{"publish"}; // destroyed first, so the job ends before its result goes
    };
    std::unique_ptr<Work> work_;
};

// Publishes group as publishGroup does, on the helper thread when options.background is set;
// the outputs must not be touched until wait() returns.
PendingPublish publishInBackground(std::vector<OutputFile *> group, const PublishOptions &options);

#endif // UPDATEMAP_TOOL_GROUP_SWAP_H
