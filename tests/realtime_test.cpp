// The real-time file mode end to end: the panel, and setting the clock from a
// live input but never from a recording. Real time: each run plays a 75 s
// recording at wall-clock pace, so the six runs share one test and run side
// by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "clockshim_env.h"
#include "platform/files.h"
#include "wwvgen.h"

namespace {

constexpr long long kStartUtcMs = 1797252890789LL;  // 2026-12-14 12:54:50.789 UTC

std::string makeHome(const std::string& dir, bool setClock) {
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/.tirnwade").c_str(), 0755);
    FILE* f = fopen((dir + "/.tirnwade/settings.json").c_str(), "w");
    fprintf(f, "{\"setSystemClock\": %s, \"minConfidence\": 1}\n", setClock ? "true" : "false");
    fclose(f);
    return dir;
}

// The first drawing of the panel, before any audio.
const std::string kFirstPanel =
    "\x1b[1mtirnwade 0.1.1-ALPHA\x1b[0m   \x1b[2m"
    "\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91"
    "\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91"
    "\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91\xe2\x96\x91"
    "\x1b[0m SNR:-0.0 dB   10000 kHz\x1b[K\n"
    "\x1b[2m[" + std::string(60, ' ') + "]\x1b[0m  0 bits received\x1b[K\n"
    "\x1b[33mWaiting for signal \xe2\x80\x94 no ticks detected yet\x1b[0m\x1b[K\n"
    "BCD: \x1b[1m--:--  Day ---  Year 20--\x1b[0m  (0/9 stable)\x1b[K\n";

// Runs the program with a terminal as its standard output, as a user at a
// console would, and the clock shim. The terminal passes bytes unchanged (no
// new-line translation), so the output is the program's own.
clockshim::Run runOnTerminal(const std::vector<std::string>& args, const std::string& home,
                             bool refuse = false) {
    clockshim::Run run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);

    const std::string logPath = clockshim::detail::temporaryFile("clockshim");
    const std::string errPath = clockshim::detail::temporaryFile("err");
    std::vector<std::string> changes = clockshim::shimEnvironment(logPath, refuse);
    changes.push_back("HOME=" + home);
    std::vector<std::string> env = clockshim::detail::changedEnvironment(changes);
    std::vector<std::string> argv = clockshim::withoutClockRights(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, terminal, 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, terminal);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr,
                                      clockshim::detail::pointers(argv).data(),
                                      clockshim::detail::pointers(env).data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(terminal);
    char buffer[4096];
    // Ends when the program, the last holder of the terminal, has gone.
    for (ssize_t n; started && (n = read(master, buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
    close(master);
    int status = 0;
    if (started && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.err = clockshim::detail::readWholeFile(errPath);
    run.clockSets = clockshim::readLog(logPath);
    std::remove(logPath.c_str());
    std::remove(errPath.c_str());
    return run;
}

class RealtimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tirnwade-realtime-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string m_dir;
};

// Drawings of the panel that start afresh rather than over the last one: the
// first, and one below each message that must stay readable.
size_t freshDrawings(const std::string& out) {
    const std::string banner = "\x1b[1mtirnwade 0.1.1-ALPHA";
    size_t fresh = 0;
    for (size_t at = out.find(banner); at != std::string::npos; at = out.find(banner, at + 1)) {
        fresh += at < 5 || out.compare(at - 5, 5, "\x1b[4A\r") != 0;
    }
    return fresh;
}

// Feeds `bytes` into the FIFO once a reader opens it, as a live source would.
// Gives up after a while when no reader comes, so a failed run cannot hang.
std::thread feedFifo(const std::string& fifo, std::string bytes) {
    return std::thread([fifo, bytes = std::move(bytes)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int fd = -1;
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Only a live input sets the clock: here a FIFO fed with the recording. From
// the recording itself (a regular file) the clock is never set, and one line
// says what it would have been set to.
TEST_F(RealtimeTest, SetsTheClockOnceFromALiveInputAndNeverFromARecording) {
    wwvgen::Config cfg;
    cfg.sampleRate = 48000;
    cfg.durationSeconds = 75;
    cfg.startUtcMs = kStartUtcMs;
    cfg.noiseRms = 0.03f;
    cfg.enableRealBroadcast();
    const std::string wav = m_dir + "/recording.wav";
    std::string error;
    ASSERT_TRUE(wwvgen::writeRecording(cfg, wav, wwvgen::Format::Wav16, "", error)) << error;
    const std::string audio = readBytes(wav);
    const std::string liveA = m_dir + "/live-a", liveB = m_dir + "/live-b";
    const std::string liveE = m_dir + "/live-e", liveF = m_dir + "/live-f";
    for (const std::string& fifo : {liveA, liveB, liveE, liveF}) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    std::thread feedA = feedFifo(liveA, audio), feedB = feedFifo(liveB, audio);
    std::thread feedE = feedFifo(liveE, audio), feedF = feedFifo(liveF, audio);

    auto play = [&](const std::string& input, const std::string& home, bool refuse) {
        clockshim::Options o;
        o.refuse = refuse;
        o.env = {"HOME=" + home};
        o.timeoutSeconds = 200;
        return clockshim::runWithClockShim({TIRNWADE_BINARY, "--file", input, "--realtime"}, o);
    };
    auto allowed = std::async(std::launch::async, play, liveA, makeHome(m_dir + "/a", true), false);
    auto refused = std::async(std::launch::async, play, liveB, makeHome(m_dir + "/b", true), true);
    auto forbidden = std::async(std::launch::async, play, wav, makeHome(m_dir + "/c", false), false);
    auto onTerminal = [](const std::string& input, const std::string& home, bool refuse) {
        return runOnTerminal({TIRNWADE_BINARY, "--file", input, "--realtime"}, home, refuse);
    };
    auto recording =
        std::async(std::launch::async, onTerminal, wav, makeHome(m_dir + "/d", true), false);
    auto terminal =
        std::async(std::launch::async, onTerminal, liveE, makeHome(m_dir + "/e", true), false);
    auto refusedOnTerminal =
        std::async(std::launch::async, onTerminal, liveF, makeHome(m_dir + "/f", true), true);
    const clockshim::Run a = allowed.get();
    const clockshim::Run b = refused.get();
    const clockshim::Run c = forbidden.get();
    const clockshim::Run d = recording.get();
    const clockshim::Run e = terminal.get();
    const clockshim::Run f = refusedOnTerminal.get();
    for (std::thread* feed : {&feedA, &feedB, &feedE, &feedF}) feed->join();

    // Standard output is a file, not a terminal: plain lines instead of the
    // panel, the first before any audio, one when the time is first decoded
    // (here set at once), and a last one at the end.
    const std::string header = "tirnwade 0.1.1-ALPHA\nFile (real-time): " + liveA +
                               "\nPress Ctrl+C to stop.\nno time yet  WWV  SNR -0.0 dB  0 bits received\n";
    const std::string decoded = "2026-12-14 12:55:59 UTC  WWV  confidence 1/1  offset ";
    EXPECT_EQ(a.exitCode, 0);
    EXPECT_EQ(a.out.compare(0, header.size(), header), 0) << a.out.substr(0, 600);
    // The recording's rate is exact: the ticks measure no error in it.
    EXPECT_TRUE(std::regex_search(
        a.out, std::regex(decoded + "[+-][0-9]+ ms  card \\+0\\.0 ppm  clock set\n")))
        << a.out;
    EXPECT_TRUE(std::regex_search(a.out, std::regex("\n2026-12-14 12:56:0[0-9] UTC  WWV  confidence "
                                                    "1/1  offset [+-][0-9]+ ms  card \\+0\\.0 ppm  "
                                                    "clock set\n$")))
        << a.out;
    EXPECT_EQ(a.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(a.err, "");

    // Set once, to the decoded time of the audio at that moment. The log
    // refreshes every 200 ms of audio, and the decoder's time trails the audio
    // by up to one 10 ms block. (That the clock takes the instant to the
    // nanosecond is clocksync_test's to check.)
    ASSERT_EQ(a.clockSets.size(), 1u);
    long long seconds = 0, nanos = 0;
    ASSERT_EQ(sscanf(a.clockSets[0].c_str(), "%lld %lld", &seconds, &nanos), 2);
    const double intoAudio = seconds + nanos / 1e9 - kStartUtcMs / 1000.0;
    // Minute 12:55 starts 9.211 s into the audio and is complete 0.95 s into
    // its second 59.
    EXPECT_GT(intoAudio, 69.0);
    EXPECT_LT(intoAudio, 70.5);
    const double offGrid = intoAudio - 0.2 * std::round(intoAudio / 0.2);
    EXPECT_LE(std::fabs(offGrid), 0.021) << intoAudio;

    // Refused: tried again at later refreshes, but said once a minute only.
    EXPECT_EQ(b.exitCode, 0);
    EXPECT_GE(b.clockSets.size(), 3u);
    EXPECT_EQ(b.err,
              "Clock sync failed: clock_settime failed: Operation not permitted (need root or "
              "CAP_SYS_TIME)\n");
    EXPECT_EQ(b.out.find("clock set"), std::string::npos);

    // Not allowed: never tried, though the time was decoded.
    EXPECT_EQ(c.exitCode, 0);
    EXPECT_TRUE(c.clockSets.empty());
    EXPECT_EQ(c.err, "");
    EXPECT_NE(c.out.find(decoded), std::string::npos);

    // A recording: never tried, and said once, with the value it would set;
    // on a terminal the panel then starts afresh below that line.
    EXPECT_EQ(d.exitCode, 0);
    EXPECT_TRUE(d.clockSets.empty());
    EXPECT_TRUE(std::regex_match(d.err, std::regex("Clock not set: the input is a recording, not a "
                                                   "live stream \\(it would be set to 2026-12-14 "
                                                   "12:5[56]:[0-9][0-9]\\.[0-9]{3} UTC\\)\n")))
        << d.err;
    EXPECT_NE(d.out.find("2026-12-14 12:56:00 UTC"), std::string::npos);
    EXPECT_EQ(d.out.find("clock set successfully"), std::string::npos);
    EXPECT_EQ(freshDrawings(d.out), 2u);

    // On a terminal the panel as ever: drawn first before any audio, redrawn
    // in place, a decoded time, the clock set once.
    const std::string terminalHeader = "tirnwade 0.1.1-ALPHA\nFile (real-time): " + liveE +
                                       "\nPress Ctrl+C to stop.\n";
    EXPECT_EQ(e.exitCode, 0);
    EXPECT_EQ(e.out.compare(0, terminalHeader.size() + kFirstPanel.size(), terminalHeader + kFirstPanel), 0)
        << e.out.substr(0, 600);
    EXPECT_NE(e.out.find("\x1b[4A\r"), std::string::npos);
    EXPECT_NE(e.out.find("2026-12-14 12:56:00 UTC"), std::string::npos);
    EXPECT_NE(e.out.find("LOCKED\x1b[0m  \xe2\x80\x94 clock set successfully"), std::string::npos);
    EXPECT_EQ(e.out.substr(e.out.size() - 5), "\x1b[K\n\n");
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.clockSets.size(), 1u);
    EXPECT_EQ(freshDrawings(e.out), 1u);

    // Refused on a terminal: tried at every refresh, said once a minute, and
    // the panel goes on below the message instead of covering it.
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_GE(f.clockSets.size(), 3u);
    EXPECT_EQ(f.err,
              "Clock sync failed: clock_settime failed: Operation not permitted (need root or "
              "CAP_SYS_TIME)\n");
    EXPECT_EQ(freshDrawings(f.out), 2u);
}

TEST(InputIsLive, StreamsPipesAndDevicesButNotFiles) {
    char pattern[] = "/tmp/tirnwade-live-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string fifo = dir + "/fifo", file = dir + "/file.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "RIFF";
    const struct {
        std::string path;
        bool live;
    } cases[] = {
        {fifo, true},
        {"/dev/null", true},  // a character device
        {file, false},
        {dir, false},
        {dir + "/missing.wav", false},
        {"http://192.0.2.1:8073/audio", true},
        {"rtsp://sdr.local/stream", true},
        {"udp://@:1234", true},
        {"srt://host:9000", true},
        {"file:///tmp/x.wav", false},
        {"FILE://x.wav", false},
        {"C://recordings/x.wav", false},
        {"recordings/http://x.wav", false},
        {"://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::inputIsLive(c.path), c.live) << c.path;
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
