// The time decided across minutes handed from one band's decoder to the
// next: one stream of samples, band 1 heard by decoder A until the radio
// moves, band 2 by decoder B from the next sample on, each band with its own
// path delay and noise. B finds its seconds' phase anew, and once it locks
// weighs its seconds after A's by the count of seconds between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "decoder_probe.h"
#include "decoder_seam.h"
#include "output/decided_time.h"
#include "wwvgen.h"

namespace {

constexpr int kRate = 8000;
constexpr int64_t kStreamStartMs = 1797249600000LL - 125000;  // 2026-12-14 11:57:55 UTC
// The radio moves mid-second: A has heard this much of the stream.
constexpr int64_t kMoveMs = 200350;
constexpr int64_t kMoveSample = kMoveMs * kRate / 1000;
constexpr double kBandTwoSeconds = 300;  // heard, after any silent stretch
constexpr int kPiece = kRate / 5;        // as the modes poll

float noiseFor(double snrDb) {
    return static_cast<float>(
        std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (kRate / 2.0) / 100.0));
}

// A band's audio from `fromMs` of the stream on, its seconds arriving
// `delayMs` late.
wwvgen::Config bandConfig(int64_t fromMs, double seconds, double snrDb, int delayMs,
                          uint64_t seed) {
    wwvgen::Config cfg = cleanConfig(kRate, seconds, kStreamStartMs + fromMs - delayMs);
    cfg.noiseRms = noiseFor(snrDb);
    cfg.seed = seed;
    return cfg;
}

// The UTC second that began where a decision's second 0 was stamped, a
// sample of the stream: the stamp is a block or so after the tick.
long long trueSecondAt(int64_t streamSample) {
    return std::llround((kStreamStartMs + streamSample * 1000.0 / kRate - 10.0) / 1000.0);
}

// A decoder on band 2 and its decided time, as the live mode polls it.
struct BandTwo {
    WwvDecoder decoder{static_cast<float>(kRate), recordingOptions()};
    DecidedTime decided;
    double firstRightTrusted = NAN;  // seconds into band 2
    int wrongTrusted = 0;

    void hear(const float* samples, double secondsIn) {
        decoder.pushSamples(samples, kPiece);
        decided.follow(decoder);
        if (!decided.trusted()) return;
        const TimeDecision& d = decided.decision();
        const bool right = d.minuteUtc == trueSecondAt(kMoveSample + d.startSample);
        wrongTrusted += !right;
        if (right && std::isnan(firstRightTrusted)) firstRightTrusted = secondsIn;
    }
};

// The seconds held are where their count puts them: the n-th held began n
// seconds after the first, give or take a block and the path delays.
int misplacedSeconds(const MinuteDecision& m) {
    int misplaced = 0;
    for (int i = 1; i < m.secondsHeld(); ++i) {
        const double seconds = static_cast<double>(m.startOfHeld(i) - m.startOfHeld(0)) / kRate;
        misplaced += std::fabs(seconds - i) > 0.03;
    }
    return misplaced;
}

TEST(CarriedDecision, SurvivesAChangeOfBandWhileThePhaseIsFoundAnew) {
    const struct {
        const char* name;
        double bandOneSnrDb;
        int bandOneDelayMs, bandTwoDelayMs;
        double silentSeconds;  // band 2 heard only after this much noise
        bool carried;
    } cases[] = {
        {"band 2 5 ms later", 6, 2, 7, 0, true},
        {"band 2 4 ms earlier", 6, 8, 4, 0, true},
        // Samples lost unseen: band 2's seconds are at no count from A's.
        {"band 2 off the count", 20, 2, 402, 0, false},
        {"band 2 heard after the seconds held", 20, 2, 7, MinuteDecision::kSecondsHeld + 10,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WwvDecoder a(kRate, recordingOptions());
        const std::vector<float> one =
            wwvgen::generate(bandConfig(0, kMoveMs / 1000.0, c.bandOneSnrDb, c.bandOneDelayMs, 11));
        ASSERT_EQ(one.size(), static_cast<size_t>(kMoveSample));
        a.pushSamples(one.data(), static_cast<int>(one.size()));
        ASSERT_EQ(a.samplesPushed(), kMoveSample);
        ASSERT_TRUE(a.secondsPhase().locked());
        const TimeDecision before = a.decideAcrossMinutes();

        BandTwo b, fresh;
        b.decoder.carryDecisionFrom(a);
        EXPECT_EQ(b.decoder.secondsPhase().state(), SecondsPhase::State::Searching);
        EXPECT_FALSE(b.decoder.lastFrame().valid);
        // The same evidence, on B's count of samples.
        const TimeDecision carried = b.decoder.decideAcrossMinutes();
        EXPECT_EQ(carried.minuteUtc, before.minuteUtc);
        EXPECT_EQ(carried.startSample, before.startSample - kMoveSample);
        EXPECT_DOUBLE_EQ(carried.margin, before.margin);

        const double seconds = c.silentSeconds + kBandTwoSeconds;
        wwvgen::Config two = bandConfig(kMoveMs, seconds, 10, c.bandTwoDelayMs, 23);
        two.dropouts = {{0, c.silentSeconds + 2.5}};  // 2.5 s: the radio retuning
        wwvgen::Generator band(two);
        std::vector<float> piece(kPiece);
        for (int n = 1; band.render(piece.data(), kPiece) == kPiece; ++n) {
            const double secondsIn = static_cast<double>(n) * kPiece / kRate - c.silentSeconds;
            b.hear(piece.data(), secondsIn);
            fresh.hear(piece.data(), secondsIn);
        }
        EXPECT_EQ(b.wrongTrusted, 0);
        EXPECT_EQ(fresh.wrongTrusted, 0);
        EXPECT_TRUE(b.decoder.secondsPhase().locked());
        const MinuteDecision& held = DecoderSeam::minutes(b.decoder);
        EXPECT_EQ(misplacedSeconds(held), 0);
        // Decided again each minute, on B's count of symbols.
        for (const BandTwo* heard : {&b, &fresh}) {
            EXPECT_GE(heard->decided.decision().startSample,
                      heard->decoder.samplesProcessed() - 125 * kRate);
        }
        if (c.carried) {
            // A's seconds (6 dB) and B's together are trusted within some
            // two minutes of band 2, a minute and more before B's alone (at
            // 10 dB they need some three); A's alone were not.
            EXPECT_GT(held.secondsHeard(), kBandTwoSeconds + 120);
            ASSERT_FALSE(std::isnan(b.firstRightTrusted)) << b.decided.decision().margin;
            EXPECT_LT(b.firstRightTrusted, 150);
            EXPECT_LT(before.margin, MinuteDecision::kTrustedMargin);
            if (!std::isnan(fresh.firstRightTrusted)) {
                EXPECT_LE(b.firstRightTrusted + 60, fresh.firstRightTrusted);
            }
        } else {
            // A's trusted time is shown on at once, until B's seconds are
            // weighed afresh.
            EXPECT_GE(before.margin, MinuteDecision::kTrustedMargin);
            EXPECT_LT(b.firstRightTrusted, 1.0);
            EXPECT_LE(held.secondsHeard(), kBandTwoSeconds);
        }
    }
}

}  // namespace
