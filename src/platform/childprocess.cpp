#include "platform/childprocess.h"

#ifdef _WIN32

// The C runtime's pipe. _popen goes through cmd.exe, so each argument is put in
// double quotes and one holding a double quote (which no Windows file name
// can) is refused. cmd.exe still expands %NAME% inside quotes; a port that
// must pass every possible file name unchanged should use CreateProcessW with
// a pipe instead.

namespace platform {

namespace {

bool buildCommandLine(const std::vector<std::string>& argv, std::string& line, std::string& error) {
    for (const std::string& arg : argv) {
        if (arg.find('"') != std::string::npos) {
            error = "argument holds a double quote";
            return false;
        }
        if (!line.empty()) line += ' ';
        line += '"' + arg + '"';
    }
    // cmd.exe /c strips the outer pair of quotes when the line starts with one.
    line = '"' + line + '"';
    return true;
}

}  // namespace

ChildProcess::~ChildProcess() { finish(); }

bool ChildProcess::start(const std::vector<std::string>& argv, std::string& error) {
    if (running()) {
        error = "a child process is already running";
        return false;
    }
    if (argv.empty()) {
        error = "no program given";
        return false;
    }
    std::string line;
    if (!buildCommandLine(argv, line, error)) return false;
    m_pipe = _popen(line.c_str(), "rb");
    if (m_pipe == nullptr) {
        error = "could not start the command interpreter";
        return false;
    }
    m_atEnd = false;
    m_status = -1;
    return true;
}

size_t ChildProcess::readFull(void* buffer, size_t bytes, const std::function<bool()>&) {
    if (m_pipe == nullptr || m_atEnd) return 0;
    size_t got = std::fread(buffer, 1, bytes, m_pipe);
    if (got < bytes) m_atEnd = true;
    return got;
}

int ChildProcess::finish() {
    if (m_pipe != nullptr) {
        m_status = _pclose(m_pipe);
        m_pipe = nullptr;
    }
    return m_status;
}

bool ChildProcess::running() const { return m_pipe != nullptr; }

int ChildProcess::pid() const { return -1; }

}  // namespace platform

#else  // POSIX

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

constexpr int kPipeBytes = 1 << 20;


// How long the child gets to end by itself once its pipe is closed, and again
// after SIGTERM, before the next, harder step.
constexpr std::chrono::milliseconds kGrace{500};

std::string systemError(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

// Holds the spawn attributes and file actions and frees them on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;

    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

// Standard output onto the pipe first: should the pipe's write end be fd 0 (our
// standard input closed), opening the null device onto 0 must come after.
int prepareFileActions(SpawnSetup& setup, int pipeWriteFd) {
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return rc;
    setup.actionsReady = true;
    rc = posix_spawn_file_actions_adddup2(&setup.actions, pipeWriteFd, STDOUT_FILENO);
    if (rc != 0) return rc;
    return posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

// The child starts with no blocked signals, and with SIGPIPE and SIGTERM at
// their defaults even if we ignore them: a closed pipe and our SIGTERM must be
// able to end it. SIGINT stays as inherited, so a child of a program that
// ignores Ctrl+C ignores it as well.
int prepareAttributes(SpawnSetup& setup) {
    int rc = posix_spawnattr_init(&setup.attributes);
    if (rc != 0) return rc;
    setup.attributesReady = true;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
}

// waitpid without blocking, repeated until the child is gone or the time is up.
// True when it was reaped (status filled in) or can no longer be waited for.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            status = -1;  // ECHILD: SIGCHLD is ignored, or someone else reaped it
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int reapBlocking(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

ChildProcess::~ChildProcess() { finish(); }

bool ChildProcess::start(const std::vector<std::string>& argv, std::string& error) {
    if (running()) {
        error = "a child process is already running";
        return false;
    }
    if (argv.empty()) {
        error = "no program given";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = systemError("pipe", errno);
        return false;
    }
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the child write in long runs instead of waking us
    // every 64 KiB; failing that, the default size still works.
    fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
#endif
    SpawnSetup setup;
    int rc = prepareFileActions(setup, fds[1]);
    if (rc == 0) rc = prepareAttributes(setup);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // glibc starts the child with vfork semantics and reports a failed exec
    // (program not on PATH, not executable) as this return value, so no child
    // is left to reap when it fails.
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
    }
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        error = systemError(argv[0].c_str(), rc);
        return false;
    }
    m_readFd = fds[0];
    m_pid = pid;
    m_atEnd = false;
    m_status = -1;
    return true;
}

size_t ChildProcess::readFull(void* buffer, size_t bytes,
                              const std::function<bool()>& stopRequested) {
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < bytes && !m_atEnd && m_readFd >= 0) {
        ssize_t n = ::read(m_readFd, out + got, bytes - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            if (stopRequested && stopRequested()) break;
        } else {
            m_atEnd = true;  // end of output; a failed read ends it the same way
        }
    }
    return got;
}

// Closing our end first means a child still writing gets SIGPIPE (or EPIPE,
// if it ignores the signal, as ffmpeg does) and ends on its own. One that is
// stuck elsewhere, or busy and not writing, gets SIGTERM and then SIGKILL, so
// closing never hangs and no child outlives us.
int ChildProcess::finish() {
    if (m_readFd >= 0) {
        ::close(m_readFd);
        m_readFd = -1;
    }
    if (m_pid <= 0) return m_status;
    int status = -1;
    if (!reapWithin(m_pid, kGrace, status)) {
        kill(m_pid, SIGTERM);
        if (!reapWithin(m_pid, kGrace, status)) {
            kill(m_pid, SIGKILL);
            status = reapBlocking(m_pid);
        }
    }
    m_pid = -1;
    m_status = status;
    return m_status;
}

bool ChildProcess::running() const { return m_pid > 0; }

int ChildProcess::pid() const { return m_pid; }

}  // namespace platform

#endif
