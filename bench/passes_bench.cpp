// passes_bench: times the map and statics translations in memory, without file I/O, on a data
// set written by mapgen, so that changes to the inner loops can be measured on their own; then
// the statics translation reading its data file as the program does (through the page cache),
// which is where the order of the index entries shows.
//
//   passes_bench DIR [REPS]     DIR holds map.mul, staidx.mul, statics.mul, updatemap.cfg

#include "tool/config_reader.h"
#include "tool/input_file.h"
#include "tool/map_pass.h"
#include "tool/statics_pass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
    MemorySource configText(slurp(dir + "/updatemap.cfg"));
    const ConfigReading reading = readConfig(configText);
    if (!reading.status.ok()) {
        return 1;
    }
    const TranslationTable &terrain = reading.config.terrain;
    const TranslationTable &art = reading.config.art;
    const TranslationTable &hue = reading.config.hue;
    const double mapSeconds = medianSeconds(reps, [&] {
        MemorySource in(map);
        CountingSink out;
        MapResult result;
        (void)translateMap(in, out, terrain, result);
    });
    StaticsResult statics;
    const double staticsSeconds = medianSeconds(reps, [&] {
        MemorySource in(index);
        MemoryRandomSource records(data);
        CountingSink indexOut, dataOut;
        (void)translateStatics(
            {in, records, indexOut, dataOut}, art, hue,
            [](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) {}, statics);
    });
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
            {in, dataFile, indexOut, dataOut}, art, hue,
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
    return 0;
}
