#include "confidence.h"

#include <cmath>

#include "calendar.h"

namespace {

bool atMidnight(long long minuteUtc) { return minuteUtc % 86400 == 0; }

bool atStartOfMonth(long long minuteUtc) {
    if (!atMidnight(minuteUtc)) return false;
    platform::UtcFields t;
    platform::utcFieldsFromSeconds(minuteUtc, t);
    return t.dayOfMonth == 1;
}

}  // namespace

char digitChar(const DigitTracker& tracker) {
    return (tracker.value >= 0 && tracker.stableCount >= 3) ? static_cast<char>('0' + tracker.value)
                                                            : '-';
}

void Confidence::vote(const int digits[frames::kDigitFields]) {
    for (int i = 0; i < frames::kDigitFields; ++i) {
        DigitTracker& t = m_digits[i];
        for (float& v : t.votes) v *= 0.75f;
        if (digits[i] <= 9) t.votes[digits[i]] += 0.25f;
        int winner = 0;
        for (int d = 1; d < 10; ++d) {
            if (t.votes[d] > t.votes[winner]) winner = d;
        }
        if (winner == t.value) {
            ++t.stableCount;
        } else {
            t.value = winner;
            t.stableCount = 1;
        }
    }
}

int Confidence::digitFieldsConverged() const {
    int stable = 0;
    for (const DigitTracker& t : m_digits) stable += t.stableCount > 2;
    return stable;
}

// DUT1 and the daylight-saving status change only at 00:00 UTC, the
// leap-second warning only at the start of a month: a frame that differs
// from the one before anywhere else misread a bit.
bool Confidence::continuesRun(const FrameReading& f) const {
    if (f.minuteUtc != m_reference.minuteUtc + 60) return false;
    const bool midnight = atMidnight(f.minuteUtc);
    const bool sameDut1 =
        f.dut1Tenths == m_reference.dut1Tenths && f.dut1Positive == m_reference.dut1Positive;
    if (!midnight && (!sameDut1 || f.dst != m_reference.dst)) {
        return false;
    }
    return f.leapWarning == m_reference.leapWarning || atStartOfMonth(f.minuteUtc);
}

void Confidence::startRun(const FrameReading& f) {
    m_run = 1;
    m_reference = f;
}

// The search finds the newest frame again every second until the next:
// the same second 0, or one read again, stamped within half a second.
constexpr double kFoundAgainSeconds = 0.5;
// The next minute's second 0 comes a minute after the reference's, give or
// take what a relock of the tracker moves the second by (under a second)
// with room to spare.
constexpr double kMinuteSeconds = 60.0;
constexpr double kInStepSeconds = 2.5;
// A frame at most this far before the reference, or after the minute it
// awaits, is out of step by a few seconds (a window misplaced, a second 0
// misread): it costs the run, but the reference stands, so that the true
// next minute still goes on from it. Farther off, the signal has moved on
// (minutes lost, the stream's phase jumped), and the frame starts a run.
constexpr double kOutOfStepSeconds = 5.0;

// A run counts frames that follow each other a minute apart in time and in
// content: a frame that does not continue the reference's run (a bit misread)
// starts a new run from itself, so that a misread frame never inherits the
// confidence of the good ones before it.
int Confidence::onFrame(const FrameReading& f) {
    vote(f.digits);
    if (m_run == 0) {
        startRun(f);
        return m_run;
    }
    const double g = static_cast<double>(f.startSample - m_reference.startSample) / m_sampleRate;
    if (std::fabs(g) < kFoundAgainSeconds) {
        // The stored frame found again: neither a new minute nor a break,
        // unless it now reads differently.
        if (f.minuteUtc != m_reference.minuteUtc) startRun(f);
        return m_run;
    }
    const double early = kMinuteSeconds - kInStepSeconds, late = kMinuteSeconds + kInStepSeconds;
    if (g > early && g < late) {
        if (continuesRun(f)) {
            ++m_run;
            m_reference = f;
        } else {
            startRun(f);
        }
    } else if (g <= early) {
        m_run = 1;
        if (g < -kOutOfStepSeconds) startRun(f);
    } else {
        m_run = 1;
        if (g > kMinuteSeconds + kOutOfStepSeconds) startRun(f);
    }
    return m_run;
}
