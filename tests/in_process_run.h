// A whole run in the test's own process, through the library's runUpdate, as the command line
// would make it.
#ifndef UPDATEMAP_TESTS_IN_PROCESS_RUN_H
#define UPDATEMAP_TESTS_IN_PROCESS_RUN_H

#include "tool_runner.h"

#include "tool/cli/options.h"
#include "tool/cli/reporter.h"
#include "tool/run/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// One run in this process: the exit status and the error lines it reported.
struct InProcessRun {
    int status = -1;
    std::vector<std::string> errors;
};

// Runs the program's run on config (written into dir as name) with the options given before
// it, as the command line would give them.
inline InProcessRun runInProcess(const ScratchDir &dir, const std::string &name,
                                 const std::string &config, std::vector<std::string> args) {
    dir.write(name, config);
    args.insert(args.begin(), "updatemap");
    args.push_back(dir.at(name));
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    InProcessRun run;
    EXPECT_EQ(line.action, CommandLine::Action::Run) << line.error;
    Reporter reporter;
    std::vector<std::string> warnings;
    reporter.keep(&run.errors, &warnings);
    run.status = runUpdate(line.options, line.config, reporter);
    return run;
}

#endif // UPDATEMAP_TESTS_IN_PROCESS_RUN_H
