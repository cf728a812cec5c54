// Runs of the program with the call shim (call_shim.cpp) preloaded, which stops or fails a run
// at one of its calls that change names or make data durable, and what a test reads of the
// folder a run leaves.
#ifndef UPDATEMAP_TESTS_CALL_SHIM_H
#define UPDATEMAP_TESTS_CALL_SHIM_H

#include "tool_runner.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Sets environment variables for the runs a test starts, and restores them after.
class Environment {
public:
    Environment() = default;
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;
    ~Environment() {
        for (const auto &[name, value] : saved_) {
            if (value.first) {
                setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string &name, const std::string &value) {
        if (saved_.count(name) == 0) {
            const char *old = std::getenv(name.c_str());
            saved_[name] = {old != nullptr, old != nullptr ? old : ""};
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string &name) {
        set(name, "");
        unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Preloads the call shim into the runs started while this lives.
class Shim : public Environment {
public:
    Shim() {
        set("LD_PRELOAD", UPDATEMAP_CALL_SHIM);
        // The sanitizers' runtime wants to come first; the shim only forwards calls.
        const char *asan = std::getenv("ASAN_OPTIONS");
        set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                (asan != nullptr && *asan != '\0' ? ":" : "") +
                                "verify_asan_link_order=0");
    }
};

// Standard input read from the file at path.
inline std::function<void()> standardInputFrom(const std::string &path) {
    return [path] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 0);
        }
    };
}

// Every file of the directory tree at dir with its contents (a symbolic link as "-> target").
inline std::map<std::string, std::string> contentsOf(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : listDirectory(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            for (const auto &[inner, bytes] : contentsOf(path)) {
                files[name + "/" + inner] = bytes;
            }
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            files[name] = "-> " + std::string(target, static_cast<std::size_t>(n > 0 ? n : 0));
        } else {
            files[name] = readFile(path);
        }
    }
    return files;
}

// The lines of text.
inline std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The kinds of the calls a run made, as the shim logged them, numbered within each kind:
// "rename:1", "link:1", "rename:2", ...
inline std::vector<std::string> namedCalls(const std::string &log) {
    std::map<std::string, int> seen;
    std::vector<std::string> calls;
    for (const std::string &kind : linesOf(log)) {
        calls.push_back(kind + ":" + std::to_string(++seen[kind]));
    }
    return calls;
}

// The names of dir that hold bytes and that a user sees (not a temporary's dot name).
inline std::set<std::string> userNamesHolding(const std::map<std::string, std::string> &files,
                                              const std::string &bytes) {
    std::set<std::string> names;
    for (const auto &[name, held] : files) {
        if (held == bytes && name.rfind(".updatemap-", 0) != 0) {
            names.insert(name);
        }
    }
    return names;
}

#endif // UPDATEMAP_TESTS_CALL_SHIM_H
