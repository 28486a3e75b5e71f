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

// A line locked on seconds 0..39.
struct LockedLine {
    TickLine line{kRate};
    LockedLine() {
        for (int s = 0; s < 40; ++s) line.follow(tickAt(s), true, true);
    }
};

using Reason = TickLine::Reason;

TEST(TickLine, LocksOnFairTicksAndReportsTheLinesEpoch) {
    TickLine line(kRate);
    const TickLine::Verdict first = line.follow(tickAt(0), true, true);
    EXPECT_EQ(first.reason, Reason::FirstTicks);
    ASSERT_EQ(first.count, 1);
    EXPECT_EQ(first.epochs[0], trueEpoch(0));
    for (int s = 1; s < 40; ++s) line.follow(tickAt(s), true, true);
    ASSERT_TRUE(line.fit().locked());
    const TickLine::Verdict v = line.follow(tickAt(40), true, true);
    EXPECT_EQ(v.reason, Reason::OnLockedLine);
    ASSERT_EQ(v.count, 1);
    EXPECT_NEAR(v.epochs[0], trueEpoch(40), 0.05);
    EXPECT_TRUE(line.onLockedLine());
}

// One tick after another on a locked line: what each becomes.
TEST(TickLine, TicksAfterTheLineIsLocked) {
    struct Step {
        TickEpoch tick;
        bool heard;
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
         {{tickAt(40, 20), true, true, Reason::HeldOffLine, {}, false},
          {tickAt(41), true, true, Reason::OnLockedLine, {trueEpoch(41)}, false}}},
        {"two strays as far off are a jump, reported both; the third starts the fit over",
         {{tickAt(40, 20), true, true, Reason::HeldOffLine, {}, false},
          {tickAt(41, 20.5), true, true, Reason::Jump,
           {trueEpoch(40) + 20 * kMs, trueEpoch(41) + 20.5 * kMs}, false},
          {tickAt(42, 20), true, true, Reason::Jump, {trueEpoch(42) + 20 * kMs}, true}}},
        {"two strays far apart are noise, each held in turn",
         {{tickAt(40, 20), true, true, Reason::HeldOffLine, {}, false},
          {tickAt(41, -30), true, true, Reason::HeldOffLine, {}, false},
          {tickAt(42), true, true, Reason::OnLockedLine, {trueEpoch(42)}, false}}},
        {"the envelope a carrier cycle late: the line's cycle",
         {{tickAt(40, 1.0), true, true, Reason::LineCycle, {trueEpoch(40)}, false}}},
        {"the minute tone begins a second: the second's epoch",
         {{refused(40, TickRefusal::LongTone, 20), true, true, Reason::MinuteTone,
           {trueEpoch(40)}, false}}},
        {"the other station's tick: the tracker's stamp less its lag",
         {{refused(40, TickRefusal::OtherStation, 10), true, true, Reason::Unmeasured,
           {tickAt(40).blockEnd - TickLine::kStampLagSeconds * kRate}, false}}},
        {"samples no longer at hand stand as the tracker heard them",
         {{refused(40, TickRefusal::NotAtHand, 0), true, true, Reason::Unmeasured,
           {tickAt(40).blockEnd - TickLine::kStampLagSeconds * kRate}, false}}},
        {"nothing above the noise where the tracker heard a tick",
         {{refused(40, TickRefusal::Silence, 1), true, true, Reason::Silent, {}, false}}},
        {"a tick the fit looked for, not heard, is the fit's alone",
         {{tickAt(40), false, true, Reason::NotHeard, {}, false}}},
        {"nobody takes ticks",
         {{tickAt(40), true, false, Reason::Unasked, {}, false}}},
        {"a stray not reported is not held for the next",
         {{tickAt(40, 20), true, false, Reason::Unasked, {}, false},
          {tickAt(41, 20), true, true, Reason::HeldOffLine, {}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedLine l;
        ASSERT_TRUE(l.line.fit().locked());
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            const Step& s = c.steps[k];
            const TickLine::Verdict v = l.line.follow(s.tick, s.heard, s.reported);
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
            const TickLine::Verdict v =
                l.line.follow(refused(s, TickRefusal::OtherStation, 2), heard, true);
            EXPECT_FALSE(v.refit);
            EXPECT_EQ(v.fitRefusal, TickRefusal::OtherStation);
        }
        ASSERT_TRUE(l.line.fit().locked());
        const TickLine::Verdict v = l.line.follow(tickAt(48), true, true);
        EXPECT_EQ(v.refit, heard);
        EXPECT_EQ(v.reason, heard ? Reason::FirstTicks : Reason::OnLockedLine);
        EXPECT_EQ(l.line.fit().locked(), !heard);
    }
}

// Once a frame gives the minute, seconds 0, 29 and 59 are kept from the fit
// (a tone, no tick), never refused by it; what is heard there keeps its own
// time, on the line's cycle. Other seconds are taken.
TEST(TickLine, AFramesMinuteKeepsItsSilentSecondsFromTheFit) {
    const struct {
        int second;  // in the minute that begins at second 60
        bool taken;
    } cases[] = {{0, false}, {29, false}, {59, false}, {1, true}, {30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        LockedLine l;
        l.line.onFrame(tickAt(0).blockEnd, tickAt(0).blockEnd);
        // Seconds run on to the case's, so that the fit's window holds them.
        const int at = 60 + c.second;
        for (int s = 40; s < at; ++s) l.line.follow(tickAt(s), true, true);
        const TickLine::Verdict v = l.line.follow(tickAt(at), true, true);
        EXPECT_EQ(v.reason, c.taken ? Reason::OnLockedLine : Reason::LineCycle);
        EXPECT_EQ(v.fitRefusal, TickRefusal::None);
        ASSERT_EQ(v.count, 1);
        EXPECT_NEAR(v.epochs[0], trueEpoch(at), 0.05);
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
