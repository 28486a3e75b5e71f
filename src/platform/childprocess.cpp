#include "platform/childprocess.h"

#ifdef _WIN32

// The child is started with CreateProcessW, never through cmd.exe, so no
// character of an argument (%, ^, &, spaces) is interpreted by anyone: the
// command line is quoted by the rules the child's C runtime uses to split it
// back into argv. Strings are in the ANSI code page, as main's argv is.

#include <windows.h>

#include <algorithm>

namespace platform {

namespace {

// How long the child gets to end by itself once its pipe is closed.
constexpr DWORD kGraceMs = 500;

std::string windowsError(const std::string& what, DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    std::string reason = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
    return what + ": " + reason;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// backslashes are literal except in front of a quote, where each one and the
// quote itself need escaping.
void appendQuoted(const std::wstring& arg, std::wstring& line) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool hasDirectoryPart(const std::wstring& name) {
    return name.find_first_of(L"\\/:") != std::wstring::npos;
}

// A bare name is looked up in PATH only (".exe" added when it has no
// extension), as posix_spawnp does: neither our own folder nor the current
// one can slip another program in.
bool findProgram(const std::wstring& name, std::wstring& found) {
    if (hasDirectoryPart(name)) {
        found = name;
        return true;
    }
    const DWORD pathLength = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (pathLength == 0) return false;
    std::wstring path(pathLength, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", &path[0], pathLength));
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", MAX_PATH * 4, buffer, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return false;
    found.assign(buffer, n);
    return true;
}

// An inheritable copy of a handle for the child, or null when there is none
// (a program started without a console has no standard error).
HANDLE inheritableCopy(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

HANDLE openNullForReading() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void closeIfOpen(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// The handles the child gets, closed on our side once it has them.
struct ChildEnds {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;

    ~ChildEnds() {
        closeIfOpen(input);
        closeIfOpen(output);
        closeIfOpen(error);
    }
};

// Our end is not inheritable: a child holding it would keep the pipe open.
bool makePipe(HANDLE& readEnd, HANDLE& childWriteEnd, std::string& error) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&readEnd, &childWriteEnd, &inherit, 0)) {
        error = windowsError("pipe", GetLastError());
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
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
    std::wstring program;
    if (!findProgram(widen(argv[0]), program)) {
        error = argv[0] + ": not found on PATH";
        return false;
    }
    std::wstring line;
    for (const std::string& arg : argv) appendQuoted(widen(arg), line);

    HANDLE readEnd = nullptr;
    ChildEnds ends;
    if (!makePipe(readEnd, ends.output, error)) return false;
    ends.input = m_sharesInput ? inheritableCopy(GetStdHandle(STD_INPUT_HANDLE))
                               : openNullForReading();
    ends.error = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ends.input;
    startup.hStdOutput = ends.output;
    startup.hStdError = ends.error;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        error = windowsError(argv[0], GetLastError());
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_readPipe = readEnd;
    m_pid = static_cast<int>(info.dwProcessId);
    m_atEnd = false;
    m_status = -1;
    return true;
}

// A read blocks until the child writes or ends; Ctrl+C does not interrupt it
// (the handler runs on a thread of its own), so a stop request is honoured
// between reads instead.
size_t ChildProcess::readFull(void* buffer, size_t bytes,
                              const std::function<bool()>& stopRequested) {
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < bytes && !m_atEnd && m_readPipe != nullptr) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes - got, 1u << 20));
        DWORD n = 0;
        if (!ReadFile(static_cast<HANDLE>(m_readPipe), out + got, chunk, &n, nullptr) || n == 0) {
            m_atEnd = true;  // ERROR_BROKEN_PIPE: the child closed its output or ended
            break;
        }
        got += n;
        if (got < bytes && stopRequested && stopRequested()) break;
    }
    return got;
}

// Closing our end first makes a child that is still writing fail its next
// write and end. One that does not end by itself within the grace time is
// terminated, so closing never hangs and no child outlives us. The status is
// the child's exit code.
int ChildProcess::finish() {
    if (m_readPipe != nullptr) {
        CloseHandle(static_cast<HANDLE>(m_readPipe));
        m_readPipe = nullptr;
    }
    if (m_process == nullptr) return m_status;
    HANDLE process = static_cast<HANDLE>(m_process);
    if (WaitForSingleObject(process, kGraceMs) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    }
    DWORD code = 0;
    m_status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    CloseHandle(process);
    m_process = nullptr;
    m_pid = -1;
    return m_status;
}

bool ChildProcess::running() const { return m_process != nullptr; }

int ChildProcess::pid() const { return m_pid; }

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
int prepareFileActions(SpawnSetup& setup, int pipeWriteFd, bool sharesInput) {
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return rc;
    setup.actionsReady = true;
    rc = posix_spawn_file_actions_adddup2(&setup.actions, pipeWriteFd, STDOUT_FILENO);
    if (rc != 0 || sharesInput) return rc;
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
    int rc = prepareFileActions(setup, fds[1], m_sharesInput);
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
