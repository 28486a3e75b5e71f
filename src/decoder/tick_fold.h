// The folded tick: the seconds' phase to a small part of a sample, from the
// ticks of many seconds added up where the phase puts them.
//
// Below ~10 dB no single tick stands out, and the seconds' phase (a profile
// of block powers) is good to some 0.5 ms. Yet a tick as sent is the same
// 5 ms of carrier every second, starting at zero phase on the second:
//
//     x(n) = A sin(w (n - t_k))    for t_k <= n < t_k + 5 ms,   w = 2 pi f / rate
//
// so N seconds added up on their epochs hold a tick N times as strong in
// power over the noise: a minute at 3 dB holds some 20 dB, where the carrier's
// phase gives the epoch to microseconds.
//
// Each second, once its samples are in, the samples around the epoch r_k the
// phase predicts are demodulated at the station's tick frequency relative to
// r_k, and their 5 ms matched filter is kept on a grid of starts around it:
//
//     B_k(u) = sum over 5 ms from r_k + u of x(n) e^{-j w (n - r_k)}
//            ~ A/2j e^{-j w (t_k - r_k)} overlap(r_k + u - t_k)
//
// A second kept that way moves to another reference r_k + c by a turn of
// its phase and a shift of its grid: e^{j w c} B_k(u + c). So the seconds
// held are added up on one line L(k) (the newest second's prediction and the
// phase's period), whatever the phase predicted for each when it came, and
// the sound card's drift is followed by trying small changes of the line's
// slope for the sum that holds together best. The sum's envelope says which
// carrier cycle is meant; the carrier's phase, the epoch within it.
//
// The epoch reported is that of the middle second of the fold, where an
// error of the slope moves nothing. Its SNR (docs/sensitivity.md's scale)
// comes from the fold itself: the power of the sum against the sum of the
// seconds' powers tells the tick's part from the noise's, with no noise
// window of its own.
//
// Cost: one ~17 ms window demodulated a second, and every kMeasureSeconds a
// sum over the held seconds at a few dozen points; nothing is allocated
// after construction. With both stations' phases locked, some 12% of the
// decoder's instructions at 48 kHz; the decoder folds only while the line
// through the followed station's ticks does not have their carrier.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "sample_ring.h"

struct FoldedEpoch {
    enum class State : uint8_t {
        Unlocked,     // the seconds' phase is not locked: nothing folded
        LineFiner,    // the line through the ticks has their carrier: its epochs are finer
        TooFew,       // fewer than TickFold::kFirstSeconds seconds folded
        TooWeak,      // the folded tick below TickFold::kFoundDb
        CycleUnsure,  // the envelope does not tell the carrier cycle clearly enough
        Found,
    };
    State state = State::Unlocked;
    // The epoch (fractional sample, counted like the decoder's) of the tick
    // of the fold's middle second, and of its newest; a second's length in
    // samples as the fold's slope has it. Set while Found.
    double sample = 0;
    double newestSample = 0;
    double secondSamples = 0;
    float snrDb = 0;        // the folded tick's, docs/sensitivity.md's scale
    float tickSnrDb = 0;    // one second's tick, as the fold measures it
    // The best carrier cycle's score over the next, in standard deviations
    // of that difference with noise alone (Found from kCycleSigmas on).
    float cycleSigmas = 0;
    int seconds = 0;        // folded
    bool found() const { return state == State::Found; }
    // Found, and the carrier cycle told clearly enough to set a clock or
    // feed a time daemon (TickFold::kSureCycleSigmas).
    bool sure() const;
    // The epoch of the tick nearest `at` on the fold's line.
    double epochNear(double at) const;
};
// The state in words.
const char* describe(FoldedEpoch::State state);

class TickFold {
public:
    static constexpr int kSeconds = 60;       // folded at most: the newest
    static constexpr int kFirstSeconds = 10;  // folded before a measurement
    static constexpr int kMeasureSeconds = 10; // seconds folded between measurements
    static constexpr double kReachMs = 6.0;   // each second's grid, either side of its prediction
    static constexpr double kSearchMs = 3.5;  // the folded tick, either side of the line
    static constexpr double kDriftReachPpm = 40.0;  // the slope tried, beyond the phase's
    // On noise alone the fold's estimate of its tick's SNR stays below this
    // but once in some million measurements.
    static constexpr float kFoundDb = 15.0f;
    // The best carrier cycle over the next, in standard deviations of that
    // difference with noise alone.
    static constexpr double kCycleSigmas = 2.0;
    // Where a fold's epoch sets a clock or feeds a time daemon: with the
    // card 80 ppm off, a fold found at 2 chose a cycle 1.03 ms off at 3 dB.
    static constexpr double kSureCycleSigmas = 3.0;

    explicit TickFold(float sampleRate);

    // The phase is not locked (or another station's is followed), or the
    // fold is not needed: it is emptied, its epoch in `why`.
    void reset(FoldedEpoch::State why = FoldedEpoch::State::Unlocked);
    // The same, called once a block while nothing is folded: it empties the
    // fold once, not every block.
    void idle(FoldedEpoch::State why) {
        if (m_count > 0 || m_epoch.state != why) reset(why);
    }
    // Once a block: `predicted` is the phase's tick epoch nearest
    // ring.arrived() - lookahead(), `secondSamples` its second, `tickHz` the
    // tick's frequency in the audio. Folds that second once its samples are
    // in, and measures the fold again every kMeasureSeconds. Returns true
    // when it folded.
    bool follow(const SampleRing& ring, double predicted, double secondSamples, float tickHz);
    // Whether the next second's samples may be in: before, a prediction
    // need not be made.
    bool due(int64_t arrived, double secondSamples) const;
    int64_t lookahead() const { return m_reach + m_tickLength + 1; }

    const FoldedEpoch& epoch() const { return m_epoch; }

private:
    using Complex = std::complex<double>;
    static constexpr int kSlopes = 64;      // tried at most
    static constexpr int kMaxSearch = 32;   // envelope points either side
    static constexpr int kSweepGrid = 4;    // grid steps between envelope points
    struct Held {
        double predicted = 0;   // r_k
        int64_t index = 0;      // k: seconds since the fold began
        double gridOffset = 0;  // the grid's first start is this far from r_k, less the reach
    };
    bool continues(double predicted, double secondSamples) const;
    void foldSecond(const SampleRing& ring, double predicted, double secondSamples);
    void measure(double secondSamples);
    Complex at(int slot, double u) const;
    void alignOn(double slope);
    Complex folded(double u) const;
    double incoherent(double u) const;
    double bestSlope(double u) const;
    void sweep(int n, int sweepGrid, Complex* out) const;
    double envelopePeak(int sweepGrid) const;
    double carrierEpoch(double near) const;
    double cycleScore(double d) const;
    void followLine(int64_t index);

    float m_rate;
    double m_w = 0;  // radians per sample of the tick's carrier
    float m_tickHz = 0;
    int m_grid;        // samples between a second's grid points
    int m_tickLength;  // samples of 5 ms, whole grid steps
    int m_reach;       // samples of the grid either side
    int m_points;      // grid points a second

    std::vector<double> m_turnRe, m_turnIm;  // the carrier's phasors over a window
    std::vector<Complex> m_sums;            // running sums at each grid step    // running sums of the demodulated window
    std::vector<Complex> m_filter;  // kSeconds x m_points: B_k on its grid
    Held m_held[kSeconds];
    int m_count = 0;    // seconds held
    int m_newest = -1;  // slot of the newest
    int m_sinceMeasured = 0;
    // The line: the newest prediction, its index, the mean index held.
    double m_anchor = 0;
    int64_t m_anchorIndex = 0;
    double m_meanIndex = 0;
    double m_second = 0;  // the phase's second, in samples
    // Each held second's place on the line against its prediction, and the
    // turn of its phase that goes with it.
    std::vector<double> m_shift;
    std::vector<Complex> m_rot;
    std::vector<int> m_base;
    std::vector<Complex> m_nearWeight, m_farWeight;
    FoldedEpoch m_epoch;
    // The sure measurements of this fold's life, newest last: a line
    // through minutes of them knows the second far better than one fold's
    // slope, and the refclock's epoch lies half a fold past its middle.
    struct Measured {
        int64_t index = 0;  // the measured second's, as the held seconds count
        double sample = 0;
    };
    static constexpr int kLineMeasurements = 30;  // every kMeasureSeconds: five minutes
    Measured m_measured[kLineMeasurements];
    int m_measuredCount = 0;
    int m_measuredNewest = -1;
};
