// What a run did, as values: its inputs and outputs, the configuration's problems, what each
// mapping line and each pass did, and which ids the files hold before and after. The run fills
// one when --report asks for it; report.cpp writes it as JSON (docs/report.md).
#ifndef UPDATEMAP_TOOL_RUN_RECORD_H
#define UPDATEMAP_TOOL_RUN_RECORD_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/config/config_reader.h"
#include "tool/config/translation_table.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/id_table.h"
#include "tool/platform/zeroed_memory.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Counts of the 65536 ids of one kind before and after a run; empty while nothing was counted.
struct IdCounts {
    IdTable before;
    IdTable after;
};

// The ids the passes met: terrain ids over the map's cells, art ids and hues over the records
// as the statics pass copies them.
struct Inventory {
    IdCounts terrain;
    IdCounts art;
    IdCounts hue;
};

// Counts the 16-bit little-endian ids at fixed offsets of the units of a stream given in pieces
// of any size; a unit is counted only once it is whole, so that bytes after the last whole unit
// count nothing.
class UnitIdCounter {
public:
    // Units of unitSize bytes; an id at first, first + step, ... (count of them) in each.
    // counts is set to 65536 zeros, and holds the counts once the counter is destroyed.
    UnitIdCounter(std::size_t unitSize, std::size_t first, std::size_t step, std::size_t count,
                  IdTable &counts);
    ~UnitIdCounter();
    UnitIdCounter(const UnitIdCounter &) = delete;
    UnitIdCounter &operator=(const UnitIdCounter &) = delete;
    void add(const std::uint8_t *data, std::size_t size);

private:
    static constexpr std::size_t kLanes = 4;
    // Lanes a cache line more than 256 KiB apart, so that an id's counts in them do not share
    // their offset in a page (see the map pass's counter).
    static constexpr std::size_t kLaneStride = IdTable::kIds + 16;
    // Ids counted into the lanes before they are added to counts, well below what 32 bits hold.
    static constexpr std::uint64_t kFlushEvery = std::uint64_t{1} << 30;
    void countUnit(const std::uint8_t *unit);
    std::uint32_t *lanes() const;
    // Adds the lanes to counts.
    void flush();

    std::size_t unitSize_;
    std::size_t first_;
    std::size_t step_;
    std::size_t count_;
    IdTable &counts_;
    ZeroedMemory lanes_;                // kLanes tables of 65536 32-bit counts, kLaneStride apart
    std::uint64_t pending_ = 0;         // ids counted into lanes_ since the last flush
    std::vector<std::uint8_t> partial_; // the start of a unit cut between pieces
};

// The counts after a translation through table, of the 65536 ids counted before at before; of
// them, translated counts the ones translated (null: all).
IdTable countsAfter(const std::uint64_t *before, const std::uint64_t *translated,
                    const TranslationTable &table);

// A source that counts, as unitCounter says, what it reads from another.
class CountingSource : public ByteSource {
public:
    CountingSource(ByteSource &source, UnitIdCounter &counter)
        : source_(source), counter_(counter) {}
    Status read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) override;

private:
    ByteSource &source_;
    UnitIdCounter &counter_;
};

// A sink that counts, as unitCounter says, what it hands on to another.
class CountingIdSink : public ByteSink {
public:
    CountingIdSink(ByteSink &sink, UnitIdCounter &counter) : sink_(sink), counter_(counter) {}
    Status write(const std::uint8_t *data, std::size_t count) override;

private:
    ByteSink &sink_;
    UnitIdCounter &counter_;
};

// What a pass did.
struct PassFigures {
    bool ran = false;             // the pass ran to its end
    std::uint64_t units = 0;      // cells or records read
    std::uint64_t changed = 0;    // of them, those whose terrain or art id changed
    std::uint64_t hueChanged = 0; // records whose hue changed
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    double seconds = 0;
};

// An input of the run.
struct RecordedInput {
    std::string key;    // "MAP", "IDX", "STATIC"
    std::string path;   // as the configuration writes it
    std::string opened; // the path that opened, "" when none did
    std::uint64_t size = 0;
    bool regular = false; // size is the file's (a pipe's is what was read)
};

// An output of the run.
struct RecordedOutput {
    std::string name;    // "map.mul", ..., or "picture"
    std::string path;    // where its final file is
    std::string outcome; // "written", "unchanged" or "not written"
    bool hasSize = false;
    std::uint64_t size = 0;
    std::string backup; // where its previous file was kept, or ""
};

// The number of the report's format, changed whenever a name's meaning or a value's shape
// changes (docs/report.md).
constexpr int kReportFormat = 2;

// Everything a report holds.
struct RunRecord {
    std::vector<std::string> arguments;
    std::string config;
    bool dryRun = false;
    int exitStatus = 0;
    std::vector<RecordedInput> inputs;
    std::vector<RecordedOutput> outputs;
    std::vector<ConfigProblem> problems;
    std::size_t unlistedProblems = 0;   // problems beyond those listed, only counted
    std::vector<MappingLine> mappings;  // as ConfigLines::mappings
    std::vector<std::uint64_t> matched; // per mapping line, when a pass counted them
    std::vector<std::uint64_t> changed;
    std::vector<MappingLine> idleMappings; // lines that gave no id a value, ids 0
    PassFigures map;
    PassFigures statics;
    bool hasMapSize = false;
    MapGeometry geometry;
    std::vector<CellRect> regions;
    std::string picture;
    Inventory inventory;
    std::vector<std::string> errors;   // every error line of the run, as shown
    std::vector<std::string> warnings; // every warning line after the configuration's
};

// The report as JSON text, ending with a line feed.
std::string reportText(const RunRecord &record);
// Writes text to standard output, or to the final file of place, which replaces its name
// whole or not at all; with durable set, on disk before its name changes; its previous file kept
// as its name + backupSuffix where that is not empty. On failure, replaced (when given) says
// whether the name holds text all the same (a failed sync of its folder).
Status writeReport(const std::string &text, const struct OutputPlace *place, bool durable,
                   const std::string &backupSuffix = "", bool *replaced = nullptr);
// Writes text to the pipe, terminal or device at path as it is, with no temporary.
Status writeReportStraight(const std::string &text, const std::string &path);
// True when the failure s of writeReport or writeReportStraight left part of the report there.
bool reportCutShort(const Status &s);

#endif // UPDATEMAP_TOOL_RUN_RECORD_H
