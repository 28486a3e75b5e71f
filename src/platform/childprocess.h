// A child program whose standard output we read through a pipe.
//
// The program is started directly from an argument vector, never through a
// command interpreter, so no argument is ever parsed or expanded: whatever a
// file name holds reaches the child as one unchanged argument. The child's
// standard input is the null device (it must never read our terminal) unless
// it is to read a stream piped into us, its
// standard output is our pipe and its standard error is ours.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // argv[0] is looked up through PATH. False, with the reason, when the
    // program could not be started (not found, not executable, no pipe) or
    // when a child is already running.
    bool start(const std::vector<std::string>& argv, std::string& error);

    // Reads like fread: fills the whole buffer unless the stream ends, a read
    // fails, or a signal interrupts the wait while stopRequested says so.
    // Returns the bytes read.
    size_t readFull(void* buffer, size_t bytes, const std::function<bool()>& stopRequested = {});

    // True once the child's output has ended or a read failed.
    bool atEnd() const { return m_atEnd; }

    // Closes our end of the pipe and reaps the child, stopping it if it does
    // not end by itself (see the source for the steps). Returns the wait
    // status as waitpid gives it, -1 when nothing was started. A second call
    // returns the same status.
    int finish();

    bool running() const;

    // The next start gives the child our standard input in place of the null
    // device: for a child that reads a stream piped into us.
    void shareStandardInput(bool on) { m_sharesInput = on; }

    // Process id of the child while it runs, -1 otherwise (always -1 where the
    // platform hides it).
    int pid() const;

private:
#ifdef _WIN32
    void* m_process = nullptr;  // HANDLEs, kept out of this header's includes
    void* m_readPipe = nullptr;
    int m_pid = -1;
#else
    int m_readFd = -1;
    int m_pid = -1;
#endif
    bool m_atEnd = false;
    bool m_sharesInput = false;
    int m_status = -1;
};

}  // namespace platform
