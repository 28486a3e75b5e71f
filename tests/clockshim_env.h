// Runs a program with the clock shim (tools/clockshim) preloaded, so that its
// requests to set the system clock are recorded instead of made, and hands
// back what it asked for. For tests of anything that sets the clock, the real
// tirnwade binary included:
//
//     clockshim::Run run = clockshim::runWithClockShim({TIRNWADE_BINARY, "--file", path});
//     EXPECT_EQ(run.clockSets, (std::vector<std::string>{"1700000000 123456789"}));
//
// Every child runs under setpriv without CAP_SYS_TIME, so even a shim that
// fails to load cannot change the real clock: the request is then refused.
// Needs TIRNWADE_CLOCKSHIM, the path of libclockshim.so, which
// tests/clockshim.cmake gives every test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TIRNWADE_CLOCKSHIM
#error "TIRNWADE_CLOCKSHIM (path of libclockshim.so) is not defined; see tests/clockshim.cmake"
#endif

extern char** environ;

namespace clockshim {

// Whether this process could really set the clock (CAP_SYS_TIME in effect):
// the tests that call the setter without the shim must then not run.
inline bool holdsClockRight() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> 25) & 1;  // CAP_SYS_TIME
        }
    }
    return true;
}

struct Options {
    bool preload = true;           // false: no shim, the real call (refused under setpriv)
    bool refuse = false;           // the shim records each request, then answers EPERM
    std::vector<std::string> env;  // "NAME=value" sets, "NAME" alone removes
    int timeoutSeconds = 120;      // then the child is killed
};

struct Run {
    int exitCode = -1;  // 128 + signal number when the child was killed
    bool timedOut = false;
    std::string out;
    std::string err;
    std::vector<std::string> clockSets;  // "<seconds> <nanoseconds>", one per request
};

// Prefix that starts a command without the right to set the clock. The
// command also dies with the test that started it, and no file it writes
// grows past 512 MiB: a test killed at its time limit once left a program
// behind whose audio library spun on a lost server, writing its complaint
// to standard error until the disk was full.
inline std::vector<std::string> withoutClockRights(const std::vector<std::string>& args) {
    std::vector<std::string> wrapped = {"setpriv", "--pdeathsig",    "KILL",
                                        "--bounding-set", "-sys_time", "--inh-caps",
                                        "-sys_time", "--", "prlimit",
                                        "--fsize=536870912", "--"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// Environment changes that preload the shim and point its log at logPath.
inline std::vector<std::string> shimEnvironment(const std::string& logPath, bool refuse) {
    std::string preload = TIRNWADE_CLOCKSHIM;
    if (const char* other = std::getenv("LD_PRELOAD"); other && *other)
        preload += ":" + std::string(other);
    // A sanitized program insists on its runtime coming first; the shim is harmless ahead of it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* other = std::getenv("ASAN_OPTIONS"); other && *other)
        asan = std::string(other) + ":" + asan;
    return {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=" + asan, "TIRNWADE_CLOCKSHIM_LOG=" + logPath,
            refuse ? "TIRNWADE_CLOCKSHIM_FAIL=1" : "TIRNWADE_CLOCKSHIM_FAIL"};
}

// The recorded requests, in order; empty when the file is missing.
inline std::vector<std::string> readLog(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace detail {

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string prefix = change.substr(0, change.find('=')) + "=";
        for (auto it = env.begin(); it != env.end();) {
            it = it->compare(0, prefix.size(), prefix) == 0 ? env.erase(it) : it + 1;
        }
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

inline std::string temporaryFile(const char* role) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tirnwade-" + role + "-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    return pattern;
}

// Polls rather than blocks so that a hung child cannot hang the test.
inline int waitForExit(pid_t pid, int timeoutSeconds, bool& timedOut) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

// Runs args[0] (searched in PATH) to completion with standard input from
// /dev/null and both outputs captured.
inline Run runWithClockShim(const std::vector<std::string>& args, const Options& options = {}) {
    const std::string logPath = detail::temporaryFile("clockshim");
    const std::string outPath = detail::temporaryFile("out");
    const std::string errPath = detail::temporaryFile("err");

    std::vector<std::string> changes;
    if (options.preload) changes = shimEnvironment(logPath, options.refuse);
    changes.insert(changes.end(), options.env.begin(), options.env.end());
    std::vector<std::string> env = detail::changedEnvironment(changes);
    std::vector<std::string> argv = withoutClockRights(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);

    Run run;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, detail::pointers(argv).data(),
                     detail::pointers(env).data()) == 0) {
        run.exitCode = detail::waitForExit(pid, options.timeoutSeconds, run.timedOut);
        run.out = detail::readWholeFile(outPath);
        run.err = detail::readWholeFile(errPath);
    } else {
        run.err = "could not start " + argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);

    run.clockSets = readLog(logPath);
    for (const std::string& path : {logPath, outPath, errPath}) std::remove(path.c_str());
    return run;
}

}  // namespace clockshim
