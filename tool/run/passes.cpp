// The passes of a run as data, and how each is applied to the run's inputs and outputs.
#include "tool/run/passes.h"

#include "text/ustring.h"
#include "tool/base/listing.h"
#include "tool/base/wording.h"
#include "tool/files/delta_sink.h"
#include "tool/map/change_picture.h"
#include "tool/run/input_kinds.h"
#include "tool/run/run_state.h"

#include <algorithm>
#include <cstdint>
#include <utility>

bool hasMappings(const Config &config, const std::string &pass) {
    return std::any_of(std::begin(kMappingTypes), std::end(kMappingTypes),
                       [&](const MappingType &type) {
                           return type.pass == pass && !(config.*type.table).empty();
                       });
}

std::string OutputSlot::asked() const {
    return std::string(option) + " " + quoteText(*userPath);
}

namespace {

// Adds to counts, for each id of table, what its line did: byId counts the units with that
// id, changedById (or, when null, byId where the id maps to another) those it changed.
void countLines(const TranslationTable &table, const std::vector<std::uint64_t> &byId,
                const std::vector<std::uint64_t> *changedById, LineCounts &counts) {
    for (const std::uint16_t id : table.keys()) {
        const std::uint32_t line = table.origin(id);
        counts.matched[line] += byId[id];
        counts.changed[line] += changedById != nullptr   ? (*changedById)[id]
                                : table.lookup(id) != id ? byId[id]
                                                         : 0;
    }
}

// What each mapping line of the types that pass applies did, from what the pass counted for
// each type (tallyOf, from its letter to a LineTally).
template <typename TallyOf>
LineCounts passLineCounts(const RunContext &run, const std::string &pass, TallyOf tallyOf) {
    LineCounts counts{std::vector<std::uint64_t>(run.lines.mappings.size()),
                      std::vector<std::uint64_t>(run.lines.mappings.size())};
    for (const MappingType &type : kMappingTypes) {
        if (type.pass == pass) {
            const LineTally tally = tallyOf(type.letter);
            countLines(run.state.config.*type.table, *tally.byId, tally.changedById, counts);
        }
    }
    return counts;
}

// Notes the open pair of state as checked, packed or not.
void noteCheckedPair(RunState &state, bool packed) {
    const InputFile &index = state.idx;
    const InputFile &data = state.statics;
    state.checkedPair =
        packed ? CheckedPair{true,          index.device(), index.inode(), index.size(),
                             data.device(), data.inode(),   data.size()}
               : CheckedPair();
}

// True when the check found the open pair of state packed; forgets it, so that it is never
// taken for another pair.
bool takeCheckedPacked(RunState &state) {
    const CheckedPair pair = state.checkedPair;
    state.checkedPair = CheckedPair();
    return pair.packed && state.idx.isFile(pair.indexDevice, pair.indexInode) &&
           state.idx.size() == pair.indexSize &&
           state.statics.isFile(pair.dataDevice, pair.dataInode) &&
           state.statics.size() == pair.dataSize;
}

// Sets differs when the final file of delta is not of map's size, or when a page of the blocks
// that meet scope's regions, translated, is not what it holds there; reads those pages only.
Status regionPagesDiffer(InputFile &map, const MappingTables &tables, const PassScope &scope,
                         DeltaSink &delta, bool &differs) {
    differs = delta.finalSize() != map.size();
    if (differs) {
        return Status();
    }
    MapResult probed;
    // Once a page differs, the rest are only walked.
    return translateMapRegions(
        map, tables, scope, probed,
        [&](std::uint64_t offset, const std::uint8_t *data, std::size_t count) {
            bool holds = true;
            Status s = differs ? Status() : delta.finalHolds(offset, data, count, holds);
            differs = differs || !holds;
            return s;
        });
}

} // namespace

Status translateMapPass(const RunContext &run, const std::vector<ByteSink *> &sinks,
                        PassOutcome &outcome) {
    MapResult result;
    std::vector<std::uint64_t> cellsById;
    const bool dry = run.options.dryRun;
    const bool counting = run.countsLines();
    // A region run of a map that fills its size exactly, where the output's folder can share
    // the input's blocks: the output starts as a clone of the input, and only the pages of
    // blocks that meet a region are read, translated and written. Where it cannot share them,
    // a first run starts from an in-kernel copy instead, but not for a picture, which reads
    // the whole map anyway: reading and writing it once cost less than copying it and reading
    // it again, on the picture's thread too (measured 8 to 10 % less).
    auto *delta = dynamic_cast<DeltaSink *>(sinks[0]);
    const PassScope *scope = run.scope;
    InputFile &mapfile = run.state.map;
    const std::string &bmapfile = run.state.config.mapPath;
    const MappingTables &tables = run.state.config;
    bool cellsAreBefore = false; // the inventory's counts before are cellsById
    ChangePicture *picture = scope != nullptr ? scope->picture : nullptr;
    if (picture != nullptr && mapfile.isRegular()) {
        // The picture reads the map again on a thread of its own, for the terrain behind the
        // changes; the pass hands it nothing but the changed cells.
        picture->drawMapFrom(mapfile);
    }
    // Translates the whole map, counting every cell by its id as read into counts unless it is
    // null: on a thread of its own, which reads the map again, where it can (translated and
    // counted at once, the cells cost the pass three times what translating them does).
    const auto translateCountingAll = [&](std::vector<std::uint64_t> *counts) {
        MapIdCount count;
        if (counts != nullptr && run.options.background && mapfile.isRegular() &&
            count.start(mapfile)) {
            const Status translated = translateMapInput(run.reporter, mapfile, bmapfile, tables,
                                                        *sinks[0], result, nullptr, scope);
            const Status counted = count.finish(*counts);
            return translated.ok() ? counted : translated;
        }
        return translateMapInput(run.reporter, mapfile, bmapfile, tables, *sinks[0], result, counts,
                                 scope);
    };
    Status s;
    const bool regions = scope != nullptr && scope->regions != nullptr && !scope->regions->empty();
    const bool regionsAlone = !dry && run.inventory == nullptr && delta != nullptr && regions &&
                              mapfile.isRegular() &&
                              mapfile.size() == scope->geometry.blocks() * kMapBlockSize;
    bool overInput =
        regionsAlone && delta->cloneInput(mapfile.descriptor(), scope->picture == nullptr);
    if (regionsAlone && !overInput && scope->picture == nullptr && delta->comparesFinal()) {
        // A file is there that the input's blocks cannot be shared with. Outside the regions
        // the output is the input, so when a page of the regions differs from the file there
        // (the file of another configuration's run), the output is the input copied inside the
        // kernel with those pages written over it, and neither file is read whole to find where
        // they part. When every page of the regions is the file's, it may be the output: it is
        // compared as it is written, and kept when identical.
        bool differs = false;
        s = regionPagesDiffer(mapfile, tables, *scope, *delta, differs);
        if (s.ok() && differs) {
            s = delta->copyInputOverFinal(mapfile.descriptor(), overInput);
        }
    }
    if (s.ok() && overInput) {
        s = translateMapRegions(
            mapfile, tables, *scope, result,
            [delta](std::uint64_t offset, const std::uint8_t *data, std::size_t count) {
                return delta->writePages(offset, data, count);
            });
    } else if (s.ok() && run.inventory != nullptr) {
        // The map as read, whole blocks only; with regions, every cell. What the pass makes of
        // it follows from the cells it translated: all of them, or those counted in cellsById.
        IdCounts &terrain = run.inventory->terrain;
        if (regions) {
            UnitIdCounter before(kMapBlockSize, kMapHeaderSize, kMapCellSize, kMapCellsPerBlock,
                                 terrain.before);
            CountingSource source(mapfile, before);
            s = translateMapInput(run.reporter, source, bmapfile, tables, *sinks[0], result,
                                  &cellsById, scope);
        } else {
            // Every cell is translated, and counted as read.
            s = translateCountingAll(&cellsById);
            cellsAreBefore = true;
        }
        if ((cellsAreBefore || !terrain.before.empty()) && cellsById.size() == IdTable::kIds) {
            terrain.after = countsAfter(cellsAreBefore ? cellsById.data() : terrain.before.data(),
                                        cellsById.data(), tables.terrain);
        }
    } else if (s.ok() && regions) {
        // Only the cells in the regions are counted, as they are translated.
        s = translateMapInput(run.reporter, mapfile, bmapfile, tables, *sinks[0], result,
                              dry ? &cellsById : nullptr, scope);
    } else if (s.ok()) {
        s = translateCountingAll(dry ? &cellsById : nullptr);
    }
    if (picture != nullptr) {
        // Before the map is closed, whatever became of the pass.
        const Status drawn = picture->finishMap();
        if (s.ok()) {
            s = drawn;
        }
    }
    if (s.ok() && run.options.hasMapSize) {
        // A piped map shows its size only now.
        s = checkFileSize(run.options.geometry, inputLabel("MAP", bmapfile).c_str(),
                          result.blocks * kMapBlockSize + result.trailingBytes, kMapBlockSize);
    }
    if (s.ok()) {
        outcome.kind = PassOutcome::Kind::Map;
        if (counting) {
            // Every map line counts cells by terrain id as read.
            outcome.counts = passLineCounts(run, "map", [&](char) {
                return LineTally{&cellsById, nullptr};
            });
        }
        if (cellsAreBefore) {
            run.inventory->terrain.before.copy(cellsById.data());
        }
        const std::uint64_t bytes = result.blocks * kMapBlockSize + result.trailingBytes;
        outcome.figures = PassFigures{
            true, result.blocks * kMapCellsPerBlock, result.cellsChanged, 0, bytes, bytes, 0};
    }
    return s;
}

Status translateStaticsPass(const RunContext &run, const std::vector<ByteSink *> &sinks,
                            PassOutcome &outcome) {
    StaticsResult result;
    StaticsTally tally;
    const bool counting = run.countsLines();
    InputFile &idxfile = run.state.idx;
    InputFile &stafile = run.state.statics;
    const MappingTables &tables = run.state.config;
    const std::string &bidxfile = run.state.config.idxPath;
    const std::uint64_t inputBytes = stafile.size();
    tally.inventory = run.inventory != nullptr;
    // A region run over a packed pair, where the outputs' folder can share the inputs' blocks:
    // the outputs start as clones of the inputs, and only the pages of records that a region
    // changes are written. (An index with bytes after its last entry, which the full path warns
    // of, takes the full path.)
    auto *indexDelta = dynamic_cast<DeltaSink *>(sinks[0]);
    auto *dataDelta = dynamic_cast<DeltaSink *>(sinks[1]);
    const PassScope *scope = run.scope;
    bool cloned = false;
    Status s;
    if (!run.options.dryRun && run.inventory == nullptr && indexDelta != nullptr &&
        dataDelta != nullptr && scope != nullptr && scope->regions != nullptr &&
        !scope->regions->empty() && idxfile.isRegular() && stafile.isRegular() &&
        idxfile.size() % kIndexEntrySize == 0) {
        // Whether the pair is packed was found as the index was checked.
        if (takeCheckedPacked(run.state) && indexDelta->cloneInput(idxfile.descriptor())) {
            cloned = dataDelta->cloneInput(stafile.descriptor());
            if (!cloned) {
                s = indexDelta->dropClonedInput();
            }
        }
    }
    if (s.ok() && cloned) {
        PairFacts &facts = run.state.pairFacts;
        bool inBlocks = facts.recordsInBlocks;
        s = translateStaticsRegions(
            idxfile, stafile, tables, *scope, result,
            [dataDelta](std::uint64_t offset, const std::uint8_t *data, std::size_t count) {
                return dataDelta->writePages(offset, data, count);
            },
            inBlocks);
        // What this run found out is kept for the next run over the same pair.
        if (s.ok() && run.options.remember && (inBlocks || !run.state.pairFactsRecalled)) {
            const bool learned = inBlocks && !facts.recordsInBlocks;
            facts.recordsInBlocks = inBlocks;
            if (learned || !run.state.pairFactsRecalled) {
                notePairFacts(idxfile.descriptor(), stafile.descriptor(), facts);
            }
        }
    } else if (s.ok()) {
        s = translateStaticsInputs(run.reporter, {idxfile, stafile, *sinks[0], *sinks[1]}, bidxfile,
                                   tables, result, counting ? &tally : nullptr, run.scope);
        // A pass that looked at every record of a packed pair tells a later region run over
        // it whether any lies outside its block.
        PairFacts &facts = run.state.pairFacts;
        if (s.ok() && run.options.remember && facts.packed && !facts.recordsInBlocks &&
            result.offsetsSeen == result.records && result.shortEntries == 0 &&
            (result.offsetBits & 0xF8F8U) == 0) {
            facts.recordsInBlocks = true;
            notePairFacts(idxfile.descriptor(), stafile.descriptor(), facts);
        }
    }
    if (s.ok() && run.options.hasMapSize) {
        // A piped index shows its size only now.
        s = checkFileSize(run.options.geometry, inputLabel("IDX", bidxfile).c_str(),
                          result.entries * kIndexEntrySize + result.trailingBytes, kIndexEntrySize);
    }
    if (s.ok()) {
        outcome.kind = PassOutcome::Kind::Statics;
        outcome.dataIn = inputBytes;
        outcome.dataOut = result.dataBytes;
        if (counting) {
            outcome.counts =
                passLineCounts(run, "statics", [&](char type) { return tally.linesOf(type); });
        }
        if (run.inventory != nullptr) {
            IdCounts &art = run.inventory->art;
            if (tally.countHues) {
                art.before.adopt(std::move(tally.byArt));
                art.after.adopt(std::move(tally.byNewArt));
            } else {
                art = IdCounts{std::move(tally.artBefore), std::move(tally.artAfter)};
            }
            run.inventory->hue = IdCounts{std::move(tally.hueBefore), std::move(tally.hueAfter)};
        }
        const std::uint64_t indexBytes = result.entries * kIndexEntrySize + result.trailingBytes;
        outcome.figures = PassFigures{true,
                                      result.records,
                                      result.artChanged,
                                      result.hueChanged,
                                      indexBytes + inputBytes,
                                      indexBytes + result.dataBytes,
                                      0};
    }
    return s;
}

Status drawPicture(const RunContext &run, const std::vector<ByteSink *> &sinks,
                   PassOutcome &outcome) {
    ChangePicture &picture = *run.scope->picture;
    const std::string &mapPath = run.state.config.mapPath;
    if (!picture.mapRead() && !mapPath.empty()) {
        // No pass read the map (no T mappings): it is read here for the terrain behind the
        // changes, tried as the inputs are (as written, then trimmed with "\" read as "/").
        // Only a regular file is read; a map that cannot be read leaves the background plain,
        // as the picture's description then says.
        InputFile map;
        std::string alternate = mapPath;
        const std::size_t start = alternate.find_first_not_of(" \t\n\v\f\r");
        alternate =
            start == std::string::npos
                ? std::string()
                : alternate.substr(start, alternate.find_last_not_of(" \t\n\v\f\r") + 1 - start);
        UString::replaceSlash(alternate);
        const std::string label = inputLabel("MAP", mapPath);
        if (map.open(mapPath, label, InputKind::Regular).ok() ||
            (!alternate.empty() && map.open(alternate, label, InputKind::Regular).ok())) {
            static_cast<void>(picture.drawWholeMap(map));
        }
    }
    Status s = picture.write(*sinks[0]);
    if (s.ok()) {
        outcome.kind = PassOutcome::Kind::Picture;
        outcome.picture = &picture;
        outcome.picturePath = run.options.picture;
    }
    return s;
}

PassSummary summaryOf(const PassOutcome &outcome) {
    PassSummary summary;
    const PassFigures &f = outcome.figures;
    summary.kind = outcome.kind;
    if (outcome.kind == PassOutcome::Kind::Picture) {
        summary.picturePath = outcome.picturePath;
        summary.pictureDescription = outcome.picture->description();
    }
    summary.units = f.units;
    summary.changed = f.changed;
    summary.hueChanged = f.hueChanged;
    summary.dataIn = outcome.dataIn;
    summary.dataOut = outcome.dataOut;
    return summary;
}

namespace {

// Fails when a regular input does not hold the blocks of the map's size, if it is given.
Status checkSize(const RunContext &run, const char *key, const std::string &path,
                 const InputFile &file, std::uint64_t unitSize) {
    if (!run.options.hasMapSize || !file.isOpen() || !file.isRegular()) {
        return Status();
    }
    const std::string what = inputLabel(key, path);
    const Status s = checkFileSize(run.options.geometry, what.c_str(), file.size(), unitSize);
    return s.ok() ? s : Status::failure(s.message() + " (--map-size)");
}

} // namespace

Status checkMapPass(const RunContext &run) {
    InputFile &mapfile = run.state.map;
    Status s = checkSize(run, "MAP", run.state.config.mapPath, mapfile, kMapBlockSize);
    if (s.ok() && mapfile.isOpen() && mapfile.isRegular()) {
        s = checkLooksLikeMap(mapfile, inputLabel("MAP", run.state.config.mapPath));
    }
    if (!s.ok() || !run.options.hasMapSize || !mapfile.isRegular()) {
        return s;
    }
    // A width and height given the wrong way round fit the file as well, but regions and the
    // picture would land elsewhere; the terrain's areas tell. A sample keeps this to a few
    // hundred small reads at any size.
    constexpr std::size_t kSampledBlocks = 128;
    BorderAgreement agreement;
    s = compareBlockBorders(mapfile, run.options.geometry, kSampledBlocks, agreement);
    if (s.ok() && agreement.suggestsSwapped()) {
        const MapGeometry &g = run.options.geometry;
        const auto percent = [&](std::uint64_t part) {
            return std::to_string((part * 100 + agreement.compared / 2) / agreement.compared) +
                   " %";
        };
        run.reporter.warning(
            "--map-size " + std::to_string(g.width) + "x" + std::to_string(g.height) +
            " may be swapped: neighbouring cells across block borders agree in " +
            percent(agreement.swapped) + " of samples as " + std::to_string(g.height) + "x" +
            std::to_string(g.width) + ", in " + percent(agreement.given) +
            " as given (W counts cells along x, H along y)");
    }
    return s;
}

// A regular index shows the data it asks for before anything is written; a piped one only as it
// is read, when the pass checks each entry. Data that an earlier pass writes is not open before
// that pass: the index is checked alone then, and with the data when the pass starts.
Status checkStaticsPass(const RunContext &run) {
    InputFile &idxfile = run.state.idx;
    const InputFile &stafile = run.state.statics;
    Status s = checkSize(run, "IDX", run.state.config.idxPath, idxfile, kIndexEntrySize);
    if (s.ok() && idxfile.isOpen() && idxfile.isRegular() && stafile.isOpen()) {
        // A pair an earlier run found packed passed these checks then: every entry lies in the
        // data file.
        const PairFacts known = run.options.remember
                                    ? recallPairFacts(idxfile.descriptor(), stafile.descriptor())
                                    : PairFacts();
        bool packed = known.packed;
        if (!packed) {
            s = checkIndexFitsData(idxfile, stafile.size(),
                                   inputLabel("IDX", run.state.config.idxPath),
                                   inputLabel("STATIC", run.state.config.staticsPath));
        }
        if (s.ok() && !packed) {
            s = checkStaticsDataSize(idxfile, stafile.size(), &packed, run.options.background);
        }
        noteCheckedPair(run.state, s.ok() && packed);
        run.state.pairFacts = PairFacts{s.ok() && packed, known.recordsInBlocks};
        run.state.pairFactsRecalled = known.packed || known.recordsInBlocks;
    }
    return s;
}

namespace {

// Why mapping line m, which matched nothing, did, where more can be said than that its ids
// are absent: its matches lie outside the regions, or it is an H line whose art ids the A lines
// changed before the hues are looked up.
std::string whyNothingMatched(const RunContext &run, const MappingLine &m) {
    if (m.type == 'H') {
        const TranslationTable &art = run.state.config.art;
        for (std::uint32_t id = m.first; id <= m.last; ++id) {
            const auto key = static_cast<std::uint16_t>(id);
            if (art.contains(key) && art.lookup(key) != key) {
                return "hues are looked up by the art id after the A lines, which map " +
                       std::to_string(id) + " to " + std::to_string(art.lookup(key));
            }
        }
    }
    if (run.scope != nullptr && run.scope->regions != nullptr && !run.scope->regions->empty()) {
        return "inside the regions (--region), where alone it counts";
    }
    return "";
}

} // namespace

void reportLines(const RunContext &run, const std::string &pass, const LineCounts &counts) {
    const std::vector<MappingLine> &lines = run.lines.mappings;
    const std::vector<MappingLine> &idle = run.lines.idleMappings;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < lines.size() || j < idle.size()) {
        const bool fromIdle =
            i == lines.size() || (j < idle.size() && idle[j].number < lines[i].number);
        const MappingLine &m = fromIdle ? idle[j++] : lines[i++];
        const MappingType *type = mappingType(m.type);
        if (type == nullptr || type->pass != pass) {
            continue;
        }
        MappingLineCount line;
        line.number = m.number;
        line.where = run.configName + ":" + std::to_string(m.number) + ": " + escapeText(m.text);
        if (m.readOtherwise) {
            // The text seems to say other ids or another target than were read.
            line.where += ": read as " + readAs(m);
        }
        line.idle = fromIdle;
        line.matched = fromIdle ? 0 : counts.matched[i - 1];
        line.changed = fromIdle ? 0 : counts.changed[i - 1];
        line.unit = type->unit;
        if (!fromIdle && line.matched == 0) {
            line.whyNothing = whyNothingMatched(run, m);
        }
        run.reporter.mappingLine(line);
    }
}
