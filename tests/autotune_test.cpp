// The band tuner's policy, driven second by second through a scripted sky:
// each band's tick SNR over time, and whether its seconds' phase would lock.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "radio/autotune.h"

namespace {

using autotune::Activity;
using autotune::BandReading;
using autotune::BandTuner;
using autotune::Reason;

// Samples per second handed to the tuner, which keeps time by counting them: drive() passes 8000
// per call, so one call is exactly one second of the run.
constexpr double kRate = 8000.0;
// A fair signal's seconds' phase locks after some 13 s of a new decoder.
constexpr int kLockAfterSeconds = 13;
// NAN stands for no tick SNR at all. It compares unequal even to itself, so hearing() has to test
// it with std::isnan.
constexpr float kSilent = NAN;

// One band as the receiver would hear it: its tick SNR, whether it carries
// ticks that lock, and when (in seconds of the run) it is gone, from..until.
struct Sky {
    float snrDb = kSilent;
    bool locks = false;
    // With both ends at infinity the band is never gone. Setting goneFrom alone makes the loss
    // permanent, because no second reaches the default goneUntil.
    double goneFrom = INFINITY;
    double goneUntil = INFINITY;
};
using Bands = std::array<Sky, autotune::kBands>;

struct Move {
    int second;  // of the run, when the tuner moved
    int64_t khz;
    Activity activity;
    Reason reason;
};

// What a run leaves behind for the tests. The two counters of wrong feeding should stay at zero;
// fedSeconds shows that such a zero was not reached merely by a gate that never opened.
struct Listening {
    std::vector<Move> moves;
    std::string note;      // at the end
    int fedUnlocked = 0;   // seconds the gate was open on a band not locked
    int fedSurveying = 0;  // seconds the gate was open while surveying
    int fedSeconds = 0;
};

// Position of a frequency in kBandsKhz, which is also its position in Bands. drive() indexes the
// sky with the result unchecked, so it relies on the tuner reporting only frequencies from that
// table.
int bandIndex(int64_t khz) {
    for (int i = 0; i < autotune::kBands; ++i) {
        if (autotune::kBandsKhz[i] == khz) return i;
    }
    return -1;
}

// A gone or silent band gives the default reading, so its lock drops in the same second as its
// SNR. secondsOnBand keeps counting through a fade, so a band that returns after its 13th second
// is locked again at once.
BandReading hearing(const Sky& sky, int second, int secondsOnBand) {
    const bool gone = second >= sky.goneFrom && second < sky.goneUntil;
    BandReading r;
    if (gone || std::isnan(sky.snrDb)) return r;
    r.tickSnrDb = sky.snrDb;
    r.phaseLocked = sky.locks && secondsOnBand >= kLockAfterSeconds;
    return r;
}

// Plays the sky to a new tuner one second at a time. The reading is taken from the band tuned
// before hear() is called, so a move at second s means that s was the last second spent on the old
// band.
Listening drive(const Bands& bands, int seconds, int64_t homeKhz = 10000) {
    BandTuner tuner(kRate, homeKhz);
    Listening run;
    int onBand = 0;
    for (int s = 0; s < seconds; ++s) {
        ++onBand;
        const BandReading r = hearing(bands[bandIndex(tuner.bandKhz())], s, onBand);
        if (tuner.hear(static_cast<int64_t>(kRate), r)) {
            // A move costs the lock, as a new decoder would: the 13 seconds start over, even if
            // the survey settles on the very band it ended on.
            onBand = 0;
            run.moves.push_back({s, tuner.bandKhz(), tuner.activity(), tuner.reason()});
        }
        // The gate is asked after hear(), so it is judged against the reading the tuner has just
        // been given.
        if (!tuner.feedable()) continue;
        ++run.fedSeconds;
        if (!r.phaseLocked) ++run.fedUnlocked;
        if (tuner.activity() == Activity::Surveying) ++run.fedSurveying;
    }
    run.note = tuner.note();
    return run;
}

const Sky kStrong{26.0f, true};
const Sky kWeak{8.0f, true};
const Sky kFair{18.0f, true};
const Sky kNoise{};

// The first move that settled on a band (not a survey step).
const Move* firstStay(const Listening& run, size_t from = 0) {
    // The result points into run.moves, so the run must outlive it. Callers subtract moves.data()
    // from it to get an index and search on from there.
    for (size_t i = from; i < run.moves.size(); ++i) {
        if (run.moves[i].activity == Activity::Staying) return &run.moves[i];
    }
    return nullptr;
}

TEST(BandTuner, SurveysEachBandInTurnForItsDwell) {
    const Listening run = drive({kNoise, kWeak, kStrong, kNoise, kNoise}, 200);
    ASSERT_GE(run.moves.size(), 5u);
    // The tuner starts on the first band without a move, so move i leads to band i + 1. The first
    // dwell covers seconds 0 to 29, which puts the first move at 30 * 1 - 1 = 29 and the fifth, to
    // the winner, at 149.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(run.moves[i].khz, autotune::kBandsKhz[i + 1]);
        EXPECT_EQ(run.moves[i].second, 30 * (i + 1) - 1);
        EXPECT_EQ(run.moves[i].activity, Activity::Surveying);
    }
    EXPECT_EQ(run.moves[4].second, 149);
    EXPECT_EQ(run.moves[4].activity, Activity::Staying);
}

TEST(BandTuner, StaysOnTheSurveysBestBand) {
    struct Case {
        const char* name;
        Bands bands;
        int64_t homeKhz;
        int64_t expectKhz;
        Reason expectReason;
        const char* expectNote;
    };
    const Sky loudUnlocked{30.0f, false};
    const Sky faintUnlocked{4.0f, false};
    const Case cases[] = {
        {"strong beats weak", {kNoise, kWeak, kStrong, kNoise, kNoise}, 10000, 10000,
         Reason::BestOfSurvey, "10 MHz (best of 5: tick 26 dB)"},
        {"the stronger of two fair", {kFair, kNoise, kNoise, kNoise, kStrong}, 10000, 20000,
         Reason::BestOfSurvey, "20 MHz (best of 5: tick 26 dB)"},
        {"a lock beats a louder band without one", {kNoise, loudUnlocked, kNoise, kWeak, kNoise},
         10000, 15000, Reason::BestOfSurvey, "15 MHz (best of 5: tick 8 dB)"},
        {"none locked: the loudest", {faintUnlocked, kNoise, kNoise, loudUnlocked, kNoise}, 10000,
         15000, Reason::NoneLocked, "15 MHz (none locked, loudest of 5: tick 30 dB)"},
        {"nothing heard: home", {kNoise, kNoise, kNoise, kNoise, kNoise}, 2500, 2500,
         Reason::NoneLocked, "2.5 MHz (none of 5 locked)"},
        {"nothing heard, home no WWV band: 10 MHz", {kNoise, kNoise, kNoise, kNoise, kNoise},
         7000, 10000, Reason::NoneLocked, "10 MHz (none of 5 locked)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The survey ends at second 149, leaving some 20 seconds of the stay. That is too short
        // for a weak band to start another survey, so the note at the end still describes the
        // first choice.
        const Listening run = drive(c.bands, 170, c.homeKhz);
        const Move* stay = firstStay(run);
        ASSERT_NE(stay, nullptr);
        EXPECT_EQ(stay->khz, c.expectKhz);
        EXPECT_EQ(stay->reason, c.expectReason);
        EXPECT_EQ(run.note, c.expectNote);
    }
}

TEST(BandTuner, SurveysAgainOnlyWhenTheBandStaysWeakForMinutes) {
    struct Case {
        const char* name;
        Sky ten;         // the 10 MHz band; 5 MHz is weak, the rest noise
        int firstSurvey;  // second of the run the next survey begins; -1 none
    };
    const Sky fadesFor2Min{26.0f, true, 300, 420};
    const Sky fadesFor4Min{26.0f, true, 300, 540};
    const Sky fadesForGood{26.0f, true, 300};
    // One dB above the 5 MHz band, so it wins the survey, yet still weak enough to be left.
    const Sky lockedButFaint{9.0f, true};
    const Case cases[] = {
        {"steady", kStrong, -1},
        {"a fade of 2 min is ridden out", fadesFor2Min, -1},
        {"a fade of 4 min", fadesFor4Min, 300 + 180 - 1},
        {"gone for good", fadesForGood, 300 + 180 - 1},
        // Locked from second 13 of the stay, weak all along all the same.
        {"locked below the weak SNR", lockedButFaint, 150 + 180 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 900 seconds ends well before the hourly survey, so a further survey here can come only
        // from weakness.
        const Listening run = drive({kNoise, kWeak, c.ten, kNoise, kNoise}, 900);
        const Move* stay = firstStay(run);
        ASSERT_NE(stay, nullptr);
        ASSERT_EQ(stay->khz, 10000);
        const size_t next = static_cast<size_t>(stay - run.moves.data()) + 1;
        if (c.firstSurvey < 0) {
            EXPECT_EQ(next, run.moves.size());
            continue;
        }
        ASSERT_LT(next, run.moves.size());
        EXPECT_EQ(run.moves[next].second, c.firstSurvey);
        EXPECT_EQ(run.moves[next].activity, Activity::Surveying);
        EXPECT_EQ(run.moves[next].reason, Reason::WeakSurvey);
        EXPECT_EQ(run.moves[next].khz, 2500);
    }
}

TEST(BandTuner, AfterAWeakBandItSettlesOnTheNextBest) {
    const Sky fadesForGood{26.0f, true, 300};
    const Listening run = drive({kNoise, kWeak, fadesForGood, kNoise, kNoise}, 900);
    const Move* first = firstStay(run);
    ASSERT_NE(first, nullptr);
    const Move* second = firstStay(run, static_cast<size_t>(first - run.moves.data()) + 1);
    ASSERT_NE(second, nullptr);
    // The weak survey starts at second 479 and takes five dwells of 30 seconds, so it settles at
    // 629.
    EXPECT_EQ(second->second, 479 + 150);
    EXPECT_EQ(second->khz, 5000);
    EXPECT_EQ(second->reason, Reason::BestOfSurvey);
}

TEST(BandTuner, NotesTheSurveyAndWhatStartedIt) {
    BandTuner tuner(kRate, 10000);
    EXPECT_EQ(tuner.note(), "2.5 MHz (surveying 1 of 5)");
    const BandReading strong{true, 26.0f};
    const BandReading none{};
    const int64_t dwell = static_cast<int64_t>(autotune::kSurveyDwellSeconds * kRate);
    // Time can be passed in large pieces: a single call with a whole dwell of samples finishes one
    // band. The strong reading at i == 3 is therefore heard on 15 MHz.
    for (int i = 0; i < autotune::kBands; ++i) tuner.hear(dwell, i == 3 ? strong : none);
    EXPECT_EQ(tuner.note(), "15 MHz (best of 5: tick 26 dB)");
    tuner.hear(static_cast<int64_t>(autotune::kWeakSeconds * kRate), none);
    EXPECT_EQ(tuner.note(), "2.5 MHz (surveying 1 of 5; 15 MHz weak)");
    for (int i = 0; i < autotune::kBands; ++i) tuner.hear(dwell, i == 3 ? strong : none);
    // The reading is strong for the whole hour, so the age of the survey is the only thing left to
    // start a new one.
    tuner.hear(static_cast<int64_t>(autotune::kResurveySeconds * kRate), strong);
    EXPECT_EQ(tuner.note(), "2.5 MHz (surveying 1 of 5; hourly)");
}

TEST(BandTuner, SurveysAgainHourlyAndMayComeBackToTheSameBand) {
    // The stay begins after second 149, the hourly survey starts at 3749 and settles at 3899, and
    // the last 50 seconds leave room to see it.
    const Listening run = drive({kNoise, kWeak, kStrong, kNoise, kNoise}, 150 + 3600 + 200);
    std::vector<Move> stays;
    for (const Move& m : run.moves) {
        if (m.activity == Activity::Staying) stays.push_back(m);
    }
    ASSERT_EQ(stays.size(), 2u);
    EXPECT_EQ(stays[0].khz, 10000);
    EXPECT_EQ(stays[1].khz, 10000);
    EXPECT_EQ(stays[1].second, 149 + 3600 + 150);
    // Moves 0 to 4 belong to the first survey, the last of them being the stay, so index 5 is the
    // first step of the hourly one.
    const Move& hourly = run.moves[5];
    EXPECT_EQ(hourly.second, 149 + 3600);
    EXPECT_EQ(hourly.reason, Reason::HourlySurvey);
}

// The gate over every run above, and over the corners of one stay.
TEST(BandTuner, NeverFeedsFromABandWhoseSecondsPhaseIsNotLocked) {
    const Sky fadesForGood{26.0f, true, 300};
    // A loss of 60 seconds is too short for a new survey, so the gate has to shut and reopen
    // within one stay.
    const Sky flickers{26.0f, true, 200, 260};
    const Bands skies[] = {
        {kNoise, kWeak, kStrong, kNoise, kNoise},
        {kNoise, kWeak, fadesForGood, kNoise, kNoise},
        {kStrong, kStrong, kStrong, kStrong, kStrong},
        {kNoise, kNoise, flickers, kNoise, kNoise},
        {kNoise, kNoise, kNoise, kNoise, kNoise},
    };
    for (const Bands& bands : skies) {
        const Listening run = drive(bands, 150 + 3600 + 400);
        EXPECT_EQ(run.fedUnlocked, 0);
        EXPECT_EQ(run.fedSurveying, 0);
    }
    // Fed at all, where a band locks: the gate is not simply shut.
    EXPECT_GT(drive(skies[0], 400).fedSeconds, 200);

    BandTuner tuner(kRate, 10000);
    const BandReading locked{true, 26.0f};
    const BandReading lost{false, 26.0f};
    // A single sample is enough to deliver a new reading while hardly advancing the tuner's clock,
    // so these steps test the gate apart from the timers.
    tuner.hear(1, locked);
    EXPECT_FALSE(tuner.feedable()) << "locked, but surveying";
    const int64_t dwell = static_cast<int64_t>(autotune::kSurveyDwellSeconds * kRate);
    for (int i = 0; i < autotune::kBands; ++i) tuner.hear(dwell, locked);
    ASSERT_EQ(tuner.activity(), Activity::Staying);
    // The last locked reading was heard during the survey and must not open the gate for the stay
    // that follows it.
    EXPECT_FALSE(tuner.feedable()) << "a new stay, its phase not yet found";
    tuner.hear(1, lost);
    EXPECT_FALSE(tuner.feedable());
    tuner.hear(1, locked);
    EXPECT_TRUE(tuner.feedable());
    tuner.hear(1, lost);
    EXPECT_FALSE(tuner.feedable()) << "the lock lost";
}

}  // namespace
