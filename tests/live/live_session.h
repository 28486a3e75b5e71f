// What the live end-to-end tests need around the real binary: a private
// PulseAudio server with a virtual sound card (pulse_fixture.sh), a player
// that reports which part of the recording is being heard when, and child
// processes that can be interrupted like a user pressing Ctrl+C.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../clockshim_env.h"

namespace live {

inline int64_t realtimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string makeTempDir(const char* role) {
    std::string pattern = std::string("/tmp/tirnwade-") + role + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

inline void removeTree(const std::string& dir) {
    if (dir.rfind("/tmp/tirnwade-", 0) != 0) return;
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// A home folder whose settings file holds `json`.
inline std::string homeWithSettings(const std::string& json) {
    const std::string home = makeTempDir("home");
    const std::string dir = home + "/.tirnwade";
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/settings.json") << json;
    return home;
}

// The private server, its card mono or of two channels (a radio's I and Q).
// `error` is set when it could not be started; the tests then fail rather
// than skip, so that a machine without it shows up.
class PulseServer {
public:
    explicit PulseServer(int rate, int channels = 1)
        : m_dir(makeTempDir("pulse")), m_rate(rate), m_channels(channels) {
        start();
    }
    ~PulseServer() {
        if (!stop()) std::fprintf(stderr, "pulse_fixture.sh stop failed\n");
        removeTree(m_dir);
    }

    // Stopping the server takes the sound card away from its clients; started
    // again in the same folder, the card comes back under the same address.
    bool stop() {
        const std::string command =
            "bash '" TIRNWADE_SOURCE_DIR "/tests/live/pulse_fixture.sh' stop '" + m_dir + "'";
        return std::system(command.c_str()) == 0;
    }
    bool start() {
        const std::string command = "bash '" TIRNWADE_SOURCE_DIR "/tests/live/pulse_fixture.sh' start '" +
                                    m_dir + "' " + std::to_string(m_rate) + " " +
                                    std::to_string(m_channels) + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        std::string text;
        char line[512];
        while (out && std::fgets(line, sizeof line, out)) text += line;
        const int status = out ? pclose(out) : -1;
        std::istringstream lines(text);
        m_env.clear();
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("PULSE_", 0) == 0) m_env.push_back(l);
        }
        error = status != 0 || m_env.size() < 4 ? "pulse_fixture.sh start failed:\n" + text : "";
        return error.empty();
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    const std::vector<std::string>& env() const { return m_env; }
    const std::string& dir() const { return m_dir; }
    std::string error;

private:
    std::string m_dir;
    int m_rate;
    int m_channels;
    std::vector<std::string> m_env;
};

// One run of a program under setpriv (never able to set the real clock),
// optionally with the clock shim, outputs captured in files.
class Child {
public:
    Child(const std::vector<std::string>& args, std::vector<std::string> env, bool shim = true)
        : m_dir(makeTempDir("child")) {
        std::vector<std::string> changes;
        if (shim) changes = clockshim::shimEnvironment(m_dir + "/clock.log", false);
        changes.insert(changes.end(), env.begin(), env.end());
        std::vector<std::string> envStrings = clockshim::detail::changedEnvironment(changes);
        std::vector<std::string> argv = clockshim::withoutClockRights(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&m_pid, argv[0].c_str(), &actions, nullptr,
                         clockshim::detail::pointers(argv).data(),
                         clockshim::detail::pointers(envStrings).data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        removeTree(m_dir);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    void interrupt() {
        if (m_pid > 0 && !m_done) kill(m_pid, SIGINT);
    }
    bool finished() {
        if (m_done || m_pid <= 0) return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        record(status);
        return true;
    }
    // The exit code; killed after the timeout (then timedOut is set).
    int wait(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished()) {
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut = true;
                kill(m_pid, SIGKILL);
                int status = 0;
                waitpid(m_pid, &status, 0);
                record(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitCode;
    }
    std::string out() const { return clockshim::detail::readWholeFile(m_dir + "/out"); }
    std::string err() const { return clockshim::detail::readWholeFile(m_dir + "/err"); }
    std::vector<std::string> clockSets() const { return clockshim::readLog(m_dir + "/clock.log"); }

    int exitCode = -1;
    bool timedOut = false;

private:
    void record(int status) {
        m_done = true;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string m_dir;
    pid_t m_pid = -1;
    bool m_done = false;
};

// Runs to the end with a time limit.
inline Child& runToEnd(Child& child, int seconds = 30) {
    child.wait(std::chrono::seconds(seconds));
    return child;
}

// Plays a raw float32 file (mono, or interleaved pairs) into the virtual
// card with pacat (with room enough in its buffer that a busy machine does
// not starve it) and keeps pacat's running report of its stream time: each
// report pairs the system clock with the position in the file being played,
// which is the timeline against which the program's clock settings are
// checked.
class Player {
public:
    // A longer `latencyMs` rides out a busier machine for a long recording.
    // TIRNWADE_TEST_PLAYER_LATENCY_MS overrides it for a measurement: pacat's
    // report of its stream time is early by about a millisecond with a deep
    // buffer (docs/timing.md), and true to 0.1 ms with 40 ms.
    Player(const std::string& rawPath, int rate, const std::vector<std::string>& env,
           int latencyMs = 250, int channels = 1) {
        if (const char* chosen = std::getenv("TIRNWADE_TEST_PLAYER_LATENCY_MS")) {
            latencyMs = std::atoi(chosen);
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> args = {"pacat",       "-v", "--playback", "--raw",
                                         "--format=float32le",
                                         "--channels=" + std::to_string(channels),
                                         "--rate=" + std::to_string(rate),
                                         "--latency-msec=" + std::to_string(latencyMs),
                                         "--client-name=wwv", rawPath};
        std::vector<std::string> envStrings = clockshim::detail::changedEnvironment(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&m_pid, "pacat", &actions, nullptr,
                         clockshim::detail::pointers(args).data(),
                         clockshim::detail::pointers(envStrings).data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_reader = std::thread([this, fd = fds[0]] { readReports(fd); });
    }
    ~Player() { stop(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable()) m_reader.join();
    }

    // System-clock instant (ns) at which the file's start would have been
    // played, judged from the reports within `window` of `aroundNs`: the median
    // of (report instant - stream time). False without reports there.
    bool fileStartAround(int64_t aroundNs, int64_t windowNs, int64_t& startNs) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<int64_t> starts;
        for (const Report& r : m_reports) {
            if (std::llabs(r.realNs - aroundNs) <= windowNs) starts.push_back(r.realNs - r.streamNs);
        }
        if (starts.size() < 5) return false;
        std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
        startNs = starts[starts.size() / 2];
        return true;
    }
    std::string log() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_log;
    }
    // The card played silence in the middle: the recording's timeline broke.
    int underruns() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_underruns;
    }

private:
    struct Report {
        int64_t realNs;
        int64_t streamNs;
    };

    // Reports look like "Time: 1.234 sec; Latency: 15000 usec." and come
    // without new lines; the instant is taken when the report is read.
    void readReports(int fd) {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            const int64_t now = realtimeNs();
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_log.size() < 4096) m_log.append(buf, static_cast<size_t>(n));
            size_t at;
            while ((at = pending.find("underrun")) != std::string::npos) {
                ++m_underruns;
                pending.erase(0, at + 8);
            }
            while ((at = pending.find("Time: ")) != std::string::npos) {
                const size_t end = pending.find(" sec", at);
                if (end == std::string::npos) break;
                const double seconds = std::atof(pending.c_str() + at + 6);
                m_reports.push_back({now, static_cast<int64_t>(seconds * 1e9)});
                pending.erase(0, end);
            }
            if (pending.size() > 8192) pending.erase(0, pending.size() - 64);
        }
        close(fd);
    }

    pid_t m_pid = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
    std::string m_log;
    int m_underruns = 0;
};

}  // namespace live
