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
    return static_cast<float>(std::sqrt(tickPower / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

struct Case {
    wwvgen::Station station;
    int rate;
    double snrDb;
};

// At 10 dB a slot of the profile, ten seconds of the tick over noise, still
// scatters by some 1 dB, and the minute tone's first block, ten seconds back,
// lifts the peak by 0.5 dB more; at 20 dB and over both are a few tenths.
double toleranceDb(double snrDb) { return snrDb < 15 ? 2.5 : 2.0; }

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.station == wwvgen::Station::Wwv ? "WWV" : "WWVH") << " at " << c.rate << " Hz, "
        << c.snrDb << " dB";
}

class TickSnr : public ::testing::TestWithParam<Case> {};

// Every sound of the broadcast, the minute tone 20 s in: the figure must not
// follow the tone, nor the silence around the ticks, nor the audio tones.
TEST_P(TickSnr, ReadsTheGeneratorsSnrAfterThirtySeconds) {
    const Case& c = GetParam();
    wwvgen::Config cfg;
    cfg.enableRealBroadcast();
    cfg.station = c.station;
    cfg.sampleRate = c.rate;
    cfg.startUtcMs = 1797249600000 + 40000;  // the minute tone (1000 Hz) 20 s in
    cfg.durationSeconds = 40;
    cfg.noiseRms = noiseFor(c.snrDb, c.rate, cfg.tickAmplitude);
    cfg.seed = 1;
    const std::vector<float> audio = wwvgen::generate(cfg);
    WwvDecoder decoder(static_cast<float>(c.rate));
    EXPECT_TRUE(std::isnan(decoder.tickSnrDb())) << "before any tick";
    const int second = c.rate;
    float lowest = INFINITY, highest = -INFINITY;
    for (int at = 0; at + second <= static_cast<int>(audio.size()); at += second) {
        decoder.pushSamples(audio.data() + at, second);
        if (at >= 29 * second) {
            lowest = std::min(lowest, decoder.tickSnrDb());
            highest = std::max(highest, decoder.tickSnrDb());
        }
    }
    std::printf("truth %.0f dB: %.2f .. %.2f dB from 30 s on\n", c.snrDb, lowest, highest);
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

}  // namespace
