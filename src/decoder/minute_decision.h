// The time decided across minutes: the likelihood of every time the seconds
// heard could carry, from all of them together, where one minute alone is
// too weak or too faded to read whole.
//
// The seconds arrive one a second, each with its evidence for each symbol
// (SecondEvidence). A candidate is the time of one of them: the layout, which
// second heard is a second 0, and that minute's minute, hour, day of year
// and year. Its likelihood is the sum, over every second heard, of the
// evidence for the symbol its frames (frames::encodeFrame) send there, the
// minute advancing by one each minute and carrying into the hour, the day
// and the year. DUT1, daylight saving and the leap-second warning change
// only where the station changes them; here each is held for the minutes
// heard and taken at its most likely value, apart from the time.
//
//   per layout and second 0 (120):   markers, zeros, the reference
//     per minute of the day (1440):  minute and hour digits, advancing
//       bound:                       date digits each at their best
//     best bounds first, exactly:    every day of every year (36 600),
//                                    carried into the next at midnight
//
// The search stops once no bound left can beat the runner-up, so the margin
// (the best time's log-likelihood over that of the best other time) is
// never larger than the truth; where the search is cut short, the best bound
// left stands for the runner-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame_layouts.h"
#include "second_classifier.h"

// The time a decision reads, for the newest minute whose second 0 was heard.
struct TimeDecision {
    bool found = false;
    const frames::Layout* layout = nullptr;
    int minute = 0, hour = 0, dayOfYear = 0, year = 0;  // year: two digits
    bool dut1Positive = false;
    int dut1Tenths = 0;
    int dst = 0;
    bool leapWarning = false;
    long long minuteUtc = 0;   // Unix seconds of that second 0
    int64_t startSample = 0;   // where that second 0 began, as it was heard
    int minutesHeard = 0;      // minutes the seconds held span
    // Of those, the minutes before this one heard from their second 0 on.
    int minutesWhole = 0;
    int64_t secondZero = 0;    // that second 0, counted in the seconds heard
    double logLikelihood = 0;  // of the best time
    double margin = 0;         // over the best other time, in nats
};

// The confidence a decision's margin earns: 0 below the margin trusted,
// which sets no clock and feeds no time daemon at any setting; from it on,
// the level that does by default, and one more from kSureMargin on.
int confidenceOfMargin(double margin);

class MinuteDecision {
public:
    // The seconds the likelihood is kept over: the newest 50 minutes. At
    // most one midnight and two hours' ends fall in them.
    static constexpr int kSecondsHeld = 3000;
    // A margin this large is trusted (in nats: the best time e^15 times as
    // likely as the next). While the true time is sent, the likelihood
    // ratio of any one wrong time to it is a martingale: the chance that it ever
    // climbs to e^15 is at most e^-15, some 3 in 10^7, and only some dozens
    // of times lie a few bits from the truth. That holds as far as the
    // evidence is calibrated (coherent_seconds.h); a second misread with
    // confidence says at most kMostEvidence, less than this, so that it
    // takes a bit misread in two minutes alike. Measured, wrong times at any
    // SNR and in fades stay below some 7 (bench/minute_decision_sweep.cpp).
    // A clean signal earns kMostEvidence a minute against a date one bit
    // away, so that its time is trusted once two whole minutes are in.
    static constexpr double kTrustedMargin = 15.0;
    // From this margin on, the confidence one above the trusted.
    static constexpr double kSureMargin = 50.0;

    MinuteDecision();

    // The next second, in order; one lost is an empty SecondEvidence.
    void onSecond(const SecondEvidence& evidence, int64_t secondStart);
    // The newest second read again.
    void replaceNewest(const SecondEvidence& evidence, int64_t secondStart);
    // The seconds heard no longer follow on (the audio's phase jumped).
    void restart();
    // The seconds held as another count of samples stamps them: `by` added
    // to every start.
    void moveStarts(int64_t by);

    int64_t secondsHeard() const { return m_count; }
    // The seconds held, oldest first, and where each began.
    int secondsHeld() const { return static_cast<int>(std::min<int64_t>(m_count, kSecondsHeld)); }
    int64_t newestStart() const { return startOfHeld(secondsHeld() - 1); }
    int64_t startOfHeld(int i) const {
        return m_starts[static_cast<size_t>((m_count - secondsHeld() + i) % kSecondsHeld)];
    }
    TimeDecision decide() const;

    // The log-likelihood of one time, frame by frame as encodeFrame sends
    // them: `second0` the second heard (counted from the oldest held) that
    // starts the candidate's first minute, the time that of that minute.
    double logLikelihoodOf(const frames::Layout& layout, int second0,
                           const frames::FieldValues& first) const;

    // The evidence of one second, as held: for 0, 1, marker and no pulse,
    // relative to the most likely, and never less than -kMostEvidence.
    struct Held {
        float of[4] = {};
    };
    // How much one second may say against a symbol: a second is misread
    // outright now and then (a crash, a second misplaced by a relock), and
    // one such must not outweigh minutes of others. Two seconds, one in
    // each of two minutes, just outweigh the trusted margin.
    static constexpr float kMostEvidence = 13.0f;
    const Held& heldAt(int i) const {
        return m_held[static_cast<size_t>((m_count - secondsHeld() + i) % kSecondsHeld)];
    }

private:
    std::vector<Held> m_held;
    std::vector<int64_t> m_starts;
    int64_t m_count = 0;
};
