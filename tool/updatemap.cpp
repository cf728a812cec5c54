// updatemap: rewrites a map file and a statics index/data pair, translating terrain ids, art
// ids and hues as a configuration file says. Usage: updatemap [OPTIONS] CONFIG
//
// Exit status: 0 on success, 1 when anything failed, 2 for a wrong command line.

#include "tool/cli/options.h"
#include "tool/cli/reporter.h"
#include "tool/cli/version.h"
#include "tool/platform/process_guard.h"
#include "tool/run/run.h"

#include <cerrno>
#include <new>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef __GLIBC__
namespace {

// The run's tables and buffers of a few hundred KiB to a MiB or so come and go pass by pass:
// from the heap, and kept there when freed, each is faulted in once, where mapping each anew
// would fault it in again and unmapping it would flush the TLB. Peak memory stays what the
// largest pass holds at once. Set before the tables that live in static storage are made.
__attribute__((constructor(101))) void keepBuffersInHeap() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

} // namespace
#endif

namespace {

// Tells that what was asked for standard output could not be written there; the exit status.
int cannotPrint(Reporter &reporter, const char *what) {
    reporter.error(Status::error(
        "standard output", because(std::string("cannot write ") + what, errno != 0 ? errno : EIO)));
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const unsigned closed = ensureStandardDescriptors();
    Reporter reporter;
    try {
        const CommandLine line = parseCommandLine(argc, argv);
        switch (line.action) {
        case CommandLine::Action::Help:
            errno = 0;
            return reporter.print(helpText()) ? 0 : cannotPrint(reporter, "the help");
        case CommandLine::Action::Version:
            errno = 0;
            return reporter.print(std::string("updatemap ") + kUpdatemapVersion + "\n")
                       ? 0
                       : cannotPrint(reporter, "the version");
        case CommandLine::Action::Usage:
            reporter.error(line.error);
            reporter.usage(kUsageLine);
            return 2;
        case CommandLine::Action::Run:
            break;
        }
        if (line.config == "-" && (closed & 1U) != 0) {
            // Read from /dev/null, it would be a configuration with nothing to do.
            reporter.error(Status::error("standard input", because("cannot read", EBADF)));
            return 1;
        }
        if (line.options.report == "-" && (closed & 2U) != 0) {
            // Written to /dev/null, the report would be lost while the run said it succeeded.
            reporter.error(Status::error("--report -",
                                         "standard output is closed, so the "
                                         "report cannot be written; nothing written"));
            return 1;
        }
        installSignalCleanup();
        return runUpdate(line.options, line.config, reporter);
    } catch (const std::bad_alloc &) {
        // Ends the run like any other failure: the outputs' temporaries are removed as the
        // objects that hold them are destroyed at exit.
        reporter.error("out of memory");
        return 1;
    }
}
