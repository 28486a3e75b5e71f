// The time decided across minutes in the outputs: the full-decode display
// (as the real-time file mode and the live mode drive it), its clock setting
// and the reference-clock samples, on a signal no single minute reads.
#include "output/decided_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/session.h"
#include "app/settings.h"
#include "decoder_probe.h"
#include "modes/fulldecode.h"
#include "output/refclockfeed.h"
#include "output/status_sinks.h"
#include "lost_bits.h"
#include "wwvgen.h"

namespace {

constexpr int kRate = 8000;
constexpr long long kStartUtcMs = 1797252896789LL;  // 2026-12-14 12:54:56.789 UTC

class Recorder : public StatusSink {
public:
    void refreshed(const Status& status, bool) override { shown.push_back(status); }
    std::vector<Status> shown;
};

// Standard error while `run` runs.
template <typename Run>
std::string captureStderr(Run run) {
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    const int saved = dup(fileno(stderr));
    dup2(fileno(sink), fileno(stderr));
    run();
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) text.append(buffer, n);
    std::fclose(sink);
    return text;
}

// The NIST layout with two of its bits lost in every minute, a different
// two each minute: no frame reads whole, every second still counts.
wwvgen::Config lostBitsConfig(wwvgen::Station station, float noiseRms) {
    wwvgen::Config cfg;
    cfg.sampleRate = kRate;
    cfg.durationSeconds = 420;
    cfg.startUtcMs = kStartUtcMs;
    cfg.noiseRms = noiseRms;
    cfg.enableNistBroadcast(station);
    cfg.voice = false;
    cfg.dut1 = -0.3;
    cfg.symbolOverride = lostFieldBits;
    return cfg;
}

std::chrono::nanoseconds samplesNs(double samples) {
    return std::chrono::nanoseconds(std::llround(samples * (1e9 / kRate)));
}

// The true UTC second that began at a sample of the audio.
long long trueSecondAt(double sample) {
    return static_cast<long long>(std::floor((kStartUtcMs + sample * 1000.0 / kRate) / 1000.0));
}

// Refreshed every 200 ms of audio, as the modes poll; every tick offered to
// the trust rule. The clock setting is forbidden, so that its one line says
// when and to what it would have set the clock.
TEST(DecidedTime, FillsInWhereNoMinuteReadsAndSetsNothingBeforeItsMarginIsTrusted) {
    const struct {
        const char* name;
        wwvgen::Station station;
        float noiseRms;  // 0.224: 20 dB at 8 kHz
        int minConfidence;
    } cases[] = {
        {"WWVH, clean", wwvgen::Station::Wwvh, 0.03f, 2},
        {"WWV at 20 dB, minConfidence 0", wwvgen::Station::Wwv, 0.224f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> audio = wwvgen::generate(lostBitsConfig(c.station, c.noiseRms));
        Settings settings;
        settings.minConfidence = c.minConfidence;
        settings.setSystemClock = true;
        settings.propagationDelayMs = 0.0;
        Session session;
        WwvDecoder decoder(static_cast<float>(kRate), recordingOptions());
        const PublishedDecoder published(session, decoder);
        decoder.m_onBit = [&session](int value, int) { session.recordSymbol(value); };
        std::vector<TickSample> samples;
        int untrustedSamples = 0;
        decoder.m_onTick = [&](double tick) {
            TickSample sample;
            const TickReading reading =
                readTick(decoder, session.decided(), tick, SteadyInstant{} + samplesNs(tick));
            if (!trustworthySecond(reading, c.minConfidence, sample)) return;
            untrustedSamples += !session.decided().trusted();
            // The tick begins its second: the nearest whole second.
            EXPECT_EQ(sample.trueNs / 1'000'000'000LL, trueSecondAt(tick + kRate / 2));
            samples.push_back(sample);
        };
        Recorder sink;
        FullDecodeDisplay display(settings, sink);
        display.forbidClockSetting("a test");
        size_t firstTime = 0;  // the refresh that first showed a time
        std::string wouldSet;
        const std::string errors = captureStderr([&] {
            for (size_t at = 0; at < audio.size(); at += kRate / 5) {
                const int n = static_cast<int>(std::min<size_t>(kRate / 5, audio.size() - at));
                decoder.pushSamples(audio.data() + at, n);
                display.refresh(session.decoderStatus(), [&](bool fromDecision) {
                    return decodedUtcPoint(decoder, session.decided(), fromDecision);
                });
                const bool timeShown = sink.shown.back().decoder.utc != 0;
                if (firstTime == 0 && timeShown) firstTime = sink.shown.size();
            }
        });
        EXPECT_FALSE(decoder.lastFrame().valid) << "a minute read whole";
        ASSERT_GT(firstTime, 0u) << "never decided";
        for (size_t i = 0; i < sink.shown.size(); ++i) {
            const DecoderStatus& d = sink.shown[i].decoder;
            if (d.utc == 0) {
                EXPECT_LT(i + 1, firstTime);
                continue;
            }
            SCOPED_TRACE(formatFullDecodeLogLine(sink.shown[i]));
            ASSERT_TRUE(d.decided);
            EXPECT_GE(d.across.margin, MinuteDecision::kTrustedMargin);
            EXPECT_GE(d.frame.confidence, 2);
            EXPECT_NEAR(d.frame.dut1, -0.3, 1e-9);
            EXPECT_EQ(d.frame.station, c.station == wwvgen::Station::Wwvh ? 1 : 0);
            const double end = static_cast<double>(std::min((i + 1) * kRate / 5, audio.size()));
            EXPECT_EQ(d.utc, trueSecondAt(end));
        }
        // Trusted within five minutes, its first time shown after a whole
        // minute and its next second 0.
        EXPECT_LE(firstTime, 5u * 60 * 5);
        EXPECT_GE(firstTime, 2u * 60 * 5);
        EXPECT_NE(formatDisplay(false, sink.shown.back()).find("LOCKED"), std::string::npos);
        EXPECT_EQ(untrustedSamples, 0);
        EXPECT_GT(samples.size(), 60u);
        // The clock would have been set once, at the first trusted refresh:
        // to the true time of the end of its audio, to the tick line's
        // phase (a block is 10 ms).
        const double firstEnd = static_cast<double>(firstTime * kRate / 5);
        const long long ms = std::llround(kStartUtcMs + firstEnd * 1000.0 / kRate);
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "Clock not set: a test (it would be set to 2026-12-14 %02lld:%02lld:%02lld.",
                      ms / 3'600'000 % 24, ms / 60'000 % 60, ms / 1000 % 60);
        ASSERT_EQ(errors.find(expected), 0u) << errors;
        const int shownMs = std::stoi(errors.substr(std::string(expected).size(), 3));
        EXPECT_NEAR(shownMs, ms % 1000, 15) << errors;
        EXPECT_EQ(errors.find("Clock not set", 1), std::string::npos) << errors;
    }
}

// Which time an output takes: the frames' first, the decision's where the
// frames have none at the confidence needed and the decision has it.
TEST(DecidedTime, TheFramesComeFirst) {
    const struct {
        const char* name;
        long long framesUtc;
        int framesConfidence, decidedConfidence, minConfidence;
        bool decided;
    } cases[] = {
        {"frames confirmed", 1000, 2, 3, 2, false},
        {"frames short, decision reaches it", 1000, 1, 2, 2, true},
        {"frames short, decision short as well", 1000, 1, 2, 3, false},
        {"no frame, decision untrusted, nothing needed", 0, 0, 0, 0, false},
        {"frames short, decision untrusted, nothing needed", 1000, 0, 0, 0, false},
        {"no frame, decision trusted", 0, 0, 2, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderStatus s;
        s.utc = c.framesUtc;
        s.frame.confidence = c.framesConfidence;
        s.across.found = true;
        s.across.utc = 2000;
        s.across.frame.confidence = c.decidedConfidence;
        const DecoderStatus taken = withTimeNeeded(s, c.minConfidence);
        EXPECT_EQ(taken.decided, c.decided);
        EXPECT_EQ(taken.utc, c.decided ? 2000 : c.framesUtc);
    }
}

}  // namespace
