// Runs the built program in a scratch working directory and captures what it prints.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UPDATEMAP_EXE
#error "UPDATEMAP_EXE must name the program under test"
#endif

namespace {

// Runs started by the tests remember nothing unless a test asks for it (RememberingFolder):
// a record would turn their re-runs into runs that read nothing, and would land in the
// user's own cache folder. A cache folder under /proc can never be made.
const struct NoRecords {
    NoRecords() { setenv("XDG_CACHE_HOME", kNoCacheFolder, 1); }
} noRecords;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void removeTree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (const dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The program's argument vector: its path, then args.
std::vector<char *> toolArgv(std::string &program, std::vector<std::string> &args) {
    std::vector<char *> argv{program.data()};
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Child side of a run: working directory, output files, then the program.
[[noreturn]] void execTool(const std::string &dir, const std::vector<std::string> &args,
                           const std::string &outPath, const std::string &errPath,
                           const std::function<void()> &beforeExec) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
        _exit(127);
    }
    if (beforeExec) {
        beforeExec();
    }
    std::string program = UPDATEMAP_EXE;
    std::vector<std::string> copies = args;
    execv(program.c_str(), toolArgv(program, copies).data());
    _exit(127);
}

// Starts a run with nothing to do in the child before the program: posix_spawn, which does not
// copy the test's address space, as fork does at a high cost under the sanitizers.
pid_t spawnTool(const std::string &dir, const std::vector<std::string> &args,
                const std::string &outPath, const std::string &errPath) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    std::string program = UPDATEMAP_EXE;
    std::vector<std::string> copies = args;
    pid_t pid = -1;
    if (posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) == 0 &&
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0 &&
        posix_spawn(&pid, program.c_str(), &actions, nullptr, toolArgv(program, copies).data(),
                    environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts a run: spawned when it can be, forked when the child has work of its own first.
pid_t launchTool(const std::string &dir, const std::vector<std::string> &args,
                 const std::string &outPath, const std::string &errPath,
                 const std::function<void()> &beforeExec) {
    std::fflush(nullptr);
    if (!beforeExec) {
        return spawnTool(dir, args, outPath, errPath);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execTool(dir, args, outPath, errPath, beforeExec);
    }
    return pid;
}

} // namespace

ScratchDir::ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/updatemap-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    removeTree(path_);
}

void ScratchDir::write(const std::string &name, const std::string &bytes) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << at(name);
}

std::string ScratchDir::read(const std::string &name) const {
    EXPECT_TRUE(exists(name)) << name;
    return slurp(at(name));
}

bool ScratchDir::exists(const std::string &name) const {
    struct stat st {};
    return lstat(at(name).c_str(), &st) == 0;
}

std::set<std::string> ScratchDir::list() const {
    return listDirectory(path_);
}

std::set<std::string> listDirectory(const std::string &path) {
    std::set<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(d);
    }
    return names;
}

ToolRun runTool(const std::string &dir, const std::vector<std::string> &args,
                const std::function<void()> &beforeExec) {
    // The captured output lives outside dir, which tests list.
    ScratchDir capture;
    const std::string outPath = capture.at("stdout");
    const std::string errPath = capture.at("stderr");
    const pid_t pid = launchTool(dir, args, outPath, errPath, beforeExec);
    ToolRun run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        ADD_FAILURE() << "cannot run " << UPDATEMAP_EXE;
        return run;
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.maxRssKb = usage.ru_maxrss;
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

int startTool(const std::string &dir, const std::vector<std::string> &args,
              const std::string &outPath, const std::string &errPath,
              const std::function<void()> &beforeExec) {
    return launchTool(dir, args, outPath, errPath, beforeExec);
}

bool waitForText(const std::string &path, const std::string &text) {
    for (int i = 0; i < 1000; ++i) {
        if (slurp(path).find(text) != std::string::npos) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

bool setImmutable(const std::string &path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return done;
}

std::string readFile(const std::string &path) {
    return slurp(path);
}
