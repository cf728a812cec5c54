// A small set of inputs in a scratch directory, with the outputs a full configuration must
// give, shared by the end-to-end tests.
#ifndef UPDATEMAP_TESTS_SAMPLE_INPUTS_H
#define UPDATEMAP_TESTS_SAMPLE_INPUTS_H

#include "fixtures.h"
#include "tool_runner.h"

#include <algorithm>
#include <set>
#include <string>

#include <sys/stat.h>

// A small input set in a scratch directory: in/map.mul (two blocks), in/staidx.mul and
// in/statics.mul (three entries), and the outputs expected from config(kAllInputs).
class Inputs {
public:
    Inputs() {
        mkdir(dir.at("in").c_str(), 0755);
        map = fixture::mapBlock(0x11, {{3, 1}, {5, 2}, {0x100, 3}}) +
              fixture::mapBlock(0x22, {{0x10F, 4}, {9, 3}});
        index = fixture::index({{7, 7, 1}, {0xFFFFFFFF, 0, 2}, {0, 7, 3}});
        data = fixture::records({{1000, 1, 2, 3, 0}, {2000, 4, 5, 6, 7}});
        dir.write("in/map.mul", map);
        dir.write("in/staidx.mul", index);
        dir.write("in/statics.mul", data);
    }

    // The configuration with the input lines given, and every kind of mapping.
    static std::string config(const std::string &inputs) {
        return "// inputs\n" + inputs +
               "T:3=4                 // terrain 3 becomes 4\n"
               "T : 0x100 - 0x10F = 0x200\n"
               "a:1000-1009=2000\n"
               "H:2000=33\n";
    }

    // The map expected from config(kAllInputs).
    std::string expectedMap() const {
        return fixture::mapBlock(0x11, {{4, 1}, {5, 2}, {0x200, 3}}) +
               fixture::mapBlock(0x22, {{0x20F, 4}, {9, 3}});
    }
    // The index and data expected from config(kAllInputs).
    std::string expectedIndex() const {
        return fixture::index({{0, 7, 1}, {0xFFFFFFFF, 0, 2}, {7, 7, 3}});
    }
    std::string expectedData() const {
        return fixture::records({{2000, 4, 5, 6, 33}, {2000, 1, 2, 3, 33}});
    }

    ScratchDir dir;
    std::string map, index, data;
};

inline const std::string kAllInputs = "MAP=in/map.mul\nIDX=in/staidx.mul\nSTATIC=in/statics.mul\n";

// Writes previous contents of the three outputs into dir: "previous map", "previous index"
// and "previous data".
inline void writePreviousOutputs(const ScratchDir &dir) {
    dir.write("map.mul", "previous map");
    dir.write("staidx.mul", "previous index");
    dir.write("statics.mul", "previous data");
}

// Number of lines in text.
inline std::size_t lines(const std::string &text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

#endif // UPDATEMAP_TESTS_SAMPLE_INPUTS_H
