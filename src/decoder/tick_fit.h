// The tick fit: a straight line through the fine epochs of the last minute of
// ticks, epoch(k) = a + b k for the k-th second. Its slope is the sound
// card's true number of samples per second (so its rate error), its value at
// any second the tracked epoch, far steadier than one tick.
//
// A tick's carrier gives its epoch modulo one carrier period (half a period
// while the polarity is unknown); its envelope gives the epoch only to a
// tenth of a millisecond or so (a millisecond at 10 dB). The fit uses both:
//   1. a robust line through the envelope epochs finds the ticks to use;
//   2. the carrier track: the carrier epochs, each moved by whole (half)
//      periods to lie nearest the line, refine it over a few rounds. From
//      one fit to the next the track starts where the last one was, so it
//      never jumps a cycle by itself;
//   3. the envelopes' mean distance from the track, summed over the whole
//      run, says which cycle (and half cycle: the polarity) is the true one.
//      One tick's envelope could not at 10 dB; hundreds of them can;
//   4. the line through the carrier epochs on that cycle is the fit. Its
//      slope leans on the card's rate over the last minutes (up to three
//      windows' worth), as long as the window's own slope agrees with it
//      within four of its standard errors: the newest epoch, half a window
//      from the ticks' centre, owes most of its error to the slope.
// A receiver's filters delay the envelope (group delay) and the carrier
// (phase delay) differently; while the two differ by less than a quarter
// period (2nd-order Butterworth 300 Hz high-pass and 3000 Hz low-pass:
// ~0.15 ms at 1 kHz) the cycle and the polarity come out right. With a set
// polarity the allowance is half a period.
//
// What must not pull the line is dropped: invalid measurements (the minute
// and hour tones, the other station's ticks, lost samples), peaks too weak
// to tell from noise, a second tick within a second (DUT1's doubled ticks),
// and epochs far from the line at every round. A missing tick (seconds 29
// and 59) measures noise; near 10 dB a few such peaks pass as weak ticks
// close enough to the line, so the caller skips the seconds it knows have
// none. One fit follows one station; reset() for another.
#pragma once

#include <array>
#include <cstdint>

#include "tick_epoch.h"

class TickFit {
public:
    explicit TickFit(double sampleRate, double windowSeconds = 60.0);

    // Fixes the polarity (a known receiver): the cycle is then chosen among
    // whole periods, which needs the envelope only half as close.
    void setPolarity(TickPolarity polarity) { m_polarity = polarity; }

    // Forgets every tick (another station, a new receiver); keeps the
    // polarity set.
    void reset();
    // Takes a measured tick of one station; false and why when it is not used.
    bool add(const TickEpoch& tick, TickRefusal& reason);

    // A line needs three ticks; carrierTracked once the carrier sets it.
    bool ready() const { return m_ready; }
    bool carrierTracked() const { return m_carrierTracked; }
    // The carrier cycle is chosen with enough envelopes (the mean distance of
    // the envelopes from the track is kLockMargin standard errors from where
    // the choice would change): from then on the epochs are good to
    // microseconds, before it only to the envelope's tenth of a millisecond.
    bool locked() const {
        return m_carrierTracked && m_offsetCount >= kLockTicks && m_cycleMargin >= kLockMargin;
    }
    // Enough ticks agree closely enough for the estimator to search only
    // near the fitted epoch (TickEpochEstimator::expect's `predicted`).
    bool guides() const { return m_guides; }
    // The fitted epoch of the second nearest this sample.
    double predict(double nearSample) const;
    // The sample lies among the ticks the line goes through, or beyond them
    // by no more than they span (at least `marginSeconds`). Farther out, a
    // line through a few noisy ticks can be off by far more than a tick.
    bool spans(double sample, double marginSeconds) const;
    // This tick's carrier epoch on the cycle nearest the line (its envelope
    // epoch while the carrier is not tracked).
    double resolve(const TickEpoch& tick) const;
    double residualRms() const { return m_residualRms; }  // samples, over the ticks used
    // The envelopes' scatter about their own line, in samples: a tenth of a
    // millisecond or so on a fair signal, a millisecond at 10 dB; far more
    // when noise peaks are among the ticks, whatever the carrier track says.
    double envelopeRms() const { return m_envelopeRms; }
    double samplesPerSecond() const { return m_slope; }
    double ratePpm() const { return (m_slope / m_rate - 1.0) * 1e6; }
    bool inverted() const { return m_inverted; }

private:
    static constexpr int kCapacity = 64;
    static constexpr double kLockMargin = 4.0;
    static constexpr long kLockTicks = 20;
    struct Entry {
        int64_t second;
        double envelope, carrier, period;
        bool carrierLocked;
        bool inlier;
    };
    struct Line {
        double a = 0, b = 0;  // epoch = a + b * (second - m_center)
        double at(int64_t second, double center) const { return a + b * (second - center); }
    };
    // Least-squares sums of values e over seconds k from the window's centre.
    struct Sums {
        double n = 0, sk = 0, se = 0, skk = 0, ske = 0;
        void add(double k, double e) {
            n += 1;
            sk += k;
            se += e;
            skk += k * k;
            ske += k * e;
        }
        // `prior` more of skk pulls the slope towards `priorSlope`;
        // `fallback` where the seconds have no spread.
        double slope(double fallback, double prior = 0.0, double priorSlope = 0.0) const {
            const double det = n * (skk + prior) - sk * sk;
            return det > 0 ? (n * (ske + prior * priorSlope) - sk * se) / det : fallback;
        }
    };
    int64_t secondOf(double sample) const;
    void forget(int64_t newest);
    void refit();
    Line fitLine(const double* epochs, double& rms, double rateWeight = 0.0);
    Sums sumsOf(const double* epochs) const;
    void followLongRate();
    double longRateWeight() const;
    Line followCarrier(Line line, double shift, double lattice) const;
    Line followTrack(const Line& envelopeLine, double slopeError);
    double spreadOfSeconds() const;
    void addOffset(const Entry& e, const Line& track, const Line& envelopeLine);
    bool polarityOf(const Line& track) const;
    double marginOf(double lattice) const;

    double m_rate;
    double m_window;
    TickPolarity m_polarity = TickPolarity::Unknown;
    std::array<Entry, kCapacity> m_entries{};
    int m_count = 0;
    double m_origin = 0;  // epoch of second 0
    double m_center = 0;  // the line's pivot second, the entries' mean

    double m_envelopeRms = 0.0;
    bool m_ready = false;
    bool m_carrierTracked = false;
    bool m_guides = false;
    bool m_inverted = false;
    // The carrier track and the envelopes' summed distance from it.
    bool m_haveTrack = false;
    Line m_track;
    double m_trackCenter = 0;
    double m_offsetSum = 0;
    double m_offsetSquares = 0;
    double m_cycleMargin = 0;
    long m_offsetCount = 0;
    Line m_line;
    double m_slope = 0;
    // The slope over the last minutes, and how many locked fits it has seen.
    double m_longSlope = 0;
    double m_longRateTicks = 0;
    double m_residualRms = 0;
    int m_used = 0;
    std::array<double, kCapacity> m_epochs{};
    std::array<double, kCapacity> m_scratch{};
    std::array<double, kCapacity> m_residuals{};
};
