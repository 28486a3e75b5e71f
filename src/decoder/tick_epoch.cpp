#include "tick_epoch.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTickSeconds = 0.005;
constexpr double kLongToneShare = 0.5;
// How much of each tick's floor enters the smoothed one.
constexpr double kFloorSmoothing = 0.2;

// The lattice point (origin + k * period) nearest `target`.
double nearestOnLattice(double origin, double period, double target) {
    return origin + period * std::round((target - origin) / period);
}

}  // namespace

const char* describe(TickRefusal refusal) {
    switch (refusal) {
        case TickRefusal::None: return "";
        case TickRefusal::NotAtHand: return "the tick's samples are no longer (or not yet) at hand";
        case TickRefusal::Silence: return "silence";
        case TickRefusal::OtherStation: return "the other station's tick";
        case TickRefusal::LongTone: return "a tone longer than a tick";
        case TickRefusal::TooWeak: return "too weak to tell from the noise";
        case TickRefusal::SecondInSecond: return "a second tick within the same second";
        case TickRefusal::OffTheLine: return "too far from the line";
    }
    return "";
}

TickEpochEstimator::TickEpochEstimator(float sampleRate)
    : m_rate(sampleRate),
      m_tickLength(static_cast<int>(std::floor(kTickSeconds * sampleRate))),
      m_tickTail(kTickSeconds * sampleRate - std::floor(kTickSeconds * sampleRate)),
      m_earlySamples(static_cast<int>(std::ceil(kEarlyMs * 1e-3 * sampleRate))),
      m_lateSamples(static_cast<int>(std::ceil(kLateMs * 1e-3 * sampleRate))),
      m_edge(std::max(1, static_cast<int>(std::lround(kTickSeconds * sampleRate / 16.0)))),
      m_trackedSamples(static_cast<int>(std::ceil(kTrackedMs * 1e-3 * sampleRate))),
      m_ring(ringSamples(sampleRate)) {
    const int window = wideWindow(0).count;
    m_own.assign(static_cast<size_t>(window + 1), {0.0, 0.0});
    m_other = m_own;
    for (Sums& phasors : m_phasors) phasors = m_own;
    fillPhasors();
}

// Twice the window: a measurement asked for a little late is still served.
// And 32 blocks of 10 ms, so that few blocks lie across its end.
int64_t TickEpochEstimator::ringSamples(float sampleRate) const {
    const int blocks = static_cast<int>(std::ceil(0.32 * sampleRate));
    return std::max(2 * wideWindow(0).count, blocks);
}

// Every start from kEarlyMs before the detecting block's end to kLateMs
// after it. The samples reach two tick lengths past the last start, so that
// a tone still on a tick's length after its start shows.
TickEpochEstimator::Window TickEpochEstimator::wideWindow(int64_t blockEnd) const {
    Window w;
    w.origin = blockEnd - m_earlySamples - m_edge;
    w.first = m_edge;
    w.last = m_edge + m_earlySamples + m_lateSamples;
    w.count = w.last + 2 * m_tickLength + m_edge + 2;
    return w;
}

// Only kTrackedMs either side of the fitted epoch, a fifth of the work, with
// a tick's length of starts before them for the floor.
bool TickEpochEstimator::trackedWindow(int64_t blockEnd, Window& w) const {
    if (!std::isfinite(m_predicted)) return false;
    const int64_t at = std::llround(m_predicted);
    if (at - m_trackedSamples < blockEnd - m_earlySamples ||
        at + m_trackedSamples > blockEnd + m_lateSamples)
        return false;
    w.first = 2 * m_tickLength + m_edge;
    w.origin = at - m_trackedSamples - w.first;
    w.last = w.first + 2 * m_trackedSamples;
    w.count = w.last + 2 * m_tickLength + m_edge + 2;
    return true;
}

void TickEpochEstimator::setOffset(float hz) {
    m_offset = hz;
    fillPhasors();
}

void TickEpochEstimator::expect(int64_t blockEnd, const StationProfile& station, double predicted) {
    m_pending = true;
    m_blockEnd = blockEnd;
    m_stationHz = station.tickHz;
    m_station = 0;
    for (int s = 0; s < kStations; ++s) {
        if (kStationProfiles[s]->tickHz == station.tickHz) m_station = s;
    }
    m_predicted = predicted;
    if (m_ring.arrived() >= blockEnd + lookahead()) measure();
}

void TickEpochEstimator::push(const float* samples, int count) {
    while (count > 0) {
        const int take = std::min(count, aheadRoom());
        write(samples, take);
        advance(take);
        samples += take;
        count -= take;
    }
}

// Samples arrive when advance() passes them, at the very sample a pending
// measurement becomes due, as if they came one at a time.
void TickEpochEstimator::advance(int count) {
    while (count > 0) {
        int take = count;
        if (m_pending) {
            const int64_t due = m_blockEnd + lookahead();
            const int64_t arrived = m_ring.arrived();
            if (due > arrived) take = static_cast<int>(std::min<int64_t>(take, due - arrived));
        }
        m_ring.arrive(take);
        count -= take;
        if (m_pending && m_ring.arrived() >= m_blockEnd + lookahead()) measure();
    }
}

bool TickEpochEstimator::take(TickEpoch& out) {
    if (!m_ready) return false;
    out = m_result;
    m_ready = false;
    return true;
}

// The carrier's phasors, e^{-j w n} from the window's first sample, for each
// station: a table, as a running product would chain every step on the last.
void TickEpochEstimator::fillPhasors() {
    for (int k = 0; k < kStations; ++k) {
        const double w = kTwoPi * (kStationProfiles[k]->tickHz + m_offset) / m_rate;
        for (size_t j = 0; j < m_phasors[k].size(); ++j) m_phasors[k][j] = std::polar(1.0, -w * j);
    }
}

// Demodulates `count` samples from `origin` by a carrier's phasors and keeps
// their running sums, so that any 5 ms matched-filter output is two look-ups.
void TickEpochEstimator::demodulate(const Sums& turn, int64_t origin, int count, Sums& sums) {
    double sumRe = 0.0, sumIm = 0.0;
    sums[0] = {0.0, 0.0};
    for (int j = 0; j < count; ++j) {
        const double x = m_ring.at(origin + j);
        sumRe += x * turn[j].real();
        sumIm += x * turn[j].imag();
        sums[j + 1] = {sumRe, sumIm};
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
    Peak best{from, 0.0};
    for (int i = from; i <= to; ++i) {
        const double p = std::norm(boxcar(sums, i));
        if (p > best.power) best = {i, p};
    }
    return best;
}

// The matched filter's output is a triangle whose apex is the burst's start.
// The apex is where the early and late outputs, `m_edge` either side, are
// equal; a short spacing keeps most of the noise common to both.
double TickEpochEstimator::envelopeEdge(const Peak& peak, const Window& w) const {
    const int lo = m_edge;
    const int hi = w.count - m_tickLength - m_edge - 2;
    auto earlyLate = [&](int i) {
        return std::abs(boxcar(m_own, i - m_edge)) - std::abs(boxcar(m_own, i + m_edge));
    };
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

// The floor: the mean matched-filter power away from the burst, smoothed
// from tick to tick (a tracked window holds only a tick's length of it).
void TickEpochEstimator::updateFloor(const Peak& peak, const Window& w) {
    double sum = 0.0;
    int n = 0;
    // Outputs closer than the early-late spacing are much the same.
    for (int i = 0; i + m_tickLength + 1 < w.count; i += m_edge) {
        if (std::abs(i - peak.index) <= m_tickLength + m_edge) continue;
        sum += std::norm(boxcar(m_own, i));
        ++n;
    }
    if (n == 0) return;
    const double floor = sum / n;
    m_floor = m_floor > 0.0 ? (1.0 - kFloorSmoothing) * m_floor + kFloorSmoothing * floor : floor;
}

// A burst that still sounds a tick's length after its peak is the minute or
// hour tone: its envelope has no peak to speak of. (The window always
// reaches that far.)
bool TickEpochEstimator::longTone(const Peak& peak, const Window& w) const {
    const int after = std::min(peak.index + m_tickLength, w.count - m_tickLength - 2);
    return std::norm(boxcar(m_own, after)) > kLongToneShare * peak.power;
}

void TickEpochEstimator::measure() {
    m_pending = false;
    m_ready = true;
    m_result = TickEpoch{};
    m_result.blockEnd = m_blockEnd;
    Window w;
    if (!trackedWindow(m_blockEnd, w)) w = wideWindow(m_blockEnd);
    if (!m_ring.holds(w.origin, w.count)) {
        m_result.reason = TickRefusal::NotAtHand;
        return;
    }
    const float ownHz = m_stationHz + m_offset;
    demodulate(m_phasors[m_station], w.origin, w.count, m_own);
    const Peak peak = findPeak(m_own, w.first, w.last);
    m_result.envelopeSample = static_cast<double>(w.origin + peak.index);
    updateFloor(peak, w);
    m_result.snrDb = static_cast<float>(
        10.0 * std::log10(std::max(peak.power - m_floor, 1e-30) / std::max(m_floor, 1e-30)));
    if (peak.power <= 0.0) {
        m_result.reason = TickRefusal::Silence;
        return;
    }
    if (!measureStations(peak, w)) {
        // Its side lobe would be taken for an epoch some milliseconds off.
        m_result.reason = TickRefusal::OtherStation;
        return;
    }
    if (longTone(peak, w)) {
        m_result.reason = TickRefusal::LongTone;
        m_result.tone = true;
        return;
    }
    measureEpoch(peak, w, ownHz);
}

// Every station's filter at the epoch: where one station's tick fills its
// filter, another's (200 Hz away, one over the tick's length) has a null.
// The wrong carrier finds a side lobe of the tick 2.5 ms off, 10 dB down,
// where the right one still holds half of it (4 dB more). False when another
// station's filter holds more.
bool TickEpochEstimator::measureStations(const Peak& peak, const Window& w) {
    const double norm = 1.0 / (static_cast<double>(m_tickLength) * m_tickLength);
    const int span = 2 * m_edge;
    const double ownPower = peak.power * norm;
    m_result.stationPower[m_station] = static_cast<float>(ownPower);
    bool own = true;
    for (int s = 0; s < kStations; ++s) {
        if (s == m_station) continue;
        demodulate(m_phasors[s], w.origin + peak.index - m_edge, span + m_tickLength + 2, m_other);
        const double otherPower = findPeak(m_other, 0, span).power * norm;
        m_result.stationPower[s] = static_cast<float>(otherPower);
        own = own && otherPower <= ownPower;
    }
    return own;
}

void TickEpochEstimator::measureEpoch(const Peak& peak, const Window& w, float ownHz) {
    const double edge = envelopeEdge(peak, w);
    // A sample belongs to the burst from the epoch on: the apex lies on the
    // first whole sample at or after it, half a sample late on average.
    m_result.envelopeSample = static_cast<double>(w.origin) + edge - 0.5;
    const double period = m_rate / ownHz;
    m_result.carrierPeriod = period;
    // At the apex the sum holds the whole burst: A/2j e^{j w (origin - epoch)}.
    const int apex = std::clamp(static_cast<int>(std::lround(edge)), 0, w.count - m_tickLength - 1);
    const double phase = std::arg(boxcar(m_own, apex)) + kTwoPi / 4.0;
    const double carrier = static_cast<double>(w.origin) - phase / kTwoPi * period;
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
