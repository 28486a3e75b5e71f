// Tick-sync arithmetic with made-up clocks: reading --time, labelling the
// ticks, finding or predicting the minute, and the value the clock gets.
#include <gtest/gtest.h>

#include <string>

#include "broadcast_in_noise.h"
#include "decoder/wwvdecoder.h"
#include "modes/ticksync.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int64_t kDec14 = 1797206400;  // 2026-12-14 00:00:00 UTC

SystemPoint utcAt(int64_t seconds, int64_t millis = 0) {
    return SystemPoint{std::chrono::duration_cast<SystemPoint::duration>(
        nanoseconds(seconds * 1'000'000'000LL + millis * 1'000'000LL))};
}

int64_t hms(int h, int m, int s) { return kDec14 + h * 3600 + m * 60 + s; }

const SteadyPoint kSteady = SteadyPoint{} + 5000s;

TickClocks clocksAt(SystemPoint system, SteadyPoint steady = kSteady) {
    TickClocks c;
    c.system = [system] { return system; };
    c.steady = [steady] { return steady; };
    return c;
}

}  // namespace

TEST(TimeArg, TypedTimeIsTheUtcOfTheMomentItWasRead) {
    const TickClocks clocks = clocksAt(utcAt(hms(12, 30, 17), 250));
    struct Case {
        const char* text;
        SystemPoint expected;
    };
    const Case cases[] = {
        {"12:30:45", utcAt(hms(12, 30, 45))},
        {"12:30", utcAt(hms(12, 30, 17), 250)},  // the system clock's second and fraction
        {"12:30:-5", utcAt(hms(12, 30, 17), 250)},
        {"12:30:xx", utcAt(hms(12, 30, 17), 250)},
        {"0:0:0", utcAt(hms(24, 0, 0))},  // 11.5 h ahead is nearer than 12.5 h back
        {"23:59:59", utcAt(hms(23, 59, 59))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TickAnchor anchor;
        ASSERT_TRUE(parseTimeArg(c.text, clocks, anchor));
        EXPECT_TRUE(anchor.typed);
        EXPECT_EQ(anchor.typedUtc, c.expected);
        EXPECT_EQ(anchor.readAt, kSteady);
    }
}

TEST(TimeArg, InvalidValues) {
    const TickClocks clocks = clocksAt(utcAt(hms(12, 30, 17)));
    for (const char* text : {"24:00", "12:60", "12:30:60", "12", "-1:30", "12:-1", "", "ab:cd"}) {
        TickAnchor anchor;
        EXPECT_FALSE(parseTimeArg(text, clocks, anchor)) << text;
        EXPECT_FALSE(anchor.typed) << text;
    }
}

// A time typed around midnight belongs to the date that puts it nearest the
// system clock, not always to the system clock's date.
TEST(TimeArg, DateIsTheOneNearestTheSystemClock) {
    struct Case {
        SystemPoint system;
        const char* text;
        SystemPoint expected;
    };
    const Case cases[] = {
        {utcAt(hms(24, 0, 20)), "23:59:50", utcAt(hms(23, 59, 50))},   // yesterday
        {utcAt(hms(23, 59, 50)), "00:00:05", utcAt(hms(24, 0, 5))},    // tomorrow
        {utcAt(hms(12, 0, 0)), "11:58", utcAt(hms(11, 58, 0))},        // today
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TickAnchor anchor;
        ASSERT_TRUE(parseTimeArg(c.text, clocksAt(c.system), anchor));
        EXPECT_EQ(anchor.typedUtc, c.expected);
    }
}

TEST(FirstTick, TypedAnchorAddsTheSteadyTimeSinceItWasRead) {
    TickAnchor anchor;
    ASSERT_TRUE(parseTimeArg("12:30:45", clocksAt(utcAt(hms(12, 30, 44), 900)), anchor));
    const TickClocks later = clocksAt(utcAt(0), kSteady + 1h);  // must not be consulted
    EXPECT_EQ(firstTickUtc(anchor, kSteady + 2400ms, later), hms(12, 30, 47));
    EXPECT_EQ(firstTickUtc(anchor, kSteady + 2600ms, later), hms(12, 30, 48));
    EXPECT_EQ(firstTickUtc(anchor, kSteady + 500ms, later), hms(12, 30, 46));  // half rounds up

    ASSERT_TRUE(parseTimeArg("12:30", clocksAt(utcAt(hms(12, 30, 17), 250)), anchor));
    EXPECT_EQ(firstTickUtc(anchor, kSteady + 300ms, later), hms(12, 30, 18));
    EXPECT_EQ(firstTickUtc(anchor, kSteady + 200ms, later), hms(12, 30, 17));
}

// The system clock is read when the tick is handed over, after the audio
// path's delay; the anchor is the reading at the tick's own instant, rounded.
TEST(FirstTick, SystemClockAnchorIsTheReadingAtTheTicksInstant) {
    const TickAnchor none;
    struct Case {
        int64_t systemMillis;   // into second 12:30:17
        nanoseconds tickAgo;
        int64_t expected;
    };
    const Case cases[] = {
        {800, 50ms, hms(12, 30, 18)},   // 17.75: truncating said 17
        {300, 900ms, hms(12, 30, 16)},  // 16.4: truncating said 17
        {400, 500ms, hms(12, 30, 17)},  // 16.9
        {999, 0ms, hms(12, 30, 18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemMillis);
        const TickClocks clocks = clocksAt(utcAt(hms(12, 30, 17), c.systemMillis));
        EXPECT_EQ(firstTickUtc(none, kSteady - c.tickAgo, clocks), c.expected);
    }
}

TEST(TickAnchor, LabelsTicksByRoundedSteadyDistanceAndMarksTheMinuteFromTheThirdTick) {
    TickAnchor anchor;
    ASSERT_TRUE(parseTimeArg("12:30:58", clocksAt(utcAt(hms(12, 30, 58))), anchor));
    const TickClocks unused = clocksAt(utcAt(0));
    TickSnap snap;

    takeTick(snap, anchor, kSteady, unused, true);
    EXPECT_TRUE(snap.anchored);
    EXPECT_FALSE(snap.systemClockAnchor);
    EXPECT_EQ(snap.anchorUtc, hms(12, 30, 58));
    takeTick(snap, anchor, kSteady + 490ms, unused, true);  // a stray detection: same second
    EXPECT_EQ(snap.lastTickUtc, hms(12, 30, 58));
    takeTick(snap, anchor, kSteady + 1500ms, unused, true);  // 1.5 s counts as 2
    EXPECT_EQ(snap.lastTickUtc, hms(12, 31, 0));
    EXPECT_EQ(snap.tickCount, 3);
    EXPECT_TRUE(snap.minuteFound);
    EXPECT_TRUE(snap.minutePending);
    EXPECT_EQ(snap.minuteUtc, hms(12, 31, 0));
    EXPECT_EQ(snap.targetUtc, hms(12, 31, 0));
    EXPECT_EQ(snap.minuteSteady, kSteady + 1500ms);

    takeTick(snap, anchor, kSteady + 2500ms, unused, true);  // ignored once the minute is found
    EXPECT_EQ(snap.tickCount, 3);
}

TEST(TickAnchor, FirstTwoTicksNeverMarkAMinute) {
    TickAnchor anchor;
    ASSERT_TRUE(parseTimeArg("12:30:59", clocksAt(utcAt(hms(12, 30, 59))), anchor));
    TickSnap snap;
    takeTick(snap, anchor, kSteady, {}, true);
    takeTick(snap, anchor, kSteady + 1s, {}, true);  // 12:31:00, but only the second tick
    EXPECT_EQ(snap.lastTickUtc, hms(12, 31, 0));
    EXPECT_FALSE(snap.minuteFound);
    EXPECT_FALSE(snap.minutePending);
}

// A count past 2^31 still marks the minute: a 32-bit count would turn
// negative there and never pass "more than two ticks" again.
TEST(TickAnchor, CountPastThe32BitLimitStillMarksTheMinute) {
    TickAnchor anchor;
    ASSERT_TRUE(parseTimeArg("12:30:59", clocksAt(utcAt(hms(12, 30, 59))), anchor));
    TickSnap snap;
    takeTick(snap, anchor, kSteady, {}, true);
    snap.tickCount = INT32_MAX;
    takeTick(snap, anchor, kSteady + 1s, {}, true);
    EXPECT_EQ(snap.tickCount, int64_t{INT32_MAX} + 1);
    EXPECT_TRUE(snap.minuteFound);
    EXPECT_EQ(snap.minuteUtc, hms(12, 31, 0));
}

TEST(TickAnchor, SystemClockAnchorIsTakenAtTheFirstTick) {
    TickSnap snap;
    takeTick(snap, TickAnchor{}, kSteady - 100ms, clocksAt(utcAt(hms(9, 0, 0), 80)), true);
    EXPECT_TRUE(snap.systemClockAnchor);
    EXPECT_EQ(snap.anchorUtc, hms(9, 0, 0));
    EXPECT_EQ(snap.anchorSteady, kSteady - 100ms);
}

TEST(MissedMinute, PredictedHalfASecondAfterTheBoundaryOnlyFromTheSecondHalf) {
    struct Case {
        int lastSecond;
        bool predicted;
    };
    for (const Case c : {Case{35, true}, Case{30, true}, Case{59, true}, Case{29, false},
                         Case{0, false}}) {
        SCOPED_TRACE(c.lastSecond);
        TickSnap snap;
        snap.anchored = true;
        snap.tickCount = 5;
        snap.lastTickUtc = hms(12, 30, c.lastSecond);
        snap.lastTickSteady = kSteady;
        const SteadyPoint boundary = kSteady + std::chrono::seconds(60 - c.lastSecond);
        EXPECT_FALSE(predictMissedMinute(snap, boundary + 499ms));
        EXPECT_EQ(predictMissedMinute(snap, boundary + 500ms), c.predicted);
        EXPECT_EQ(snap.minuteFound, c.predicted);
        if (!c.predicted) continue;
        EXPECT_TRUE(snap.minutePending);
        EXPECT_EQ(snap.minuteUtc, hms(12, 31, 0));
        EXPECT_EQ(snap.targetUtc, hms(12, 31, 0));
        EXPECT_EQ(snap.minuteSteady, boundary);
        EXPECT_FALSE(predictMissedMinute(snap, boundary + 10s)) << "declared once";
    }
}

TEST(MissedMinute, NeedsThreeTicks) {
    TickSnap snap;
    snap.anchored = true;
    snap.tickCount = 2;
    snap.lastTickUtc = hms(12, 30, 40);
    snap.lastTickSteady = kSteady;
    EXPECT_FALSE(predictMissedMinute(snap, kSteady + 1h));
}

TEST(ClockValue, IsTheMinutePlusTheSteadyTimeSinceItsTick) {
    EXPECT_EQ(minuteClockValue(hms(12, 35, 0), kSteady, kSteady + 1250ms),
              utcAt(hms(12, 35, 1), 250));
    EXPECT_EQ(minuteClockValue(hms(12, 35, 0), kSteady, kSteady + 37ms), utcAt(hms(12, 35, 0), 37));
}

namespace {

// What the live loop of a run that sets the clock would do with one run of
// ticks, with made-up instants: a tick each second from true 12:30:20 (the
// first at kSteady), the system clock `clockError` s off, the radio marking
// each second 0 0.6 s after its tick, and the loop polling every 200 ms.
struct Listening {
    int clockError = 0;
    bool marks = true;
    int64_t unheardTick = -1;  // a true second whose tick never reaches tick-sync
    bool decided = false;      // each mark comes with its minute decided across minutes
    int64_t phaseFrom = 0;     // the true second from which the ticks lie on the locked phase
    int64_t strayTick = -1;    // a true second heard only as a noise peak, off the phase
    std::chrono::milliseconds strayBy{300};  // how late that peak comes
};

struct ClockSetting {
    bool made = false;
    SystemPoint value{};  // what the clock is set to
    SystemPoint truth{};  // the true UTC at that instant
    bool fromRadio = false;
};

ClockSetting listen(const Listening& run) {
    const int64_t start = hms(12, 30, 20);
    const TickClocks clocks = clocksAt(utcAt(start + run.clockError));
    TickSnap snap;
    for (int k = 0; k < 150; ++k) {
        const int64_t second = start + k;
        const SteadyPoint tick = kSteady + std::chrono::seconds(k);
        if (second == run.strayTick) {
            takeTick(snap, TickAnchor{}, tick + run.strayBy, clocks, false);
        } else if (second != run.unheardTick) {
            takeTick(snap, TickAnchor{}, tick, clocks, second >= run.phaseFrom);
        }
        for (auto since = 200ms; since <= 1000ms; since += 200ms) {
            if (since == 600ms && run.marks && second % 60 == 0) {
                takeMinuteMark(snap, tick, run.decided ? second : 0);
            }
            const SteadyPoint now = tick + since;
            predictMissedMinute(snap, now);
            if (takeSettledMinute(snap, now, true)) {
                return {true, foundClockValue(snap, now), utcAt(second) + since,
                        snap.minuteMarked};
            }
        }
    }
    return {};
}

}  // namespace

// The radio's minute mark puts a clock up to 29 s off on the right second,
// on the first minute it marks, whichever of the mark and the clock's :00
// comes first.
TEST(RadioSecond, SetsTheClockToTheRadiosSecondWhateverTheClocksError) {
    struct Case {
        const char* name;
        int clockError;
    };
    const Case cases[] = {
        {"clock right", 0},
        {"7 s fast: the clock's :00 comes first", 7},
        {"7 s slow: the mark comes first", -7},
        {"29 s fast", 29},
        {"29 s slow: the clock's :00 after the run began, the mark 31 s later", -29},
        {"30 s slow: half-way, the later minute", -30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockSetting set = listen({c.clockError});
        ASSERT_TRUE(set.made);
        EXPECT_TRUE(set.fromRadio);
        EXPECT_EQ(set.value, set.truth);
        EXPECT_EQ(set.truth, utcAt(hms(12, 31, 0), 600)) << "the first marked minute";
    }
}

// A trusted decision across minutes names the marked minute itself: a clock
// any distance off is set right at the first mark; without it, a clock more
// than 30 s off lands on the nearest minute.
TEST(RadioSecond, ADecidedMinuteSetsAClockOffByMoreThanHalfAMinute) {
    const struct {
        const char* name;
        int clockError;
        bool decided;
        int setOff;  // seconds the clock is set off the truth
    } cases[] = {
        {"45 s slow, decided", -45, true, 0},
        {"two hours fast, decided", 7200, true, 0},
        {"clock right, decided", 0, true, 0},
        {"45 s slow, not decided: the nearest minute", -45, false, -60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listening run;
        run.clockError = c.clockError;
        run.decided = c.decided;
        const ClockSetting set = listen(run);
        ASSERT_TRUE(set.made);
        EXPECT_TRUE(set.fromRadio);
        EXPECT_EQ(set.value, set.truth + std::chrono::seconds(c.setOff));
    }
}

// Without a mark the clock's own minute stands, error and all, once a
// minute of ticks has shown that none is coming; so it does when the only
// mark is for a second whose tick tick-sync never heard.
TEST(RadioSecond, WithoutAMarkForAHeardTickTheClocksMinuteStandsAMinuteIn) {
    struct Case {
        const char* name;
        Listening run;
    };
    const Case cases[] = {
        {"no marks, clock right", {0, false}},
        {"no marks, clock 7 s fast", {7, false}},
        {"the marked second's tick unheard", {7, true, hms(12, 31, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockSetting set = listen(c.run);
        ASSERT_TRUE(set.made);
        EXPECT_FALSE(set.fromRadio);
        EXPECT_EQ(set.value, set.truth + std::chrono::seconds(c.run.clockError));
        EXPECT_EQ((set.truth - utcAt(hms(12, 31, 22))).count(), 0) << "62 s after the first tick";
    }
}

// Ticks go on being heard after the clock's minute is found, so that its
// mark can still be placed; after the radio's minute a later mark moves nothing.
TEST(RadioSecond, OnlyTheFirstMarkCounts) {
    TickSnap snap;
    const TickClocks clocks = clocksAt(utcAt(hms(12, 30, 55)));
    auto hear = [&](int k) {
        takeTick(snap, TickAnchor{}, kSteady + std::chrono::seconds(k), clocks, true);
    };
    for (int k = 0; k <= 58; ++k) hear(k);
    EXPECT_EQ(snap.minuteUtc, hms(12, 31, 0)) << "the clock's minute, at the sixth tick";
    ASSERT_TRUE(takeMinuteMark(snap, kSteady + 58s));  // labelled 12:31:53: the clock is 7 s slow
    EXPECT_EQ(snap.radioOffset, 7);
    EXPECT_EQ(snap.minuteUtc, hms(12, 32, 0));
    EXPECT_EQ(snap.minuteSteady, kSteady + 58s);
    EXPECT_EQ(snap.anchorUtc, hms(12, 31, 2));

    hear(59);
    hear(60);
    EXPECT_FALSE(takeMinuteMark(snap, kSteady + 60s));
    EXPECT_EQ(snap.radioOffset, 7);
    EXPECT_EQ(snap.minuteUtc, hms(12, 32, 0));
}

// Every tick numbers the seconds, but only one on the locked phase gives the
// instant the clock is set to: the minute's own tick may be a noise peak
// that rounds to its second, and a run that sets the clock waits for the
// phase however long its minute has been settled.
TEST(PhaseTick, OnlyATickOnTheLockedPhaseGivesTheInstant) {
    const struct {
        const char* name;
        Listening run;
        int64_t setFrom;  // the true second from which the clock may be set
    } cases[] = {
        {"the clock's :00 a noise peak 300 ms late, no marks",
         {0, false, -1, false, 0, hms(12, 31, 0)}, hms(12, 31, 22)},
        {"the clock's :00 a noise peak 450 ms early, no marks",
         {0, false, -1, false, 0, hms(12, 31, 0), -450ms}, hms(12, 31, 22)},
        {"the phase locks 5 s after the marked minute",
         {7, true, -1, false, hms(12, 31, 5)}, hms(12, 31, 5)},
        {"the phase locks 2 minutes in", {0, true, -1, false, hms(12, 32, 20)}, hms(12, 32, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockSetting set = listen(c.run);
        ASSERT_TRUE(set.made);
        EXPECT_EQ(set.value, set.truth) << "off by "
                                        << (set.value - set.truth).count() / 1'000'000 << " ms";
        EXPECT_GE(set.truth, utcAt(c.setFrom));
        EXPECT_LT(set.truth, utcAt(c.setFrom + 1));
    }
}

// The fold's tick and the tracker's of the same second arrive apart by
// microseconds: one second, counted once, the instant the newer on-phase one.
TEST(PhaseTick, ASecondHeardTwiceCountsOnce) {
    TickSnap snap;
    const TickClocks clocks = clocksAt(utcAt(hms(12, 30, 50)));
    for (int k = 0; k < 3; ++k) {
        const SteadyPoint tick = kSteady + std::chrono::seconds(k);
        takeTick(snap, TickAnchor{}, tick, clocks, false);
        takeTick(snap, TickAnchor{}, tick + 40us, clocks, true);
    }
    EXPECT_EQ(snap.tickCount, 3);
    EXPECT_EQ(snap.lastTickUtc, hms(12, 30, 52));
    EXPECT_TRUE(snap.phaseHeld);
    EXPECT_EQ(snap.phaseTickSteady, kSteady + 2s + 40us);
    // A display-only run takes the minute at once; one that sets waits.
    TickSnap shown = snap, setting = snap;
    shown.minutePending = setting.minutePending = true;
    shown.anchorSteady = setting.anchorSteady = kSteady - 100s;
    setting.phaseHeld = shown.phaseHeld = false;
    EXPECT_TRUE(takeSettledMinute(shown, kSteady + 3s, false));
    EXPECT_FALSE(takeSettledMinute(setting, kSteady + 3s, true));
    EXPECT_TRUE(setting.awaitingPhase);
    EXPECT_FALSE(setting.awaitingMark);
}

namespace {

// Tick-sync on the generator's broadcast, the decoder's slots wired as the
// live mode wires them and the steady clock the audio's own sample count:
// the system clock right, the loop polling every 200 ms of audio. The
// clock's error when it is set, in ms; NaN when it never is.
double tickSyncErrorMs(double snrDb, double seconds, double& setAtSeconds) {
    const int rate = 8000;
    wwvgen::Truth truth;
    const std::vector<float> audio =
        wwvgen::generate(broadcast(wwvgen::Station::Wwv, rate, snrDb, seconds, 5), &truth);
    const wwvgen::SecondTruth& first = truth.seconds.front();
    const auto utcOf = [&](double sample) {
        const double ms = static_cast<double>(first.utcMs) + (sample - first.samplePosition) * 1e3 / rate;
        return SystemPoint{std::chrono::duration_cast<SystemPoint::duration>(
            nanoseconds(std::llround(ms * 1e6)))};
    };
    const auto steadyOf = [&](double sample) {
        return kSteady + nanoseconds(std::llround(sample * 1e9 / rate));
    };
    double pushed = 0;
    TickClocks clocks;
    clocks.system = [&] { return utcOf(pushed); };
    clocks.steady = [&] { return steadyOf(pushed); };

    TickSnap snap;
    WwvDecoder decoder(static_cast<float>(rate));
    decoder.m_onTick = [&](double t) {
        takeTick(snap, TickAnchor{}, steadyOf(t), clocks, decoder.tickOnLockedPhase(t));
    };
    decoder.m_onFoldedTick = [&](const FoldedEpoch& fold, double t) {
        if (fold.sure())
            takeTick(snap, TickAnchor{}, steadyOf(t), clocks, true);
    };
    decoder.m_onMinuteMark = [&](double zero) { takeMinuteMark(snap, steadyOf(zero)); };
    const size_t poll = rate / 5;
    for (size_t i = 0; i + poll <= audio.size(); i += poll) {
        decoder.pushSamples(audio.data() + i, static_cast<int>(poll));
        pushed = static_cast<double>(i + poll);
        const SteadyPoint now = steadyOf(pushed);
        predictMissedMinute(snap, now);
        if (takeSettledMinute(snap, now, true)) {
            setAtSeconds = pushed / rate;
            return static_cast<double>((foundClockValue(snap, now) - utcOf(pushed)).count()) / 1e6;
        }
    }
    return NAN;
}

}  // namespace

// On the air the instant is the locked phase's, to a small part of a
// millisecond: on a strong signal from the ticks heard, and at 6 dB, where
// the few ticks heard may lie hundreds of milliseconds off, from the fold.
TEST(PhaseTick, TickSyncSetsTheClockFromTheLockedPhaseOnTheAir) {
    const struct {
        double snrDb;
        double seconds;
    } cases[] = {{30.0, 100.0}, {10.0, 160.0}, {6.0, 240.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.snrDb << " dB");
        double setAt = 0;
        const double errorMs = tickSyncErrorMs(c.snrDb, c.seconds, setAt);
        std::printf("[ measured ] %.0f dB: clock set %.3f ms off, %.1f s into the audio\n",
                    c.snrDb, errorMs, setAt);
        ASSERT_FALSE(std::isnan(errorMs)) << "never set";
        EXPECT_LT(std::fabs(errorMs), 0.2);
    }
}
