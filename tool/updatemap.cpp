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

int main(int argc, char **argv) {
    const unsigned closed = ensureStandardDescriptors();
    Reporter reporter;
    try {
        const CommandLine line = parseCommandLine(argc, argv);
        switch (line.action) {
        case CommandLine::Action::Help:
            return reporter.print(helpText()) ? 0 : 1;
        case CommandLine::Action::Version:
            return reporter.print(std::string("updatemap ") + kUpdatemapVersion + "\n") ? 0 : 1;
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
        installSignalCleanup();
        return runUpdate(line.options, line.config, reporter);
    } catch (const std::bad_alloc &) {
        // Ends the run like any other failure: the outputs' temporaries are removed as the
        // objects that hold them are destroyed at exit.
        reporter.error("out of memory");
        return 1;
    }
}
