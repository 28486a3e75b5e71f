// The seconds' phase from many ticks, on the generator's NIST broadcast at
// 8 kHz: found where single ticks are mostly lost, on the true tick, given
// up when the tick goes, and never claimed on noise. The full sweep against
// the SNR is bench/seconds_phase_sweep.
#include "decoder/seconds_phase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "broadcast_in_noise.h"
#include "decoder/tone_front_end.h"
#include "wwvgen.h"

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = kRate / 100;

double aroundSecond(double to, double from) {
    double d = std::fmod(to - from, 1000.0);
    if (d > 500) d -= 1000;
    if (d < -500) d += 1000;
    return d;
}

// Each station's unit fed the front end's blocks of the audio; `onSecond`
// sees both after every second, with the second's count (1 for the first).
template <typename OnSecond>
void follow(const wwvgen::Config& cfg, SecondsPhase (&units)[kStations], OnSecond onSecond) {
    wwvgen::Generator gen(cfg);
    ToneFrontEnd front(kRate, kBlock);
    std::vector<float> block(kBlock);
    int seconds = 0;
    while (gen.render(block.data(), kBlock) == static_cast<size_t>(kBlock)) {
        const StationPowers p = front.measure(block.data());
        bool second = false;
        for (int k = 0; k < kStations; ++k) second = units[k].onBlock(p.of(k));
        if (second) onSecond(++seconds, gen.truth());
    }
}

// At 9 dB today's tick tracker reports some few ticks in a hundred; the
// phase is there within half a minute, and on the sent tick.
TEST(SecondsPhase, FoundAndHeldOnTheTickWhereSingleTicksAreLost) {
    constexpr double kFoundWithinSeconds = 40;
    constexpr double kWorstErrorMs = 2.0;  // a block is 10 ms; the sweep's worst at 8 dB, 1.6
    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        for (uint64_t seed : {1u, 2u}) {
            const int k = station == wwvgen::Station::Wwvh ? 1 : 0;
            SCOPED_TRACE(testing::Message() << (k ? "WWVH" : "WWV") << " seed " << seed);
            wwvgen::Config cfg = broadcast(station, kRate, 9, 70, seed);
            SecondsPhase units[kStations] = {SecondsPhase(kBlock), SecondsPhase(kBlock)};
            int foundAt = 0;
            double worst = 0;
            follow(cfg, units, [&](int second, const wwvgen::Truth& truth) {
                const SecondsPhase& unit = units[k];
                if (!unit.locked()) {
                    EXPECT_EQ(foundAt, 0) << "lock lost at second " << second;
                    return;
                }
                if (foundAt == 0) foundAt = second;
                // The epoch as the decoder would take it, from a sample
                // some way before it: a sample index.
                const double mark = truth.seconds.back().stationMarks[k];
                const double epoch = unit.tickEpochNear(std::llround(mark) - 3000);
                worst = std::max(worst, std::fabs(epoch - mark) / (kRate / 1000.0));
            });
            ASSERT_GT(foundAt, 0) << "never locked; significance " << units[k].significance();
            EXPECT_LE(foundAt, kFoundWithinSeconds);
            EXPECT_LE(worst, kWorstErrorMs);
            EXPECT_FALSE(units[1 - k].locked()) << "the other station's unit on this one's ticks";
        }
    }
}

// A sound card 40 ppm off moves the tick 10 ms through the blocks in some
// four minutes: the drift's rate is found, and the phase kept on the tick,
// where a profile folded at 100 blocks alone would lag it by 2 ms and more.
TEST(SecondsPhase, TheTickFollowedAsTheCardDrifts) {
    for (double ppm : {40.0, -40.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        wwvgen::Config cfg = broadcast(wwvgen::Station::Wwv, kRate, 12, 300, 1);
        cfg.clockPpm = ppm;
        SecondsPhase units[kStations] = {SecondsPhase(kBlock), SecondsPhase(kBlock)};
        double worstLastMinute = 0;
        follow(cfg, units, [&](int second, const wwvgen::Truth& truth) {
            if (second < 240) return;
            ASSERT_TRUE(units[0].locked()) << "at second " << second;
            const double truthMs =
                std::fmod(truth.seconds.back().stationMarks[0] / (kRate / 1000.0), 1000.0);
            worstLastMinute =
                std::max(worstLastMinute, std::fabs(aroundSecond(units[0].tickPhaseMs(), truthMs)));
        });
        EXPECT_NEAR(units[0].driftPpm(), ppm, 15.0);
        EXPECT_LE(worstLastMinute, 1.5);
    }
}

// When the signal goes, into noise or into silence (a receiver muted, a
// card that sends zeros), the lock is given up within a minute.
TEST(SecondsPhase, TheLockIsGivenUpWhenTheTickGoes) {
    const struct {
        const char* name;
        double snrDb;  // before the signal goes; silence after it when noiseless
        bool noiseAfter;
    } cases[] = {
        {"into noise", 12, true},
        {"into silence", 30, false},
    };
    constexpr int kSignalSeconds = 30;
    constexpr int kGivenUpWithin = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg =
            broadcast(wwvgen::Station::Wwv, kRate, c.snrDb, kSignalSeconds + kGivenUpWithin + 5, 3);
        cfg.dropouts = {{kSignalSeconds, cfg.durationSeconds}};
        SecondsPhase units[kStations] = {SecondsPhase(kBlock), SecondsPhase(kBlock)};
        bool lockedWithSignal = false;
        int lastLocked = 0;
        wwvgen::Generator gen(cfg);
        ToneFrontEnd front(kRate, kBlock);
        std::vector<float> block(kBlock);
        int64_t blocks = 0;
        while (gen.render(block.data(), kBlock) == static_cast<size_t>(kBlock)) {
            ++blocks;
            if (!c.noiseAfter && blocks > kSignalSeconds * 100)
                std::fill(block.begin(), block.end(), 0.0f);
            if (!units[0].onBlock(front.measure(block.data()).of(0))) continue;
            const int second = static_cast<int>(blocks / 100);
            if (units[0].locked()) lastLocked = second;
            if (second == kSignalSeconds) lockedWithSignal = units[0].locked();
        }
        EXPECT_TRUE(lockedWithSignal);
        EXPECT_GT(lastLocked, kSignalSeconds - 1);
        EXPECT_LE(lastLocked, kSignalSeconds + kGivenUpWithin);
    }
}

// Noise alone, for minutes: neither station's unit may claim a lock, nor
// come near the significance that would.
TEST(SecondsPhase, NoLockOnNoise) {
    for (uint64_t seed : {4u, 5u, 6u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        wwvgen::Config cfg = broadcast(wwvgen::Station::Wwv, kRate, 10, 180, seed);
        cfg.dropouts = {{0, cfg.durationSeconds}};
        SecondsPhase units[kStations] = {SecondsPhase(kBlock), SecondsPhase(kBlock)};
        int claimed = 0;
        follow(cfg, units, [&](int, const wwvgen::Truth&) {
            claimed += units[0].locked() + units[1].locked();
        });
        EXPECT_EQ(claimed, 0);
        EXPECT_LT(units[0].significance(), SecondsPhase::kAcquireSigmas);
    }
}

}  // namespace
