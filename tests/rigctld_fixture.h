// Hamlib's rigctld with its dummy radio (model 1) on a private port of
// 127.0.0.1, started and stopped by the test itself, and the other ends a
// radio connection can meet: a port nobody listens on, a server that accepts
// but never answers, one that hangs up at once, and one too busy to accept.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rigctld {

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a port the system chose; its port number.
inline int listenOnFreePort(int& fd, int backlog) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A port that was free a moment ago and on which nothing listens.
inline int deadPort() {
    int fd = -1;
    const int port = listenOnFreePort(fd, 1);
    close(fd);
    return port;
}

inline bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// A server that never reads or writes. Accepting is left to the kernel, up
// to the backlog; when `busy` the backlog of one is filled at once, so that
// further connection attempts go unanswered, as to a host that has gone away.
class SilentServer {
public:
    explicit SilentServer(bool busy) {
        port = listenOnFreePort(m_fd, busy ? 0 : 8);
        for (int i = 0; busy && i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(fd, F_SETFL, O_NONBLOCK);
            const sockaddr_in address = loopback(port);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SilentServer() {
        for (int fd : m_fillers) close(fd);
        close(m_fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port = 0;

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
};

// A server that closes every connection as soon as it has accepted it.
class HangingUpServer {
public:
    HangingUpServer() {
        port = listenOnFreePort(m_fd, 8);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd waiting{m_fd, POLLIN, 0};
                if (poll(&waiting, 1, 20) > 0) close(accept(m_fd, nullptr, nullptr));
            }
        });
    }
    ~HangingUpServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    HangingUpServer(const HangingUpServer&) = delete;
    HangingUpServer& operator=(const HangingUpServer&) = delete;

    int port = 0;

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// rigctld -m 1 on a free port. `error` is set when it did not come up; the
// tests then fail rather than skip, so that a machine without it shows up.
class Server {
public:
    Server() : Server(deadPort()) {}
    // On a given port: a rigctld started again where the last one listened.
    explicit Server(int onPort) {
        port = onPort;
        const std::string portText = std::to_string(port);
        std::vector<std::string> args = {"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", portText};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "rigctld", &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            error = "rigctld could not be started (is libhamlib-utils installed?)";
        }
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; m_pid > 0 && i < 100 && !accepts(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_pid > 0 && !accepts(port)) error = "rigctld did not accept within 5 s on " + portText;
    }
    ~Server() { stop(); }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One rigctl command through the daemon ("f", "m", "F 5000000"): its
    // first line of answer, as a second client sees it. rigctld now and then
    // drops a new connection on a busy machine; rigctl then fails and is run
    // again.
    std::string ask(const std::string& command) const {
        const std::string line =
            "rigctl -m 2 -r 127.0.0.1:" + std::to_string(port) + " " + command + " 2>/dev/null";
        std::string answer;
        for (int attempt = 0; attempt < 3; ++attempt) {
            FILE* out = popen(line.c_str(), "r");
            if (out == nullptr) return "";
            char text[256] = "";
            if (std::fgets(text, sizeof text, out) == nullptr) text[0] = '\0';
            answer = text;
            if (pclose(out) == 0) break;
        }
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
            answer.pop_back();
        }
        return answer;
    }

    int port = 0;
    std::string error;

private:
    pid_t m_pid = -1;
};

}  // namespace rigctld
