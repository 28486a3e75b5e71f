// Decoding recordings end to end: the real binary, the real ffmpeg, and
// recordings from the project's generator.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "run_program.h"
#include "lost_bits.h"
#include "wwvgen.h"

namespace {

// A scratch folder that is HOME for the runs, so no settings file lands in
// the real home.
class FileModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tirnwade-filemode-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string record(const std::string& name, wwvgen::Config cfg,
                       wwvgen::Format format = wwvgen::Format::Wav16) {
        std::string error;
        EXPECT_TRUE(wwvgen::writeRecording(cfg, path(name), format, "", error)) << error;
        return path(name);
    }

    ProgramResult tirnwade(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), TIRNWADE_BINARY);
        env.push_back("HOME=" + m_dir);
        return runProgram(args, env);
    }

    std::string m_dir;
};

wwvgen::Config recordingConfig(int rate, double seconds) {
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = seconds;
    cfg.startUtcMs = 1797252896789LL;  // 2026-12-14 12:54:56.789 UTC
    cfg.noiseRms = 0.03f;
    cfg.enableRealBroadcast();
    return cfg;
}

std::vector<std::string> frameLines(const std::string& out) {
    std::vector<std::string> lines;
    const std::regex frame(R"(==> [^\n]*)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), frame); it != std::sregex_iterator(); ++it) {
        lines.push_back(it->str());
    }
    return lines;
}

long long secondsOfDay(const std::string& frameLine) {
    const std::smatch m = [&] {
        std::smatch match;
        std::regex_search(frameLine, match, std::regex(R"((\d\d):(\d\d):(\d\d) UTC)"));
        return match;
    }();
    return std::stoll(m[1]) * 3600 + std::stoll(m[2]) * 60 + std::stoll(m[3]);
}

TEST_F(FileModeTest, DecodesARecordingToTheMinutesItCarries) {
    const std::string wav = record("sample.wav", recordingConfig(48000, 185));
    const ProgramResult r = tirnwade({"--file", wav});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("tirnwade 0.1.1-ALPHA\nFile (fast): " + wav + "\nPress Ctrl+C to stop.\n\n", 0), 0u)
        << r.out.substr(0, 200);

    const std::vector<std::string> lines = frameLines(r.out);
    ASSERT_GE(lines.size(), 100u);
    // Minute 12:55 is the first whole one; it is complete with the measurement
    // of its second 59, 0.95 s into that second.
    EXPECT_EQ(lines[0], "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]");
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(secondsOfDay(lines[i]) - secondsOfDay(lines[i - 1]), 1) << lines[i];
    }
    EXPECT_NE(r.out.find("[conf:2]"), std::string::npos);
    EXPECT_NE(r.out.find("|  (800 ms)\n"), std::string::npos);
    EXPECT_NE(r.out.find("-- Signal: "), std::string::npos);
}

TEST_F(FileModeTest, RatesFormatsAndDut1Signs) {
    const struct {
        const char* name;
        int rate;
        wwvgen::Format format;
        double dut1;
        const char* ut1;
    } cases[] = {
        {"a.wav", 44100, wwvgen::Format::Wav16, -0.7, "UT1-0.7s"},
        {"b.wav", 8000, wwvgen::Format::WavFloat, 0.3, "UT1+0.3s"},
        {"c.wav", 22050, wwvgen::Format::Wav16, 0.0, "UT1+0.0s"},
    };
    for (const auto& c : cases) {
        wwvgen::Config cfg = recordingConfig(c.rate, 130);
        cfg.dut1 = c.dut1;
        const ProgramResult r = tirnwade({"--file", record(c.name, cfg, c.format)});
        const std::vector<std::string> lines = frameLines(r.out);
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_NE(lines[0].find("12:55:59 UTC  Day 348  " + std::string(c.ut1)), std::string::npos)
            << lines[0];
    }
}

// The broadcast as it is on the air: the NIST layout, from either station,
// with the station named where it is not WWV; and a float recording with a
// NaN in it, which a sound card never sends, decodes on past it. Minute
// 12:55 is the first whole one, as in the classic layout: its reference, the
// marker of 12:54:59, is read 2 s into the audio.
TEST_F(FileModeTest, TheNistBroadcastFromEitherStation) {
    const struct {
        const char* name;
        wwvgen::Station station;
        bool nan;
        const char* firstLine;
    } cases[] = {
        {"wwv.wav", wwvgen::Station::Wwv, false,
         "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]"},
        {"wwvh.wav", wwvgen::Station::Wwvh, false,
         "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]  WWVH"},
        {"nan.wav", wwvgen::Station::Wwv, true,
         "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = recordingConfig(44100, 190);
        cfg.enableNistBroadcast(c.station);
        cfg.voice = false;
        // 12:55:06.789, a second without a field bit of the minute it lies in.
        if (c.nan) cfg.hostileSamples = {{10.0, 0.0, wwvgen::HostileKind::NaN}};
        const wwvgen::Format format = c.nan ? wwvgen::Format::WavFloat : wwvgen::Format::Wav16;
        const ProgramResult r = tirnwade({"--file", record(c.name, cfg, format)});
        const std::vector<std::string> lines = frameLines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.firstLine);
        EXPECT_NE(r.out.find("[conf:2]"), std::string::npos);
    }
}

// Where no minute reads whole on its own (two field bits of each sent as no
// pulse, other ones each minute, in the noise), the time decided across
// minutes shows on the trace's frame lines, once a minute, at a trusted
// confidence and with how it stands; nothing else does.
TEST_F(FileModeTest, TheTimeDecidedAcrossMinutesWhereNoMinuteReads) {
    wwvgen::Config cfg = recordingConfig(8000, 420);
    cfg.enableNistBroadcast(wwvgen::Station::Wwvh);
    cfg.voice = false;
    cfg.dut1 = -0.3;
    cfg.symbolOverride = lostFieldBits;
    const ProgramResult r = tirnwade({"--file", record("lost.wav", cfg)});
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> lines = frameLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // Named just after a second 0, from 12:57 on (its second 0 and the whole
    // minute before it heard, which no frame read) once the margin is trusted,
    // as it is within five minutes.
    const long long first = secondsOfDay(lines[0]) / 60;
    EXPECT_GE(first, 12 * 60 + 57) << lines[0];
    EXPECT_LE(first, 12 * 60 + 59) << lines[0];
    const std::regex decided(
        R"(==> 2026-12-14 (\d\d):(\d\d):0[0-3] UTC  Day 348  UT1-0\.3s  \[conf:[23]\]  WWVH  )"
        R"(across \d+ min, margin \d+\.\d)");
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], decided)) << lines[i];
        if (i == 0) continue;
        EXPECT_EQ(secondsOfDay(lines[i]) / 60 - secondsOfDay(lines[i - 1]) / 60, 1) << lines[i];
    }
}

// The doubled ticks are named on the frame line only where they say another
// DUT1 than the time code: here -0.3 s against +0.5 s.
TEST_F(FileModeTest, DoubledTicksNamedWhereTheyDisagree) {
    const struct {
        const char* name;
        double ticksDut1;
        const char* note;
    } cases[] = {
        {"disagree.wav", -0.3, "UT1+0.5s  [conf:1]  ticks UT1-0.3s"},
        {"agree.wav", 0.5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = recordingConfig(48000, 130);
        cfg.dut1 = 0.5;
        cfg.doubledTicks = true;
        cfg.doubledTicksDut1 = c.ticksDut1;
        const ProgramResult r = tirnwade({"--file", record(c.name, cfg)});
        const std::vector<std::string> lines = frameLines(r.out);
        ASSERT_FALSE(lines.empty());
        if (c.note) {
            EXPECT_NE(lines[0].find(c.note), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(r.out.find("ticks"), std::string::npos) << lines[0];
        }
    }
}

TEST_F(FileModeTest, DecodesACompressedRecording) {
    const std::string wav = record("sample.wav", recordingConfig(44100, 130));
    const std::string flac = path("sample.flac");
    ASSERT_EQ(runProgram({"ffmpeg", "-loglevel", "quiet", "-i", wav, flac}).exitCode, 0);
    const std::vector<std::string> lines = frameLines(tirnwade({"--file", flac}).out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]");
}

TEST_F(FileModeTest, IqOffset) {
    wwvgen::Config cfg = recordingConfig(48000, 130);
    cfg.iqOffsetHz = 500;
    const std::string wav = record("iq.wav", cfg);

    ProgramResult r = tirnwade({"--file", wav, "--iq-offset", "500"});
    EXPECT_NE(r.out.find("tirnwade 0.1.1-ALPHA\nI/Q offset: 500 Hz (SSB carrier at 500 Hz in audio)\nFile (fast): "),
              std::string::npos);
    ASSERT_FALSE(frameLines(r.out).empty());
    EXPECT_EQ(frameLines(r.out)[0], "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]");

    for (const char* offset : {"0", "-5"}) {
        r = tirnwade({"--file", wav, "--iq-offset", offset});
        EXPECT_EQ(r.out.find("I/Q offset"), std::string::npos) << offset;
        EXPECT_TRUE(frameLines(r.out).empty()) << offset;  // the tones sit 500 Hz too high
    }
}

TEST_F(FileModeTest, AMissingFileEndsAfterTheHeader) {
    const std::string missing = path("no such file.wav");
    const ProgramResult r = tirnwade({"--file", missing});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "tirnwade 0.1.1-ALPHA\nFile (fast): " + missing + "\nPress Ctrl+C to stop.\n\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(FileModeTest, PathsReachFfmpegUnchangedAndRunNothing) {
    const std::string name = "it's a $(touch pwned1) `touch pwned2`; touch pwned3 & x.wav";
    const std::string wav = record(name, recordingConfig(8000, 130));
    const ProgramResult r = tirnwade({"--file", wav});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(frameLines(r.out).empty());
    for (const char* marker : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_NE(access(path(marker).c_str(), F_OK), 0) << marker;
        EXPECT_NE(access(marker, F_OK), 0) << marker;
    }
}

TEST_F(FileModeTest, FailedLaunchesEndWithExitCodeOne) {
    const std::string quoted = path("say \"hi\".wav");
    ProgramResult r = tirnwade({"--file", quoted});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "tirnwade 0.1.1-ALPHA\n");
    EXPECT_EQ(r.err, "Failed to launch ffmpeg: " + quoted + "\n");

    // No ffmpeg on the search path. The settings file is written all the same.
    const std::string wav = record("ok.wav", recordingConfig(8000, 5));
    r = tirnwade({"--file", wav, "--freq-khz", "15000"}, {"PATH=" + m_dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to launch ffmpeg: " + wav + "\n");
    EXPECT_NE(readWholeFile(path(".tirnwade/settings.json")).find("\"freqKhz\":         15000,"),
              std::string::npos);
}

// True while an ffmpeg process runs with `needle` in its command line.
bool ffmpegRunningWith(const std::string& needle) {
    DIR* proc = opendir("/proc");
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        const std::string cmdline = readWholeFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.rfind("ffmpeg", 0) == 0 && cmdline.find(needle) != std::string::npos) {
            found = true;
        }
    }
    closedir(proc);
    return found;
}

TEST_F(FileModeTest, CtrlCInTheMiddleEndsCleanlyWithNoFfmpegLeft) {
    // A recording that never ends: a named pipe that is fed a few seconds and
    // then held open, so that ffmpeg waits for more.
    const std::string fifo = path("endless-recording.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    wwvgen::Config cfg = recordingConfig(8000, 4);
    const std::string head = record("head.wav", cfg);

    const std::string out = path("out.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", m_dir.c_str(), 1);
        freopen(out.c_str(), "w", stdout);
        freopen("/dev/null", "r", stdin);
        execl(TIRNWADE_BINARY, TIRNWADE_BINARY, "--file", fifo.c_str(), nullptr);
        _exit(127);
    }
    FILE* writer = fopen(fifo.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    // A header that promises far more audio than will come.
    std::string audio = readWholeFile(head);
    ASSERT_EQ(audio.compare(36, 4, "data"), 0);
    for (int offset : {4, 40}) audio.replace(offset, 4, std::string("\xff\xff\xff\x7f", 4));
    fwrite(audio.data(), 1, audio.size(), writer);
    fflush(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(ffmpegRunningWith(fifo));

    kill(pid, SIGINT);
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    waitpid(pid, &status, 0);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fclose(writer);

    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(waited, 5.0);
    EXPECT_FALSE(ffmpegRunningWith(fifo));
    EXPECT_NE(readWholeFile(out).find("File (fast): " + fifo), std::string::npos);
}

}  // namespace
