// passes_bench: times the map and statics translations in memory, without file I/O, on a data
// set written by mapgen, so that changes to the inner loops can be measured on their own; then
// the statics translation reading its data file as the program does (through the page cache),
// which is where the order of the index entries shows. On a full-size map it also times both
// passes limited to two regions and drawing a change picture (written to nowhere), against the
// same passes without them.
//
//   passes_bench DIR [REPS]     DIR holds map.mul, staidx.mul, statics.mul, updatemap.cfg
//   passes_bench DIR 1 ONLY      one run of the passes only plain (ONLY 0) or scoped with a
//                                picture at scale ONLY, to count instructions under callgrind

#include "tool/config/config_reader.h"
#include "tool/files/input_file.h"
#include "tool/map/change_picture.h"
#include "tool/map/map_geometry.h"
#include "tool/passes/map_pass.h"
#include "tool/passes/statics_pass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Median of the seconds that run takes over reps runs.
template <class Run>
double medianSeconds(int reps, Run run) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        (void)std::fputs("usage: passes_bench DIR [REPS]\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const int reps = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::string map = slurp(dir + "/map.mul");
    const std::string index = slurp(dir + "/staidx.mul");
    const std::string data = slurp(dir + "/statics.mul");
    // Kept alive while the source reads it.
    const std::string configBytes = slurp(dir + "/updatemap.cfg");
    MemorySource configText(configBytes);
    const ConfigReading reading = readConfig(configText);
    if (!reading.status.ok()) {
        (void)std::fprintf(stderr, "passes_bench: %s\n", reading.status.message().c_str());
        return 1;
    }
    const MappingTables &tables = reading.config;
    // Two overlapping regions whose edges cut through blocks, over about half the map.
    MapGeometry geometry;
    geometry.width = 7168;
    geometry.height = 4096;
    const RegionSet regions({{1001, 500, 3999, 2997}, {3003, 2001, 6498, 3803}});
    const bool fullSize = map.size() == geometry.blocks() * kMapBlockSize &&
                          index.size() == geometry.blocks() * kIndexEntrySize;
    // The picture of the scoped runs, made anew for each so that every run draws all of it.
    std::unique_ptr<ChangePicture> picture;
    PassScope scope{geometry, &regions, nullptr};
    const auto newPicture = [&](std::uint32_t scale) {
        picture = std::make_unique<ChangePicture>(geometry, scale, &regions);
        scope.picture = picture.get();
    };

    const auto runMap = [&](const PassScope *s) {
        MemorySource in(map);
        CountingSink out;
        MapResult result;
        (void)translateMap(in, out, tables, result, nullptr, s);
    };
    StaticsResult statics;
    const auto runStatics = [&](const PassScope *s) {
        MemorySource in(index);
        MemoryRandomSource records(data);
        CountingSink indexOut, dataOut;
        (void)translateStatics(
            {in, records, indexOut, dataOut}, tables,
            [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) {}, statics, nullptr, s);
    };
    if (argc > 3) {
        const auto scale = static_cast<std::uint32_t>(std::atoi(argv[3]));
        if (scale == 0) {
            runMap(nullptr);
            runStatics(nullptr);
        } else if (fullSize) {
            newPicture(scale);
            runMap(&scope);
            runStatics(&scope);
            CountingSink out;
            (void)picture->write(out);
        }
        return 0;
    }
    const double mapSeconds = medianSeconds(reps, [&] { runMap(nullptr); });
    const double staticsSeconds = medianSeconds(reps, [&] { runStatics(nullptr); });
    InputFile dataFile;
    const Status opened = dataFile.open(dir + "/statics.mul", "statics.mul", InputKind::Regular);
    if (!opened.ok()) {
        (void)std::fprintf(stderr, "passes_bench: %s\n", opened.message().c_str());
        return 1;
    }
    const double fileSeconds = medianSeconds(reps, [&] {
        MemorySource in(index);
        CountingSink indexOut, dataOut;
        StaticsResult result;
        (void)translateStatics(
            {in, dataFile, indexOut, dataOut}, tables,
            [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) {}, result);
    });
    const std::size_t cells = map.size() / kMapBlockSize * kMapCellsPerBlock;
    std::printf("map:     %8.2f ms  %6.2f ns/cell    (%zu bytes)\n", mapSeconds * 1e3,
                mapSeconds * 1e9 / static_cast<double>(cells), map.size());
    std::printf("statics: %8.2f ms  %6.2f ns/record  (%llu entries, %llu bytes out)\n",
                staticsSeconds * 1e3,
                staticsSeconds * 1e9 / (static_cast<double>(statics.dataBytes) / kStaticRecordSize),
                static_cast<unsigned long long>(statics.entries),
                static_cast<unsigned long long>(statics.dataBytes));
    std::printf("statics, data from the file: %8.2f ms\n", fileSeconds * 1e3);
    if (!fullSize) {
        return 0;
    }
    const double plain = mapSeconds + staticsSeconds;
    for (const std::uint32_t scale : {8U, 1U}) {
        double pictureSeconds = 0;
        const double scoped = medianSeconds(reps, [&] {
            newPicture(scale);
            runMap(&scope);
            runStatics(&scope);
            const auto t0 = std::chrono::steady_clock::now();
            CountingSink out;
            (void)picture->write(out);
            pictureSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        std::printf("two regions + picture at scale %u: %8.2f ms against %8.2f ms without "
                    "(%+.1f %%; writing the picture %.2f ms)\n",
                    scale, scoped * 1e3, plain * 1e3, (scoped / plain - 1) * 100,
                    pictureSeconds * 1e3);
    }
    return 0;
}
