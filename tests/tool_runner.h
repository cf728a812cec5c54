// Runs the built program in a scratch working directory and captures what it prints.
#ifndef UPDATEMAP_TESTS_TOOL_RUNNER_H
#define UPDATEMAP_TESTS_TOOL_RUNNER_H

#include "sanitizer.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

// A scratch directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // Absolute path of the directory.
    const std::string &path() const { return path_; }
    // Absolute path of name inside the directory.
    std::string at(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to name (creating directories is up to the caller).
    void write(const std::string &name, const std::string &bytes) const;
    // The bytes of name; fails the test when it cannot be read.
    std::string read(const std::string &name) const;
    // True when name exists.
    bool exists(const std::string &name) const;
    // Names of the entries of the directory.
    std::set<std::string> list() const;

private:
    std::string path_;
};

// Names of the entries of the directory at path.
std::set<std::string> listDirectory(const std::string &path);

// How a run of the program ended.
struct ToolRun {
    int exitCode = -1; // -1 when the program was killed by a signal
    int signal = 0;    // the signal that killed it, if any
    std::string out;   // standard output
    std::string err;   // standard error
    long maxRssKb = 0; // peak resident memory of the program
};

// Runs the program with args in directory dir. beforeExec runs in the child (for limits).
ToolRun runTool(const std::string &dir, const std::vector<std::string> &args,
                const std::function<void()> &beforeExec = {});

// Starts the program without waiting; returns its process id. Standard output and error go to
// the files outPath and errPath (default /dev/null); beforeExec runs in the child.
int startTool(const std::string &dir, const std::vector<std::string> &args,
              const std::string &outPath = "/dev/null", const std::string &errPath = "/dev/null",
              const std::function<void()> &beforeExec = {});

// Waits until the file at path holds text, for at most ten seconds; false when it never did.
bool waitForText(const std::string &path, const std::string &text);

// Sets or clears the immutable flag of path; false where the filesystem or user cannot.
bool setImmutable(const std::string &path, bool on);

// The bytes of the file at path, or "" when it cannot be read.
std::string readFile(const std::string &path);

// The cache folder the tests' runs are given: one that cannot be made, so they remember nothing.
inline constexpr const char *kNoCacheFolder = "/proc/updatemap-tests-remember-nothing";

#endif // UPDATEMAP_TESTS_TOOL_RUNNER_H
