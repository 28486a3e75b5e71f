#include "tick_fit.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kRobustRounds = 3;
constexpr int kCarrierRounds = 4;
// Epochs further from the line than this many robust deviations are dropped,
// but never closer than the floor: at a high SNR the deviations are tiny.
constexpr double kOutlierSigmas = 4.0;
constexpr double kOutlierFloorSeconds = 10e-6;
// The line may guide the search once this many ticks agree this closely:
// their envelopes, or their carriers to an eighth of a period, which noise
// with its random phase never does (a quarter period it does by chance, and
// a search led by a wrong line finds only noise near it, forever).
constexpr int kGuidingTicks = 20;
constexpr double kSteadyEnvelopeSeconds = 0.5e-3;
constexpr double kSteadyCarrierPeriods = 0.125;
// No sound card is this far off its rate.
constexpr double kMaxRatePpm = 1000.0;
// The card's rate changes far more slowly than a minute of ticks can tell
// it: the slope followed over the last minutes (a 5-minute average of the
// steady carrier tracks' own slopes) counts as one more window of ticks for
// every minute it has been followed beyond the first, up to three. The
// newest epoch, half a window from the ticks' centre, owes most of its
// error to the slope.
// A card whose rate has moved (warming up) puts the long-run slope behind
// the window's: when the two differ by more than this many of the window's
// standard errors, the window goes alone.
constexpr double kLongRateTicks = 300.0;
constexpr double kLongRateMaxWindows = 3.0;
constexpr double kLongRateSigmas = 4.0;
// How far the carrier track's slope may stray from the envelopes', in their
// standard errors.
constexpr double kSlopeSigmas = 5.0;

// std::round's value without the library's call, which costs more than the
// rounding in every carrier round of every fit. Below 2^52 the whole part
// and the difference from it are exact; beyond, x is whole already, and a
// NaN or infinity goes to std::round.
double nearestWhole(double x) {
    if (!(std::fabs(x) < 0x1p52)) return std::round(x);
    const double whole = std::copysign(static_cast<double>(static_cast<int64_t>(x)), x);
    return std::fabs(x - whole) >= 0.5 ? whole + std::copysign(1.0, x) : whole;
}

double wrap(double x, double period) { return x - period * nearestWhole(x / period); }

}  // namespace

TickFit::TickFit(double sampleRate, double windowSeconds)
    : m_rate(sampleRate), m_window(windowSeconds), m_slope(sampleRate) {}

void TickFit::reset() {
    const TickPolarity polarity = m_polarity;
    *this = TickFit(m_rate, m_window);
    m_polarity = polarity;
}

// By the nominal rate: a slope fitted to a few noisy ticks could be far off,
// and any sound card's error is small beside half a second over the window.
int64_t TickFit::secondOf(double sample) const {
    if (m_ready) return std::llround((sample - m_line.a) / m_rate + m_center);
    return std::llround((sample - m_origin) / m_rate);
}

double TickFit::predict(double nearSample) const {
    return m_line.at(secondOf(nearSample), m_center);
}

bool TickFit::spans(double sample, double marginSeconds) const {
    if (!m_ready) return false;
    const double second = (sample - m_line.a) / m_rate + m_center;
    bool any = false;
    double first = 0, last = 0;
    for (int i = 0; i < m_count; ++i) {
        if (!m_entries[i].inlier) continue;
        const double k = static_cast<double>(m_entries[i].second);
        first = any ? std::min(first, k) : k;
        last = any ? std::max(last, k) : k;
        any = true;
    }
    // As far again beyond them as they reach: there the slope's error, from
    // the same ticks, is still no more than their own scatter.
    const double reach = std::max(marginSeconds, last - first);
    return any && second >= first - reach && second <= last + reach;
}

double TickFit::resolve(const TickEpoch& tick) const {
    if (!m_ready || !m_carrierTracked || !tick.carrierLocked) return tick.sample;
    const double expected = predict(tick.envelopeSample);
    const double shift = m_inverted ? tick.carrierPeriod / 2.0 : 0.0;
    return expected + wrap(tick.carrierSample + shift - expected, tick.carrierPeriod);
}

bool TickFit::add(const TickEpoch& tick, TickRefusal& reason) {
    if (!tick.valid) {
        reason = tick.reason;
        return false;
    }
    if (tick.snrDb < TickEpochEstimator::kWeakestTickDb) {
        reason = TickRefusal::TooWeak;
        return false;
    }
    if (m_count == 0) m_origin = tick.envelopeSample;
    const int64_t second = secondOf(tick.envelopeSample);
    for (int i = 0; i < m_count; ++i) {
        if (m_entries[i].second == second) {
            reason = TickRefusal::SecondInSecond;
            return false;
        }
    }
    forget(second);
    m_entries[m_count++] = {
        second, tick.envelopeSample, tick.carrierSample, tick.carrierPeriod, tick.carrierLocked,
        true};
    refit();
    for (int i = 0; i < m_count; ++i) {
        if (m_entries[i].second == second && !m_entries[i].inlier) {
            reason = TickRefusal::OffTheLine;
            return false;
        }
    }
    return true;
}

// Keeps the window, and room for the newest.
void TickFit::forget(int64_t newest) {
    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        if (static_cast<double>(newest - m_entries[i].second) < m_window)
            m_entries[kept++] = m_entries[i];
    }
    m_count = kept;
    if (m_count == kCapacity) {
        std::copy(m_entries.begin() + 1, m_entries.end(), m_entries.begin());
        --m_count;
    }
}

void TickFit::refit() {
    m_ready = false;
    m_carrierTracked = false;
    m_guides = false;
    if (m_count < 3) {
        m_haveTrack = false;
        m_cycleMargin = 0.0;
        return;
    }
    double sum = 0.0;
    bool carrier = true;
    for (int i = 0; i < m_count; ++i) {
        sum += static_cast<double>(m_entries[i].second);
        carrier = carrier && m_entries[i].carrierLocked;
        m_entries[i].inlier = true;
        m_epochs[i] = m_entries[i].envelope;
    }
    m_center = sum / m_count;
    double rms = 0.0;
    Line line = fitLine(m_epochs.data(), rms);
    m_envelopeRms = rms;
    bool steady = rms < kSteadyEnvelopeSeconds * m_rate;
    const double period = m_entries[m_count - 1].period;
    if (carrier) {
        line = followTrack(line, rms / std::sqrt(spreadOfSeconds()));
        line = fitLine(m_epochs.data(), rms, longRateWeight());
        m_carrierTracked = true;
        // A track whose carrier epochs scatter by a quarter period is lost.
        steady = rms < kSteadyCarrierPeriods * period;
        if (rms > period / 4.0) {
            m_haveTrack = false;
            m_cycleMargin = 0.0;
        }
    }
    m_line = line;
    m_slope = line.b;
    m_residualRms = rms;
    m_used = 0;
    for (int i = 0; i < m_count; ++i) m_used += m_entries[i].inlier ? 1 : 0;
    m_ready = m_used >= 3;
    m_guides = steady && m_used >= kGuidingTicks && std::fabs(ratePpm()) < kMaxRatePpm;
    if (m_carrierTracked && m_guides) followLongRate();
}

// From the ticks' own slope, not the line's: the line leans on the long-run
// rate, which would otherwise follow itself.
void TickFit::followLongRate() {
    const double slope = sumsOf(m_epochs.data()).slope(NAN);
    if (std::isnan(slope)) return;
    m_longRateTicks += 1.0;
    m_longSlope += (slope - m_longSlope) / std::min(m_longRateTicks, kLongRateTicks);
}

// The long-run slope's weight, in units of the window's own spread of seconds.
double TickFit::longRateWeight() const {
    const double windows = m_longRateTicks / m_window - 1.0;
    return std::clamp(windows, 0.0, kLongRateMaxWindows);
}

TickFit::Sums TickFit::sumsOf(const double* epochs) const {
    Sums sums;
    for (int i = 0; i < m_count; ++i) {
        if (m_entries[i].inlier) sums.add(static_cast<double>(m_entries[i].second) - m_center, epochs[i]);
    }
    return sums;
}

// Least squares through the inliers, a few rounds, each dropping what lies
// too far from the last line by a median-based deviation, which a noise peak
// far away cannot inflate. With a `rateWeight` the slope leans on the
// long-run one as if that were so many more windows of ticks.
// A round that drops no epoch leaves the next one the same inliers: that one
// would fit the very same line unless the long-run slope's pull changes
// with the new rms, and the rounds stop there.
TickFit::Line TickFit::fitLine(const double* epochs, double& rms, double rateWeight) {
    Line line;
    // The long-run slope's pull in a round after the first, from the last
    // round's rms.
    const auto priorOf = [&](const Sums& s, double spread) {
        if (!(rateWeight > 0.0 && spread > 0.0)) return 0.0;
        const double slopeError = rms / std::sqrt(spread);
        const double own = (s.ske - s.sk * s.se / s.n) / spread;
        return std::fabs(own - m_longSlope) <= kLongRateSigmas * slopeError ? rateWeight * spread
                                                                          : 0.0;
    };
    Sums s = sumsOf(epochs);
    double prior = 0.0;
    for (int round = 0; round < kRobustRounds; ++round) {
        if (s.n < 2) break;
        const double spread = s.skk - s.sk * s.sk / s.n;
        if (round > 0) prior = priorOf(s, spread);
        line.b = s.slope(m_rate, prior, m_longSlope);
        line.a = (s.se - line.b * s.sk) / s.n;
        int used = 0;
        double squares = 0;
        for (int i = 0; i < m_count; ++i) {
            m_residuals[i] = epochs[i] - line.at(m_entries[i].second, m_center);
            if (!m_entries[i].inlier) continue;
            m_scratch[used++] = std::fabs(m_residuals[i]);
            squares += m_residuals[i] * m_residuals[i];
        }
        rms = std::sqrt(squares / s.n);
        std::nth_element(m_scratch.begin(), m_scratch.begin() + used / 2, m_scratch.begin() + used);
        const double sigma = 1.4826 * m_scratch[used / 2];
        const double limit = std::max(kOutlierSigmas * sigma, kOutlierFloorSeconds * m_rate);
        bool dropped = false;
        for (int i = 0; i < m_count; ++i) {
            if (m_entries[i].inlier && std::fabs(m_residuals[i]) > limit) {
                m_entries[i].inlier = false;
                dropped = true;
            }
        }
        if (dropped) {
            s = sumsOf(epochs);
        } else if (round + 1 < kRobustRounds && priorOf(s, spread) == prior) {
            break;
        }
    }
    return line;
}

// The carrier epochs, each moved onto the lattice point nearest the line,
// pull the line towards themselves; a few rounds follow the phase through
// the window even when the first line (the envelope's) is off by a quarter
// period at its ends.
TickFit::Line TickFit::followCarrier(Line line, double shift, double lattice) const {
    for (int round = 0; round < kCarrierRounds; ++round) {
        Sums residuals;
        for (int i = 0; i < m_count; ++i) {
            const Entry& e = m_entries[i];
            if (!e.inlier) continue;
            residuals.add(static_cast<double>(e.second) - m_center,
                          wrap(e.carrier + shift - line.at(e.second, m_center), lattice));
        }
        const double db = residuals.slope(0.0);
        line.b += db;
        line.a += (residuals.se - db * residuals.sk) / residuals.n;
    }
    return line;
}

// The carrier track: the line through the carrier epochs, followed from one
// fit to the next so that it never jumps a cycle by itself. Which lattice
// point it sits on (which cycle, and with the polarity unknown which half
// cycle) is the envelopes' call: their mean distance from the track, summed
// over the whole run rather than the window, as the envelope's own bias (a
// receiver's group delay beyond its phase delay) is the same for every tick.
// Fills m_epochs with the carrier epochs on the chosen lattice point.
TickFit::Line TickFit::followTrack(const Line& envelopeLine, double slopeError) {
    const Entry& newest = m_entries[m_count - 1];
    const double period = newest.period;
    const bool chooseHalf = m_polarity == TickPolarity::Unknown;
    const double lattice = chooseHalf ? period / 2.0 : period;
    const double base = m_polarity == TickPolarity::Inverted ? period / 2.0 : 0.0;
    // Wrapped to the lattice, a line whose slope is off by a lattice step over
    // the window fits the carrier as well as the true one. The envelopes'
    // slope, coarse but never so wrong, rules such a track out.
    const double slopeLimit = kSlopeSigmas * slopeError;
    Line track;
    if (m_haveTrack) {
        track = followCarrier({m_track.a + m_track.b * (m_center - m_trackCenter), m_track.b}, base,
                              lattice);
        m_haveTrack = std::fabs(track.b - envelopeLine.b) <= slopeLimit;
    }
    if (!m_haveTrack) track = followCarrier(envelopeLine, base, lattice);
    if (!m_haveTrack) {
        m_offsetSum = m_offsetSquares = 0.0;
        m_offsetCount = 0;
        for (int i = 0; i < m_count; ++i) addOffset(m_entries[i], track, envelopeLine);
    } else {
        addOffset(newest, track, envelopeLine);
    }
    if (m_offsetCount > 0) {
        const double steps = std::round(m_offsetSum / m_offsetCount / lattice);
        const double move = steps * lattice;
        track.a += move;
        m_offsetSquares += m_offsetCount * move * move - 2.0 * move * m_offsetSum;
        m_offsetSum -= move * m_offsetCount;
        m_cycleMargin = marginOf(lattice);
    }
    m_track = track;
    m_trackCenter = m_center;
    m_haveTrack = true;
    m_inverted = chooseHalf ? polarityOf(track) : m_polarity == TickPolarity::Inverted;
    const double shift = m_inverted ? period / 2.0 : 0.0;
    for (int i = 0; i < m_count; ++i) {
        const Entry& e = m_entries[i];
        const double expected = track.at(e.second, m_center);
        m_epochs[i] = expected + wrap(e.carrier + shift - expected, e.period);
    }
    return track;
}

// The sum of squared distances of the ticks used from their mean second.
double TickFit::spreadOfSeconds() const {
    double n = 0, sum = 0, squares = 0;
    for (int i = 0; i < m_count; ++i) {
        if (!m_entries[i].inlier) continue;
        const double k = static_cast<double>(m_entries[i].second) - m_center;
        n += 1;
        sum += k;
        squares += k * k;
    }
    return n > 0 ? std::max(squares - sum * sum / n, 1.0) : 1.0;
}

void TickFit::addOffset(const Entry& e, const Line& track, const Line& envelopeLine) {
    if (!e.inlier) return;
    // An envelope more than a period off (a noise peak that passed for the
    // tick) would weigh on the choice far beyond its worth. The bound is
    // taken about the envelopes' own line: about the track, it would cut the
    // envelopes unevenly whenever the track sits on the wrong cycle, and so
    // keep it there.
    if (std::fabs(e.envelope - envelopeLine.at(e.second, m_center)) > e.period) return;
    const double d = e.envelope - track.at(e.second, m_center);
    m_offsetSum += d;
    m_offsetSquares += d * d;
    ++m_offsetCount;
}

// How many standard errors of the envelopes' mean distance from the track
// keep it from the point where the choice of cycle would change.
double TickFit::marginOf(double lattice) const {
    const double n = static_cast<double>(m_offsetCount);
    const double mean = m_offsetSum / n;
    const double variance = std::max(m_offsetSquares / n - mean * mean, 0.0);
    const double error = std::sqrt(variance / n);
    const double room = lattice / 2.0 - std::fabs(mean);
    return error > 0.0 ? room / error : (room > 0.0 ? 1e9 : 0.0);
}

// The track lies on the carrier's normal-polarity cycles or half a period off.
bool TickFit::polarityOf(const Line& track) const {
    double sum = 0.0;
    for (int i = 0; i < m_count; ++i) {
        const Entry& e = m_entries[i];
        if (!e.inlier) continue;
        sum += std::cos(kTwoPi * (e.carrier - track.at(e.second, m_center)) / e.period);
    }
    return sum < 0.0;
}
