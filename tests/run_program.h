// Runs a program to completion with captured standard output and error, for
// end-to-end tests of the real binary.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Environment changes for one run: "NAME=value" adds or replaces, "NAME" alone removes.
inline std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0) {
                it = env.erase(it);
            } else {
                ++it;
            }
        }
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// For runs of the program that open the audio libraries: ALSA loads
// plug-ins and unloads them again, and what they leak has no usable stack
// unless the slow unwinder runs. Our own leaks are still reported.
inline std::string audioLibraryLeakOptions() {
    return std::string("LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0:suppressions=") +
           TIRNWADE_SOURCE_DIR +
           "/tests/lsan.supp";
}

// Standard input is /dev/null; output goes through temporary files so that
// neither pipe can fill up and stall the child.
inline ProgramResult runProgram(const std::vector<std::string>& args,
                                const std::vector<std::string>& envChanges = {},
                                const std::string& workDir = "") {
    char outPath[] = "/tmp/tirnwade-out-XXXXXX";
    char errPath[] = "/tmp/tirnwade-err-XXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = mergedEnvironment(envChanges);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ProgramResult result;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    result.out = readWholeFile(outPath);
    result.err = readWholeFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}
