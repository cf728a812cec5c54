// One run: opens the inputs of the passes the configuration asks for, checks every output's
// place, then runs the passes and publishes their outputs, or in a dry run only counts.
#ifndef UPDATEMAP_TOOL_RUN_H
#define UPDATEMAP_TOOL_RUN_H

#include "tool/cli/options.h"
#include "tool/cli/reporter.h"

#include <string>

// Runs the program on the configuration at config; returns the exit status (0 or 1).
int runUpdate(const Options &options, const std::string &config, Reporter &reporter);

#endif // UPDATEMAP_TOOL_RUN_H
