// Wherever in a second the capture begins, the ticks must be found within
// some seconds and kept. A start inside the minute tone, a tick or a 100 Hz
// pulse must not leave the tick tracker on a phase where no tick is ever
// accepted again. These starts are from the start-phase sweep
// (bench/start_phase.sh), which runs every millisecond of such seconds; here
// the worst of them, across both stations and the three rates, and some
// starts that have always gone well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "decoder_probe.h"

namespace {

// Everything before is the decoder's to find the ticks; the minute after it
// holds one minute tone, the quiet seconds 29 and 59 and the voice wherever
// the run starts.
constexpr double kFindSeconds = 15.0;
constexpr double kRunSeconds = 75.0;
// "On a sent tick", as the NIST broadcast's tests take it.
constexpr double kOnTickMs = 2.0;

struct StartCase {
    const char* why;
    wwvgen::Station station;
    int rate;
    double snrDb;
    uint64_t seed;
    const char* start;  // the capture's first instant
    // Judged after kFindSeconds: the share of sent ticks reported at least
    // this, and never more than this many sent ticks in a row missed.
    double share;
    int longestMiss;
};

// The case as the sweep's --one would repeat it.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << (c.station == wwvgen::Station::Wwvh ? "wwvh " : "wwv ") << c.rate << " " << c.snrDb
        << " " << c.seed << " " << c.start;
}

// On docs/sensitivity.md's scale: the tick's power over the noise's in 100 Hz.
float noiseRms(double snrDb, int rate) {
    return static_cast<float>(
        std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

bool tickSent(const wwvgen::SecondTruth& s) {
    const int64_t position = ((s.utcMs / 1000) % 60 + 60) % 60;
    return position != 0 && position != 29 && position != 59;
}

// Seconds 29 and 59 send no tick, nor does second 0 at the top of the hour
// at the tick's frequency (its tone is 1500 Hz).
bool tickless(const wwvgen::SecondTruth& s) {
    const int64_t position = ((s.utcMs / 1000) % 60 + 60) % 60;
    return position == 29 || position == 59 || (s.utcMs / 1000) % 3600 == 0;
}

// The reported ticks whose nearest second sent none.
std::string ticksAtTicklessSeconds(const wwvgen::Truth& truth, const std::vector<double>& ticks,
                                   int station, double rate) {
    std::string faults;
    for (double t : ticks) {
        const wwvgen::SecondTruth* nearest = &truth.seconds.front();
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const double off = std::fabs(t - s.stationMarks[station]);
            if (off < std::fabs(t - nearest->stationMarks[station])) nearest = &s;
        }
        if (tickless(*nearest)) {
            faults += " " + std::to_string(t / rate) + " s (second " +
                      std::to_string(nearest->utcMs / 1000 % 60) + ")";
        }
    }
    return faults;
}

struct TickScore {
    int sent = 0, heard = 0, longestMiss = 0;
    std::string misses;  // where each miss run of more than one tick began
};

TickScore scoreTicks(const StartCase& c, const wwvgen::Truth& truth, const DecoderProbe& probe) {
    const int k = c.station == wwvgen::Station::Wwvh ? 1 : 0;
    const double within = kOnTickMs * 1e-3 * c.rate;
    const std::vector<double>& ticks = probe.ticks;
    TickScore score;
    int miss = 0;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        const double mark = s.stationMarks[k];
        // The tick of the last moment is reported only after the audio ends.
        if (!tickSent(s) || mark < kFindSeconds * c.rate || mark > (kRunSeconds - 0.1) * c.rate)
            continue;
        auto it = std::lower_bound(ticks.begin(), ticks.end(), mark - within);
        const bool heard = it != ticks.end() && *it <= mark + within;
        ++score.sent;
        score.heard += heard;
        miss = heard ? 0 : miss + 1;
        if (miss == 2) score.misses += " " + std::to_string(std::lround(mark / c.rate) - 1) + " s";
        score.longestMiss = std::max(score.longestMiss, miss);
    }
    return score;
}

class StartPhase : public testing::TestWithParam<StartCase> {};

TEST_P(StartPhase, TicksAreFoundAndKept) {
    const StartCase& c = GetParam();
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(c.station);
    cfg.sampleRate = c.rate;
    cfg.durationSeconds = kRunSeconds;
    cfg.seed = c.seed;
    cfg.noiseRms = noiseRms(c.snrDb, c.rate);
    ASSERT_TRUE(wwvgen::parseUtc(c.start, cfg.startUtcMs));
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    DecoderProbe probe(static_cast<float>(c.rate));
    probe.push(audio);

    const TickScore score = scoreTicks(c, truth, probe);
    ASSERT_GT(score.sent, 50);
    EXPECT_GE(static_cast<double>(score.heard) / score.sent, c.share)
        << score.heard << " of " << score.sent << " sent ticks reported, " << probe.ticks.size()
        << " in all; misses from" << score.misses;
    EXPECT_LE(score.longestMiss, c.longestMiss) << "misses from" << score.misses;
    const int k = c.station == wwvgen::Station::Wwvh ? 1 : 0;
    EXPECT_EQ(ticksAtTicklessSeconds(truth, probe.ticks, k, c.rate), "");
}

using wwvgen::Station;
constexpr double kClear = 0.85;  // at 20 dB and more nearly every tick is reported
constexpr double kWeak = 0.25;   // at 15 dB some half of them

const StartCase kCases[] = {
    // The capture first reported to lose the ticks: 373 ms into the hour tone (1500 Hz).
    {"hour_tone", Station::Wwv, 48000, 26, 1, "2026-12-14T12:00:00.373Z", kClear, 5},
    // Inside the minute tone, at the station's own tick frequency: the
    // tracker locked one block early and never accepted a tick again.
    {"tone_wwv_48k", Station::Wwv, 48000, 30, 1, "2026-12-14T12:01:00.036Z", kClear, 5},
    {"tone_wwv_44k", Station::Wwv, 44100, 20, 2, "2026-12-14T12:01:00.364Z", kClear, 5},
    {"tone_wwv_8k", Station::Wwv, 8000, 30, 2, "2026-12-14T12:01:00.412Z", kClear, 5},
    {"tone_wwvh_44k", Station::Wwvh, 44100, 20, 1, "2026-12-14T12:01:00.033Z", kClear, 5},
    {"tone_wwvh_8k", Station::Wwvh, 8000, 20, 1, "2026-12-14T12:01:00.342Z", kClear, 5},
    {"tone_wwvh_48k_weak", Station::Wwvh, 48000, 15, 2, "2026-12-14T12:01:00.373Z", kWeak, 14},
    // The same early lock, until the 600 Hz tones of seconds 1..44 stop.
    {"tone_until_second_45", Station::Wwv, 48000, 20, 2, "2026-12-14T12:01:00.532Z", kClear, 5},
    // WWVH alone in noise: WWV's tracker flywheels on the 1200 Hz tick leaking
    // into its band, and the decoder stayed on it for some 46 s.
    {"wwvh_heard_through_wwv_8k_weak", Station::Wwvh, 8000, 15, 1, "2026-12-14T12:01:30.456Z", kWeak, 14},
    // Weak ticks after the minute tone, which raised the tick floor by half
    // and hid in the tick profile where the ticks fall: 18 in a row were lost.
    {"after_minute_tone_wwv_48k_weak", Station::Wwv, 48000, 15, 2, "2026-12-14T12:01:30.553Z", kWeak, 14},
    {"after_minute_tone_wwvh_8k_weak", Station::Wwvh, 8000, 15, 2, "2026-12-14T12:01:30.442Z", kWeak, 14},
    // Half the ticks under the tracker's threshold: 19 in a row were missed
    // by chance, until the ticks it misses were looked for on the seconds'
    // phase.
    {"missed_by_chance_wwv_8k_weak", Station::Wwv, 8000, 15, 1, "2026-12-14T12:01:30.117Z", 0.6, 8},
    // The same before the fit of the tick epochs guides (it wants twenty
    // ticks): 16 in a row were missed until the phase alone was trusted.
    {"before_the_line_wwvh_44k_weak", Station::Wwvh, 44100, 15, 3, "2026-12-14T12:01:30.077Z", 0.6, 8},
    // Starts that have always gone well: inside a tick, at its 100 Hz
    // pulse, inside the hour tone at WWVH.
    {"inside_tick_wwvh_8k", Station::Wwvh, 8000, 20, 3, "2026-12-14T12:01:30.002Z", kClear, 5},
    {"pulse_start_wwv_44k", Station::Wwv, 44100, 20, 1, "2026-12-14T12:01:30.030Z", kClear, 5},
    {"hour_tone_wwvh_48k", Station::Wwvh, 48000, 20, 2, "2026-12-14T12:00:00.500Z", kClear, 5},
};

INSTANTIATE_TEST_SUITE_P(Starts, StartPhase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.why);
                         });

// At 12 dB the tracker takes one tick in some eight; the seconds' phase
// locks within seconds. Once the seconds are numbered and the line guides,
// the ticks it misses are reported, at their epochs, and none at a second
// that sent none.
TEST(StartPhaseWeak, TicksUnderTheThresholdAreReportedOnThePhase) {
    constexpr double kRate = 8000.0;
    constexpr double kFromSeconds = 60.0;  // the phase, the numbering and the line are in
    constexpr double kSeconds = 120.0;
    constexpr double kWithinMs = 0.25;
    for (const Station station : {Station::Wwv, Station::Wwvh}) {
        SCOPED_TRACE(station == Station::Wwvh ? "wwvh" : "wwv");
        wwvgen::Config cfg;
        cfg.enableNistBroadcast(station);
        cfg.sampleRate = static_cast<int>(kRate);
        cfg.durationSeconds = kSeconds;
        cfg.seed = 1;
        cfg.noiseRms = noiseRms(12.0, cfg.sampleRate);
        ASSERT_TRUE(wwvgen::parseUtc("2026-12-14T12:01:30.117Z", cfg.startUtcMs));
        wwvgen::Truth truth;
        DecoderProbe probe(static_cast<float>(kRate));
        probe.push(wwvgen::generate(cfg, &truth));

        const int k = station == Station::Wwvh ? 1 : 0;
        int sent = 0, onEpoch = 0;
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const double mark = s.stationMarks[k];
            if (!tickSent(s) || mark < kFromSeconds * kRate || mark > (kSeconds - 0.1) * kRate)
                continue;
            ++sent;
            const auto it = std::lower_bound(probe.ticks.begin(), probe.ticks.end(),
                                             mark - kWithinMs * 1e-3 * kRate);
            onEpoch += it != probe.ticks.end() && *it <= mark + kWithinMs * 1e-3 * kRate;
        }
        ASSERT_GT(sent, 50);
        EXPECT_GE(onEpoch, 0.8 * sent)
            << onEpoch << " of " << sent << " within " << kWithinMs << " ms";
        EXPECT_EQ(ticksAtTicklessSeconds(truth, probe.ticks, k, kRate), "");
    }
}

}  // namespace
