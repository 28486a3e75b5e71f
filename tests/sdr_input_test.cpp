// Inputs from software-defined radios, end to end: headerless streams on
// standard input as rtl_fm writes them, and I/Q recordings and streams, read
// by the real binary through the real ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"
#include "wwvgen.h"

namespace {

class SdrInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tirnwade-sdr-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    ProgramResult tirnwade(std::vector<std::string> args) {
        args.insert(args.begin(), TIRNWADE_BINARY);
        return runProgram(args, {"HOME=" + m_dir});
    }
    // A shell pipeline whose last command is the program.
    ProgramResult piped(const std::string& source, const std::string& args) {
        return runProgram({"/bin/sh", "-c", source + " | '" TIRNWADE_BINARY "' " + args},
                          {"HOME=" + m_dir});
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

std::string firstFrame(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(==> [^\n]*)")) ? m.str() : "";
}

constexpr const char* kFirstFrame = "==> 2026-12-14 12:55:59 UTC  Day 348  UT1+0.0s  [conf:1]";
constexpr const char* kMixedNotice = "2 channels: mixed to mono (for I/Q, use --iq)\n";

// rtl_fm's output: 16-bit samples, no header, on standard input.
TEST_F(SdrInputTest, DecodesRawSamplesPipedIntoStandardInput) {
    std::string error;
    const std::string wav = path("fm.wav");
    ASSERT_TRUE(wwvgen::writeRecording(recordingConfig(12000, 130), wav, wwvgen::Format::Wav16, "",
                                       error))
        << error;
    // The 44-byte header off: what is left is s16le at 12 kHz.
    const ProgramResult r = piped("tail -c +45 '" + wav + "'", "--file - --raw s16le:12000:1");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(firstFrame(r.out), kFirstFrame);
    EXPECT_EQ(r.out.find("I/Q"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

// Two channels without --iq are mixed as before and said once; with it
// they are demodulated, and a mono input is refused.
TEST_F(SdrInputTest, TwoChannelsAreSaidOnceOrReadAsIq) {
    std::string error;
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 500;
    wwvgen::Config cfg = recordingConfig(48000, 130);
    cfg.noiseRms = 0.01f;
    const std::string iqWav = path("iq.wav");
    ASSERT_TRUE(wwvgen::writeIqRecording(cfg, iq, iqWav, wwvgen::IqFormat::Wav16, "", error)) << error;
    const std::string iqFlac = path("iq.flac");
    ASSERT_EQ(runProgram({"ffmpeg", "-loglevel", "quiet", "-i", iqWav, iqFlac}).exitCode, 0);
    const std::string mono = path("mono.wav");
    ASSERT_TRUE(wwvgen::writeRecording(recordingConfig(8000, 5), mono, wwvgen::Format::Wav16, "", error));

    for (const std::string& input : {iqWav, iqFlac}) {
        ProgramResult r = tirnwade({"--file", input});
        EXPECT_EQ(r.err, kMixedNotice) << input;
        EXPECT_EQ(r.exitCode, 0) << input;

        r = tirnwade({"--file", input, "--iq", "--iq-offset", "500"});
        EXPECT_EQ(r.err, "") << input;
        EXPECT_EQ(firstFrame(r.out), kFirstFrame) << input;
        EXPECT_NE(r.out.find("I/Q: 48000 Hz in, audio at 12000 Hz; carrier expected at +500 Hz\n"),
                  std::string::npos)
            << input;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n    I/Q carrier \+500\.0\d Hz \(\+0\.0\d Hz off\), synchronous\n)")))
            << input;
    }
    ProgramResult r = tirnwade({"--file", mono});
    EXPECT_EQ(r.err, "");
    r = tirnwade({"--file", mono, "--iq"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "--iq needs two channels (I and Q); the input has 1\n");
}

// The panel's log line, as a service writes it, says how far off the radio
// is tuned: here 20 Hz above where it was told the carrier would be.
TEST_F(SdrInputTest, TheLogLineNamesTheCarriersOffset) {
    std::string error;
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 500;
    wwvgen::Config cfg = recordingConfig(12000, 130);
    cfg.noiseRms = 0.01f;
    const std::string iqWav = path("kiwi.wav");
    ASSERT_TRUE(wwvgen::writeIqRecording(cfg, iq, iqWav, wwvgen::IqFormat::Wav16, "", error)) << error;
    // A pipe is live: the real-time mode runs as fast as it is fed.
    const ProgramResult r =
        piped("cat '" + iqWav + "'", "--file - --iq --iq-offset 480 --realtime");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n2026-12-14 12:5\d:\d\d UTC  WWV  confidence \d/2  offset [-+]\d+ ms[^\n]*  carrier \+20\.0 Hz\n)")))
        << r.out;
}

// rtl_sdr's bytes at 2.4 MHz, the carrier 500 Hz below the tuning and the
// dongle's clock 100 ppm slow, streamed through a pipe.
TEST_F(SdrInputTest, DecodesRtlSdrBytesAt2400kHzFromAPipe) {
    const std::string source = std::string("'") + WWVGEN_BINARY +
                               "' --out - --no-truth --iq --iq-format u8 --rate 2400000"
                               " --carrier-offset -500 --ppm -100 --noise 0.02 --real"
                               " --start 2026-12-14T12:55:50Z --duration 75";
    const ProgramResult r = piped(source, "--file - --raw u8:2400000:2 --iq --iq-offset -500");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(firstFrame(r.out), "==> 2026-12-14 12:56:59 UTC  Day 348  UT1+0.0s  [conf:1]");
    // -500 Hz as the slow clock makes it seem: 0.05 Hz further out.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n    I/Q carrier -500\.0[4-6] Hz)")));
}

}  // namespace
