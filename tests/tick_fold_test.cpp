// The folded tick, on the generator's NIST broadcast: within 0.1 ms of the
// sent tick at 3 dB from a phase that is off by a millisecond and wanders,
// with the card's rate off by 25 ppm too; nothing on noise alone; and in the
// decoder, nothing while the seconds' phase is not locked. The sweep against
// the SNR is bench/tick_fold_sweep, whose worst error at 2-20 dB is some
// 0.05 ms (0.075 ms at 25 ppm); these cases over sixteen seeds came within
// 0.082 ms at worst, with at least 40 seconds reported each.
#include "decoder/tick_fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "broadcast_in_noise.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr double kWithinMs = 0.1;

// The true tick nearest `epoch`, in ms from it.
double errorMs(const wwvgen::Truth& truth, int station, double epoch, int rate) {
    double best = 1e300;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        const double d = s.stationMarks[station] - epoch;
        if (std::fabs(d) < std::fabs(best)) best = d;
    }
    return best * 1000.0 / rate;
}

struct Folding {
    wwvgen::Station station;
    int rate;
    double snrDb;
    double ppm;
};

class FoldOnAWanderingPhase : public ::testing::TestWithParam<Folding> {};

// The phase as its profile gives it at a low SNR: 1.2 ms late, wandering
// by a few tenths from second to second, and unaware of the card's error
// (its second the card's nominal one).
TEST_P(FoldOnAWanderingPhase, PutsTheTickWithinATenthOfAMillisecond) {
    const Folding c = GetParam();
    wwvgen::Config cfg = broadcast(c.station, c.rate, c.snrDb, 180, 3);
    cfg.clockPpm = c.ppm;
    wwvgen::Generator gen(cfg);
    const int k = c.station == wwvgen::Station::Wwvh ? 1 : 0;
    const int n = c.rate / 100;
    SampleRing ring(c.rate);
    TickFold fold(static_cast<float>(c.rate));
    std::mt19937 random(7);
    std::normal_distribution<double> wander(0.0, 0.3e-3 * c.rate);
    std::vector<float> block(n);
    std::vector<double> predictions;
    int found = 0;
    double worst = 0;
    while (gen.render(block.data(), n) == static_cast<size_t>(n)) {
        ring.write(block.data(), n);
        ring.arrive(n);
        const auto& seconds = gen.truth().seconds;
        while (predictions.size() < seconds.size())
            predictions.push_back(seconds[predictions.size()].stationMarks[k] +
                                  1.2e-3 * c.rate + wander(random));
        for (size_t i = predictions.size(); i-- > 0;) {
            if (predictions[i] + fold.lookahead() > ring.arrived()) continue;
            if (!fold.follow(ring, predictions[i], c.rate, kStationProfiles[k]->tickHz)) break;
            const FoldedEpoch& e = fold.epoch();
            if (!e.found()) break;
            ++found;
            worst = std::max(worst, std::fabs(errorMs(gen.truth(), k, e.sample, c.rate)));
            break;
        }
    }
    EXPECT_GE(found, 10);
    EXPECT_LT(worst, kWithinMs);
}

INSTANTIATE_TEST_SUITE_P(ThreeDb, FoldOnAWanderingPhase,
                         ::testing::Values(Folding{wwvgen::Station::Wwv, 8000, 3.0, 0.0},
                                           Folding{wwvgen::Station::Wwvh, 48000, 3.0, 0.0},
                                           Folding{wwvgen::Station::Wwv, 8000, 3.0, 25.0},
                                           Folding{wwvgen::Station::Wwvh, 8000, 3.0, -25.0}));

// Noise alone, folded on a steady phase for ten minutes: the fold's own
// estimate of its tick never reaches a report.
TEST(TickFold, ReportsNothingOnNoiseAlone) {
    constexpr int kRate = 8000;
    wwvgen::Config cfg = broadcast(wwvgen::Station::Wwv, kRate, 10.0, 600, 5);
    cfg.dropouts = {{0, 601}};
    wwvgen::Generator gen(cfg);
    SampleRing ring(kRate);
    TickFold fold(kRate);
    std::vector<float> block(kRate / 100);
    int measured = 0, found = 0;
    while (gen.render(block.data(), block.size()) == block.size()) {
        ring.write(block.data(), static_cast<int>(block.size()));
        ring.arrive(static_cast<int>(block.size()));
        const double second = std::floor(ring.arrived() / double(kRate));
        const double predicted = (second - 1) * kRate + 0.3217 * kRate;
        if (!fold.follow(ring, predicted, kRate, kStationProfiles[0]->tickHz)) continue;
        measured += fold.epoch().state != FoldedEpoch::State::TooFew;
        found += fold.epoch().found();
    }
    EXPECT_GT(measured, 500);
    EXPECT_EQ(found, 0);
}

// The decoder folds only on a locked phase: never a report while the phase
// is not locked (the first minutes, and noise alone after the signal), and
// at 4 dB, once locked, on the true tick.
TEST(TickFold, DecoderReportsOnlyOnALockedPhase) {
    constexpr int kRate = 8000;
    wwvgen::Config cfg = broadcast(wwvgen::Station::Wwv, kRate, 4.0, 420, 2);
    cfg.dropouts = {{330, 91}};
    wwvgen::Generator gen(cfg);
    DecoderOptions options;
    options.checkSystemClock = false;
    WwvDecoder dec(kRate, options);
    std::vector<float> block(kRate / 100);
    int blocks = 0, found = 0, unlocked = 0;
    double worst = 0;
    while (gen.render(block.data(), block.size()) == block.size()) {
        dec.pushSamples(block.data(), static_cast<int>(block.size()));
        if (++blocks % 100 != 0) continue;
        const FoldedEpoch& e = dec.foldedEpoch(0);
        if (!e.found()) continue;
        ++found;
        unlocked += !dec.secondsPhase(0).locked();
        worst = std::max(worst, std::fabs(errorMs(gen.truth(), 0, e.sample, kRate)));
    }
    EXPECT_GT(found, 30);
    EXPECT_EQ(unlocked, 0);
    EXPECT_LT(worst, kWithinMs);
    EXPECT_FALSE(dec.foldedEpoch(0).found());
    EXPECT_FALSE(dec.foldedEpoch(1).found());
}

}  // namespace
