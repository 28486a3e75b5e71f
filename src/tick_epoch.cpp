#include "tick_epoch.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTickSeconds = 0.005;
// A burst that still sounds a tick's length after its peak is the minute or
// hour tone: its envelope has no peak to speak of.
constexpr double kLongToneShare = 0.25;

int64_t nextPowerOfTwo(int64_t n) {
    int64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The lattice point (origin + k * period) nearest `target`.
double nearestOnLattice(double origin, double period, double target) {
    return origin + period * std::round((target - origin) / period);
}

}  // namespace

TickEpochEstimator::TickEpochEstimator(float sampleRate)
    : m_rate(sampleRate),
      m_tickLength(static_cast<int>(std::floor(kTickSeconds * sampleRate))),
      m_tickTail(kTickSeconds * sampleRate - std::floor(kTickSeconds * sampleRate)),
      m_earlySamples(static_cast<int>(std::ceil(kEarlyMs * 1e-3 * sampleRate))),
      m_lateSamples(static_cast<int>(std::ceil(kLateMs * 1e-3 * sampleRate))),
      m_edge(std::max(1, static_cast<int>(std::lround(kTickSeconds * sampleRate / 16.0)))),
      m_trackedSamples(static_cast<int>(std::ceil(kTrackedMs * 1e-3 * sampleRate))) {
    const int window = m_earlySamples + m_lateSamples + 2 * m_edge + m_tickLength + 2;
    // Twice the window: a measurement asked for a little late is still served.
    m_ring.assign(static_cast<size_t>(nextPowerOfTwo(2 * window)), 0.0f);
    m_mask = static_cast<int64_t>(m_ring.size()) - 1;
    m_own.assign(static_cast<size_t>(window + 1), {0.0, 0.0});
    m_other = m_own;
}

void TickEpochEstimator::setOffset(float hz) { m_offset = hz; }

void TickEpochEstimator::expect(int64_t blockEnd, const StationProfile& station,
                                double predicted) {
    m_pending = true;
    m_blockEnd = blockEnd;
    m_stationHz = station.tickHz;
    m_predicted = predicted;
    if (m_pushed >= blockEnd + lookahead()) measure();
}

void TickEpochEstimator::push(const float* samples, int count) {
    int done = 0;
    while (done < count) {
        int take = count - done;
        if (m_pending) {
            const int64_t due = m_blockEnd + lookahead();
            if (due > m_pushed) take = static_cast<int>(std::min<int64_t>(take, due - m_pushed));
        }
        for (int i = 0; i < take; ++i) m_ring[(m_pushed + i) & m_mask] = samples[done + i];
        m_pushed += take;
        done += take;
        if (m_pending && m_pushed >= m_blockEnd + lookahead()) measure();
    }
}

bool TickEpochEstimator::take(TickEpoch& out) {
    if (!m_ready) return false;
    out = m_result;
    m_ready = false;
    return true;
}

// Demodulates `count` samples from `origin` at `hz` and keeps their running
// sums, so that any 5 ms matched-filter output is two look-ups.
void TickEpochEstimator::demodulate(float hz, int64_t origin, int count, Sums& sums) {
    const double w = kTwoPi * hz / m_rate;
    const std::complex<double> step(std::cos(w), -std::sin(w));
    std::complex<double> rotor(1.0, 0.0);
    std::complex<double> sum(0.0, 0.0);
    sums[0] = sum;
    for (int j = 0; j < count; ++j) {
        sum += static_cast<double>(m_ring[(origin + j) & m_mask]) * rotor;
        sums[j + 1] = sum;
        rotor *= step;
    }
}

// The matched filter for a 5 ms burst starting at window index `start`; a
// rate whose tick is not a whole number of samples weighs one more sample
// by the fraction.
std::complex<double> TickEpochEstimator::boxcar(const Sums& sums, int start) const {
    const int end = start + m_tickLength;
    return sums[end] - sums[start] + m_tickTail * (sums[end + 1] - sums[end]);
}

TickEpochEstimator::Peak TickEpochEstimator::findPeak(const Sums& sums, int from, int to) const {
    Peak best{std::max(from, firstStart()), 0.0};
    for (int i = best.index; i <= std::min(to, lastStart()); ++i) {
        const double p = std::norm(boxcar(sums, i));
        if (p > best.power) best = {i, p};
    }
    return best;
}

// The matched filter's output is a triangle whose apex is the burst's start.
// The apex is where the early and late outputs, `m_edge` either side, are
// equal; a short spacing keeps most of the noise common to both.
double TickEpochEstimator::envelopeEdge(const Peak& peak, int count) const {
    const int lo = m_edge;
    const int hi = count - m_tickLength - m_edge - 2;
    auto earlyLate = [&](int i) { return std::abs(boxcar(m_own, i - m_edge)) - std::abs(boxcar(m_own, i + m_edge)); };
    for (int d = 0; d <= m_edge; ++d) {
        for (int i : {peak.index - d, peak.index + d - 1}) {
            if (i < lo || i + 1 > hi) continue;
            const double a = earlyLate(i);
            const double b = earlyLate(i + 1);
            if (a <= 0.0 && b > 0.0) return i + a / (a - b);
        }
    }
    return peak.index;
}

// The window's floor: its mean matched-filter power away from the burst.
double TickEpochEstimator::floorPower(const Peak& peak) const {
    double sum = 0.0;
    int n = 0;
    for (int i = firstStart(); i <= lastStart(); ++i) {
        if (std::abs(i - peak.index) <= m_tickLength + m_edge) continue;
        sum += std::norm(boxcar(m_own, i));
        ++n;
    }
    return n > 0 ? sum / n : 0.0;
}

// The whole window, or a few milliseconds around a tracked epoch in it.
TickEpochEstimator::Peak TickEpochEstimator::searchPeak(int64_t origin) const {
    const double at = m_predicted - static_cast<double>(origin);
    if (!std::isfinite(at) || at < firstStart() || at > lastStart()) {
        return findPeak(m_own, firstStart(), lastStart());
    }
    const int around = static_cast<int>(std::lround(at));
    return findPeak(m_own, around - m_trackedSamples, around + m_trackedSamples);
}

bool TickEpochEstimator::longTone(const Peak& peak, int count) const {
    const double limit = kLongToneShare * peak.power;
    const int before = peak.index - m_tickLength;
    const int after = peak.index + m_tickLength;
    if (before >= 0 && std::norm(boxcar(m_own, before)) > limit) return true;
    return after + m_tickLength + 1 <= count && std::norm(boxcar(m_own, after)) > limit;
}

void TickEpochEstimator::measure() {
    m_pending = false;
    m_ready = true;
    m_result = TickEpoch{};
    m_result.blockEnd = m_blockEnd;
    const int count = static_cast<int>(m_own.size()) - 1;
    const int64_t origin = m_blockEnd - m_earlySamples - m_edge;
    if (origin < 0 || origin < m_pushed - static_cast<int64_t>(m_ring.size())) {
        m_result.reason = "the tick's samples are no longer (or not yet) at hand";
        return;
    }
    const double norm = 1.0 / (static_cast<double>(m_tickLength) * m_tickLength);
    const float ownHz = m_stationHz + m_offset;
    const float otherHz = (m_stationHz == kWwv.tickHz ? kWwvh.tickHz : kWwv.tickHz) + m_offset;
    demodulate(ownHz, origin, count, m_own);
    const Peak peak = searchPeak(origin);
    // Both filters at the epoch: where one station's tick fills its filter,
    // the other's (200 Hz away, one over the tick's length) has a null. The
    // wrong carrier finds a side lobe of the tick 2.5 ms off, 10 dB down,
    // where the right one still holds half of it (4 dB more).
    demodulate(otherHz, origin, count, m_other);
    const double ownPower = peak.power * norm;
    const double otherPower = findPeak(m_other, peak.index - m_edge, peak.index + m_edge).power * norm;
    const bool ownIsWwv = m_stationHz == kWwv.tickHz;
    m_result.wwvPower = static_cast<float>(ownIsWwv ? ownPower : otherPower);
    m_result.wwvhPower = static_cast<float>(ownIsWwv ? otherPower : ownPower);
    m_result.envelopeSample = static_cast<double>(origin + peak.index);
    const double floor = floorPower(peak);
    m_result.snrDb = static_cast<float>(
        10.0 * std::log10(std::max(peak.power - floor, 1e-30) / std::max(floor, 1e-30)));
    if (peak.power <= 0.0) {
        m_result.reason = "silence";
        return;
    }
    if (otherPower > ownPower) {
        // Its side lobe would be taken for an epoch some milliseconds off.
        m_result.reason = "the other station's tick";
        return;
    }
    if (longTone(peak, count)) {
        m_result.reason = "a tone longer than a tick";
        return;
    }

    const double edge = envelopeEdge(peak, count);
    // A sample belongs to the burst from the epoch on: the apex lies on the
    // first whole sample at or after it, half a sample late on average.
    m_result.envelopeSample = static_cast<double>(origin) + edge - 0.5;
    const double period = m_rate / ownHz;
    m_result.carrierPeriod = period;
    // At the apex the sum holds the whole burst: A/2j e^{j w (origin - epoch)}.
    const int apex = std::clamp(static_cast<int>(std::lround(edge)), 0, count - m_tickLength - 1);
    const double phase = std::arg(boxcar(m_own, apex)) + kTwoPi / 4.0;
    const double carrier = static_cast<double>(origin) - phase / kTwoPi * period;
    m_result.carrierSample = nearestOnLattice(carrier, period, m_result.envelopeSample);
    m_result.carrierLocked = m_offset == 0.0f;
    m_result.valid = true;
    if (!m_result.carrierLocked) {
        m_result.sample = m_result.envelopeSample;
        return;
    }
    // Either polarity, the candidates lie half a period apart; a set polarity
    // keeps to its own, whole periods apart.
    const bool choose = m_polarity == TickPolarity::Unknown;
    const double step = choose ? period / 2.0 : period;
    const double first = m_polarity == TickPolarity::Inverted ? carrier + period / 2.0 : carrier;
    m_result.sample = nearestOnLattice(first, step, m_result.envelopeSample);
    const double turns = (m_result.sample - carrier) / period;
    m_result.inverted = std::fabs(turns - std::round(turns)) > 0.25;
}
