// Telling an input that is plainly not the kind of file its key names.
#include "tool/run/input_kinds.h"

#include "tool/base/little_endian.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/statics_records.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// Bytes of the start of a file that its kind is told by: enough for a pattern, few enough
// to cost nothing next to the pass.
constexpr std::size_t kSampledBytes = std::size_t{64} * 1024;
// Entries of the start of an index whose fit is looked at.
constexpr std::size_t kSampledEntries = 4096;
// Entries with records the sample must hold for the index to be judged at all.
constexpr std::size_t kJudgedEntries = 4;
// Bytes a map must hold for its layout to be judged: a few blocks, for a pattern to show.
constexpr std::uint64_t kJudgedMapBytes = 1024;

// The share of bytes that equal the byte lag places further on.
double agreementAt(const std::vector<std::uint8_t> &bytes, std::size_t lag) {
    if (bytes.size() <= lag) {
        return 0;
    }
    std::size_t same = 0;
    for (std::size_t i = 0; i + lag < bytes.size(); ++i) {
        same += bytes[i] == bytes[i + lag] ? 1U : 0U;
    }
    return static_cast<double>(same) / static_cast<double>(bytes.size() - lag);
}

} // namespace

Status checkLooksLikeMap(RandomByteSource &map, const std::string &label) {
    const std::uint64_t size = map.size();
    if (size % kMapBlockSize == 0 || size < kJudgedMapBytes) {
        return Status();
    }
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kSampledBytes)));
    Status s = map.readAt(0, bytes.data(), bytes.size());
    if (!s.ok()) {
        return s;
    }
    // A map's cells are 3 bytes: the high bytes of small ids, and neighbouring cells of one
    // area, agree 3 apart at least as often as at any stride that is no multiple of 3.
    // Statics records (7 bytes) and index entries (12) agree most at their own stride,
    // whatever their contents; a map of one flat area agrees at every stride alike.
    constexpr double kMargin = 0.1;
    constexpr double kLeast = 0.2;
    const double cells = agreementAt(bytes, kMapCellSize);
    const double records = agreementAt(bytes, kStaticRecordSize);
    const double entries = agreementAt(bytes, kIndexEntrySize);
    const bool asRecords = records >= kLeast && records > cells + kMargin;
    const bool asEntries = entries >= kLeast && entries > cells + kMargin;
    if (!asRecords && !asEntries) {
        return Status();
    }
    const bool recordsWin = asRecords && (!asEntries || records >= entries);
    return Status::error(label, "not a map: no whole number of " + std::to_string(kMapBlockSize) +
                                    "-byte blocks, and laid out as " +
                                    (recordsWin ? "statics data" : "a statics index") +
                                    " is; check MAP=");
}

Status checkIndexFitsData(RandomByteSource &index, std::uint64_t dataSize,
                          const std::string &indexLabel, const std::string &dataLabel) {
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(index.size() / kIndexEntrySize, kSampledEntries));
    std::vector<std::uint8_t> bytes(count * kIndexEntrySize);
    Status s = index.readAt(0, bytes.data(), bytes.size());
    if (!s.ok()) {
        return s;
    }
    std::size_t withRecords = 0;
    std::size_t outside = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t offset = le::load32(bytes.data() + i * kIndexEntrySize);
        const std::uint32_t length = le::load32(bytes.data() + i * kIndexEntrySize + 4);
        if (offset == kNoRecords || length == 0) {
            continue;
        }
        ++withRecords;
        outside += offset >= dataSize ? 1U : 0U;
    }
    // A damaged index has a few entries that start past the end, or many that run past it
    // (a data file cut short), which the pass cuts and warns about; the data file given as the
    // index reads as offsets far beyond the index given as the data.
    if (withRecords < kJudgedEntries || outside * 2 <= withRecords) {
        return Status();
    }
    return Status::error(indexLabel, std::to_string(outside) + " of " +
                                         std::to_string(withRecords) +
                                         " entries start past the end of " + dataLabel +
                                         ": are IDX and STATIC swapped?");
}
