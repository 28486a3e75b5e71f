// The ffmpeg file input against the real ffmpeg, with small fixtures that
// ffmpeg itself writes, and against stand-in "ffmpeg" scripts on PATH where a
// test needs exact control over what the child does.
#include "audio/fileinput.h"

#include <fcntl.h>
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
#include <cstring>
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

ReadResult readToEnd(RecordingInput& input, int blockSize) {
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
    RecordingInput input;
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

    RecordingInput input;
    std::string error;
    ASSERT_TRUE(input.open(kHostileName, error)) << error;
    EXPECT_EQ(readToEnd(input, 512).samples.size(), 48000u);
    EXPECT_TRUE(exitedCleanly(input.close()));
    for (const char* marker : {"m1", "m2", "m3"}) EXPECT_FALSE(fs::exists(dir / marker)) << marker;
}

TEST(FileInput, MissingFileOpensAndEndsAtOnce) {
    RecordingInput input;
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
    RecordingInput input;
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

// ------------------------------------------------ WAV files read directly

namespace {

std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

std::string chunk(const char* id, const std::string& body, uint32_t size) {
    std::string out = std::string(id, 4) + le32(size) + body;
    if (body.size() % 2 == 1) out += '\0';
    return out;
}
std::string chunk(const char* id, const std::string& body) {
    return chunk(id, body, static_cast<uint32_t>(body.size()));
}

std::string formatBody(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
    const unsigned align = channels * bits / 8;
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// WAVE_FORMAT_EXTENSIBLE around the PCM or float subtype.
std::string extensibleBody(unsigned subtype, unsigned bits) {
    return formatBody(0xFFFE, 1, 48000, bits) + le16(22) + le16(bits) + le32(0x4) + le16(subtype) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

// Full scale both ways, the values around zero, and a tone.
std::string pcm16Samples(int count) {
    std::string out;
    for (int v : {-32768, 32767, -1, 0, 1}) out += le16(static_cast<uint16_t>(v));
    for (int i = 0; i < count; ++i) {
        out += le16(static_cast<uint16_t>(static_cast<int>(std::lround(20000 * std::sin(i * 0.13)))));
    }
    return out;
}

std::string float32Samples(int count) {
    std::string out;
    auto add = [&](float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        out += le32(bits);
    };
    for (float f : {-0.0f, 1e-40f, 1.5f, -2.25f, 3.0e-8f}) add(f);
    for (int i = 0; i < count; ++i) add(0.3f * std::sin(i * 0.13f));
    return out;
}

std::string riff(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

struct WavCase {
    const char* name;
    std::string bytes;
    bool readDirectly;
};

void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

std::vector<WavCase> wavCases() {
    const std::string pcm = pcm16Samples(4800);
    const std::string flt = float32Samples(4800);
    const std::string pcmFormat = chunk("fmt ", formatBody(1, 1, 48000, 16));
    return {
        {"pcm16", riff(pcmFormat + chunk("data", pcm)), true},
        {"float32", riff(chunk("fmt ", formatBody(3, 1, 48000, 32)) + chunk("data", flt)), true},
        {"extensiblePcm16", riff(chunk("fmt ", extensibleBody(1, 16)) + chunk("data", pcm)), true},
        {"extensibleFloat32", riff(chunk("fmt ", extensibleBody(3, 32)) + chunk("data", flt)), true},
        // An odd-sized chunk is padded; a chunk after the data is not audio.
        {"chunksAroundTheData",
         riff(chunk("LIST", "INFOISFT\x05\0\0\0odd!\0") + pcmFormat + chunk("data", pcm) +
              chunk("LIST", std::string(64, 'x'))),
         true},
        {"oddDataSize", riff(pcmFormat + chunk("data", pcm + "\x7f")), true},
        {"rate44100", riff(chunk("fmt ", formatBody(1, 1, 44100, 16)) + chunk("data", pcm)), false},
        {"stereo", riff(chunk("fmt ", formatBody(1, 2, 48000, 16)) + chunk("data", pcm)), false},
        {"pcm24", riff(chunk("fmt ", formatBody(1, 1, 48000, 24)) + chunk("data", pcm.substr(0, 9000))),
         false},
        {"dataCutShort", riff(pcmFormat + chunk("data", pcm, static_cast<uint32_t>(pcm.size() + 4000))),
         false},
        {"dataSizeUnknown", riff(pcmFormat + chunk("data", pcm, 0xFFFFFFFFu)), false},
    };
}

// What ffmpeg itself writes for the file, as floats.
std::vector<float> ffmpegSamples(const fs::path& file) {
    std::vector<float> out;
    FILE* pipe = popen(("ffmpeg -nostdin -i '" + file.string() +
                        "' -f f32le -ar 48000 -ac 1 -loglevel quiet -")
                           .c_str(),
                       "r");
    if (pipe == nullptr) return out;
    float sample;
    while (std::fread(&sample, sizeof sample, 1, pipe) == 1) out.push_back(sample);
    pclose(pipe);
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

class FileInputWav : public testing::TestWithParam<WavCase> {};

// A WAV file that holds the decoder's stream already is read without ffmpeg;
// either way the samples are, to the bit, the ones ffmpeg writes for it.
TEST_P(FileInputWav, SamplesAreFfmpegsWhoeverReadsThem) {
    TempDir dir;
    const fs::path file = dir.path() / "recording.wav";
    std::ofstream(file, std::ios::binary) << GetParam().bytes;
    const std::vector<float> expected = ffmpegSamples(file);
    ASSERT_FALSE(expected.empty());

    RecordingInput input;
    std::string error;
    ASSERT_TRUE(input.open(file.string(), error)) << error;
    EXPECT_EQ(input.childPid() == -1, GetParam().readDirectly);
    const ReadResult r = readToEnd(input, 480);
    EXPECT_TRUE(sameBits(r.samples, expected)) << r.samples.size() << " samples, ffmpeg " << expected.size();
    EXPECT_TRUE(exitedCleanly(input.close()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileInputWav, testing::ValuesIn(wavCases()),
                         [](const testing::TestParamInfo<WavCase>& info) {
                             return std::string(info.param.name);
                         });

// A FIFO that carries a WAV file is live input: ffmpeg reads it as it comes.
// The writer already waits for a reader, as a receiver's program would; the
// input must not open the FIFO itself and break that writer's pipe.
TEST(FileInput, AFifoGoesToFfmpegEvenWithAPlainWavName) {
    TempDir dir;
    const fs::path fifo = dir.path() / "live.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string wav =
        riff(chunk("fmt ", formatBody(1, 1, 48000, 16)) + chunk("data", pcm16Samples(100)));
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    auto written = std::async(std::launch::async, [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const bool whole = fd >= 0 && write(fd, wav.data(), wav.size()) == static_cast<ssize_t>(wav.size());
        if (fd >= 0) ::close(fd);
        return whole;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits in open()

    RecordingInput input;
    std::string error;
    ASSERT_TRUE(input.open(fifo.string(), error)) << error;
    EXPECT_GT(input.childPid(), 0);
    const bool whole = written.get();
    signal(SIGPIPE, previous);
    ASSERT_TRUE(whole);
    EXPECT_EQ(readToEnd(input, 512).samples.size(), 105u);
    EXPECT_TRUE(exitedCleanly(input.close()));
}

// --------------------------------------------------------- launch failures

TEST(FileInput, FfmpegNotOnPathFailsToLaunch) {
    TempDir emptyDir;
    RecordingInput input;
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
    RecordingInput input;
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
    RecordingInput input;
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
    RecordingInput input;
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

    RecordingInput input;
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
    RecordingInput input;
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

namespace {

// Standard input as the program is started with it: a pipe is heard live (it
// may set the clock, as a FIFO does), a file redirected into it is a
// recording.
TEST(FileInputStandardInput, IsLiveOnlyAsAPipe) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[0], 0);
    const bool fromPipe = inputHeardLive("-");
    char name[] = "/tmp/tirnwade-stdin-XXXXXX";
    const int file = mkstemp(name);
    dup2(file, 0);
    const bool fromFile = inputHeardLive("-");
    dup2(saved, 0);
    for (int fd : {saved, fds[0], fds[1], file}) close(fd);
    unlink(name);
    EXPECT_TRUE(fromPipe);
    EXPECT_FALSE(fromFile);
    EXPECT_FALSE(inputHeardLive(name));  // a name, not standard input
}

}  // namespace
