// The live listening mode end to end: the real binary, real PortAudio, and a
// private PulseAudio server whose virtual sound card plays the project's own
// WWV signal. The virtual card needs no hardware, so these tests run in CI;
// when the server cannot start they fail.
//
// Every run happens under setpriv without the right to set the clock, and
// with the clock shim, which records what the program asked to set.
#include <gtest/gtest.h>

#include "run_program.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <climits>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live/live_session.h"
#include "modes/livemode.h"
#include "rigctld_fixture.h"
#include "app/settings.h"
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

// A run started: true once it listens, false if it ends first or takes
// longer than 20 s.
bool waitUntilListening(live::Child& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.out().find("Listening") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || child.finished()) {
            return child.out().find("Listening") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void sleepUntilRealtime(int64_t ns) {
    const int64_t wait = ns - live::realtimeNs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

}  // namespace

// ---------------------------------------------------------------- the stream clock

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;
const SteadyPoint kCardStart = SteadyPoint{} + 100s;

// A sound card whose sample clock runs `ppm` fast against the steady clock.
// Each buffer arrives 12 ms after its first sample was captured, and
// PortAudio's report of that lag is off by `reportError` seconds.
struct FakeCard {
    double rate = 48000;
    double ppm = 0;
    int64_t heard = 0;  // samples captured since kCardStart

    double secondsAt(int64_t sample) const { return static_cast<double>(sample) / (rate * (1 + ppm * 1e-6)); }
    void feed(StreamClock& clock, double reportError = 0.0, long frames = 512) {
        const double captured = secondsAt(heard);
        const auto arrived = kCardStart + std::chrono::nanoseconds(std::llround((captured + 0.012) * 1e9));
        clock.onBuffer(arrived, 1e9 + captured + 0.012, 1e9 + captured - reportError, frames);
        heard += frames;
    }
    // The mapping's error for the card's sample `sample`, counted by the clock as `counted`.
    double errorUs(const StreamClock& clock, int64_t sample, int64_t counted) const {
        const auto truth = kCardStart + std::chrono::nanoseconds(std::llround(secondsAt(sample) * 1e9));
        return std::chrono::duration<double, std::micro>(clock.mapping().at(counted) - truth).count();
    }
    double errorUs(const StreamClock& clock) const { return errorUs(clock, heard, clock.samples()); }
};

// Report errors spread evenly over ±1.5 ms (0.87 ms RMS), the same on every run.
double evenJitter(std::mt19937& random) {
    return (static_cast<double>(random()) / 4294967295.0 - 0.5) * 3e-3;
}

}  // namespace

// PortAudio's clock is its own (the system clock on Linux); only the distance
// between the call and the capture is carried over to the steady clock.
TEST(StreamClock, FirstBufferSetsTheLineAtItsCaptureTime) {
    const auto now = std::chrono::steady_clock::time_point{} + 100s;
    const auto micros = [now](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::micro>(now - t).count();
    };
    StreamClock clock(44100, 0.0232);
    EXPECT_NEAR(micros(clock.onBuffer(now, 1.8e9 + 0.500, 1.8e9 + 0.4897, 512).at(0)), 10300, 1);

    // PortAudio read the system clock 0.3 ms before the callback read it: the
    // capture was 0.3 ms longer before the arrival. A system clock far from
    // PortAudio's says nothing of that.
    const int64_t systemAtArrival = 1'800'000'000'500'300'000LL;
    StreamClock alsa(44100);
    EXPECT_NEAR(micros(alsa.onBuffer(now, 1.8e9 + 0.500, 1.8e9 + 0.4897, 512, systemAtArrival).at(0)), 10600, 1);
    StreamClock otherClock(44100);
    EXPECT_NEAR(micros(otherClock.onBuffer(now, 5000.500, 5000.4897, 512, systemAtArrival).at(0)), 10300, 1);

    StreamClock noTimes(44100, 0.0232);  // a host API without capture times
    EXPECT_NEAR(micros(noTimes.onBuffer(now, 0.0, 0.0, 512).at(0)), (512.0 / 44100 + 0.0232) * 1e6, 1);
    // Later buffers without times leave the line as it was, at the nominal rate.
    noTimes.onBuffer(now + 1s, 0.0, 0.0, 512);
    EXPECT_NEAR(micros(noTimes.mapping().at(44100)), (512.0 / 44100 + 0.0232 - 1.0) * 1e6, 1);
}

// A card 250 ppm fast, stamped by its sample count alone, puts a tick a
// minute later 15 ms late. The fitted line follows the card's own rate at
// every buffer, with no lag and no steps, and averages away the jitter of
// the reports; their residuals are what the panel shows as jitter.
TEST(StreamClock, FollowsACardsOwnRateAndAveragesAwayJitter) {
    struct Case {
        double ppm;
        bool jittered;
        double worstUs;  // at any buffer after the first five seconds
        double ppmWithin;
        double jitterRmsMs;
    };
    const Case cases[] = {
        {250, false, 5, 0.1, 0.0},
        {-120, false, 5, 0.1, 0.0},
        {250, true, 250, 8, 0.87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm" << (c.jittered ? ", jittered" : ""));
        FakeCard card{48000, c.ppm};
        StreamClock clock(48000);
        std::mt19937 random(7);
        double worst = 0;
        for (int buffer = 0; buffer < 9000; ++buffer) {  // 96 s
            card.feed(clock, c.jittered ? evenJitter(random) : 0.0);
            if (card.heard > 5 * 48000) worst = std::max(worst, std::fabs(card.errorUs(clock)));
        }
        EXPECT_LT(worst, c.worstUs);
        const StreamFit fit = clock.fit();
        EXPECT_NEAR(fit.rateErrorPpm, c.ppm, c.ppmWithin);
        EXPECT_NEAR(fit.jitterRmsMs, c.jitterRmsMs, 0.05);
        EXPECT_LE(fit.jitterMaxMs, c.jittered ? 1.6 : 0.01);
        EXPECT_NEAR(fit.spanSeconds, 62.0, 3.0);  // the window: a minute or so
        EXPECT_EQ(fit.glitches, 0);
    }
}

// A report far off is left out and moves nothing. Reports that stay off for
// two seconds mean the stream itself has moved (samples lost upstream), or
// the line began at a wrong report: it starts afresh from them.
TEST(StreamClock, IgnoresAGlitchButFollowsAStreamThatMoved) {
    struct Case {
        const char* name;
        int offFrom, offTo;  // buffers whose reports are off
        double offBy;        // seconds
        double finalErrorUs;
        int64_t glitches;
    };
    const Case cases[] = {
        {"one buffer 15 ms off", 3000, 3001, 0.015, 0, 1},
        {"a second 50 ms off", 3000, 3094, 0.050, 0, 94},
        {"moved by 30 ms", 3000, 6000, 0.030, -30000, 188},
        // A host API can misreport while the stream starts: the line begins
        // at the wrong time and starts again from the later ones.
        {"the first report 400 ms off", 0, 1, 0.400, 0, 188},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCard card{48000, 250};
        StreamClock clock(48000);
        for (int buffer = 0; buffer < 6000; ++buffer) {
            card.feed(clock, buffer >= c.offFrom && buffer < c.offTo ? c.offBy : 0.0);
        }
        EXPECT_NEAR(card.errorUs(clock), c.finalErrorUs, 2);
        EXPECT_EQ(clock.fit().glitches, c.glitches);
    }
}

// Samples dropped on the way to the decoder count as silence: the samples
// after them keep their capture times, and the line goes on undisturbed.
TEST(StreamClock, SkippedSamplesKeepTheMapping) {
    FakeCard card{48000, 250};
    StreamClock clock(48000);
    double worst = 0;
    for (int buffer = 0; buffer < 6000; ++buffer) {
        if (buffer % 1000 == 700) {
            clock.skip(20 * 512);
            card.heard += 20 * 512;
        }
        card.feed(clock);
        if (buffer > 500) worst = std::max(worst, std::fabs(card.errorUs(clock)));
    }
    EXPECT_LT(worst, 5);
    EXPECT_EQ(clock.fit().glitches, 0);
    EXPECT_EQ(clock.samples(), card.heard);
}

// Months of listening: the same fast card, followed across the sample count
// at which samples × 10 ms per block passes 2^63 ns (922 337 203 685 samples,
// 222 days at 48 kHz). Past it a wrapped product would carry the stamps away
// from the capture times.
TEST(StreamClock, KeepsFollowingPastTheSampleCountWhereTheProductWouldWrap) {
    const int64_t wrapsAt = INT64_MAX / 10'000'000;
    const int64_t firstSample = (wrapsAt - 3000 * 512) / 480 * 480;
    FakeCard card{48000, 250};
    StreamClock clock(48000);
    clock.skip(firstSample);
    for (int buffer = 0; buffer < 6000; ++buffer) card.feed(clock);
    ASSERT_GT(clock.samples(), wrapsAt);
    EXPECT_NEAR(card.errorUs(clock), 0.0, 2);
    EXPECT_NEAR(card.errorUs(clock, 1000 * 512, firstSample + 1000 * 512), 0.0, 2);
}

// Audio lost upstream (an overrun) moves every later report by its length.
// Against a line that has held for ten seconds, a move later by a tenth of a
// second or more is counted as lost samples, owed to the decoder as silence,
// so that its count of samples stays a count of time; the line goes on.
// Smaller moves, and moves early in a stream (whose first reports scatter
// that much), start a new line and count nothing.
TEST(StreamClock, AudioLostUpstreamIsCountedOnceTheLineHasHeld) {
    struct Case {
        const char* name;
        int lostAtBuffer;
        double lostSeconds;
        bool jittered;
        bool counted;
    };
    const Case cases[] = {
        {"2.7 s lost after 30 s", 2800, 2.716, false, true},
        {"2.7 s lost after 30 s, jittered reports", 2800, 2.716, true, true},
        {"0.15 s lost after 30 s", 2800, 0.15, false, true},
        {"50 ms lost after 30 s", 2800, 0.05, false, false},
        {"2.7 s lost after 5 s", 470, 2.716, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCard card{48000, 250};
        StreamClock clock(48000);
        std::mt19937 random(7);
        const int64_t lost = std::llround(c.lostSeconds * 48000 * 1.00025);
        int64_t owed = 0;
        for (int buffer = 0; buffer < 6000; ++buffer) {
            if (buffer == c.lostAtBuffer) card.heard += lost;
            card.feed(clock, c.jittered ? evenJitter(random) : 0.0);
            owed += clock.takeLostBefore();
        }
        EXPECT_NEAR(static_cast<double>(owed), c.counted ? static_cast<double>(lost) : 0.0,
                    c.jittered ? 20 : 1);
        EXPECT_EQ(clock.samples(), card.heard - lost + owed);
        // The samples after the loss keep their capture times either way.
        EXPECT_NEAR(card.errorUs(clock, card.heard, clock.samples()), 0.0, c.jittered ? 500 : 25);
    }
}

// A stream opened again after a gap: the audio after it is stamped with its
// own capture time, and the gap, as the old line measures it, counts as
// samples owed to the decoder.
TEST(StreamClock, ARestartStampsTheAudioAfterAGapWithItsCaptureTime) {
    FakeCard card{48000, 250};
    StreamClock clock(48000);
    for (int buffer = 0; buffer < 3000; ++buffer) card.feed(clock);
    clock.restart();
    const double gapEnd = card.secondsAt(card.heard) + 7.0;  // seven seconds without audio
    const auto arrived = kCardStart + std::chrono::nanoseconds(std::llround((gapEnd + 0.01) * 1e9));
    const SampleMapping& mapping = clock.onBuffer(arrived, 2e9 + 0.01, 2e9, 512);
    const int64_t gap = clock.takeLostBefore();
    EXPECT_NEAR(static_cast<double>(gap), 7.0 * 48000 * 1.00025, 1);
    EXPECT_NEAR(std::chrono::duration<double>(mapping.at(card.heard + gap) - kCardStart).count(), gapEnd, 1e-6);
    EXPECT_EQ(clock.samples(), 3001 * 512 + gap);
    EXPECT_EQ(clock.fit().glitches, 0);
    EXPECT_EQ(clock.takeLostBefore(), 0);

    // A stream that failed in its first seconds has no line to measure a gap by.
    StreamClock early(48000);
    FakeCard young{48000, 250};
    for (int buffer = 0; buffer < 300; ++buffer) young.feed(early);
    early.restart();
    early.onBuffer(arrived, 2e9 + 0.01, 2e9, 512);
    EXPECT_EQ(early.takeLostBefore(), 0);
    EXPECT_EQ(early.samples(), 301 * 512);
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
#ifdef TIRNWADE_WITH_HAMLIB
        // Hamlib's dummy radio (model 1) needs no port.
        {R"({"rigEnabled": true, "rigMode": "LSB"})", {"--mode", "CW"},
         "Frequency: 10000 kHz  Mode: LSB\nRadio: connected (model 1 on /dev/ttyUSB0)\n"
         "Radio: tuned to 10000.0000 kHz CW\n",
         ""},
        {R"({"rigEnabled": true, "rigModel": 999999})", {}, "Frequency: 10000 kHz  Mode: AM\n",
         "Radio: unknown radio model 999999 (tirnwade --list-rigs lists them)\n"},
#else
        {R"({"rigctldEnabled": true, "rigEnabled": true})", {},
         "Frequency: 10000 kHz  Mode: AM\nRadio: connecting to rigctld at localhost:4532...\n",
         "Radio: Hamlib not available in this build\n"},
        {R"({"rigEnabled": true, "rigMode": "LSB"})", {"--mode", "CW"},
         "Frequency: 10000 kHz  Mode: LSB\n", "Radio: Hamlib not available in this build\n"},
#endif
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

#ifdef TIRNWADE_WITH_HAMLIB
// The radio is tuned before the sound card is looked for, so a run without
// a sound server still shows what reached rigctld's dummy radio.
TEST(LiveStart, RigctldTunesTheRadioToTheRunsFrequencyAndMode) {
    const rigctld::Server server;
    ASSERT_EQ(server.error, "");
    const std::string port = std::to_string(server.port);
    struct Case {
        std::vector<std::string> args;
        const char* hz;
        const char* mode;
        const char* tuned;
    };
    const Case cases[] = {
        {{}, "10000000", "AM", "10000.0000 kHz AM"},
        {{"--iq-offset", "500"}, "9999500", "USB", "9999.5000 kHz USB"},
        {{"--mode", "LSB", "--freq-khz", "5000"}, "5000000", "LSB", "5000.0000 kHz LSB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tuned);
        const std::string home = live::homeWithSettings("{}");
        std::vector<std::string> args = {kBinary, "--rigctld", "--rigctld-host", "127.0.0.1",
                                         "--rigctld-port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        live::Child child(args, withEnv({"PULSE_SERVER=unix:/nonexistent/tirnwade"}, home));
        live::runToEnd(child);
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(child.err(), "No suitable audio input device found\n");
        const std::string radioLines = "Radio: connecting to rigctld at 127.0.0.1:" + port +
                                       "...\nRadio: connected to rigctld\nRadio: tuned to " +
                                       c.tuned + "\n";
        EXPECT_NE(child.out().find(radioLines), std::string::npos) << child.out();
        EXPECT_EQ(server.ask("f"), c.hz);
        EXPECT_EQ(server.ask("m"), c.mode);
        live::removeTree(home);
    }
}
#endif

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

// A radio that cannot be reached costs a line on standard error, and then
// the program listens as usual.
TEST_F(LiveCard, AFailedRadioConnectionStillListens) {
    const std::string home = live::homeWithSettings("{}");
    const std::string port = std::to_string(rigctld::deadPort());
    live::Child child({kBinary, "--rigctld", "--rigctld-host", "127.0.0.1", "--rigctld-port", port},
                      env(home));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (child.out().find("Listening") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !child.finished()) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(child.out().find("Listening"), std::string::npos);
    child.interrupt();
    child.wait(10s);
    EXPECT_EQ(child.exitCode, 0);
#ifdef TIRNWADE_WITH_HAMLIB
    EXPECT_EQ(child.err(), "Radio: rigctld at 127.0.0.1:" + port + ": Connection refused\n");
#else
    EXPECT_EQ(child.err(), "Radio: Hamlib not available in this build\n");
#endif
    EXPECT_NE(child.out().find("Radio: connecting to rigctld at 127.0.0.1:" + port +
                               "...\nAudio: default @ 44100 Hz\n"),
              std::string::npos)
        << child.out();
    live::removeTree(home);
}

#ifdef TIRNWADE_WITH_HAMLIB
// The band chosen by ear through the whole live path: the survey's first
// carrier before listening, the next once the card has given 30 s of audio
// (silence, which scores nothing), and the band and why in the log line.
TEST_F(LiveCard, AutoBandSurveysTheCarriersOnTheCardsAudio) {
    const rigctld::Server radio;
    ASSERT_EQ(radio.error, "");
    const std::string home = live::homeWithSettings("{}");
    live::Child child({kBinary, "--full-decode", "--auto-band", "--rigctld", "--rigctld-host",
                       "127.0.0.1", "--rigctld-port", std::to_string(radio.port)},
                      env(home));
    ASSERT_TRUE(waitUntilListening(child)) << child.out() << child.err();
    EXPECT_EQ(radio.ask("f"), "2500000");
    EXPECT_EQ(radio.ask("m"), "AM");
    const auto started = std::chrono::steady_clock::now();
    std::string hz;
    while ((hz = radio.ask("f")) == "2500000" && std::chrono::steady_clock::now() < started + 45s) {
        std::this_thread::sleep_for(250ms);
    }
    const auto dwell = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(hz, "5000000");
    EXPECT_GT(dwell, 25s);
    child.interrupt();
    child.wait(10s);
    EXPECT_EQ(child.exitCode, 0) << child.err();
    EXPECT_NE(child.out().find("Audio: default @ 44100 Hz\nRadio: choosing the band, 30 s on "
                               "each WWV carrier, AM\n"),
              std::string::npos)
        << child.out();
    EXPECT_EQ(child.out().find("Radio: tuned to"), std::string::npos) << child.out();
    EXPECT_NE(child.out().find("0 bits received  band 2.5 MHz (surveying 1 of 5)\n"),
              std::string::npos)
        << child.out();
    live::removeTree(home);
}
#endif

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
        // Standard output is a file: a plain line at the first refresh and a
        // last one at Ctrl+C instead of the panel.
        EXPECT_TRUE(std::regex_search(
            out, std::regex("Listening\\. Press Ctrl\\+C to stop\\.\n(no time yet  WWV  SNR "
                            "-?[0-9]+\\.[0-9] dB  0 bits received\n){2}$")))
            << out;
        EXPECT_TRUE(child.clockSets().empty());
        live::removeTree(home);
    }
}

// The sound server goes away under a listening run and comes back: the run
// says so on one line, tries again after 1 s, then 2 s later, and listens again.
// (PortAudio adds lines of its own when the stream breaks.)
TEST_F(LiveCard, ALostInputIsReportedAndReopenedWithBackOff) {
    const std::string home = live::homeWithSettings("{}");
    live::Child child({kBinary, "--full-decode"}, env(home));
    auto waitFor = [&child](const std::string& text, std::chrono::seconds limit, bool inErr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while ((inErr ? child.err() : child.out()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || child.finished()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    ASSERT_TRUE(waitFor("Listening", 10s, false)) << child.out();
    std::this_thread::sleep_for(300ms);

    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(waitFor("Audio: reopening failed (attempt 1: ", 10s, true)) << child.err();
    ASSERT_TRUE(server.start()) << server.error;
    ASSERT_TRUE(waitFor("Audio: input reopened (attempt ", 10s, true)) << child.err();
    // Listening again: the server has a recording stream from the run.
    FILE* outputs = popen(("env " + server.env()[0] + " pactl list short source-outputs").c_str(), "r");
    char line[256] = {};
    const bool recording = outputs && std::fgets(line, sizeof line, outputs) != nullptr;
    if (outputs) pclose(outputs);
    EXPECT_TRUE(recording);
    child.interrupt();
    child.wait(10s);
    EXPECT_EQ(child.exitCode, 0);

    std::string ours;
    std::istringstream lines(child.err());
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("Audio: ", 0) == 0) ours += l + "\n";
    }
    EXPECT_TRUE(std::regex_match(
        ours, std::regex("Audio: input lost \\((the stream stopped|no audio for 5 s)\\); reopening in 1 s\n"
                         "Audio: reopening failed \\(attempt 1: [^\n]+\\); next attempt in 2 s\n"
                         // a slow server start may miss the second attempt
                         "(Audio: reopening failed \\(attempt 2: [^\n]+\\); next attempt in 4 s\n)?"
                         "Audio: input reopened \\(attempt [23]\\)\n")))
        << child.err();
    EXPECT_NE(lastLines(child.out(), 1).find("no time yet  WWV  "), std::string::npos);
    live::removeTree(home);
}

// ---------------------------------------------------------------- capture times

namespace {

struct Spread {
    double mean = 0, rms = 0, worst = 0;  // rms about the mean, worst |value|
    size_t count = 0;
};

Spread spreadOf(const std::vector<double>& values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    for (double v : values) s.mean += v / static_cast<double>(values.size());
    for (double v : values) {
        s.rms += (v - s.mean) * (v - s.mean) / static_cast<double>(values.size());
        s.worst = std::max(s.worst, std::fabs(v));
    }
    s.rms = std::sqrt(s.rms);
    return s;
}

// What tests/live/capture_probe.cpp prints.
struct ProbeRun {
    struct Buffer {
        long long first = 0;
        int frames = 0;
        long long arrivedSteadyNs = 0, arrivedRealNs = 0;
        double paCurrent = 0, paAdc = 0;
    };
    struct Click {
        long long sample = 0, mappedSteadyNs = 0;
    };
    std::vector<Buffer> buffers;
    std::vector<Click> clicks;
    StreamFit fit;
    bool ended = false;

    explicit ProbeRun(const std::string& out) {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "buffer") {
                Buffer b;
                words >> b.first >> b.frames >> b.arrivedSteadyNs >> b.arrivedRealNs >> b.paCurrent >> b.paAdc;
                buffers.push_back(b);
            } else if (kind == "click") {
                Click c;
                words >> c.sample >> c.mappedSteadyNs;
                clicks.push_back(c);
            } else if (kind == "fit") {
                words >> fit.rateErrorPpm >> fit.jitterRmsMs >> fit.jitterMaxMs >> fit.spanSeconds >> fit.glitches;
                ended = true;
            }
        }
    }
    // The buffer that holds `sample`, or null.
    const Buffer* holding(long long sample) const {
        for (const Buffer& b : buffers) {
            if (sample >= b.first && sample < b.first + b.frames) return &b;
        }
        return nullptr;
    }
    // The system clock less the steady clock, as read side by side at each call.
    long long realMinusSteadyNs() const {
        long long least = LLONG_MAX;
        for (const Buffer& b : buffers) least = std::min(least, b.arrivedRealNs - b.arrivedSteadyNs);
        return least;
    }
};

void printSpread(const char* what, const Spread& s) {
    std::printf("[ measured ] capture: %s: mean %+.2f ms, RMS about it %.2f ms, worst %.2f ms over %zu clicks\n",
                what, s.mean, s.rms, s.worst, s.count);
}

}  // namespace

// The capture path alone (tests/live/capture_probe: the live mode's capture
// ring and stream clock behind a stream opened as tirnwade opens it) listens
// while the card plays a click every quarter second. The player's reports say
// when each click was played; the probe says at which sample it heard each
// one, where the stream clock put that sample, and PortAudio's times for
// every buffer. Printed, not judged (a busy machine moves every figure): what
// the host API reports, how well the line fits it, and how far the mapping
// lands from the played timeline. docs/timing.md explains the figures.
class LiveCapture : public LiveCard {
protected:
    static constexpr int kLead = kRate / 2;
    static constexpr int kClickSpacing = kRate / 4;
    static constexpr int kPlaySeconds = 45;
    static constexpr double kSettledSeconds = 10.0;

    void writeClicks(const std::string& path) {
        std::vector<float> samples(static_cast<size_t>(kLead + kPlaySeconds * kRate), 0.0f);
        for (size_t at = kLead; at < samples.size(); at += kClickSpacing) samples[at] = 0.9f;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }

    // The click's distance from the instant the player played it (ms); NaN
    // when the player said nothing then.
    static double againstPlayback(const live::Player& player, long long realNs) {
        int64_t playedStart = 0;
        if (!player.fileStartAround(realNs, 3'000'000'000LL, playedStart)) return NAN;
        const double position = static_cast<double>(realNs - playedStart) * kRate / 1e9;
        const long long click = kLead + std::llround((position - kLead) / kClickSpacing) * kClickSpacing;
        const double playedNs = static_cast<double>(playedStart) + static_cast<double>(click) * 1e9 / kRate;
        return (static_cast<double>(realNs) - playedNs) / 1e6;
    }

    static void reportHostTimes(const ProbeRun& run) {
        std::vector<double> beforeCallUs, lagMs, gapsMs;
        for (size_t i = 0; i < run.buffers.size(); ++i) {
            const ProbeRun::Buffer& b = run.buffers[i];
            beforeCallUs.push_back((static_cast<double>(b.arrivedRealNs) - b.paCurrent * 1e9) / 1e3);
            lagMs.push_back((b.paCurrent - b.paAdc) * 1e3);
            if (i > 0) gapsMs.push_back(static_cast<double>(b.arrivedSteadyNs - run.buffers[i - 1].arrivedSteadyNs) / 1e6);
        }
        const Spread call = spreadOf(beforeCallUs), lag = spreadOf(lagMs), gaps = spreadOf(gapsMs);
        const double close = static_cast<double>(std::count_if(gapsMs.begin(), gapsMs.end(), [](double g) { return g < 1.0; }));
        std::printf("[ measured ] capture: PortAudio's currentTime %s the system clock: read %.0f us "
                    "(RMS %.0f us) before the callback\n",
                    std::fabs(call.mean) < 1e6 ? "is" : "is NOT", call.mean, call.rms);
        std::printf("[ measured ] capture: reported lag currentTime - inputBufferAdcTime: mean %.2f ms, "
                    "RMS %.2f ms, up to %.2f ms\n", lag.mean, lag.rms, lag.worst);
        std::printf("[ measured ] capture: %zu buffers of %d frames, one every %.2f ms on average, up to "
                    "%.2f ms apart, %.0f %% within 1 ms of the one before\n",
                    run.buffers.size(), run.buffers.empty() ? 0 : run.buffers[0].frames, gaps.mean,
                    gaps.worst, 100.0 * close / std::max<double>(1.0, static_cast<double>(gapsMs.size())));
    }
};

TEST_F(LiveCapture, EachSampleIsMappedToWhenTheCardPlayedIt) {
    const std::string dir = live::makeTempDir("capture");
    const std::string clicks = dir + "/clicks.raw";
    writeClicks(clicks);
    live::Child probe({CAPTURE_PROBE, std::to_string(kPlaySeconds + 3)}, env(dir), false);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (probe.err().find("listening") == std::string::npos && !probe.finished() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    live::Player player(clicks, kRate, server.env());
    probe.wait(std::chrono::seconds(kPlaySeconds + 30));
    player.stop();
    ASSERT_EQ(probe.exitCode, 0) << probe.err();
    const ProbeRun run(probe.out());
    ASSERT_TRUE(run.ended) << lastLines(probe.out(), 3);
    ASSERT_FALSE(run.buffers.empty());
    const bool timelineIntact = player.underruns() == 0;

    const long long realMinusSteady = run.realMinusSteadyNs();
    const long long firstArrival = run.buffers.front().arrivedSteadyNs;
    std::vector<double> settled, early, ownReport;
    for (const ProbeRun::Click& c : run.clicks) {
        const double error = againstPlayback(player, c.mappedSteadyNs + realMinusSteady);
        const ProbeRun::Buffer* b = run.holding(c.sample);
        if (std::isnan(error) || b == nullptr) continue;
        const bool isSettled = static_cast<double>(c.mappedSteadyNs - firstArrival) >= kSettledSeconds * 1e9;
        (isSettled ? settled : early).push_back(error);
        if (!isSettled) continue;
        // The same click stamped by its buffer's report alone (carried on to
        // the arrival on the system clock, as the stream clock does).
        const double reported = static_cast<double>(b->arrivedSteadyNs) -
                                (static_cast<double>(b->arrivedRealNs) - b->paAdc * 1e9) +
                                static_cast<double>(c.sample - b->first) * 1e9 / kRate;
        ownReport.push_back(error + (reported - static_cast<double>(c.mappedSteadyNs)) / 1e6);
    }

    reportHostTimes(run);
    std::printf("[ measured ] capture: fit over %.1f s: rate %+.2f ppm against the steady clock, "
                "residual RMS %.2f ms, worst %.2f ms, %lld glitches\n",
                run.fit.spanSeconds, run.fit.rateErrorPpm, run.fit.jitterRmsMs, run.fit.jitterMaxMs,
                static_cast<long long>(run.fit.glitches));
    if (!timelineIntact) std::printf("[ measured ] capture: player starved: the timeline is not judged\n");
    printSpread("sample to played timeline, fitted line after 10 s", spreadOf(settled));
    printSpread("sample to played timeline, fitted line in the first 10 s", spreadOf(early));
    printSpread("sample to played timeline, each buffer's own report after 10 s", spreadOf(ownReport));

    EXPECT_GE(settled.size(), 100u) << probe.err();
    EXPECT_LT(std::fabs(run.fit.rateErrorPpm), 1000.0);
    if (timelineIntact) {
        EXPECT_LT(std::fabs(spreadOf(settled).mean), 50.0);
    }
    live::removeTree(dir);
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
    // Signal before the boundary: tick-sync needs the seconds' phase locked
    // before it (some 13 s of ticks), and a loaded machine can start
    // capturing several seconds late.
    static constexpr double kBeforeMinute = 24.0;
    static constexpr double kAfterMinute = 64.0;

    // Writes the recording and returns the UTC (ns) of its first sample.
    int64_t writeRecording(int64_t minuteUtc, const std::string& path,
                           double afterMinute = kAfterMinute, bool realBroadcast = false) {
        wwvgen::Config cfg;
        cfg.sampleRate = kRate;
        cfg.startUtcMs = minuteUtc * 1000 - static_cast<int64_t>(kBeforeMinute * 1000);
        cfg.durationSeconds = kBeforeMinute + afterMinute;
        cfg.noiseRms = 0.01f;
        if (realBroadcast) cfg.enableRealBroadcast();
        std::vector<float> samples(static_cast<size_t>(kLeadSeconds * kRate), 0.0f);
        const std::vector<float> signal = wwvgen::generate(cfg);
        samples.insert(samples.end(), signal.begin(), signal.end());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        return (cfg.startUtcMs - static_cast<int64_t>(kLeadSeconds * 1000)) * 1'000'000LL;
    }

    // The set value's distance from the UTC that the card was playing at the
    // machine's instant of the request (logged by the shim), in milliseconds;
    // NaN when the player said nothing then. The instant must be the
    // machine's own: the value asked for would only measure itself.
    double errorAgainstPlayback(const live::Player& player, int64_t fileStartUtcNs, int64_t setNs,
                                int64_t requestedAtNs) const {
        int64_t playedStart = 0;
        if (!player.fileStartAround(requestedAtNs, 3'000'000'000LL, playedStart)) return NAN;
        const int64_t playingUtc = fileStartUtcNs + (requestedAtNs - playedStart);
        return static_cast<double>(setNs - playingUtc) / 1e6;
    }

    // The environment with the shim logging, at `path`, when each request was made.
    static std::vector<std::string> loggingRequestTimes(std::vector<std::string> env,
                                                        const std::string& path) {
        env.push_back("TIRNWADE_CLOCKSHIM_AT_LOG=" + path);
        return env;
    }
};

TEST_F(LiveBroadcast, TickSyncAndFullDecodeSetTheClockFromTheAir) {
    // The next minute boundary with room for the start before it.
    const int64_t minuteUtc = (live::realtimeNs() / 1'000'000'000LL + 38) / 60 * 60 + 60;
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
    live::Child tickSystem({kBinary}, loggingRequestTimes(env(tickHome), dir + "/at-tick"));
    live::Child tickTyped({kBinary, "--time", hhmmss(launchUtc)},
                          loggingRequestTimes(env(typedHome), dir + "/at-typed"));
    live::Child fullSet({kBinary, "--full-decode"},
                        loggingRequestTimes(env(fullHome), dir + "/at-full"));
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
        std::string requestTimes;
    };
    for (const Setter& s :
         {Setter{"tick-sync, system-clock anchor", tickSystem, 0, dir + "/at-tick"},
          Setter{"tick-sync, --time", tickTyped, 0, dir + "/at-typed"},
          Setter{"full-decode", fullSet, 59, dir + "/at-full"}}) {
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
        const std::vector<std::string> requestedAt = clockshim::readLog(s.requestTimes);
        ASSERT_EQ(requestedAt.size(), 1u);
        const double errorMs =
            errorAgainstPlayback(player, fileStartUtcNs, setNs, parseSetNs(requestedAt[0]));
        std::printf("[ measured ] %s: clock set %.1f ms from the played timeline%s\n", s.name,
                    errorMs, timelineIntact ? "" : " (player starved: not judged)");
        RecordProperty(std::string(s.name) + " error ms", std::to_string(errorMs));
        // Tick-sync sets the clock 24 s into the stream, while the capture
        // times' fit still carries the start-up scatter of PortAudio's
        // reports (tens of milliseconds at worst on a busy machine); a minute
        // later full-decode has the fit settled, and the ticks' epochs add
        // microseconds.
        const double boundMs = s.secondsAfterMinute == 0 ? 100.0 : 10.0;
        if (timelineIntact) {
            EXPECT_LT(std::fabs(errorMs), boundMs) << player.log().substr(0, 400);
        }
    }

    // Standard output is a file: plain lines, the last one the clock setting.
    const std::string minuteText = hhmmss(minuteUtc);
    for (live::Child* tick : {&tickSystem, &tickTyped}) {
        EXPECT_NE(lastLines(tick->out(), 1).find(" UTC  tick-sync  ticks "), std::string::npos)
            << lastLines(tick->out(), 4);
        EXPECT_NE(lastLines(tick->out(), 1).find("  clock set to " + minuteText + " UTC"),
                  std::string::npos)
            << lastLines(tick->out(), 4);
        EXPECT_EQ(tick->out().find('\x1b'), std::string::npos);
    }
    EXPECT_NE(tickSystem.out().find("(system-clock anchor)"), std::string::npos);
    EXPECT_NE(tickTyped.out().find("Tick-sync anchor: " + hhmmss(launchUtc) + " UTC\n"),
              std::string::npos);

    // Decoded, shown, and with the setting off never set.
    // The frame is complete 59.95 s after the minute; the panel, redrawn every
    // 200 ms, shows the running time from then to the end of the signal.
    bool shown = false;
    for (int64_t second = minuteUtc + 59; second <= minuteUtc + 66; ++second) {
        shown = shown || fullWatch.out().find(hhmmss(second) + " UTC") != std::string::npos;
    }
    EXPECT_TRUE(shown) << lastLines(fullWatch.out(), 5);
    EXPECT_TRUE(fullWatch.clockSets().empty());
    EXPECT_EQ(fullWatch.exitCode, 0);
    EXPECT_EQ(fullWatch.err(), "");
    // Ctrl+C writes a last line: the decoded time, and the offset from the
    // system clock, which the broadcast follows within the player's latency;
    // a starved player puts the broadcast behind by as long as it starved.
    for (live::Child* full : {&fullSet, &fullWatch}) {
        const std::string last = lastLines(full->out(), 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(last, m, std::regex("[0-9-]+ [0-9:]+ UTC  WWV  confidence "
                                                         "[0-9]+/1  offset ([+-][0-9]+) ms"
                                                         "(  card [+-][0-9]+\\.[0-9] ppm)?(.*)\n")))
            << last;
        if (timelineIntact) {
            EXPECT_LT(std::llabs(std::stoll(m[1])), 1000) << last;
        }
        EXPECT_EQ(m[3] == "  clock set", full == &fullSet) << last;
        EXPECT_EQ(full->out().find('\x1b'), std::string::npos);
    }

    for (const std::string& home : {tickHome, typedHome, fullHome, watchHome, dir}) {
        live::removeTree(home);
    }
}

// The system clock 7 s off either way, as the clock shim shows it to the
// program: tick-sync sets the true second at the first minute the radio marks,
// whether its own :00 came 7 s before the mark (fast) or after it (slow).
// Rather than wait for the machine's next minute, the shim shifts the
// programs' clock so that one begins 20 s after the launch; the recording
// keeps to that timeline and the 7 s come on top; the player's reports and
// the instants of the requests stay on the machine's clock.
TEST_F(LiveBroadcast, TickSyncTakesTheSecondFromTheRadioWhenTheClockIsOff) {
    const int64_t launchNs = live::realtimeNs() + 2'000'000'000LL;
    const int64_t minuteUtc = launchNs / 1'000'000'000LL / 60 * 60 + 60;
    const int64_t shiftNs =
        (minuteUtc - static_cast<int64_t>(kBeforeMinute) - 8) * 1'000'000'000LL - launchNs;
    const std::string dir = live::makeTempDir("marked");
    const std::string recording = dir + "/wwv.raw";
    const int64_t fileStartUtcNs = writeRecording(minuteUtc, recording, 4.0, true);
    const std::string fastHome = live::homeWithSettings(R"({"setSystemClock": true})");
    const std::string slowHome = live::homeWithSettings(R"({"setSystemClock": true})");

    sleepUntilRealtime(launchNs);
    std::vector<std::string> fastEnv = env(fastHome), slowEnv = env(slowHome);
    fastEnv.push_back("TIRNWADE_CLOCKSHIM_OFFSET_NS=" + std::to_string(shiftNs + 7'000'000'000LL));
    slowEnv.push_back("TIRNWADE_CLOCKSHIM_OFFSET_NS=" + std::to_string(shiftNs - 7'000'000'000LL));
    live::Child fast({kBinary}, loggingRequestTimes(fastEnv, dir + "/at-7 s fast"));
    live::Child slow({kBinary}, loggingRequestTimes(slowEnv, dir + "/at-7 s slow"));

    sleepUntilRealtime(fileStartUtcNs - shiftNs);
    live::Player player(recording, kRate, server.env());
    fast.wait(std::chrono::seconds(static_cast<int>(kBeforeMinute) + 10));
    slow.wait(5s);
    player.stop();
    const bool timelineIntact = player.underruns() == 0;

    for (live::Child* run : {&fast, &slow}) {
        const char* name = run == &fast ? "7 s fast" : "7 s slow";
        SCOPED_TRACE(name);
        EXPECT_EQ(run->exitCode, 0);
        EXPECT_FALSE(run->timedOut) << lastLines(run->out(), 4);
        EXPECT_EQ(run->err(), "");
        const std::vector<std::string> sets = run->clockSets();
        ASSERT_EQ(sets.size(), 1u) << lastLines(run->out(), 6);
        const int64_t setNs = parseSetNs(sets[0]);
        EXPECT_GE(setNs / 1'000'000'000LL, minuteUtc) << sets[0];
        EXPECT_LE(setNs / 1'000'000'000LL, minuteUtc + 1) << sets[0];
        const std::vector<std::string> requestedAt =
            clockshim::readLog(dir + "/at-" + std::string(name));
        ASSERT_EQ(requestedAt.size(), 1u);
        const double errorMs =
            errorAgainstPlayback(player, fileStartUtcNs, setNs, parseSetNs(requestedAt[0]));
        std::printf("[ measured ] clock %s: set %.1f ms from the played timeline%s\n", name,
                    errorMs, timelineIntact ? "" : " (player starved: not judged)");
        RecordProperty(std::string(name) + " error ms", std::to_string(errorMs));
        if (timelineIntact) {
            EXPECT_LT(std::fabs(errorMs), 100.0) << player.log().substr(0, 400);
        }
        EXPECT_NE(lastLines(run->out(), 1).find("  clock set to " + hhmmss(minuteUtc) + " UTC"),
                  std::string::npos)
            << lastLines(run->out(), 4);
    }
    for (const std::string& home : {fastHome, slowHome, dir}) live::removeTree(home);
}

// ---------------------------------------------------------------- a radio's I/Q

// A radio's I and Q on a card of two channels.
class LiveIq : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.error, "") << "the live tests need pulseaudio"; }
    std::vector<std::string> env(const std::string& home) const {
        return withEnv(server.env(), home);
    }
    live::PulseServer server{kRate, 2};
};

// --iq demodulates the card's pairs at its rate and decodes the minute; the
// log line shows the carrier 3 Hz from --iq-offset (the radio's tuning
// error). The recording carries the machine's current minute, so it plays
// some seconds behind the system clock (the live decoder takes a frame within
// a day of it, and the run need not wait for the next minute): the offset the
// line shows is that lag as the player played it, which holds only while
// each of the decoder's samples (a third of the card's frames) is mapped to
// when the card captured its frames.
TEST_F(LiveIq, ATwoChannelCardIsDemodulatedAndDecodedOnTheCardsTimeline) {
    constexpr double kLeadSeconds = 0.5;
    const int64_t minuteUtc = live::realtimeNs() / 1'000'000'000LL / 60 * 60;
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.startUtcMs = (minuteUtc - 12) * 1000;
    cfg.durationSeconds = 12 + 64;
    cfg.noiseRms = 0.01f;
    wwvgen::IqConfig radio;
    radio.carrierOffsetHz = 503;
    std::vector<float> pairs(static_cast<size_t>(2 * kLeadSeconds * kRate), 0.0f);
    const std::vector<float> signal = wwvgen::generateIq(cfg, radio);
    pairs.insert(pairs.end(), signal.begin(), signal.end());
    const int64_t fileStartUtcNs = (cfg.startUtcMs - static_cast<int64_t>(kLeadSeconds * 1000)) * 1'000'000LL;
    const std::string dir = live::makeTempDir("iq");
    const std::string recording = dir + "/iq.raw";
    std::ofstream(recording, std::ios::binary)
        .write(reinterpret_cast<const char*>(pairs.data()),
               static_cast<std::streamsize>(pairs.size() * sizeof(float)));

    const std::string home = live::homeWithSettings(R"({"setSystemClock": false, "minConfidence": 1})");
    live::Child child({kBinary, "--full-decode", "--iq", "--iq-offset", "500"}, env(home));
    auto waitFor = [&child](const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (child.out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || child.finished()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    ASSERT_TRUE(waitFor("Listening", 20s)) << child.out() << child.err();
    live::Player player(recording, kRate, server.env(), 250, 2);
    EXPECT_TRUE(waitFor(" UTC  WWV  confidence ", 100s)) << lastLines(child.out(), 4);
    std::this_thread::sleep_for(500ms);
    const int64_t interruptedNs = live::realtimeNs();
    child.interrupt();
    child.wait(10s);
    player.stop();
    const bool timelineIntact = player.underruns() == 0;

    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err(), "");
    const std::string out = child.out();
    EXPECT_NE(out.find("Audio: default @ 44100 Hz\n"
                       "I/Q: 44100 Hz in, audio at 14700 Hz; carrier expected at +500 Hz\n"),
              std::string::npos)
        << out;
    const std::string last = lastLines(out, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, std::regex("[0-9-]+ ([0-9:]+) UTC  WWV  confidence [0-9]+/1  "
                                                     "offset ([+-][0-9]+) ms(  card [+-][0-9]+\\.[0-9] ppm)?"
                                                     "  carrier ([+-][0-9]+\\.[0-9]) Hz\n")))
        << last;
    EXPECT_NEAR(std::stod(m[4]), 3.0, 0.15) << last;
    bool shown = false;
    for (int64_t second = minuteUtc + 59; second <= minuteUtc + 66; ++second) {
        shown = shown || m[1] == hhmmss(second);
    }
    EXPECT_TRUE(shown) << last;

    int64_t playedStartNs = 0;
    ASSERT_TRUE(player.fileStartAround(interruptedNs, 5'000'000'000LL, playedStartNs)) << player.log();
    const double lagMs = static_cast<double>(fileStartUtcNs - playedStartNs) / 1e6;
    const double errorMs = static_cast<double>(std::stoll(m[2])) - lagMs;
    std::printf("[ measured ] I/Q: offset %.1f ms from the played timeline%s\n", errorMs,
                timelineIntact ? "" : " (player starved: not judged)");
    if (timelineIntact) {
        EXPECT_LT(std::fabs(errorMs), 100.0) << last;
    }
    live::removeTree(home);
    live::removeTree(dir);
}

#ifdef TIRNWADE_WITH_HAMLIB
// A band chosen by ear from a two-channel card: each band's decoder hears
// the front end's audio at a third of the card's rate, so the dwell counts
// those samples and is still 30 s of the card's audio; the dial sits the
// I/Q offset below each carrier, and the log line names both the band and
// the carrier.
TEST_F(LiveIq, AutoBandCountsTheDwellInTheDemodulatedAudio) {
    const rigctld::Server radio;
    ASSERT_EQ(radio.error, "");
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.durationSeconds = 60;
    cfg.noiseRms = 0.01f;
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 503;
    const std::vector<float> pairs = wwvgen::generateIq(cfg, iq);
    const std::string dir = live::makeTempDir("iq");
    const std::string recording = dir + "/iq.raw";
    std::ofstream(recording, std::ios::binary)
        .write(reinterpret_cast<const char*>(pairs.data()),
               static_cast<std::streamsize>(pairs.size() * sizeof(float)));

    const std::string home = live::homeWithSettings("{}");
    live::Child child({kBinary, "--full-decode", "--iq", "--iq-offset", "500", "--auto-band",
                       "--rigctld", "--rigctld-host", "127.0.0.1", "--rigctld-port",
                       std::to_string(radio.port)},
                      env(home));
    ASSERT_TRUE(waitUntilListening(child)) << child.out() << child.err();
    live::Player player(recording, kRate, server.env(), 250, 2);
    const auto started = std::chrono::steady_clock::now();
    std::string hz;
    EXPECT_EQ(radio.ask("f"), "2499500");
    while ((hz = radio.ask("f")) == "2499500" && std::chrono::steady_clock::now() < started + 50s) {
        std::this_thread::sleep_for(250ms);
    }
    const auto dwell = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(radio.ask("m"), "USB");
    child.interrupt();
    child.wait(10s);
    player.stop();

    EXPECT_EQ(hz, "4999500");
    EXPECT_GT(dwell, 25s);
    EXPECT_LT(dwell, 40s);
    EXPECT_EQ(child.exitCode, 0) << child.err();
    EXPECT_EQ(child.err(), "");
    const std::string out = child.out();
    EXPECT_NE(out.find("I/Q: 44100 Hz in, audio at 14700 Hz; carrier expected at +500 Hz\n"
                       "Radio: choosing the band, 30 s on each WWV carrier, USB\n"),
              std::string::npos)
        << out;
    std::smatch m;
    // The line comes every 30 s: before the move or after it.
    EXPECT_TRUE(std::regex_search(out, m, std::regex("  carrier \\+3\\.[0-9] Hz  band (2\\.5 MHz "
                                                     "\\(surveying 1|5 MHz \\(surveying 2) of 5\\)\n")))
        << lastLines(out, 6);
    live::removeTree(home);
    live::removeTree(dir);
}
#endif
