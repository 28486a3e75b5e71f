// The ffmpeg file input against the real ffmpeg, with small fixtures that
// ffmpeg itself writes, and against stand-in "ffmpeg" scripts on PATH where a
// test needs exact control over what the child does.
#include "fileinput.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "fileinput_test.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

class ScopedPathVariable {
public:
    explicit ScopedPathVariable(const std::string& value) {
        const char* old = std::getenv("PATH");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPathVariable() {
        if (m_had) {
            setenv("PATH", m_old.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

private:
    bool m_had = false;
    std::string m_old;
};

class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const fs::path& dir) : m_old(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedWorkingDirectory() { fs::current_path(m_old); }

private:
    fs::path m_old;
};

// A 1000 Hz tone (lavfi's default amplitude, 1/8) in the given container.
bool makeTone(const fs::path& file, int sampleRate, double seconds, int channels) {
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=1000:sample_rate="
        << sampleRate << ":duration=" << seconds << " -ac " << channels << " '" << file.string()
        << "'";
    return std::system(cmd.str().c_str()) == 0;
}

// Fixtures written once for the whole program.
struct Fixtures {
    TempDir dir;
    fs::path monoWav = dir.path() / "tone44k.wav";      // 1 s, 44100 Hz, mono
    fs::path stereoFlac = dir.path() / "tone22k.flac";  // 0.5 s, 22050 Hz, stereo
    fs::path longWav = dir.path() / "long8k.wav";       // 120 s, 8000 Hz, mono
    bool ok = makeTone(monoWav, 44100, 1.0, 1) && makeTone(stereoFlac, 22050, 0.5, 2) &&
              makeTone(longWav, 8000, 120.0, 1);
};

const Fixtures& fixtures() {
    static Fixtures instance;
    return instance;
}

struct ReadResult {
    std::vector<float> samples;
    std::vector<int> readSizes;  // every read, the final 0 included
};

ReadResult readToEnd(FfmpegInput& input, int blockSize) {
    ReadResult result;
    std::vector<float> block(blockSize);
    for (;;) {
        int n = input.readSamples(block.data(), blockSize);
        result.readSizes.push_back(n);
        if (n == 0) return result;
        result.samples.insert(result.samples.end(), block.begin(), block.begin() + n);
    }
}

bool processGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A stand-in "ffmpeg": a shell script alone in its own directory, which the
// test puts on PATH.
class FakeFfmpeg {
public:
    explicit FakeFfmpeg(const std::string& body) {
        // The test narrows PATH to this directory; the script's own tools
        // must still be found.
        std::ofstream(script()) << "#!/bin/sh\nPATH=/usr/bin:/bin\ncd '" << m_dir.path().string()
                                << "'\n"
                                << body;
        chmod(script().c_str(), 0755);
    }
    fs::path dir() const { return m_dir.path(); }
    fs::path file(const char* name) const { return m_dir.path() / name; }

private:
    fs::path script() const { return m_dir.path() / "ffmpeg"; }
    TempDir m_dir;
};

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file name that a command interpreter would split, unquote or run.
const std::string kHostileName = "it's a b; $(touch m1) `touch m2` ;touch m3 & x.wav";

}  // namespace

// ------------------------------------------------------------ real ffmpeg

struct DecodeCase {
    const char* name;
    fs::path Fixtures::*file;
    double seconds;
    int blockSize;
};

class FileInputDecode : public testing::TestWithParam<DecodeCase> {};

// Whatever the rate and channel count of the file, the stream is 48000 Hz
// mono floats, delivered in full reads until the last.
TEST_P(FileInputDecode, DeliversResampledMonoFloatsInFullReads) {
    ASSERT_TRUE(fixtures().ok);
    const DecodeCase& c = GetParam();
    FfmpegInput input;
    std::string error;
    ASSERT_TRUE(input.open((fixtures().*c.file).string(), error)) << error;
    ReadResult r = readToEnd(input, c.blockSize);

    const size_t expected = static_cast<size_t>(std::lround(kFileSampleRate * c.seconds));
    EXPECT_EQ(r.samples.size(), expected);
    ASSERT_GE(r.readSizes.size(), 2u);
    for (size_t i = 0; i + 2 < r.readSizes.size(); ++i) {
        ASSERT_EQ(r.readSizes[i], c.blockSize) << "read " << i;
    }
    EXPECT_EQ(r.readSizes.back(), 0);

    // A 1000 Hz tone of amplitude 1/8: proves the bytes are read as the floats
    // ffmpeg wrote, at the rate asked for.
    int rising = 0;
    float peak = 0.0f;
    for (size_t i = 1; i < r.samples.size(); ++i) {
        if (r.samples[i - 1] < 0.0f && r.samples[i] >= 0.0f) ++rising;
        peak = std::max(peak, std::fabs(r.samples[i]));
    }
    EXPECT_NEAR(rising / c.seconds, 1000.0, 5.0);
    EXPECT_NEAR(peak, 0.125f, 0.01f);

    EXPECT_TRUE(exitedCleanly(input.close()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileInputDecode,
    testing::Values(DecodeCase{"wav44k_512", &Fixtures::monoWav, 1.0, 512},
                    DecodeCase{"wav44k_480", &Fixtures::monoWav, 1.0, 480},
                    DecodeCase{"flac22kStereo_512", &Fixtures::stereoFlac, 0.5, 512}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(FileInput, HostilePathDecodesAndRunsNothing) {
    ASSERT_TRUE(fixtures().ok);
    const fs::path dir = fixtures().dir.path();
    fs::copy_file(fixtures().monoWav, dir / kHostileName, fs::copy_options::overwrite_existing);
    ScopedWorkingDirectory cwd(dir);  // where an injected "touch mN" would land

    FfmpegInput input;
    std::string error;
    ASSERT_TRUE(input.open(kHostileName, error)) << error;
    EXPECT_EQ(readToEnd(input, 512).samples.size(), 48000u);
    EXPECT_TRUE(exitedCleanly(input.close()));
    for (const char* marker : {"m1", "m2", "m3"}) EXPECT_FALSE(fs::exists(dir / marker)) << marker;
}

TEST(FileInput, MissingFileOpensAndEndsAtOnce) {
    FfmpegInput input;
    std::string error;
    ASSERT_TRUE(input.open("/nonexistent/recording.wav", error)) << error;
    float block[512];
    EXPECT_EQ(input.readSamples(block, 512), 0);
    const int status = input.close();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// Stopping early must not wait for ffmpeg to finish a long file (it would
// block forever on a full pipe if we only waited), and must leave no child.
TEST(FileInput, CloseMidStreamStopsAndReapsFfmpeg) {
    ASSERT_TRUE(fixtures().ok);
    FfmpegInput input;
    std::string error;
    ASSERT_TRUE(input.open(fixtures().longWav.string(), error)) << error;
    float block[512];
    for (int i = 0; i < 10; ++i) ASSERT_EQ(input.readSamples(block, 512), 512);
    const int pid = input.childPid();
    ASSERT_GT(pid, 0);

    auto closing = std::async(std::launch::async, [&] { return input.close(); });
    if (closing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        kill(pid, SIGKILL);  // free the test before failing it
        FAIL() << "close() hung with ffmpeg still running";
    }
    closing.get();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(input.childPid(), -1);
    EXPECT_EQ(input.readSamples(block, 512), 0);
    input.close();  // a second close is harmless
}

// --------------------------------------------------------- launch failures

TEST(FileInput, FfmpegNotOnPathFailsToLaunch) {
    TempDir emptyDir;
    FfmpegInput input;
    std::string error;
    {
        ScopedPathVariable path(emptyDir.path().string());
        EXPECT_FALSE(input.open(fixtures().monoWav.string(), error));
    }
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(input.childPid(), -1);
    EXPECT_EQ(input.close(), -1);
}

TEST(FileInput, DoubleQuoteInPathFailsWithoutStartingAChild) {
    FakeFfmpeg fake("touch ran\n");
    FfmpegInput input;
    std::string error;
    {
        ScopedPathVariable path(fake.dir().string());
        EXPECT_FALSE(input.open("/tmp/say \"hello\".wav", error));
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(input.childPid(), -1);
    EXPECT_FALSE(fs::exists(fake.file("ran")));
}

// ------------------------------------------------- stand-in ffmpeg scripts

TEST(FileInput, ChildGetsExactArgumentsAndNullInput) {
    FakeFfmpeg fake(
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args\n"
        "readlink /proc/self/fd/0 > stdin\n");
    FfmpegInput input;
    std::string error;
    {
        ScopedPathVariable path(fake.dir().string());
        ASSERT_TRUE(input.open(kHostileName, error)) << error;
    }
    float block[16];
    EXPECT_EQ(input.readSamples(block, 16), 0);
    EXPECT_TRUE(exitedCleanly(input.close()));

    const std::vector<std::string> expected = {
        "-i", kHostileName, "-f", "f32le", "-ar", "48000", "-ac", "1", "-loglevel", "quiet", "-"};
    EXPECT_EQ(linesOf(fake.file("args")), expected);
    EXPECT_EQ(linesOf(fake.file("stdin")), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(ffmpegArguments(kHostileName)[0], "ffmpeg");
}

// 1.0f arrives split over two writes, then 2.0f and two stray bytes: the read
// waits for whole samples and drops the partial one at the end.
TEST(FileInput, ReadsWholeSamplesAcrossSplitWrites) {
    FakeFfmpeg fake(
        "printf '\\000\\000'; sleep 0.1\n"
        "printf '\\200\\077\\000\\000\\000\\100\\001\\002'\n");
    FfmpegInput input;
    std::string error;
    {
        ScopedPathVariable path(fake.dir().string());
        ASSERT_TRUE(input.open("x.wav", error)) << error;
    }
    ReadResult r = readToEnd(input, 512);
    EXPECT_EQ(r.samples, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(r.readSizes, (std::vector<int>{2, 0}));
}

namespace {
std::atomic<bool> g_usr1Seen{false};
void on_usr1(int) { g_usr1Seen = true; }
}  // namespace

// A stop request ends a read that waits for ffmpeg (given a signal handler
// without SA_RESTART); the half sample already read is not lost.
TEST(FileInput, StopRequestEndsAWaitingReadAndKeepsTheSplitSample) {
    FakeFfmpeg fake(
        "printf '\\000\\000'; touch half\n"
        "while [ ! -e go ]; do sleep 0.01; done\n"
        "printf '\\200\\077'\n");
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = on_usr1;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    FfmpegInput input;
    input.m_stopRequested = [] { return g_usr1Seen.load(); };
    std::string error;
    {
        ScopedPathVariable path(fake.dir().string());
        ASSERT_TRUE(input.open("x.wav", error)) << error;
    }
    const pthread_t reader = pthread_self();
    std::atomic<bool> readReturned{false};
    std::thread interrupter([&] {
        while (!readReturned) {
            if (fs::exists(fake.file("half"))) pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    float block[512];
    const int first = input.readSamples(block, 512);
    readReturned = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    g_usr1Seen = false;
    EXPECT_EQ(first, 0);

    std::ofstream(fake.file("go")).put('\n');
    ReadResult rest = readToEnd(input, 512);
    EXPECT_EQ(rest.samples, std::vector<float>{1.0f});
    EXPECT_TRUE(exitedCleanly(input.close()));
}

struct StuckCase {
    const char* name;
    const char* body;
    int expectedSignal;
};

class FileInputStuckChild : public testing::TestWithParam<StuckCase> {};

// A child that never writes gets no SIGPIPE from the closed pipe: close()
// goes on to SIGTERM and, if that is ignored, SIGKILL.
TEST_P(FileInputStuckChild, CloseEscalatesUntilTheChildIsGone) {
    FakeFfmpeg fake(GetParam().body);
    FfmpegInput input;
    std::string error;
    {
        ScopedPathVariable path(fake.dir().string());
        ASSERT_TRUE(input.open("x.wav", error)) << error;
    }
    const int pid = input.childPid();
    const int status = input.close();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().expectedSignal) << status;
    EXPECT_TRUE(processGone(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Children, FileInputStuckChild,
    testing::Values(StuckCase{"sleeping", "exec sleep 30\n", SIGTERM},
                    StuckCase{"ignoringSigterm", "trap '' TERM\nexec sleep 30\n", SIGKILL}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });
