// The tick line's policy, fed measured ticks directly: which the fit takes,
// which are held or refused, and the epoch each is reported at.
#include "decoder/tick_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kRate = 8000.0;
constexpr int kBlock = 80;
constexpr double kPeriod = 8.0;    // WWV's 1000 Hz carrier, in samples
constexpr double kFirst = 1000.3;  // the epoch of second 0
constexpr double kMs = kRate / 1000.0;

double trueEpoch(int second) { return kFirst + second * kRate; }

// A tick of second `second` as the estimator measures a fair signal: the
// carrier on the epoch, the envelope a few hundredths of a millisecond
// about it, the tracker's stamp at the end of the block after the one that
// held it. `offMs` moves all of it (a jump, a noise crash).
TickEpoch tickAt(int second, double offMs = 0.0) {
    const double at = trueEpoch(second) + offMs * kMs;
    TickEpoch t;
    t.valid = true;
    t.blockEnd = (static_cast<int64_t>(at) / kBlock + 2) * kBlock;
    t.envelopeSample = at + 0.3 * std::sin(1.7 * second);
    t.carrierSample = at;
    t.carrierPeriod = kPeriod;
    t.carrierLocked = true;
    t.sample = at;
    t.snrDb = 20.0f;
    return t;
}

TickEpoch refused(int second, TickRefusal reason, float snrDb) {
    TickEpoch t = tickAt(second);
    t.valid = false;
    t.reason = reason;
    t.tone = reason == TickRefusal::LongTone;
    t.snrDb = snrDb;
    return t;
}

using Sought = TickLine::Sought;
constexpr Sought kHeard = Sought::Heard;
constexpr Sought kExpected = Sought::Expected;

TickEpoch weakened(TickEpoch t, float snrDb) {
    t.snrDb = snrDb;
    return t;
}

// A line locked on seconds 0..39.
struct LockedLine {
    TickLine line{kRate};
    LockedLine() {
        for (int s = 0; s < 40; ++s) line.follow(tickAt(s), kHeard, true);
    }
};

using Reason = TickLine::Reason;

TEST(TickLine, LocksOnFairTicksAndReportsTheLinesEpoch) {
    TickLine line(kRate);
    const TickLine::Verdict first = line.follow(tickAt(0), kHeard, true);
    EXPECT_EQ(first.reason, Reason::FirstTicks);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.epochs[0], trueEpoch(0));
    for (int s = 1; s < 40; ++s) line.follow(tickAt(s), kHeard, true);
    ASSERT_TRUE(line.fit().locked());
    const TickLine::Verdict v = line.follow(tickAt(40), kHeard, true);
    EXPECT_EQ(v.reason, Reason::OnLockedLine);
    ASSERT_EQ(v.count, 1);
    EXPECT_NEAR(v.epochs[0], trueEpoch(40), 0.05);
    EXPECT_TRUE(line.onLockedLine());
}

// One tick after another on a locked line: what each becomes.
TEST(TickLine, TicksAfterTheLineIsLocked) {
    struct Step {
        TickEpoch tick;
        Sought sought;
        bool reported;
        Reason reason;
        std::vector<double> epochs;  // reported, in order
        bool refit;
    };
    const struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a stray is held, and never reported when the next is on the line",
         {{tickAt(40, 20), kHeard, true, Reason::HeldOffLine, {}, false},
          {tickAt(41), kHeard, true, Reason::OnLockedLine, {trueEpoch(41)}, false}}},
        {"two strays as far off are a jump, reported both; the third starts the fit over",
         {{tickAt(40, 20), kHeard, true, Reason::HeldOffLine, {}, false},
          {tickAt(41, 20.5), kHeard, true, Reason::Jump,
           {trueEpoch(40) + 20 * kMs, trueEpoch(41) + 20.5 * kMs}, false},
          {tickAt(42, 20), kHeard, true, Reason::Jump, {trueEpoch(42) + 20 * kMs}, true}}},
        {"two strays far apart are noise, each held in turn",
         {{tickAt(40, 20), kHeard, true, Reason::HeldOffLine, {}, false},
          {tickAt(41, -30), kHeard, true, Reason::HeldOffLine, {}, false},
          {tickAt(42), kHeard, true, Reason::OnLockedLine, {trueEpoch(42)}, false}}},
        {"the envelope a carrier cycle late: the line's cycle",
         {{tickAt(40, 1.0), kHeard, true, Reason::LineCycle, {trueEpoch(40)}, false}}},
        {"the minute tone begins a second: the second's epoch",
         {{refused(40, TickRefusal::LongTone, 20), kHeard, true, Reason::MinuteTone,
           {trueEpoch(40)}, false}}},
        {"the other station's tick: the tracker's stamp less its lag",
         {{refused(40, TickRefusal::OtherStation, 10), kHeard, true, Reason::Unmeasured,
           {tickAt(40).blockEnd - TickLine::kStampLagSeconds * kRate}, false}}},
        {"samples no longer at hand stand as the tracker heard them",
         {{refused(40, TickRefusal::NotAtHand, 0), kHeard, true, Reason::Unmeasured,
           {tickAt(40).blockEnd - TickLine::kStampLagSeconds * kRate}, false}}},
        {"nothing above the noise where the tracker heard a tick",
         {{refused(40, TickRefusal::Silence, 1), kHeard, true, Reason::Silent, {}, false}}},
        {"a peak the line does not take, no clearer of the noise than noise gets",
         {{weakened(tickAt(40, 1.0), 5.0f), kHeard, true, Reason::Silent, {}, false}}},
        {"a tick the fit looked for, not heard, is the fit's alone",
         {{tickAt(40), kExpected, true, Reason::NotHeard, {}, false}}},
        {"nobody takes ticks",
         {{tickAt(40), kHeard, false, Reason::Unasked, {}, false}}},
        {"a stray not reported is not held for the next",
         {{tickAt(40, 20), kHeard, false, Reason::Unasked, {}, false},
          {tickAt(41, 20), kHeard, true, Reason::HeldOffLine, {}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedLine l;
        ASSERT_TRUE(l.line.fit().locked());
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            const Step& s = c.steps[k];
            const TickLine::Verdict v = l.line.follow(s.tick, s.sought, s.reported);
            EXPECT_EQ(v.reason, s.reason);
            EXPECT_EQ(v.refit, s.refit);
            ASSERT_EQ(v.count, static_cast<int>(s.epochs.size()));
            for (int e = 0; e < v.count; ++e) EXPECT_NEAR(v.epochs[e], s.epochs[e], 0.05);
        }
    }
}

// Eight ticks heard and none taken: the fit starts over at the ninth, as a
// guided search looks only where the old line expects ticks. A drop-out's
// seconds, looked for but not heard, say nothing of the line.
TEST(TickLine, AFitThatTakesNoTickHeardStartsOver) {
    for (const bool heard : {true, false}) {
        SCOPED_TRACE(heard ? "heard" : "not heard");
        LockedLine l;
        for (int s = 40; s < 48; ++s) {
            const TickLine::Verdict v = l.line.follow(refused(s, TickRefusal::OtherStation, 2),
                                                      heard ? kHeard : kExpected, true);
            EXPECT_FALSE(v.refit);
            EXPECT_EQ(v.fitRefusal, TickRefusal::OtherStation);
        }
        ASSERT_TRUE(l.line.fit().locked());
        const TickLine::Verdict v = l.line.follow(tickAt(48), kHeard, true);
        EXPECT_EQ(v.refit, heard);
        EXPECT_EQ(v.reason, heard ? Reason::FirstTicks : Reason::OnLockedLine);
        EXPECT_EQ(l.line.fit().locked(), !heard);
    }
}

// Once a frame gives the minute, seconds 0, 29 and 59 are kept from the fit
// (a tone, no tick), never refused by it; what is heard there keeps its own
// time, on the line's cycle, where it sounds like the ticks (some broadcasts
// tick at 29 and 59), and a burst far weaker is not reported. Other seconds
// are taken.
TEST(TickLine, AFramesMinuteKeepsItsSilentSecondsFromTheFit) {
    const struct {
        int second;  // in the minute that begins at second 60
        float snrDb;
        Reason reason;
    } cases[] = {{0, 20.0f, Reason::LineCycle},   {29, 20.0f, Reason::LineCycle},
                 {59, 20.0f, Reason::LineCycle},  {29, 8.0f, Reason::Silent},
                 {1, 20.0f, Reason::OnLockedLine}, {30, 20.0f, Reason::OnLockedLine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        LockedLine l;
        l.line.onFrame(tickAt(0).blockEnd, tickAt(0).blockEnd);
        // Seconds run on to the case's, so that the fit's window holds them.
        const int at = 60 + c.second;
        for (int s = 40; s < at; ++s) l.line.follow(tickAt(s), kHeard, true);
        const TickLine::Verdict v = l.line.follow(weakened(tickAt(at), c.snrDb), kHeard, true);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.fitRefusal, TickRefusal::None);
        ASSERT_EQ(v.count, c.reason == Reason::Silent ? 0 : 1);
        if (v.count == 1) {
            EXPECT_NEAR(v.epochs[0], trueEpoch(at), 0.05);
        }
    }
}

// A tick the tracker missed, measured where the locked seconds' phase puts
// it: reported at the line's epoch where the fit takes it, once a
// minute mark or a frame numbers the seconds, and never at seconds 0, 29 and
// 59, which send none at the tick's frequency.
TEST(TickLine, AMissedTickOnThePhaseIsReportedOnlyOnTheLine) {
    enum class Numbered { No, ByMinuteMark, ByFrame };
    const struct {
        const char* name;
        Numbered numbered;
        int at;  // seconds since second 0 of a minute
        double offMs;
        Reason reason;
        float snrDb = 6.0f;
        int refusedBefore = 0;  // seconds just before, the fit given nothing
    } cases[] = {
        {"on the line", Numbered::ByMinuteMark, 41, 0.0, Reason::WeakOnLine},
        {"on the line, numbered by a frame", Numbered::ByFrame, 41, 0.0, Reason::WeakOnLine},
        {"seconds not numbered", Numbered::No, 41, 0.0, Reason::NotHeard},
        {"a noise peak off the line", Numbered::ByMinuteMark, 41, 20.0, Reason::NotHeard},
        {"a peak too weak to tell from noise", Numbered::ByMinuteMark, 41, 0.0, Reason::NotHeard,
         4.0f},
        {"after seconds the fit did not take", Numbered::ByMinuteMark, 45, 0.0, Reason::NotHeard,
         6.0f, 4},
        {"second 59", Numbered::ByMinuteMark, 59, 0.0, Reason::NotHeard},
        {"second 0", Numbered::ByMinuteMark, 60, 0.0, Reason::NotHeard},
        {"second 29", Numbered::ByMinuteMark, 89, 0.0, Reason::NotHeard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockedLine l;
        if (c.numbered == Numbered::ByMinuteMark) l.line.onMinuteMark(trueEpoch(0));
        if (c.numbered == Numbered::ByFrame) l.line.onFrame(tickAt(0).blockEnd, tickAt(0).blockEnd);
        for (int s = 40; s < c.at; ++s) {
            const bool lost = s >= c.at - c.refusedBefore;
            l.line.follow(lost ? refused(s, TickRefusal::TooWeak, 1) : tickAt(s),
                          lost ? kExpected : kHeard, true);
        }
        TickEpoch weak = tickAt(c.at, c.offMs);
        weak.snrDb = c.snrDb;
        const TickLine::Verdict v = l.line.follow(weak, Sought::OnPhase, true);
        EXPECT_EQ(v.reason, c.reason);
        ASSERT_EQ(v.count, c.reason == Reason::WeakOnLine ? 1 : 0);
        if (v.count == 1) {
            EXPECT_NEAR(v.epochs[0], trueEpoch(c.at), 0.05);
        }
        EXPECT_EQ(l.line.follow(weak, Sought::OnPhase, false).count, 0) << "nobody takes ticks";
    }
}

// Before a frame or a minute mark, two markers ten seconds apart number the
// seconds within ten. A heard tick the line does not take, at a marker's
// second (29 and 59 send none), is reported only when it sounds like the
// ticks the line takes, and a tone there is no minute tone; a missed one is
// never reported there, nor a second after it (second 0's).
TEST(TickLine, MarkersTenSecondsApartNumberTheSeconds) {
    const struct {
        const char* name;
        int at;
        float snrDb;
        Sought sought;
        Reason reason;
        bool tone = false;
    } cases[] = {
        {"a tone heard at a marker's second", 49, 20.0f, kHeard, Reason::Silent, true},
        {"a tone heard a second after a marker", 50, 20.0f, kHeard, Reason::MinuteTone, true},
        {"heard at a marker's second, like the ticks", 49, 20.0f, kHeard, Reason::LineCycle},
        {"heard at a marker's second, far weaker", 49, 8.0f, kHeard, Reason::Silent},
        {"missed, at a marker's second", 49, 8.0f, Sought::OnPhase, Reason::NotHeard},
        {"missed, a second after a marker", 50, 8.0f, Sought::OnPhase, Reason::NotHeard},
        {"missed, elsewhere", 51, 8.0f, Sought::OnPhase, Reason::WeakOnLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockedLine l;
        l.line.onMarker(trueEpoch(29));
        l.line.onMarker(trueEpoch(39));
        for (int s = 40; s < c.at; ++s) l.line.follow(tickAt(s), kHeard, true);
        // Heard, a carrier cycle late: the fit does not take it.
        const double offMs = c.sought == kHeard ? 1.0 : 0.0;
        const TickEpoch tick = c.tone ? refused(c.at, TickRefusal::LongTone, c.snrDb)
                                      : weakened(tickAt(c.at, offMs), c.snrDb);
        const TickLine::Verdict v = l.line.follow(tick, c.sought, true);
        EXPECT_EQ(v.reason, c.reason);
        ASSERT_EQ(v.count, c.reason == Reason::Silent || c.reason == Reason::NotHeard ? 0 : 1);
        if (v.count == 1) {
            EXPECT_NEAR(v.epochs[0], trueEpoch(c.at), 0.05);
        }
    }
}

// A frame found again keeps the epoch its second 0 had while the fit was
// sure of it; a new frame, or a first one without a sure fit, has the
// tracker's stamp less its lag.
TEST(TickLine, AFrameFoundAgainKeepsItsSureEpoch) {
    LockedLine l;
    const int64_t stamp = tickAt(20).blockEnd;
    const double sure = l.line.onFrame(stamp, stamp);
    EXPECT_NEAR(sure, trueEpoch(20), 0.05);
    l.line.followNewStation();
    const double stampLess = stamp - TickLine::kStampLagSeconds * kRate;
    EXPECT_NEAR(stampLess, trueEpoch(20), 2 * kBlock);
    EXPECT_EQ(l.line.onFrame(stamp, stamp), sure);
    EXPECT_EQ(l.line.frameEpoch(), sure);
    const int64_t later = tickAt(80).blockEnd;
    EXPECT_EQ(l.line.onFrame(later, later), later - TickLine::kStampLagSeconds * kRate);
}

}  // namespace
