#include "tick_fold.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kGridMs = 0.125;
constexpr double kTickMs = 5.0;

double toDb(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace

double FoldedEpoch::epochNear(double at) const {
    if (secondSamples <= 0) return sample;
    return sample + std::round((at - sample) / secondSamples) * secondSamples;
}

bool FoldedEpoch::sure() const { return found() && cycleSigmas >= TickFold::kSureCycleSigmas; }

const char* describe(FoldedEpoch::State state) {
    switch (state) {
        case FoldedEpoch::State::Unlocked: return "the seconds' phase is not locked";
        case FoldedEpoch::State::LineFiner: return "the ticks' line is finer";
        case FoldedEpoch::State::TooFew: return "too few seconds folded";
        case FoldedEpoch::State::TooWeak: return "the folded tick is too weak";
        case FoldedEpoch::State::CycleUnsure: return "the carrier cycle is not sure";
        case FoldedEpoch::State::Found: return "found";
    }
    return "?";
}

TickFold::TickFold(float sampleRate)
    : m_rate(sampleRate),
      m_grid(std::max(1, static_cast<int>(std::lround(kGridMs * 1e-3 * sampleRate)))) {
    // The tick's length in whole grid steps: an envelope a few percent off
    // moves no carrier.
    m_tickLength = m_grid * std::max(1, static_cast<int>(std::lround(kTickMs * 1e-3 * sampleRate / m_grid)));
    m_reach = static_cast<int>(std::ceil(kReachMs * 1e-3 * sampleRate / m_grid)) * m_grid;
    m_points = 2 * m_reach / m_grid + 1;
    const int window = 2 * m_reach + m_tickLength;
    m_sums.assign(static_cast<size_t>(window / m_grid + 1), Complex{});
    m_turnRe.assign(static_cast<size_t>(window), 0.0);
    m_turnIm.assign(static_cast<size_t>(window), 0.0);
    m_filter.assign(static_cast<size_t>(kSeconds * m_points), Complex{});
    m_shift.assign(kSeconds, 0.0);
    m_rot.assign(kSeconds, Complex{});
    m_base.assign(kSeconds, 0);
    m_nearWeight.assign(kSeconds, Complex{});
    m_farWeight.assign(kSeconds, Complex{});
}

void TickFold::reset(FoldedEpoch::State why) {
    m_count = 0;
    m_sinceMeasured = 0;
    m_newest = -1;
    m_measuredCount = 0;
    m_measuredNewest = -1;
    m_epoch = FoldedEpoch{};
    m_epoch.state = why;
}

bool TickFold::due(int64_t arrived, double secondSamples) const {
    if (m_count == 0) return true;
    const double next = m_held[m_newest].predicted + secondSamples - kSearchMs * 1e-3 * m_rate;
    return static_cast<double>(arrived) >= next + static_cast<double>(lookahead());
}

bool TickFold::follow(const SampleRing& ring, double predicted, double secondSamples,
                      float tickHz) {
    if (tickHz != m_tickHz) {
        reset();
        m_tickHz = tickHz;
        m_w = kTwoPi * tickHz / m_rate;
        for (size_t j = 0; j < m_turnRe.size(); ++j) {
            m_turnRe[j] = std::cos(m_w * static_cast<double>(j));
            m_turnIm[j] = -std::sin(m_w * static_cast<double>(j));
        }
    }
    if (predicted + static_cast<double>(lookahead()) > static_cast<double>(ring.arrived()))
        return false;
    if (m_count > 0 && predicted - m_held[m_newest].predicted < secondSamples / 2) return false;
    const int64_t from = std::llround(predicted) - m_reach;
    if (!ring.holds(from, static_cast<int>(m_turnRe.size()))) return false;
    if (!continues(predicted, secondSamples)) reset();
    foldSecond(ring, predicted, secondSamples);
    if (m_count <= kFirstSeconds || ++m_sinceMeasured >= kMeasureSeconds) {
        m_sinceMeasured = 0;
        measure(secondSamples);
    }
    return true;
}

// A prediction that is not a whole number of seconds from the newest held
// (within the search) is the phase found elsewhere: the seconds held are at
// no known place against it.
bool TickFold::continues(double predicted, double secondSamples) const {
    if (m_count == 0) return true;
    const double since = predicted - m_held[m_newest].predicted;
    const double seconds = std::round(since / secondSamples);
    const double off = std::fabs(since - seconds * secondSamples);
    return seconds >= 1 && seconds <= kSeconds && off < kSearchMs * 1e-3 * m_rate;
}

// The window demodulated relative to the prediction, so that its phase is
// the tick's place against it: by the phasors from the window's first
// sample, turned once at the end by where that sample lies against the
// prediction. The matched filter at each grid start is then two running
// sums a whole number of grid steps apart.
void TickFold::foldSecond(const SampleRing& ring, double predicted, double secondSamples) {
    const int64_t centre = std::llround(predicted);
    const int64_t from = centre - m_reach;
    double sumRe = 0, sumIm = 0;
    int j = 0;
    m_sums[0] = Complex{};
    for (size_t g = 1; g < m_sums.size(); ++g) {
        for (const int end = j + m_grid; j < end; ++j) {
            const double x = ring.at(from + j);
            sumRe += x * m_turnRe[static_cast<size_t>(j)];
            sumIm += x * m_turnIm[static_cast<size_t>(j)];
        }
        m_sums[g] = Complex(sumRe, sumIm);
    }
    const Complex turn = std::polar(1.0, -m_w * (static_cast<double>(from) - predicted));
    const int64_t index =
        m_count == 0 ? 0
                     : m_held[m_newest].index +
                           std::llround((predicted - m_held[m_newest].predicted) / secondSamples);
    m_newest = (m_newest + 1) % kSeconds;
    m_count = std::min(m_count + 1, kSeconds);
    m_held[m_newest] = {predicted, index, static_cast<double>(centre) - predicted};
    Complex* filter = &m_filter[static_cast<size_t>(m_newest * m_points)];
    const int tick = m_tickLength / m_grid;
    for (int i = 0; i < m_points; ++i) {
        filter[i] = turn * (m_sums[static_cast<size_t>(i + tick)] - m_sums[static_cast<size_t>(i)]);
    }
}

// The held second's matched filter for a start u samples after its
// prediction, between grid points; nothing outside its grid.
TickFold::Complex TickFold::at(int slot, double u) const {
    const double g = (u - m_held[slot].gridOffset + m_reach) / m_grid;
    const double i = std::floor(g);
    if (i < 0 || i + 1 >= m_points) return Complex{};
    const double f = g - i;
    const Complex* filter = &m_filter[static_cast<size_t>(slot * m_points + static_cast<int>(i))];
    return filter[0] * (1.0 - f) + filter[1] * f;
}

// Each held second's place on the line with this slope (samples a second
// beyond the phase's), against its own prediction, and the turn that moves
// its phase there; and for the envelope's search, whose starts lie whole
// grid steps apart, the grid point and the weights of it and the next.
void TickFold::alignOn(double slope) {
    for (int s = 0; s < m_count; ++s) {
        const double k = static_cast<double>(m_held[s].index);
        const double line = m_anchor + (k - static_cast<double>(m_anchorIndex)) * m_second +
                            slope * (k - m_meanIndex);
        m_shift[s] = line - m_held[s].predicted;
        m_rot[s] = std::polar(1.0, m_w * m_shift[s]);
        const double g = (m_shift[s] - m_held[s].gridOffset + m_reach) / m_grid;
        const double base = std::floor(g);
        m_base[s] = static_cast<int>(base);
        m_nearWeight[s] = m_rot[s] * (1.0 - (g - base));
        m_farWeight[s] = m_rot[s] * (g - base);
    }
}

// The fold at starts i * sweepGrid grid steps from the line, |i| <= n.
void TickFold::sweep(int n, int sweepGrid, Complex* out) const {
    double re[2 * kMaxSearch + 1] = {}, im[2 * kMaxSearch + 1] = {};
    for (int s = 0; s < m_count; ++s) {
        const Complex* filter = &m_filter[static_cast<size_t>(s * m_points)];
        const double nearRe = m_nearWeight[s].real(), nearIm = m_nearWeight[s].imag();
        const double farRe = m_farWeight[s].real(), farIm = m_farWeight[s].imag();
        for (int i = -n; i <= n; ++i) {
            const int at = m_base[s] + sweepGrid * i;
            if (at < 0 || at + 1 >= m_points) continue;
            const Complex a = filter[at], b = filter[at + 1];
            re[i + n] += nearRe * a.real() - nearIm * a.imag() + farRe * b.real() - farIm * b.imag();
            im[i + n] += nearRe * a.imag() + nearIm * a.real() + farRe * b.imag() + farIm * b.real();
        }
    }
    for (int i = 0; i <= 2 * n; ++i) out[i] = Complex(re[i], im[i]);
}

TickFold::Complex TickFold::folded(double u) const {
    Complex sum{};
    for (int s = 0; s < m_count; ++s) sum += m_rot[s] * at(s, u + m_shift[s]);
    return sum;
}

double TickFold::incoherent(double u) const {
    double sum = 0;
    for (int s = 0; s < m_count; ++s) sum += std::norm(at(s, u + m_shift[s]));
    return sum;
}

// The slope for which the seconds at the folded tick add up best: a turn
// of each second's phase by its distance from the middle, tried in steps
// that turn the ends of the fold by a quarter of a cycle, between which a
// parabola finds it.
double TickFold::bestSlope(double u) const {
    double first = m_held[0].index, last = first;
    for (int s = 0; s < m_count; ++s) {
        first = std::min(first, static_cast<double>(m_held[s].index));
        last = std::max(last, static_cast<double>(m_held[s].index));
    }
    const double period = kTwoPi / m_w;
    const double step = period / (4.0 * (last - first + 1.0));
    const double reach = kDriftReachPpm * 1e-6 * m_second;
    const int steps = std::min(kSlopes / 2, static_cast<int>(std::ceil(reach / step)));
    double re[kSlopes + 1] = {}, im[kSlopes + 1] = {};
    for (int s = 0; s < m_count; ++s) {
        const double k = static_cast<double>(m_held[s].index) - m_meanIndex;
        const Complex first = m_rot[s] * at(s, u + m_shift[s]) * std::polar(1.0, -m_w * steps * step * k);
        double turnRe = first.real(), turnIm = first.imag();
        const double byRe = std::cos(m_w * step * k), byIm = std::sin(m_w * step * k);
        for (int m = 0; m <= 2 * steps; ++m) {
            re[m] += turnRe;
            im[m] += turnIm;
            const double r = turnRe * byRe - turnIm * byIm;
            turnIm = turnRe * byIm + turnIm * byRe;
            turnRe = r;
        }
    }
    double sums[kSlopes + 1];
    for (int m = 0; m <= 2 * steps; ++m) sums[m] = re[m] * re[m] + im[m] * im[m];
    int best = 0;
    for (int m = 1; m <= 2 * steps; ++m)
        if (sums[m] > sums[best]) best = m;
    double offset = 0;
    if (best > 0 && best < 2 * steps) {
        const double a = sums[best - 1], b = sums[best], c = sums[best + 1];
        const double curve = a - 2 * b + c;
        if (curve < 0) offset = 0.5 * (a - c) / curve;
    }
    return (best - steps + offset) * step;
}

// The folded envelope's apex within the search, from a triangle through its
// highest point and the two beside it.
double TickFold::envelopePeak(int sweepGrid) const {
    const int step = sweepGrid * m_grid;
    const int n = std::min(kMaxSearch, static_cast<int>(kSearchMs * 1e-3 * m_rate / step));
    Complex sums[2 * kMaxSearch + 1];
    sweep(n, sweepGrid, sums);
    double height[2 * kMaxSearch + 1];
    int best = 0;
    for (int i = 0; i <= 2 * n; ++i) {
        height[i] = std::abs(sums[i]);
        if (height[i] > height[best]) best = i;
    }
    double offset = 0;
    if (best > 0 && best < 2 * n) {
        const double a = height[best - 1], b = height[best], c = height[best + 1];
        const double low = std::min(a, c);
        if (b > low) offset = 0.5 * (c - a) / (b - low);
    }
    return (best - n + offset) * step;
}

// The tick's start against the line where the carrier's phase puts it,
// the cycle nearest `near`.
double TickFold::carrierEpoch(double near) const {
    const double period = kTwoPi / m_w;
    const double d = (-kTwoPi / 4 - std::arg(folded(near))) / m_w;
    return d + period * std::round((near - d) / period);
}

// How well a tick starting at d (against the line) fits the fold: the real
// correlation with the tick as sent.
double TickFold::cycleScore(double d) const {
    return -std::imag(folded(d) * std::polar(1.0, m_w * d));
}

void TickFold::measure(double secondSamples) {
    m_epoch.seconds = m_count;
    m_epoch.state = FoldedEpoch::State::TooFew;
    if (m_count < kFirstSeconds) return;
    m_second = secondSamples;
    m_anchor = m_held[m_newest].predicted;
    m_anchorIndex = m_held[m_newest].index;
    m_meanIndex = 0;
    for (int s = 0; s < m_count; ++s) m_meanIndex += static_cast<double>(m_held[s].index);
    m_meanIndex /= m_count;

    // The envelope, smeared by a slope not yet known, is looked for
    // coarsely at first.
    alignOn(0.0);
    const double slope = bestSlope(envelopePeak(2 * kSweepGrid));
    alignOn(slope);
    const double envelope = envelopePeak(kSweepGrid);

    // The carrier's cycles near the envelope's apex, each scored as a whole
    // tick starting there: the best, and the best of the others.
    const double period = kTwoPi / m_w;
    const double nearest = carrierEpoch(envelope);
    double best = nearest, bestScore = cycleScore(nearest), nextScore = -1e300;
    for (int c = -2; c <= 2; ++c) {
        if (c == 0) continue;
        const double d = nearest + c * period;
        const double score = cycleScore(d);
        if (score > bestScore) {
            nextScore = bestScore;
            bestScore = score;
            best = d;
        } else {
            nextScore = std::max(nextScore, score);
        }
    }
    const double d = carrierEpoch(best);

    // The tick's power and the noise's in one second, from the folded
    // power and the seconds' powers at the tick.
    const double n = m_count;
    const double coherent = std::norm(folded(d)), powers = incoherent(d);
    const double tick = (coherent - powers) / (n * (n - 1));
    const double noise = powers / n - tick;
    if (tick <= 0 || noise <= 0) {
        m_epoch.state = FoldedEpoch::State::TooWeak;
        m_epoch.snrDb = m_epoch.tickSnrDb = -99.0f;
        return;
    }
    m_epoch.tickSnrDb = static_cast<float>(toDb(2.0 * tick / noise));
    m_epoch.snrDb = static_cast<float>(toDb(2.0 * n * tick / noise));
    const double k = std::floor(m_meanIndex);
    m_epoch.secondSamples = m_second + slope;
    m_epoch.sample = m_anchor + (k - static_cast<double>(m_anchorIndex)) * m_second +
                     slope * (k - m_meanIndex) + d;
    m_epoch.newestSample =
        m_epoch.sample + (static_cast<double>(m_anchorIndex) - k) * m_epoch.secondSamples;
    // One carrier cycle more or less changes the correlation by the cycle
    // at each end of the tick.
    const double spread = std::sqrt(period * n * noise / m_tickLength);
    m_epoch.cycleSigmas = static_cast<float>((bestScore - nextScore) / spread);
    if (m_epoch.snrDb < kFoundDb) {
        m_epoch.state = FoldedEpoch::State::TooWeak;
    } else if (m_epoch.cycleSigmas < kCycleSigmas) {
        m_epoch.state = FoldedEpoch::State::CycleUnsure;
    } else {
        m_epoch.state = FoldedEpoch::State::Found;
        if (m_epoch.sure()) followLine(static_cast<int64_t>(k));
    }
}

// A line through a minute and more of sure measurements gives the epoch at
// the newest one and the second. A measurement half a carrier cycle off it
// chose another cycle, or the ticks moved: the line begins again there.
constexpr int64_t kLineSeconds = 60;

void TickFold::followLine(int64_t index) {
    const Measured newest{index, m_epoch.sample};
    if (m_measuredCount > 0) {
        const Measured& last = m_measured[m_measuredNewest];
        const double expected =
            last.sample + static_cast<double>(index - last.index) * m_epoch.secondSamples;
        if (std::fabs(newest.sample - expected) > 0.5 * kTwoPi / m_w) m_measuredCount = 0;
    }
    m_measuredNewest = (m_measuredNewest + 1) % kLineMeasurements;
    m_measured[m_measuredNewest] = newest;
    m_measuredCount = std::min(m_measuredCount + 1, kLineMeasurements);
    const int oldest = (m_measuredNewest - m_measuredCount + 1 + kLineMeasurements) % kLineMeasurements;
    if (index - m_measured[oldest].index < kLineSeconds) return;

    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int j = 0; j < m_measuredCount; ++j) {
        const Measured& m = m_measured[(oldest + j) % kLineMeasurements];
        const double x = static_cast<double>(m.index - index);
        const double y = m.sample - newest.sample;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double n = m_measuredCount;
    const double second = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double atNewest = (sy - second * sx) / n;
    m_epoch.sample = newest.sample + atNewest;
    m_epoch.secondSamples = second;
    m_epoch.newestSample =
        m_epoch.sample + static_cast<double>(m_anchorIndex - index) * m_epoch.secondSamples;
}
