// Input that is not WWV, broken files, a hard reception and damaged settings:
// the real binary must end normally, never report a frame that was not sent,
// and never set the clock from garbage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clockshim_env.h"
#include "decoder_probe.h"
#include "calendar.h"
#include "run_program.h"
#include "app/settings.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;  // what the file modes hand the decoder
constexpr int kFileModeRead = 512;

// ---------------------------------------------------------------- inputs

void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string le(uint32_t value, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xff);
    return s;
}

// The 44-byte header of a mono 16-bit PCM WAV holding dataBytes of samples.
std::string wavHeader(uint32_t dataBytes) {
    return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(kRate, 4) + le(2 * kRate, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4);
}

std::string wav16(const std::vector<float>& samples) {
    std::string data;
    data.reserve(2 * samples.size());
    for (float x : samples) {
        const float clamped = std::fmax(-1.0f, std::fmin(1.0f, x));
        data += le(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767))), 2);
    }
    return wavHeader(static_cast<uint32_t>(data.size())) + data;
}

std::vector<float> waveform(double seconds, float (*sample)(double t, std::mt19937& rng)) {
    std::mt19937 rng(7);
    std::vector<float> out(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < out.size(); ++i) out[i] = sample(double(i) / kRate, rng);
    return out;
}

float gaussian(std::mt19937& rng, float rms) {
    return std::normal_distribution<float>(0.0f, rms)(rng);
}

std::string randomBytes(size_t n) {
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string wwvRecording(double seconds) {
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.durationSeconds = seconds;
    cfg.startUtcMs = 1797252896789LL;  // 2026-12-14 12:54:56.789 UTC
    cfg.noiseRms = 0.03f;
    cfg.enableRealBroadcast();
    std::vector<float> samples = wwvgen::generate(cfg);
    return wav16(samples);
}

struct HostileInput {
    const char* name;  // also the file name
    std::string (*bytes)(double seconds);
};

// Every input holds no whole WWV minute, whatever its length.
const HostileInput kHostileInputs[] = {
    {"white-noise.wav",
     [](double s) {
         return wav16(waveform(s, [](double, std::mt19937& r) { return gaussian(r, 0.3f); }));
     }},
    {"digital-silence.wav",
     [](double s) { return wav16(waveform(s, [](double, std::mt19937&) { return 0.0f; })); }},
    {"full-scale-100hz-square.wav",
     [](double s) {
         return wav16(waveform(s, [](double t, std::mt19937&) {
             return std::fmod(t * 100.0, 1.0) < 0.5 ? 1.0f : -1.0f;
         }));
     }},
    {"clipped-noise.wav",
     [](double s) {
         return wav16(waveform(s, [](double, std::mt19937& r) { return 10 * gaussian(r, 0.3f); }));
     }},
    {"endless-1khz-tone.wav",
     [](double s) {
         return wav16(waveform(s, [](double t, std::mt19937&) {
             return 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * t));
         }));
     }},
    {"header-then-random-bytes.wav",
     [](double s) {
         const size_t n = static_cast<size_t>(2 * kRate * s);
         return wavHeader(static_cast<uint32_t>(n)) + randomBytes(n);
     }},
    {"random-bytes.wav", [](double s) { return randomBytes(static_cast<size_t>(2 * kRate * s)); }},
    {"truncated-header.wav", [](double) { return wwvRecording(2).substr(0, 30); }},
    // WWV whose header promises 130 s, cut off before a whole minute.
    {"truncated-data.wav",
     [](double s) {
         const std::string cut = wwvRecording(std::fmin(s, 20.0));
         return wavHeader(2 * kRate * 130) + cut.substr(44);
     }},
    {"empty.wav", [](double) { return std::string(); }},
    {"text.wav", [](double) { return std::string("This is not audio at all.\n"); }},
    {"program.wav", [](double) { return readWholeFile(TIRNWADE_BINARY); }},
};

// ---------------------------------------------------------------- runs

std::vector<std::string> frameLines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("==> "); at != std::string::npos; at = out.find("==> ", at + 1)) {
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    }
    return lines;
}

// For runs that open the sound system: its libraries unload plugins they
// loaded before the exit, and what those still hold then looks leaked to the
// leak checker of a sanitized build (with dlclose made a no-op the report
// goes away). Memory errors and undefined behaviour are still caught.
std::string asanWithoutLeakCheck() {
    const char* own = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (own && *own ? std::string(own) + ":" : "") +
           "verify_asan_link_order=0:detect_leaks=0";
}

// The marks of a crash or a sanitizer finding in a run's error output.
bool looksBroken(const std::string& err) {
    for (const char* mark :
         {"Sanitizer", "runtime error", "Segmentation", "Aborted", "terminate"}) {
        if (err.find(mark) != std::string::npos) return true;
    }
    return false;
}

// A scratch folder that is HOME for every run.
class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tirnwade-hostile-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string makeHome(const std::string& name, const std::string& settings) const {
        const std::string home = path(name);
        fs::create_directories(home + "/.tirnwade");
        writeBytes(home + "/.tirnwade/settings.json", settings);
        return home;
    }

    ProgramResult fastMode(const std::string& file, const std::string& home) const {
        return runProgram({TIRNWADE_BINARY, "--file", file}, {"HOME=" + home});
    }

    // Anything that may set the clock runs under setpriv with the shim.
    static clockshim::Run guarded(const std::vector<std::string>& args, const std::string& home,
                                  const std::vector<std::string>& env) {
        clockshim::Options o;
        o.env = {"HOME=" + home};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.timeoutSeconds = 60;
        std::vector<std::string> full = {TIRNWADE_BINARY};
        full.insert(full.end(), args.begin(), args.end());
        return clockshim::runWithClockShim(full, o);
    }

    std::string m_dir;
};

const char* const kClockAllowed = "{\"setSystemClock\": true, \"minConfidence\": 1}\n";

TEST_F(HostileInputTest, AudioThatIsNotWwvEndsNormallyWithoutAFrame) {
    const std::string home = makeHome("home", "{}");
    for (const HostileInput& input : kHostileInputs) {
        SCOPED_TRACE(input.name);
        writeBytes(path(input.name), input.bytes(70));
        const ProgramResult r = fastMode(path(input.name), home);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(frameLines(r.out), std::vector<std::string>{});
        std::remove(path(input.name).c_str());
    }
}

// Short inputs: the real-time mode plays at wall-clock pace. All run side by side.
TEST_F(HostileInputTest, RealTimeModeNeverSetsTheClockFromThem) {
    std::vector<std::future<clockshim::Run>> runs;
    for (const HostileInput& input : kHostileInputs) {
        writeBytes(path(input.name), input.bytes(3));
        const std::string home = makeHome(std::string("home-") + input.name, kClockAllowed);
        runs.push_back(
            std::async(std::launch::async, guarded,
                       std::vector<std::string>{"--file", path(input.name), "--realtime"}, home,
                       std::vector<std::string>{}));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(kHostileInputs[i].name);
        const clockshim::Run run = runs[i].get();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.clockSets, std::vector<std::string>{});
        EXPECT_NE(run.out.find("File (real-time): "), std::string::npos);
    }
}

// ---------------------------------------------------------------- a hard reception

// The fast file mode's frame line for a decoder's state.
std::string frameLine(long long utc, const WwvTime& frame) {
    platform::UtcFields t;
    platform::utcFieldsFromSeconds(utc, t);
    char line[96];
    std::snprintf(line, sizeof line,
                  "==> %04d-%02d-%02d %02d:%02d:%02d UTC  Day %03d  UT1%+.1fs  [conf:%d]",
                  t.yearsSince1900 + 1900, t.month + 1, t.dayOfMonth, t.hour, t.minute, t.second,
                  frame.dayOfYear, frame.dut1, frame.confidence);
    return line;
}

// The true UTC, in seconds, at a sample position of the recording.
double trueUtcAt(const wwvgen::Truth& truth, double position, double samplesPerSecond) {
    const wwvgen::SecondTruth* before = &truth.seconds.front();
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        if (s.samplePosition <= position) before = &s;
    }
    return before->utcMs / 1000.0 + (position - before->samplePosition) / samplesPerSecond;
}

// Why a reported frame is not one that was sent, or "" when it is: what it
// carries must be what the station sent in the minute it names, it must
// start where that minute started, and the running UTC beside it must be the
// true UTC to the second (the decoder sees the audio in 10 ms blocks).
std::string wrongness(const WwvTime& f, double frameStart, long long utc, double position,
                      const wwvgen::Truth& truth, double sps) {
    for (const wwvgen::FrameTruth& t : truth.frames) {
        if (f.minute != t.minute || f.hour != t.hour || f.dayOfYear != t.dayOfYear ||
            f.year != t.year) {
            continue;
        }
        if (std::lround(f.dut1 * 10) != std::lround(t.dut1 * 10) || f.dst != t.dst ||
            f.leapSecond != t.leapSecond) {
            return "DUT1, DST or leap-second bit differ from what was sent";
        }
        const double offset = (frameStart - t.samplePosition) / sps;
        if (offset < -0.01 || offset > 0.03) {
            return "starts " + std::to_string(offset) + " s from the minute it names";
        }
        const double lag = trueUtcAt(truth, position, sps) - static_cast<double>(utc);
        if (lag < -0.01 || lag > 1.03) return "running UTC is " + std::to_string(lag) + " s off";
        return "";
    }
    return "names a minute that is not in the recording";
}

struct Mirror {
    std::vector<std::string> lines;  // as the fast file mode prints them
    std::vector<std::string> faults;
    int minutesFound = 0;  // named by a line at second 59, where a minute is first found
};

// Decodes the generator's audio in memory exactly as the fast file mode does
// (its settings, its 512-sample reads, a line whenever a frame came) and
// checks every line against the truth.
Mirror decodeInMemory(const wwvgen::Config& cfg) {
    wwvgen::Generator generator(cfg);
    WwvDecoder decoder(static_cast<float>(cfg.sampleRate), recordingOptions());
    // The card's true rate: the decoder measures it from the ticks.
    const double sps = cfg.sampleRate * (1.0 + cfg.clockPpm * 1e-6);
    bool reported = false;
    WwvTime frame;
    double frameStart = 0;
    // The frame's second 0 lies as far back as the running UTC is past its minute.
    decoder.m_onFrame = [&](const WwvTime& f) {
        reported = true, frame = f;
        const long long minute = minuteUnixSeconds(f.minute, f.hour, f.dayOfYear, f.year);
        const double sinceMinute = std::chrono::duration<double>(
                                       decoder.currentUtcPoint().time_since_epoch())
                                       .count() -
                                   static_cast<double>(minute);
        frameStart = static_cast<double>(decoder.samplesProcessed()) - sinceMinute * sps;
    };

    std::vector<float> audio(kFileModeRead);
    std::vector<std::pair<WwvTime, double>> found;   // frame, frame start
    std::vector<std::pair<long long, double>> when;  // running UTC, position
    double position = 0;
    while (size_t n = generator.render(audio.data(), audio.size())) {
        decoder.pushSamples(audio.data(), static_cast<int>(n));
        position += n;
        if (!reported) continue;
        reported = false;
        found.push_back({frame, frameStart});
        when.push_back({decoder.currentUtc(), position});
    }
    // The truth is complete once the whole recording is rendered.
    Mirror mirror;
    std::set<long long> firstFinds;
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string line = frameLine(when[i].first, found[i].first);
        mirror.lines.push_back(line);
        if (when[i].first % 60 == 59) firstFinds.insert(when[i].first);
        const std::string why = wrongness(found[i].first, found[i].second, when[i].first,
                                          when[i].second, generator.truth(), sps);
        if (!why.empty()) mirror.faults.push_back(line + ": " + why);
    }
    mirror.minutesFound = static_cast<int>(firstFinds.size());
    return mirror;
}

// The lines of minutes read on their own, without those of the time decided
// across minutes (which the trace prints where no minute came).
std::vector<std::string> framedOnly(const std::vector<std::string>& lines) {
    std::vector<std::string> framed;
    for (const std::string& line : lines) {
        if (line.find("  across ") == std::string::npos) framed.push_back(line);
    }
    return framed;
}

// A decided line's time runs on from the line before it to the line after:
// a wrong minute would stand out of the running UTC.
void expectDecidedInOrder(const std::vector<std::string>& lines) {
    const auto utcOf = [](const std::string& line) { return line.substr(4, 19); };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("  across ") == std::string::npos) continue;
        SCOPED_TRACE(lines[i]);
        if (i > 0) {
            EXPECT_LE(utcOf(lines[i - 1]), utcOf(lines[i]));
        }
        if (i + 1 < lines.size()) {
            EXPECT_LE(utcOf(lines[i]), utcOf(lines[i + 1]));
        }
    }
}

TEST_F(HostileInputTest, AHardReceptionGivesOnlyFramesThatWereSent) {
    const struct {
        const char* name;
        double ppm;
    } cases[] = {{"fast-card.wav", 100}, {"slow-card.wav", -100}};
    const std::string home = makeHome("home", "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.startUtcMs = 1797252896789LL;  // 2026-12-14 12:54:56.789 UTC
        cfg.durationSeconds = 480;
        cfg.enableRealBroadcast();
        cfg.noiseRms = 0.05f;  // 41 dB as docs/sensitivity.md measures SNR, 21 dB deep in a fade
        cfg.clockPpm = c.ppm;
        cfg.fadeDepthDb = 20;
        cfg.fadePeriodSeconds = 150;
        cfg.dropouts = {{75, 1}, {140.5, 5}, {250, 30}};
        const Mirror mirror = decodeInMemory(cfg);
        EXPECT_EQ(mirror.faults, std::vector<std::string>{});
        EXPECT_GE(mirror.minutesFound, 4);

        // Float samples at the decoder's own rate reach it through ffmpeg unchanged.
        std::string error;
        ASSERT_TRUE(wwvgen::writeRecording(cfg, path(c.name), wwvgen::Format::WavFloat, "", error))
            << error;
        const ProgramResult r = fastMode(path(c.name), home);
        EXPECT_EQ(r.exitCode, 0);
        const std::vector<std::string> lines = frameLines(r.out);
        EXPECT_EQ(framedOnly(lines), mirror.lines);
        expectDecidedInOrder(lines);
        std::remove(path(c.name).c_str());
    }
}

// A 20 dB fade with a 60 s period and no noise at all: the subcarrier's
// resting level must follow the falling signal, or every second on the way
// down reads as unreadable and not one minute decodes.
TEST_F(HostileInputTest, QuickDeepFadesStillDecode) {
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.durationSeconds = 300;  // from 12:00:00, five whole minutes
    cfg.fadeDepthDb = 20;
    cfg.fadePeriodSeconds = 60;
    const Mirror mirror = decodeInMemory(cfg);
    EXPECT_EQ(mirror.faults, std::vector<std::string>{});
    EXPECT_GE(mirror.minutesFound, 4);
}

// ---------------------------------------------------------------- damaged settings

std::string canonical(const std::string& settingsText) {
    Settings settings;
    settings.loadFromText(settingsText);
    return settings.toText();
}

TEST_F(HostileInputTest, FuzzedSettingsThroughEveryModesQuickStart) {
    const std::string missing = path("missing.wav");
    int replayed = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path(TIRNWADE_SOURCE_DIR) / "fuzz/corpus")) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = readWholeFile(entry.path().string());
        const std::string expected = canonical(text);
        auto settingsIn = [](const std::string& home) {
            return readWholeFile(home + "/.tirnwade/settings.json");
        };

        // All modes side by side, each in its own home; the ones that may set
        // the clock under the shim.
        const std::string fast = makeHome("fast", text), listing = makeHome("listing", text);
        const std::string rt = makeHome("rt", text), live = makeHome("live", text);
        auto realtime = std::async(std::launch::async, guarded,
                                   std::vector<std::string>{"--file", missing, "--realtime"}, rt,
                                   std::vector<std::string>{});
        auto liveMode = std::async(std::launch::async, guarded,
                                   std::vector<std::string>{"--device", "no such device here"},
                                   live, std::vector<std::string>{asanWithoutLeakCheck()});
        auto fastMode =
            std::async(std::launch::async, [&] { return this->fastMode(missing, fast); });
        auto listings = std::async(std::launch::async, [&] {
            std::vector<ProgramResult> results;
            for (const char* list : {"--list-rigs", "--list-devices"}) {
                results.push_back(runProgram({TIRNWADE_BINARY, list},
                                             {"HOME=" + listing, asanWithoutLeakCheck()}));
            }
            return results;
        });

        const ProgramResult f = fastMode.get();
        EXPECT_EQ(f.exitCode, 0);
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(settingsIn(fast), expected);

        for (const ProgramResult& l : listings.get()) {
            EXPECT_EQ(l.exitCode, 0);
            EXPECT_FALSE(looksBroken(l.err)) << l.err;
        }
        EXPECT_EQ(settingsIn(listing), text);

        const clockshim::Run r = realtime.get();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(settingsIn(rt), expected);
        EXPECT_EQ(r.clockSets, std::vector<std::string>{});

        // Without a sound device the live mode gives up at once.
        const clockshim::Run l = liveMode.get();
        EXPECT_FALSE(l.timedOut);
        EXPECT_TRUE(l.exitCode == 0 || l.exitCode == 1) << l.exitCode;
        EXPECT_FALSE(looksBroken(l.err)) << l.err;
        EXPECT_EQ(settingsIn(live), expected);
        EXPECT_EQ(l.clockSets, std::vector<std::string>{});
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
