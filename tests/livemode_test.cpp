// The live listening mode end to end: the real binary, real PortAudio, and a
// private PulseAudio server whose virtual sound card plays the project's own
// WWV signal. The virtual card needs no hardware, so these tests run in CI;
// when the server cannot start they fail.
//
// Every run happens under setpriv without the right to set the clock, and
// with the clock shim, which records what the program asked to set.
#include <gtest/gtest.h>

#include "run_program.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "live/live_session.h"
#include "livemode.h"
#include "settings.h"
#include "wwvgen.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;  // what PortAudio reports for the virtual card
const std::string kBinary = TIRNWADE_BINARY;

std::vector<std::string> withEnv(std::vector<std::string> env, const std::string& home) {
    env.push_back("HOME=" + home);
    env.push_back("USERPROFILE");
    env.push_back(audioLibraryLeakOptions());
    return env;
}

int64_t parseSetNs(const std::string& line) {
    long long seconds = 0, nanos = 0;
    std::sscanf(line.c_str(), "%lld %lld", &seconds, &nanos);
    return seconds * 1'000'000'000LL + nanos;
}

std::string lastLines(const std::string& text, size_t count) {
    size_t at = text.size();
    for (size_t i = 0; i <= count && at != std::string::npos && at > 0; ++i) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::string hhmmss(int64_t utcSeconds) {
    const time_t t = static_cast<time_t>(utcSeconds);
    struct tm fields;
    gmtime_r(&t, &fields);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &fields);
    return text;
}

void sleepUntilRealtime(int64_t ns) {
    const int64_t wait = ns - live::realtimeNs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

}  // namespace

// ---------------------------------------------------------------- the stream clock

// PortAudio's clock is its own (the system clock on Linux); only the distance
// between the call and the capture is carried over to the steady clock.
TEST(StreamClock, FirstBufferSetsTheOriginToItsCaptureTime) {
    const auto now = std::chrono::steady_clock::time_point{} + 100s;
    StreamClock clock;
    clock.sampleRate = 44100;
    clock.blockSize = 441;
    clock.inputLatency = 0.0232;
    const auto micros = [now](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::micro>(now - t).count();
    };
    EXPECT_NEAR(micros(clock.onBuffer(now, 1.8e9 + 0.500, 1.8e9 + 0.4897, 512)), 10300, 1);

    StreamClock noTimes = clock;  // a host API without capture times
    noTimes.started = false;
    noTimes.samplesBefore = 0;
    EXPECT_NEAR(micros(noTimes.onBuffer(now, 0.0, 0.0, 512)), (512.0 / 44100 + 0.0232) * 1e6, 1);
}

// A card whose sample clock runs 250 ppm fast: stamping by sample count alone
// would put a tick a minute later 15 ms late; the origin follows the capture
// times instead, and a single wild time stamp moves nothing.
TEST(StreamClock, FollowsACardThatRunsFastAndIgnoresAGlitch) {
    const double rate = 44100, realRate = rate * 1.00025;
    const auto start = std::chrono::steady_clock::time_point{} + 100s;
    StreamClock clock;
    clock.sampleRate = rate;
    clock.blockSize = 441;
    std::chrono::steady_clock::time_point origin;
    int64_t samples = 0;
    for (int buffer = 0; buffer < 6000; ++buffer, samples += 512) {
        const double captured = static_cast<double>(samples) / realRate;  // seconds after start
        const double glitch = buffer == 3000 ? 0.015 : 0.0;
        const auto now = start + std::chrono::nanoseconds(std::llround((captured + 0.012) * 1e9));
        origin = clock.onBuffer(now, 1e9 + captured + 0.012, 1e9 + captured - glitch, 512);
    }
    // Stamp of the last sample against its true capture time.
    const double stamped =
        std::chrono::duration<double>(origin - start).count() + static_cast<double>(samples) / rate;
    const double truth = static_cast<double>(samples) / realRate;
    EXPECT_NEAR((stamped - truth) * 1e3, 0.0, 0.5) << "ms after " << samples / rate << " s";
}

// A first capture time 400 ms off, as a host API can report while the stream
// starts: the later, consistent times win after two seconds, and a wild
// stretch shorter than that still moves nothing.
TEST(StreamClock, LeavesAWrongFirstCaptureTimeButNotAShortGlitch) {
    const double rate = 44100;
    const auto start = std::chrono::steady_clock::time_point{} + 100s;
    StreamClock clock;
    clock.sampleRate = rate;
    clock.blockSize = 441;
    std::chrono::steady_clock::time_point origin;
    int64_t samples = 0;
    const auto stampErrorMs = [&] {
        return std::chrono::duration<double, std::milli>(origin - start).count();
    };
    for (int buffer = 0; buffer < 1000; ++buffer, samples += 512) {
        const double captured = static_cast<double>(samples) / rate;
        double wrong = buffer == 0 ? 0.4 : 0.0;
        if (buffer >= 600 && buffer < 700) wrong = 0.05;  // 1.2 s of wild stamps
        const auto now = start + std::chrono::nanoseconds(std::llround((captured + 0.012) * 1e9));
        origin = clock.onBuffer(now, 1e9 + captured + 0.012, 1e9 + captured - wrong, 512);
        if (buffer == 100) {
            EXPECT_NEAR(stampErrorMs(), -400.0, 0.5) << "still within two seconds";
        }
        if (buffer == 599) {
            EXPECT_NEAR(stampErrorMs(), 0.0, 0.5) << "re-anchored";
        }
    }
    EXPECT_NEAR(stampErrorMs(), 0.0, 0.5) << "a glitch shorter than two seconds";
}

// ---------------------------------------------------------------- no sound card needed

// No server to reach and no sound card: the program says so in its own words
// only, although ALSA and JACK are asked while PortAudio starts.
TEST(LiveStart, NoInputDeviceEndsWithOneMessageAndNoLibraryChatter) {
    const std::string home = live::homeWithSettings("{}");
    live::Child child({kBinary}, withEnv({"PULSE_SERVER=unix:/nonexistent/tirnwade"}, home));
    live::runToEnd(child);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err(), "No suitable audio input device found\n");
    EXPECT_NE(child.out().find("Radio: not configured (tune manually to 10000.0000 kHz AM)\n"),
              std::string::npos);
    live::removeTree(home);
}

TEST(LiveStart, RadioAndTuningLines) {
    struct Case {
        const char* settings;
        std::vector<std::string> args;
        const char* out;  // the lines after "Config: ..."
        const char* err;  // before the device message
    };
    const Case cases[] = {
        {R"({"rigctldEnabled": true, "rigEnabled": true})", {},
         "Frequency: 10000 kHz  Mode: AM\nRadio: connecting to rigctld at localhost:4532...\n",
         "Radio: Hamlib not available in this build\n"},
        {R"({"rigEnabled": true, "rigMode": "LSB"})", {"--mode", "CW"},
         "Frequency: 10000 kHz  Mode: LSB\n", "Radio: Hamlib not available in this build\n"},
        {R"({"freqKhz": 10000})", {"--iq-offset", "500"},
         "WWV centre: 10000 kHz  I/Q offset: 500 Hz  \u2192 tune to 9999.5000 kHz USB\n"
         "Radio: not configured (tune manually to 9999.5000 kHz USB)\n",
         ""},
        {R"({"freqKhz": 10000})", {"--iq-offset", "-500"},
         "Frequency: 10000 kHz  Mode: AM\n"
         "Radio: not configured (tune manually to 10000.5000 kHz AM)\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string home = live::homeWithSettings(c.settings);
        std::vector<std::string> args = {kBinary};
        args.insert(args.end(), c.args.begin(), c.args.end());
        live::Child child(args, withEnv({"PULSE_SERVER=unix:/nonexistent/tirnwade"}, home));
        live::runToEnd(child);
        const std::string config = "Config: " + home + "/.tirnwade/settings.json\n";
        EXPECT_EQ(child.out(), "tirnwade 0.1.1-ALPHA\n" + config + c.out);
        EXPECT_EQ(child.err(), std::string(c.err) + "No suitable audio input device found\n");
        live::removeTree(home);
    }
}

// ---------------------------------------------------------------- with the virtual card

class LiveCard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.error, "") << "the live tests need pulseaudio"; }
    std::vector<std::string> env(const std::string& home) const {
        return withEnv(server.env(), home);
    }
    live::PulseServer server{kRate};
};

TEST_F(LiveCard, InvalidTimeValuesEndTheModeBeforeListening) {
    const std::string home = live::homeWithSettings("{}");
    for (const char* value : {"24:00", "12:60", "12:30:60", "12", "-1:30", "ab:cd"}) {
        SCOPED_TRACE(value);
        live::Child child({kBinary, "--time", value}, env(home));
        live::runToEnd(child);
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(child.err(), "Invalid --time value '" + std::string(value) +
                                   "'. Use HH:MM or HH:MM:SS (UTC).\n");
        EXPECT_EQ(child.out().find("Listening"), std::string::npos);
    }
    live::removeTree(home);
}

// The card is listed as "pulse" (0) and "default" (1), the default input.
TEST_F(LiveCard, DeviceNameChoosesTheLowestNumberedMatchingInputAndCtrlCEndsCleanly) {
    struct Case {
        const char* option;   // --device, or nullptr
        const char* setting;  // audioDevice in the settings file
        const char* chosen;
    };
    const Case cases[] = {
        {"u", "", "pulse"},             // both names contain it
        {"fault", "", "default"},       // only the second
        {"no such card", "", "default"},  // nothing matches: the default input
        {nullptr, "pul", "pulse"},      // the setting when no option is given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : c.setting);
        const std::string home =
            live::homeWithSettings(std::string(R"({"audioDevice": ")") + c.setting + "\"}");
        std::vector<std::string> args = {kBinary, "--full-decode"};
        if (c.option) args.insert(args.end(), {"--device", c.option});
        live::Child child(args, env(home));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (child.out().find("Listening") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline && !child.finished()) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(600ms);  // a few passes of the loop with audio flowing
        child.interrupt();
        child.wait(10s);
        const std::string out = child.out();
        EXPECT_NE(out.find("Audio: " + std::string(c.chosen) + " @ 44100 Hz\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Audio latency: "), std::string::npos);
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(child.err(), "");
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(out.substr(out.size() - 5), "\x1b[K\n\n") << "a last empty line after the panel";
        EXPECT_TRUE(child.clockSets().empty());
        live::removeTree(home);
    }
}

// ---------------------------------------------------------------- one minute of WWV

// Every mode listens to the same broadcast at once: a minute boundary of the
// machine's clock played a few seconds after the start, the signal's UTC the
// machine's own time, so that the system-clock anchor and the decoder's
// plausibility check both hold. The tick-sync runs set the clock at that
// minute; the full-decode runs decode its frame a minute later.
class LiveBroadcast : public LiveCard {
protected:
    static constexpr double kLeadSeconds = 0.5;    // silence before the signal
    // Signal before the boundary: tick-sync needs three ticks before it, and
    // a loaded machine can start capturing several seconds late.
    static constexpr double kBeforeMinute = 12.0;
    static constexpr double kAfterMinute = 64.0;

    // Writes the recording and returns the UTC (ns) of its first sample.
    int64_t writeRecording(int64_t minuteUtc, const std::string& path) {
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.startUtcMs = minuteUtc * 1000 - static_cast<int64_t>(kBeforeMinute * 1000);
        cfg.durationSeconds = kBeforeMinute + kAfterMinute;
        cfg.noiseRms = 0.01f;
        std::vector<float> samples(static_cast<size_t>(kLeadSeconds * kRate), 0.0f);
        const std::vector<float> signal = wwvgen::generate(cfg);
        samples.insert(samples.end(), signal.begin(), signal.end());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        return (cfg.startUtcMs - static_cast<int64_t>(kLeadSeconds * 1000)) * 1'000'000LL;
    }

    // The set value's distance from the UTC that the card was playing at the
    // instant of the set, in milliseconds; NaN when the player said nothing then.
    double errorAgainstPlayback(const live::Player& player, int64_t fileStartUtcNs,
                                int64_t setNs) const {
        int64_t playedStart = 0;
        if (!player.fileStartAround(setNs, 3'000'000'000LL, playedStart)) return NAN;
        const int64_t playingUtc = fileStartUtcNs + (setNs - playedStart);
        return static_cast<double>(setNs - playingUtc) / 1e6;
    }
};

TEST_F(LiveBroadcast, TickSyncAndFullDecodeSetTheClockFromTheAir) {
    // The next minute boundary with room for the start before it.
    const int64_t minuteUtc = (live::realtimeNs() / 1'000'000'000LL + 26) / 60 * 60 + 60;
    const std::string dir = live::makeTempDir("broadcast");
    const std::string recording = dir + "/wwv.raw";
    const int64_t fileStartUtcNs = writeRecording(minuteUtc, recording);

    // A home each: every start rewrites its settings file, and a run reading
    // the file while another rewrites it would miss "setSystemClock".
    const std::string tickHome = live::homeWithSettings(R"({"setSystemClock": true})");
    const std::string typedHome = live::homeWithSettings(R"({"setSystemClock": true})");
    const std::string fullHome =
        live::homeWithSettings(R"({"setSystemClock": true, "minConfidence": 1})");
    const std::string watchHome =
        live::homeWithSettings(R"({"setSystemClock": false, "minConfidence": 1})");

    // Start the programs just after a whole second, which the typed run types,
    // early enough that a sanitized build listens before the first tick.
    const int64_t launchUtc = minuteUtc - static_cast<int64_t>(kBeforeMinute) - 8;
    sleepUntilRealtime(launchUtc * 1'000'000'000LL + 5'000'000);
    live::Child tickSystem({kBinary}, env(tickHome));
    live::Child tickTyped({kBinary, "--time", hhmmss(launchUtc)}, env(typedHome));
    live::Child fullSet({kBinary, "--full-decode"}, env(fullHome));
    live::Child fullWatch({kBinary, "--full-decode"}, env(watchHome));

    sleepUntilRealtime(fileStartUtcNs);
    live::Player player(recording, kRate, server.env());

    // The tick-sync runs end by themselves once they have set the clock.
    tickSystem.wait(std::chrono::seconds(static_cast<int>(kBeforeMinute) + 20));
    tickTyped.wait(5s);
    // The full-decode runs end only with Ctrl+C: after the frame, or at the end.
    const int64_t lastUtcNs = (minuteUtc + static_cast<int64_t>(kAfterMinute)) * 1'000'000'000LL;
    while (fullSet.clockSets().empty() && live::realtimeNs() < lastUtcNs && !fullSet.finished()) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    fullSet.interrupt();
    fullWatch.interrupt();
    fullSet.wait(10s);
    fullWatch.wait(10s);
    player.stop();
    // A starved player shifts the recording against its own report of it.
    const bool timelineIntact = player.underruns() == 0;

    struct Setter {
        const char* name;
        live::Child& child;
        int64_t secondsAfterMinute;  // the whole seconds of the value set
    };
    for (const Setter& s : {Setter{"tick-sync, system-clock anchor", tickSystem, 0},
                            Setter{"tick-sync, --time", tickTyped, 0},
                            Setter{"full-decode", fullSet, 59}}) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.child.exitCode, 0);
        EXPECT_FALSE(s.child.timedOut);
        EXPECT_EQ(s.child.err(), "");
        const std::vector<std::string> sets = s.child.clockSets();
        ASSERT_EQ(sets.size(), 1u) << lastLines(s.child.out(), 6);
        const int64_t setNs = parseSetNs(sets[0]);
        const int64_t expectedSecond = minuteUtc + s.secondsAfterMinute;
        EXPECT_GE(setNs / 1'000'000'000LL, expectedSecond) << sets[0];
        EXPECT_LE(setNs / 1'000'000'000LL, expectedSecond + 1) << sets[0];
        const double errorMs = errorAgainstPlayback(player, fileStartUtcNs, setNs);
        std::printf("[ measured ] %s: clock set %.1f ms from the played timeline%s\n", s.name,
                    errorMs, timelineIntact ? "" : " (player starved: not judged)");
        RecordProperty(std::string(s.name) + " error ms", std::to_string(errorMs));
        // Well inside a second, and far from the whole-second faults; the block
        // grid, the player's report of its position and a busy machine's
        // scheduling all add tens of milliseconds.
        if (timelineIntact) {
            EXPECT_LT(std::fabs(errorMs), 100.0) << player.log().substr(0, 400);
        }
    }

    const std::string minuteText = hhmmss(minuteUtc);
    for (live::Child* tick : {&tickSystem, &tickTyped}) {
        EXPECT_NE(tick->out().find("LOCKED\x1b[0m  \u2014 clock set to " + minuteText +
                                   " UTC (tick-sync)\x1b[K\n\n\n"),
                  std::string::npos)
            << lastLines(tick->out(), 4);
    }
    EXPECT_NE(tickSystem.out().find("(system-clock anchor)"), std::string::npos);
    EXPECT_NE(tickTyped.out().find("Tick-sync anchor: " + hhmmss(launchUtc) + " UTC\n"),
              std::string::npos);

    // Decoded, shown, and with the setting off never set.
    // The frame is complete 59.83 s after the minute; the panel, redrawn every
    // 200 ms, shows the running time from then to the end of the signal.
    bool shown = false;
    for (int64_t second = minuteUtc + 59; second <= minuteUtc + 66; ++second) {
        shown = shown || fullWatch.out().find(hhmmss(second) + " UTC") != std::string::npos;
    }
    EXPECT_TRUE(shown) << lastLines(fullWatch.out(), 5);
    EXPECT_TRUE(fullWatch.clockSets().empty());
    EXPECT_EQ(fullWatch.exitCode, 0);
    EXPECT_EQ(fullWatch.err(), "");
    for (live::Child* full : {&fullSet, &fullWatch}) {
        const std::string out = full->out();
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(out.substr(out.size() - 5), "\x1b[K\n\n") << "Ctrl+C leaves a last empty line";
    }

    for (const std::string& home : {tickHome, typedHome, fullHome, watchHome, dir}) {
        live::removeTree(home);
    }
}
