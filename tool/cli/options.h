// The command line: what a run is asked to do, read into one value before anything else
// happens. Each option is one entry of a table in options.cpp, which also makes the help.
#ifndef UPDATEMAP_TOOL_OPTIONS_H
#define UPDATEMAP_TOOL_OPTIONS_H

#include "tool/files/backup_name.h"
#include "tool/map/map_geometry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the options ask of a run.
struct Options {
    std::string outputDir;    // "" for the working directory
    bool durable = true;      // data and names on disk before the run reports success
    bool dryRun = false;      // translate, but replace nothing (outputs are only probed)
    bool quiet = false;       // only warnings and errors
    bool verbose = false;     // a dry run lists each line that matched nothing
    bool strict = false;      // any configuration warning or bad line fails the run
    std::string backupSuffix; // "" for no backups, else kept previous outputs are NAME+suffix
    // How backups are named, those of -b and those kept of the inputs a run in place replaces.
    BackupControl backupControl = BackupControl::Existing;
    bool noBackup = false;         // not even of an output that replaces an input of the run
    bool background = true;        // the helper thread publishes while a later pass runs
    bool remember = true;          // a run that succeeds is recorded, and a later one that
                                   // would change nothing says so without reading the files
    bool hasMapSize = false;       // --map-size given: geometry holds it
    MapGeometry geometry;          // the map's size in cells
    std::vector<CellRect> regions; // translate only inside these (none: everywhere)
    std::string picture;           // where to write the change picture, or ""
    std::uint32_t pictureScale = 8;
    std::string report;                 // where to write the run's report (JSON), "-" for
                                        // standard output, or ""
    std::vector<std::string> arguments; // the command line after the program's name
};

// What the command line asks for.
struct CommandLine {
    enum class Action {
        Run,     // run with options on config
        Help,    // print the help
        Version, // print the version
        Usage,   // a wrong command line: error says why
    };
    Action action = Action::Run;
    Options options;
    std::string config;                   // the configuration's path, "-" for standard input
    std::string error;                    // for Usage: the message, without the program name
    std::vector<std::string> regionTexts; // --region values as given
    std::string controlError; // why VERSION_CONTROL cannot be read, for a run that backs up
};

// Reads the value of --map-size, "WIDTHxHEIGHT" in cells.
Status parseMapSize(std::string_view text, MapGeometry &geometry);
// Reads the value of --region, "X1,Y1,X2,Y2", which must lie within geometry.
Status parseRegion(std::string_view text, const MapGeometry &geometry, CellRect &rect);
// Reads the value of --picture-scale: 1, 2, 4 or 8.
Status parsePictureScale(std::string_view text, std::uint32_t &scale);

// Reads the command line, and UPDATEMAP_BACKGROUND from the environment. Options may come
// before and after CONFIG; "--" ends them.
CommandLine parseCommandLine(int argc, char **argv);

// The line that follows a usage error.
extern const char *const kUsageLine;
// The text of --help.
std::string helpText();

#endif // UPDATEMAP_TOOL_OPTIONS_H
