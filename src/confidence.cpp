#include "confidence.h"

#include <cmath>

#include "platform/calendar.h"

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
    if (std::fabs(g) < 0.5) {
        // The stored frame found again: neither a new minute nor a break,
        // unless it now reads differently.
        if (f.minuteUtc != m_reference.minuteUtc) startRun(f);
        return m_run;
    }
    if (g > 57.5 && g < 62.5) {
        if (continuesRun(f)) {
            ++m_run;
            m_reference = f;
        } else {
            startRun(f);
        }
    } else if (g <= 57.5) {
        m_run = 1;
        if (g < -5.0) startRun(f);
    } else {
        m_run = 1;
        if (g > 65.0) startRun(f);
    }
    return m_run;
}
