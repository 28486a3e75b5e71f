/*
 * Runs a helper program without a shell and collects what it prints. runForOutput spawns the child
 * with a pipe as its standard output and hands the read end to readToEnd, which drains it and then
 * reaps the child. Exit status 0 alone counts as success, so a child killed by a signal fails too.
 * programExists looks for a program the same way beforehand, without starting it.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child_output.h"

extern char** environ;

namespace wwvgen {

namespace {

// Reads the child's output to the end, then reaps it.
bool readToEnd(pid_t pid, int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    int status = 0;
    // Waiting comes after draining: a child blocked on a full pipe would never exit, and both
    // sides would hang.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool programExists(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty PATH entry stands for the current directory.
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The pipe is close-on-exec, so that no other child started meanwhile keeps
// its write end open and the read never ends.
bool runForOutput(const std::vector<std::string>& argv, std::string& out, std::string& error) {
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 loses close-on-exec and so survives into the program.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must go before reading, or read would never report end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    if (!readToEnd(pid, fds[0], out)) {
        error = argv[0] + " failed";
        return false;
    }
    return true;
}

}  // namespace wwvgen
