// The module-level run state, and parse_file, updatemap and updatesta over it.
#include "tool/run/module_state.h"

#include <utility>

// The module-level run state: set by parse_file, read by updatemap and updatesta.
std::string bidxfile; // statics index input (IDX)
std::string bmapfile; // map input (MAP)
std::string bstafile; // statics data input (STATIC)
InputFile idxfile;
InputFile mapfile;
InputFile stafile;
OutputFile tidxfile;
OutputFile tmapfile;
OutputFile tstafile;
OutputFile tpicfile;
namespace {
// The tables, which the passes take together; the three names below are its tables.
MappingTables tables;
} // namespace
TranslationTable &terrainmap = tables.terrain; // T: terrain id to terrain id
TranslationTable &artmap = tables.art;         // A: art id to art id
TranslationTable &huemap = tables.hue;         // H: art id to hue

bool parse_file(const std::string &path, Reporter &reporter, ConfigLines &lines, Status &why) {
    Config c;
    why = readRunConfig(path, reporter, c);
    if (!why.ok()) {
        return false;
    }
    // The one place that sets the module-level run state.
    bidxfile = std::move(c.idxPath);
    bmapfile = std::move(c.mapPath);
    bstafile = std::move(c.staticsPath);
    tables = std::move(static_cast<MappingTables &>(c));
    lines = std::move(static_cast<ConfigLines &>(c));
    return true;
}

Status updatemap(Reporter &reporter, ByteSink &out, MapResult &result,
                 std::vector<std::uint64_t> *cellsById, const PassScope *scope,
                 ByteSource *source) {
    return translateMapInput(reporter, source != nullptr ? *source : mapfile, bmapfile, tables, out,
                             result, cellsById, scope);
}

Status updatesta(Reporter &reporter, ByteSink &indexOut, ByteSink &dataOut, StaticsResult &result,
                 StaticsTally *tally, const PassScope *scope) {
    return translateStaticsInputs(reporter, {idxfile, stafile, indexOut, dataOut}, bidxfile, tables,
                                  result, tally, scope);
}
