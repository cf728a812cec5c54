// Loaded into the program with LD_PRELOAD by the tests: counts the calls that change names or
// make data durable (rename, link, unlink, sync) and, as the environment asks, kills the
// process at one of them (SIGKILL, before the call is made) or makes one fail, so that a test
// can stop or fail a run at every step of its publishing.
//
//   UPDATEMAP_SHIM_KILL_AT=N          SIGKILL at the N-th counted call
//   UPDATEMAP_SHIM_KILL_AT=KIND:N     SIGKILL at the N-th call of KIND (rename, link, unlink,
//                                     sync), so that a test names the step it stops at
//   UPDATEMAP_SHIM_FAIL=KIND:N:ERRNO  the N-th call of KIND (rename, link, unlink, sync,
//                                     fchmod) fails with ERRNO; N 0: every call of KIND
//   UPDATEMAP_SHIM_LOG=PATH           at exit, the kinds of the counted calls, one a line
//   UPDATEMAP_SHIM_TRACE=PATH         the same, appended as each call is made, so that a test
//                                     can wait for a step of a run still under way
//   UPDATEMAP_SHIM_NO_LINKS=1         act as a filesystem without hard links, exchange or
//                                     anonymous files (exFAT through FUSE): linkat fails with
//                                     EPERM, renameat2 with flags with EINVAL, O_TMPFILE with
//                                     EOPNOTSUPP
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<long> counted{0};
// Calls counted of each kind, for UPDATEMAP_SHIM_KILL_AT=KIND:N.
const char *const kKinds[] = {"rename", "link", "unlink", "sync"};
std::atomic<long> countedOfKind[4] = {};

// True when UPDATEMAP_SHIM_KILL_AT names the n-th call of kind (or the all-calls count).
bool killHere(const char *kind, long all, long ofKind) {
    const char *at = std::getenv("UPDATEMAP_SHIM_KILL_AT");
    if (at == nullptr) {
        return false;
    }
    const char *colon = std::strchr(at, ':');
    if (colon == nullptr) {
        return all == std::strtol(at, nullptr, 10);
    }
    return std::strncmp(at, kind, static_cast<std::size_t>(colon - at)) == 0 &&
           std::strlen(kind) == static_cast<std::size_t>(colon - at) &&
           ofKind == std::strtol(colon + 1, nullptr, 10);
}
std::mutex logGuard;
std::string *callLog = nullptr;

// Counts a call of kind (fchmod is not counted among the steps); true, with errno set, when
// it is to fail.
bool intercept(const char *kind) {
    if (std::strcmp(kind, "fchmod") != 0) {
        const long n = ++counted;
        {
            const std::lock_guard<std::mutex> hold(logGuard);
            if (callLog == nullptr) {
                callLog = new std::string;
            }
            *callLog += std::string(kind) + "\n";
            if (const char *trace = std::getenv("UPDATEMAP_SHIM_TRACE")) {
                if (std::FILE *f = std::fopen(trace, "a")) {
                    (void)std::fprintf(f, "%s\n", kind);
                    (void)std::fclose(f);
                }
            }
        }
        long ofKind = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (std::strcmp(kind, kKinds[k]) == 0) {
                ofKind = ++countedOfKind[k];
            }
        }
        if (killHere(kind, n, ofKind)) {
            (void)std::raise(SIGKILL);
        }
    }
    const char *fail = std::getenv("UPDATEMAP_SHIM_FAIL");
    const std::size_t length = std::strlen(kind);
    if (fail == nullptr || std::strncmp(fail, kind, length) != 0 || fail[length] != ':') {
        return false;
    }
    static std::atomic<long> ofKind{0};
    char *rest = nullptr;
    const long which = std::strtol(fail + length + 1, &rest, 10);
    if ((which != 0 && ++ofKind != which) || rest == nullptr || *rest != ':') {
        return false;
    }
    errno = static_cast<int>(std::strtol(rest + 1, nullptr, 10));
    return true;
}

// True, with errno set to error, when the shim acts as a filesystem without such calls.
bool missing(int error) {
    const char *noLinks = std::getenv("UPDATEMAP_SHIM_NO_LINKS");
    if (noLinks == nullptr || std::strcmp(noLinks, "1") != 0) {
        return false;
    }
    errno = error;
    return true;
}

template <class F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct WriteLog {
    ~WriteLog() {
        const char *path = std::getenv("UPDATEMAP_SHIM_LOG");
        if (path == nullptr || callLog == nullptr) {
            return;
        }
        if (std::FILE *f = std::fopen(path, "w")) {
            (void)std::fputs(callLog->c_str(), f);
            (void)std::fclose(f);
        }
    }
} writeLog;

} // namespace

extern "C" {

int rename(const char *from, const char *to) {
    return intercept("rename") ? -1 : real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    return intercept("rename") ? -1
                               : real<int (*)(int, const char *, int, const char *)>("renameat")(
                                     fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
    if (flags != 0 && missing(EINVAL)) {
        return -1;
    }
    return intercept("rename") ? -1
                               : real<int (*)(int, const char *, int, const char *, unsigned)>(
                                     "renameat2")(fromDir, from, toDir, to, flags);
}

long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_renameat2 && a[4] != 0 && missing(EINVAL)) {
        return -1;
    }
    if (number == SYS_renameat2 && intercept("rename")) {
        return -1;
    }
    return real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char *from, const char *to) {
    if (missing(EPERM)) {
        return -1;
    }
    return intercept("link") ? -1 : real<int (*)(const char *, const char *)>("link")(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    if (missing(EPERM)) {
        return -1;
    }
    return intercept("link") ? -1
                             : real<int (*)(int, const char *, int, const char *, int)>("linkat")(
                                   fromDir, from, toDir, to, flags);
}

int unlink(const char *path) {
    return intercept("unlink") ? -1 : real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags) {
    return intercept("unlink")
               ? -1
               : real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int fsync(int fd) {
    return intercept("sync") ? -1 : real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    return intercept("sync") ? -1 : real<int (*)(int)>("fdatasync")(fd);
}

// Opens path as openat does, where O_TMPFILE (which has O_DIRECTORY among its bits) may be
// missing.
int openWith(const char *name, int dir, const char *path, int flags, mode_t mode) {
    constexpr int kTmpfileOnly = O_TMPFILE & ~O_DIRECTORY;
    if ((flags & kTmpfileOnly) != 0 && missing(EOPNOTSUPP)) {
        return -1;
    }
    return real<int (*)(int, const char *, int, ...)>(name)(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openWith("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openWith("openat64", dir, path, flags, mode);
}

int fchmod(int fd, mode_t mode) {
    return intercept("fchmod") ? -1 : real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

} // extern "C"
