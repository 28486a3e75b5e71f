#include "platform/files.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool makeDirectory(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

namespace {

// The process id and the steady clock's nanoseconds: a name taken already (by
// another thread in the same instant, or left over by a killed run) fails
// the exclusive create, and the next attempt draws a new one.
std::string temporaryName(const std::string& path, unsigned long pid) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(ns);
}

#ifdef _WIN32

// A text file, as fopen's text mode writes one: every \n becomes \r\n.
std::string withCrlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Narrow (ANSI) names, like the fopen that reads the file back.
bool writeTemporary(const std::string& path, const std::string& text, std::string& temp,
                    FileReaders, std::string& error) {
    const std::string content = withCrlf(text);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporaryName(path, GetCurrentProcessId());
        HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            error = "cannot create a temporary file beside " + path;
            return false;
        }
        DWORD written = 0;
        const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                  &written, nullptr) &&
                        written == content.size() && FlushFileBuffers(file);
        CloseHandle(file);
        if (ok) return true;
        DeleteFileA(temp.c_str());
        error = "cannot write " + temp;
        return false;
    }
    error = "no free temporary name beside " + path;
    return false;
}

bool renameOver(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

std::string resolvedTarget(const std::string& path) { return path; }

#else

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The new file keeps the old one's permissions, as rewriting it in place did;
// a first file gets 0644 less the umask, as fopen gives.
int openTemporary(const std::string& path, std::string& temp, FileReaders readers) {
    struct stat old {};
    const bool haveOld = stat(path.c_str(), &old) == 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporaryName(path, static_cast<unsigned long>(getpid()));
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && readers == FileReaders::Everyone) {
            fchmod(fd, 0644);
        } else if (fd >= 0 && haveOld) {
            fchmod(fd, old.st_mode & 07777);
        }
        return fd;
    }
    return -1;
}

bool writeTemporary(const std::string& path, const std::string& content, std::string& temp,
                    FileReaders readers, std::string& error) {
    const int fd = openTemporary(path, temp, readers);
    if (fd < 0) {
        error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, content) && fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = close(fd) == 0;
    if (written && closed) return true;
    unlink(temp.c_str());
    error = "cannot write " + temp + ": " + std::strerror(written ? errno : writeErrno);
    return false;
}

bool renameOver(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

// A settings file that is a symbolic link (kept with other dotfiles, say) is
// written where the link points, and the link stays a link.
std::string resolvedTarget(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string target = real;
    std::free(real);
    return target;
}

#endif

}  // namespace

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerCase(a[i]) != b[i]) return false;
    }
    return true;
}

// "scheme://..." with a scheme of two or more characters, so that a Windows
// drive letter ("C://x") is not taken for one.
bool isStreamUrl(const std::string& path) {
    const size_t colon = path.find("://");
    if (colon == std::string::npos || colon < 2 || !isLetter(path[0])) return false;
    const std::string scheme = path.substr(0, colon);
    for (char c : scheme) {
        if (!isSchemeChar(c)) return false;
    }
    return !sameLetters(scheme, "file");
}

}  // namespace

bool inputIsLive(const std::string& path) {
    if (isStreamUrl(path)) return true;
#ifdef _WIN32
    // The local pipe namespace, in either slash.
    if (path.size() < 9) return false;
    std::string prefix = path.substr(0, 9);
    for (char& c : prefix) c = c == '/' ? '\\' : c;
    return sameLetters(prefix, "\\\\.\\pipe\\");
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    return S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
#endif
}

std::FILE* openRegularFile(const std::string& path) {
#ifdef _WIN32
    if (inputIsLive(path)) return nullptr;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return nullptr;
    }
    return file;
#else
    // A FIFO is not even opened: a reader's open wakes a writer that waits
    // for one, and our close would then break its pipe. Non-blocking for one
    // put in the file's place in between, which the second check refuses.
    struct stat before {};
    if (stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
#endif
}

bool replaceFileAtomically(const std::string& path, const std::string& content,
                           std::string& error, FileReaders readers) {
    const std::string target = resolvedTarget(path);
    std::string temp;
    if (!writeTemporary(target, content, temp, readers, error)) return false;
    if (renameOver(temp, target)) return true;
    error = "cannot replace " + target;
    removeFile(temp);
    return false;
}

}  // namespace platform
