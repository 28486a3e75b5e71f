// The decoder's tick SNR against the generator's, on the scale of
// docs/sensitivity.md: the tick's power over the noise in 100 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

// The noise that puts the generator's tick at this SNR.
float noiseFor(double snrDb, int rate, float tickAmplitude) {
    const double tickPower = tickAmplitude * tickAmplitude / 2.0;
    return static_cast<float>(
        std::sqrt(tickPower / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

struct Case {
    wwvgen::Station station;
    int rate;
    double snrDb;
};

// At 10 dB the block holds the tick at 2.5 times its noise N, and the
// profile's peak averages some 19 seconds of S + N, each scattered by
// sqrt(N^2 + 2 S N): 22 % of S, 1 dB, and a bias of 0.6 dB besides; at 20 dB
// and over it is a few tenths.
double toleranceDb(double snrDb) { return snrDb < 15 ? 3.0 : 2.0; }

// At 10 dB the tracker takes a tick only now and then, and the decoder can
// follow WWV, on WWVH's ticks leaking into its band, for half a minute
// before it turns to WWVH: the figure is read from a minute on.
int settleSeconds(double snrDb) { return snrDb < 15 ? 60 : 30; }

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.station == wwvgen::Station::Wwv ? "WWV" : "WWVH") << " at " << c.rate << " Hz, "
        << c.snrDb << " dB";
}

class TickSnr : public ::testing::TestWithParam<Case> {};

// Every sound of the broadcast, the minute tone 20 s in: the figure must not
// follow the tone, nor the silence around the ticks, nor the audio tones.
TEST_P(TickSnr, ReadsTheGeneratorsSnr) {
    const Case& c = GetParam();
    wwvgen::Config cfg;
    cfg.enableRealBroadcast();
    cfg.station = c.station;
    cfg.sampleRate = c.rate;
    cfg.startUtcMs = 1797249600000 + 40000;  // the minute tone (1000 Hz) 20 s in
    cfg.durationSeconds = settleSeconds(c.snrDb) + 10;
    cfg.noiseRms = noiseFor(c.snrDb, c.rate, cfg.tickAmplitude);
    cfg.seed = 1;
    const std::vector<float> audio = wwvgen::generate(cfg);
    WwvDecoder decoder(static_cast<float>(c.rate));
    EXPECT_TRUE(std::isnan(decoder.tickSnrDb())) << "before any tick";
    const int second = c.rate;
    float lowest = INFINITY, highest = -INFINITY;
    int unknown = 0;
    for (int at = 0; at + second <= static_cast<int>(audio.size()); at += second) {
        decoder.pushSamples(audio.data() + at, second);
        if (at < (settleSeconds(c.snrDb) - 1) * second) continue;
        const float snr = decoder.tickSnrDb();
        if (std::isnan(snr)) ++unknown;
        lowest = std::min(lowest, snr);
        highest = std::max(highest, snr);
    }
    std::printf("truth %.0f dB: %.2f .. %.2f dB from %d s on\n", c.snrDb, lowest, highest,
                settleSeconds(c.snrDb));
    EXPECT_EQ(unknown, 0);
    EXPECT_NEAR(lowest, c.snrDb, toleranceDb(c.snrDb));
    EXPECT_NEAR(highest, c.snrDb, toleranceDb(c.snrDb));
}

INSTANTIATE_TEST_SUITE_P(
    Broadcast, TickSnr,
    ::testing::Values(Case{wwvgen::Station::Wwv, 8000, 10}, Case{wwvgen::Station::Wwv, 8000, 20},
                      Case{wwvgen::Station::Wwv, 8000, 30}, Case{wwvgen::Station::Wwvh, 8000, 10},
                      Case{wwvgen::Station::Wwvh, 8000, 20}, Case{wwvgen::Station::Wwvh, 8000, 30},
                      Case{wwvgen::Station::Wwv, 48000, 10}, Case{wwvgen::Station::Wwv, 48000, 20},
                      Case{wwvgen::Station::Wwv, 48000, 30}, Case{wwvgen::Station::Wwvh, 48000, 10},
                      Case{wwvgen::Station::Wwvh, 48000, 20},
                      Case{wwvgen::Station::Wwvh, 48000, 30}));

// Noise alone passes for a tick now and then, and the profile always peaks
// somewhere: neither is a tick to measure.
TEST(TickSnrOfNoise, IsUnknown) {
    wwvgen::Config cfg;
    cfg.sampleRate = 8000;
    cfg.durationSeconds = 120;
    cfg.noiseRms = 0.2f;
    cfg.dropouts = {{0, 120}};
    const std::vector<float> audio = wwvgen::generate(cfg);
    WwvDecoder decoder(8000.0f);
    int known = 0;
    for (size_t at = 0; at + 8000 <= audio.size(); at += 8000) {
        decoder.pushSamples(audio.data() + at, 8000);
        known += !std::isnan(decoder.tickSnrDb());
    }
    EXPECT_EQ(known, 0);
}

}  // namespace
