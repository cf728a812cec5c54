// End-to-end runs with a map size, regions and a change picture.
#include "fixtures.h"
#include "picture_rules.h"
#include "sample_inputs.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace {

// A map of 16 x 8 cells (blocks 0 and 1, side by side), every cell terrain 3, with records
// of art 1000: in block 0 at (1, 1) and at offset (9, 0), that is cell (9, 0) in block 1's
// area; in block 1 at (2, 2), cell (10, 2).
struct WideMap {
    WideMap() {
        mkdir(dir.at("in").c_str(), 0755);
        dir.write("in/map.mul", fixture::mapBlock(1, {{3, 0}}) + fixture::mapBlock(2, {{3, 0}}));
        dir.write("in/staidx.mul", fixture::index({{0, 14, 0}, {14, 7, 0}}));
        dir.write("in/statics.mul",
                  fixture::records({{1000, 1, 1, 0, 0}, {1000, 9, 0, 0, 0}, {1000, 2, 2, 0, 0}}));
        dir.write("cfg.txt", Inputs::config(kAllInputs));
    }
    ScratchDir dir;
};

// With the region 0,0,3,7 at scale 4 the map's picture is 4 x 2 pixels, each enlarged to 16 x 16:
// the left pixel column covers the region, whose 16 cells per pixel all change (red 255) and
// hold the one record that changes (green 255); the rest changed nothing and shows the gray of
// terrain 3 (16 + 5 x (21 mod 17)), outside the region.
void expectPicture(const std::string &png) {
    picture::expectPixels(png, 4, 2, true, [](std::uint32_t px, std::uint32_t py) {
        return px == 0
                   ? std::array<std::uint8_t, 3>{255, py == 0 ? std::uint8_t{255} : std::uint8_t{0},
                                                 0}
                   : std::array<std::uint8_t, 3>{36, 36, 36};
    });
}

const std::vector<std::string> kRegionArgs = {"--map-size", "16x8",    "--region",        "0,0,3,7",
                                              "--picture",  "pic.png", "--picture-scale", "4"};

TEST(Regions, DryRunWritesOnlyThePicture) {
    WideMap in;
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), kRegionArgs.begin(), kRegionArgs.end());
    args.push_back("cfg.txt");
    const ToolRun run = runTool(in.dir.path(), args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt", "pic.png"}));
    EXPECT_NE(run.err.find("updatemap: dry run: map: terrain id would change in 32 of 128 cells"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("updatemap: dry run: statics: art id would change in 1 of 3 records"),
              std::string::npos)
        << run.err;
    expectPicture(in.dir.read("pic.png"));
    const std::string legend = picture::sizeText(64, 32, true) +
                               ", 16 x 16 pixels per 4 x 4 cells, a legend below; red: terrain "
                               "changed, green: statics changed, yellow: both, blue: regions, "
                               "gray: the map before";
    EXPECT_NE(run.err.find("\nupdatemap: dry run: picture \"pic.png\": " + legend + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(pngTexts(in.dir.read("pic.png")),
              (std::vector<std::pair<std::string, std::string>>{{"Description", legend}}));
}

TEST(Regions, RunTranslatesOnlyInTheRegion) {
    WideMap in;
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), kRegionArgs.begin(), kRegionArgs.end());
    args.push_back("cfg.txt");
    const ToolRun run = runTool(in.dir.path(), args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Cells with x 0..3 of block 0 become 4; all else stays 3.
    const std::string map = in.dir.read("map.mul");
    for (std::size_t b = 0; b < 2; ++b) {
        for (std::size_t k = 0; k < 64; ++k) {
            EXPECT_EQ(fixture::cellId(map, b, k), b == 0 && k % 8 < 4 ? 4 : 3) << b << "," << k;
        }
    }
    EXPECT_EQ(in.dir.read("statics.mul"),
              fixture::records({{2000, 1, 1, 0, 33}, {1000, 9, 0, 0, 0}, {1000, 2, 2, 0, 0}}));
    expectPicture(in.dir.read("pic.png"));
}

TEST(Regions, AMapReadFromAPipeIsDrawnAsAFileIs) {
    // A map that cannot be read again is drawn from the chunks the pass reads.
    WideMap in;
    const std::string map = in.dir.read("in/map.mul");
    in.dir.write("cfg.txt", Inputs::config("MAP=/dev/stdin\nIDX=in/staidx.mul\n"
                                           "STATIC=in/statics.mul\n"));
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), kRegionArgs.begin(), kRegionArgs.end());
    args.push_back("cfg.txt");
    const ToolRun run = runTool(in.dir.path(), args, [&map] {
        // The map fits a pipe's buffer, so it is written whole before the program starts.
        int ends[2];
        if (pipe(ends) != 0 ||
            write(ends[1], map.data(), map.size()) != static_cast<ssize_t>(map.size())) {
            _exit(99);
        }
        close(ends[1]);
        dup2(ends[0], 0);
        close(ends[0]);
    });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    expectPicture(in.dir.read("pic.png"));
}

TEST(Regions, BadValuesAreUsageErrorsAndWrongSizesFailBeforeWriting) {
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string err; // the first line of standard error
    };
    const std::vector<Row> rows = {
        {{"--region", "0,0,7,7"}, 2, "updatemap: option \"--region\" needs \"--map-size\""},
        {{"--picture", "p.png"}, 2, "updatemap: option \"--picture\" needs \"--map-size\""},
        {{"--map-size", "8x12"},
         2,
         "updatemap: option \"--map-size\": 12 in \"8x12\" is not a multiple of 8 cells of at "
         "least 8"},
        {{"--map-size", "8 x16"},
         2,
         "updatemap: option \"--map-size\" needs WIDTHxHEIGHT in cells, not \"8 x16\""},
        {{"--map-size", "8x16", "--region", "0,9,7,8"},
         2,
         "updatemap: option \"--region\": \"0,9,7,8\" has Y1 greater than Y2"},
        {{"--map-size", "8x16", "--region", "0,0,8,8"},
         2,
         "updatemap: option \"--region\": \"0,0,8,8\" reaches past the map of 8x16 cells"},
        {{"--map-size", "8x16", "--region", "0,0,7,1e1"},
         2,
         "updatemap: option \"--region\" needs X1,Y1,X2,Y2 in cells, not \"0,0,7,1e1\""},
        {{"--map-size", "8x16", "--picture", "p.png", "--picture-scale", "16"},
         2,
         "updatemap: option \"--picture-scale\" needs 1, 2, 4 or 8, not \"16\""},
        // The sample map has two blocks, its index three entries.
        {{"--map-size", "8x16", "--picture", "p.png"},
         1,
         "updatemap: IDX input \"in/staidx.mul\": is 36 bytes, but a map of 8x16 cells needs 2 "
         "blocks x 12 = 24 bytes; it holds 3 blocks, as a map of 8x24 or 24x8 cells does "
         "(--map-size)"},
        {{"--map-size", "16x16", "--picture", "p.png"},
         1,
         "updatemap: MAP input \"in/map.mul\": is 392 bytes, but a map of 16x16 cells needs 4 "
         "blocks x 196 = 784 bytes; it holds 2 blocks, as a map of 16x8 or 8x16 cells does "
         "(--map-size)"},
    };
    for (const Row &r : rows) {
        for (const bool dryRun : {false, true}) {
            Inputs in;
            in.dir.write("cfg.txt", Inputs::config(kAllInputs));
            std::vector<std::string> args = r.args;
            if (dryRun) {
                args.insert(args.begin(), "-n");
            }
            args.push_back("cfg.txt");
            const ToolRun run = runTool(in.dir.path(), args);
            EXPECT_EQ(run.exitCode, r.exitCode) << r.err;
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), r.err);
            EXPECT_EQ(in.dir.list(), (std::set<std::string>{"in", "cfg.txt"})) << r.err;
        }
    }
}

// A map of 32 x 16 cells placed by hand: terrain 3 left of x = 16 and 5 from there, with the
// block of x 8..15, y 8..15 half 8 and half 9 (rows taking turns: two ids that share every
// pixel they are in, the lower one shown), and terrain 7, which the run maps to 70, on a few
// cells: on the edges and a corner of the region 9,2,27,13, just outside it, and inside it
// as one cell of its block.
struct HandMap {
    static constexpr std::uint32_t kWidth = 32, kHeight = 16;
    static std::uint16_t idAt(std::uint32_t x, std::uint32_t y) {
        struct Placed {
            std::uint32_t x, y;
        };
        for (const Placed p : {Placed{9, 5}, Placed{12, 2}, Placed{27, 13}, Placed{28, 13},
                               Placed{20, 9}, Placed{2, 2}}) {
            if (x == p.x && y == p.y) {
                return 7;
            }
        }
        if (x >= 8 && x < 16 && y >= 8) {
            return y % 2 == 0 ? 9 : 8;
        }
        return x < 16 ? 3 : 5;
    }
    HandMap() {
        std::string map;
        for (std::uint32_t bx = 0; bx < kWidth / 8; ++bx) {
            for (std::uint32_t by = 0; by < kHeight / 8; ++by) {
                std::vector<fixture::Cell> cells;
                for (std::uint32_t k = 0; k < 64; ++k) {
                    cells.push_back({idAt(bx * 8 + k % 8, by * 8 + k / 8), 0});
                }
                map += fixture::mapBlock(bx, cells);
            }
        }
        mkdir(dir.at("in").c_str(), 0755);
        dir.write("in/map.mul", map);
        dir.write("cfg.txt", "MAP=in/map.mul\nT:7=70\n");
    }
    ScratchDir dir;
};

TEST(Regions, ThePictureShowsTheMapBeforeTheRunWithChangesAndRegionsOnIt) {
    const std::vector<picture::Rect> region = {{9, 2, 27, 13}};
    struct Row {
        std::uint32_t scale;
        bool withRegion, dryRun;
        std::string size;     // the picture's size and what a pixel covers
        bool terrainLine;     // with T:7=70, else a configuration of the map alone
        bool mapThere = true; // MAP names the map, else a file that is not there
    };
    const std::vector<Row> rows = {
        {8, true, false, picture::sizeText(64, 32, true) + ", 16 x 16 pixels per 8 x 8 cells",
         true},
        {2, true, true, picture::sizeText(256, 128, true) + ", 16 x 16 pixels per 2 x 2 cells",
         true},
        {1, true, false, picture::sizeText(512, 256, true) + ", 16 x 16 pixels per cell", true},
        {4, false, false, picture::sizeText(128, 64, false) + ", 16 x 16 pixels per 4 x 4 cells",
         true},
        // Without T lines no pass reads the map: the picture reads it for the terrain.
        {2, true, true, picture::sizeText(256, 128, true) + ", 16 x 16 pixels per 2 x 2 cells",
         false},
        {1, false, false, picture::sizeText(512, 256, false) + ", 16 x 16 pixels per cell", false},
        // A map that cannot be read leaves the background plain, and the description says so.
        {4, false, true, picture::sizeText(128, 64, false) + ", 16 x 16 pixels per 4 x 4 cells",
         false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("scale " + std::to_string(r.scale) +
                     (r.terrainLine ? "" : ", without T lines"));
        HandMap in;
        if (!r.terrainLine) {
            in.dir.write("cfg.txt", r.mapThere ? "MAP=in/map.mul\n" : "MAP=in/gone.mul\n");
        }
        std::vector<std::string> args = {"--map-size", "32x16",           "--picture",
                                         "pic.png",    "--picture-scale", std::to_string(r.scale)};
        if (r.withRegion) {
            args.insert(args.end(), {"--region", "9,2,27,13"});
        }
        if (r.dryRun) {
            args.insert(args.begin(), "-n");
        }
        args.push_back("cfg.txt");
        const ToolRun run = runTool(in.dir.path(), args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string legend =
            r.size +
            ", a legend below; red: terrain changed, green: statics changed, yellow: both" +
            (r.withRegion ? ", blue: regions" : "") +
            (r.mapThere ? ", gray: the map before" : ", gray: the map (not read)");
        EXPECT_NE(run.err.find(std::string("updatemap: ") + (r.dryRun ? "dry run: " : "") +
                               "picture \"pic.png\": " + legend + "\n"),
                  std::string::npos)
            << run.err;
        const std::string png = in.dir.read("pic.png");
        EXPECT_EQ(pngTexts(png),
                  (std::vector<std::pair<std::string, std::string>>{{"Description", legend}}));
        const std::vector<picture::Rect> regions =
            r.withRegion ? region : std::vector<picture::Rect>{};
        picture::expectPixels(
            png, HandMap::kWidth / r.scale, HandMap::kHeight / r.scale, r.withRegion,
            [&](std::uint32_t px, std::uint32_t py) {
                picture::PixelFacts f;
                for (std::uint32_t y = py * r.scale; y < (py + 1) * r.scale; ++y) {
                    for (std::uint32_t x = px * r.scale; x < (px + 1) * r.scale; ++x) {
                        const std::uint16_t id = HandMap::idAt(x, y);
                        const bool inRegion = regions.empty() || picture::inRects(regions, x, y);
                        ++f.cells;
                        f.changedCells += r.terrainLine && id == 7 && inRegion ? 1U : 0U;
                        if (r.mapThere) {
                            f.ids.push_back(id);
                        }
                        f.region = f.region || picture::inRects(regions, x, y);
                        f.outline = f.outline || picture::onOutline(regions, HandMap::kWidth,
                                                                    HandMap::kHeight, x, y);
                    }
                }
                return picture::colourOf(f);
            });
    }
    // Spot checks of the rules on hand-picked pixels at scale 8: the block of x 16..23, y 8..15
    // has one changed cell of 64, (20, 9), and the one of x 8..15, y 0..7 two, (12, 2) on the
    // region's top edge and (9, 5) on its left edge: both full red, however few; the one of
    // x 8..15, y 8..15 shows the gray of 8, the lower of 8 and 9 that share it, on the region's
    // edge.
    HandMap in;
    const ToolRun run = runTool(in.dir.path(), {"-q", "--map-size", "32x16", "--region",
                                                "9,2,27,13", "--picture", "pic.png", "cfg.txt"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = decodePng(in.dir.read("pic.png"), w, h);
    ASSERT_EQ(w, 64U);
    const auto at = [&](std::uint32_t px, std::uint32_t py) {
        const std::size_t i = 3 * ((py * 16 + 8) * std::size_t{w} + px * 16 + 8);
        return std::array<std::uint8_t, 3>{pixels[i], pixels[i + 1], pixels[i + 2]};
    };
    EXPECT_EQ(at(2, 1), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(at(1, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(at(1, 1), (std::array<std::uint8_t, 3>{41, 41, 255})); // the region's edge
    EXPECT_EQ(at(0, 0)[2], at(0, 0)[0]); // the block with (2, 2): outside the region
}

} // namespace

namespace {

TEST(Regions, APictureNeverReplacesAnInputTheConfigurationOrAnOutput) {
    struct Row {
        std::string picture;
        std::string err; // the first line of standard error
    };
    const std::vector<Row> rows = {
        {"in/map.mul",
         "updatemap: --picture \"in/map.mul\": it would replace the MAP input, in/map.mul"},
        {"./cfg.txt", "updatemap: --picture \"./cfg.txt\": it would replace the configuration, "
                      "./cfg.txt"},
        {"map.mul", "updatemap: --picture \"map.mul\": it would replace map.mul, ./map.mul"},
    };
    for (const Row &r : rows) {
        for (const bool dryRun : {false, true}) {
            Inputs in;
            in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
            in.dir.write("map.mul", "previous map");
            const auto before = in.dir.list();
            std::vector<std::string> args = {"-q",        "--map-size", "8x16",
                                             "--picture", r.picture,    "cfg.txt"};
            if (dryRun) {
                args.insert(args.begin(), "-n");
            }
            const ToolRun run = runTool(in.dir.path(), args);
            EXPECT_EQ(run.exitCode, 1) << r.picture;
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), r.err);
            EXPECT_EQ(in.dir.list(), before) << r.picture;
            EXPECT_EQ(in.dir.read("in/map.mul"), in.map) << r.picture;
            EXPECT_EQ(in.dir.read("cfg.txt"), "MAP=in/map.mul\nT:3=4\n") << r.picture;
            EXPECT_EQ(in.dir.read("map.mul"), "previous map") << r.picture;
        }
    }
}

TEST(Regions, NoPictureIsWrittenAfterAFailedPass) {
    // A map of 1024 x 512 cells, too large for the file size limit, so its pass fails.
    Inputs in;
    std::string map;
    for (int i = 0; i < 4096; ++i) {
        map += in.map; // two blocks each
    }
    in.dir.write("in/map.mul", map);
    in.dir.write("cfg.txt", "MAP=in/map.mul\nT:3=4\n");
    in.dir.write("map.mul", "previous map");
    const auto before = in.dir.list();
    const ToolRun run = runTool(
        in.dir.path(), {"-q", "--map-size", "1024x512", "--picture", "pic.png", "cfg.txt"}, [] {
            const rlimit limit{100000, 100000};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "updatemap: map.mul: cannot write: File too large; map.mul not written\n"
                       "updatemap: pic.png: not written, since a pass failed\n");
    EXPECT_EQ(in.dir.list(), before);
    EXPECT_EQ(in.dir.read("map.mul"), "previous map");
}

// A map of 64 x 32 cells (8 block columns of 4 blocks) in stripes of terrain 16 cells wide, as
// real maps are made of areas; or the same number of blocks of noise.
std::string stripedMap(bool noise) {
    std::string map;
    std::uint32_t x = 99;
    for (std::uint32_t b = 0; b < 32; ++b) {
        std::vector<fixture::Cell> cells;
        for (std::uint32_t k = 0; k < 64; ++k) {
            x = x * 1103515245U + 12345U;
            const std::uint32_t cellX = b / 4 * 8 + k % 8;
            cells.push_back({static_cast<std::uint16_t>(noise ? x >> 16 : 100 + cellX / 16), 0});
        }
        map += fixture::mapBlock(0, cells);
    }
    return map;
}

TEST(Regions, ASizeGivenTheWrongWayRoundIsToldFromTheTerrain) {
    const std::string warning =
        "updatemap: warning: --map-size 32x64 may be swapped: neighbouring cells across block "
        "borders agree in 50 % of samples as 64x32, in 0 % as given (W counts cells along x, H "
        "along y)\n";
    struct Row {
        const char *what;
        bool noise;
        const char *size;
        bool warned;
    };
    const std::vector<Row> rows = {
        {"areas, the true size", false, "64x32", false},
        {"areas, the size swapped", false, "32x64", true},
        {"noise", true, "64x32", false},
        {"noise, the size swapped", true, "32x64", false},
    };
    for (const Row &r : rows) {
        ScratchDir dir;
        dir.write("map.mul", stripedMap(r.noise));
        dir.write("cfg.txt", "MAP=map.mul\nT:1=2\n");
        const ToolRun run = runTool(dir.path(), {"-n", "--map-size", r.size, "cfg.txt"});
        EXPECT_EQ(run.exitCode, 0) << r.what << ": " << run.err;
        EXPECT_EQ(run.err.find(warning) != std::string::npos, r.warned)
            << r.what << ": " << run.err;
        EXPECT_EQ(run.err.find("may be swapped") != std::string::npos, r.warned) << r.what;
    }
}

} // namespace
