#include "second_classifier.h"

#include <algorithm>
#include <cmath>

namespace {

using Segment = SecondClassifier::Segment;
constexpr int kSegments = SecondClassifier::kSegments;
constexpr float kRestShare = SecondClassifier::kRestShare;

struct Span {
    int first, last;  // blocks after the tick
};
constexpr Span kSpans[kSegments] = {{3, 19}, {21, 49}, {51, 79}, {81, 94}};
constexpr int kClosesAt = 95;
constexpr int kRest = 3;  // D
constexpr frames::Symbol kSymbolOfEdge[kSegments - 1] = {frames::kZero, frames::kOne,
                                                         frames::kMarker};

// An edge: the pulse stands above its rest by more than a fade can move
// the level within a second (4 dB in power; the pulse stands 10 dB above),
// and by more than the noise does (in its standard deviations).
constexpr float kEdgeContrast = 1.58f;
constexpr float kEdgeSignificance = 2.5f;
// A second without an edge rests throughout only when the subcarrier stands
// out of the noise: the whole second's detection over the noise's.
constexpr float kRestPresent = 8.0f;
// Below any real power; keeps silence from dividing zero by zero.
constexpr float kFaintest = 1e-20f;
// The noise is never taken for less than this share of the second's own
// power per block (60 dB down): audio without noise (a generator's, in
// 16-bit samples or not) can hold the very same subcarrier phasor in every
// block of a segment, and with no scatter at all every split with a step
// would be infinitely significant, the last of them taken. No receiver's
// audio holds its subcarrier this far above the noise in 10 ms; what float
// rounding leaves of the scatter of such blocks stays just below it.
constexpr float kNoiseFloorShare = 1e-6f;

// How many segments each symbol's pulse covers: 0 A, 1 A B, marker A B C,
// no pulse none.
constexpr int kSymbolShapes = 4;
constexpr frames::Symbol kShapeSymbol[kSymbolShapes] = {frames::kZero, frames::kOne,
                                                        frames::kMarker, frames::kNoPulse};
constexpr int kPulseSegments[kSymbolShapes] = {1, 2, 3, 0};
// What the symbol sent leaves of the five levels unexplained, in the noise
// alone: half a chi-square of four degrees, 2 on average, and less than this
// nineteen times in twenty. A second whose best shape misfits by more is no
// second as sent (it straddles two, or a fade or a crash bends it): the
// noise is taken as large as the misfit says, so that its evidence weighs
// only as much as its fit earns.
constexpr float kFitMisfit = 4.7f;

int segmentAt(int64_t s) {
    for (int w = 0; w < kSegments; ++w) {
        if (s >= kSpans[w].first && s <= kSpans[w].last) return w;
    }
    return -1;
}

// The noise power per block, from the blocks' scatter within each segment,
// and at least its floor under the second's power.
float noisePerBlock(const Segment segments[]) {
    float scatter = 0.0f, power = 0.0f;
    int freedom = 0, blocks = 0;
    for (int w = 0; w < kSegments; ++w) {
        scatter += segments[w].scatter();
        power += segments[w].power;
        freedom += segments[w].blocks - 1;
        blocks += segments[w].blocks;
    }
    if (freedom <= 0) return 0.0f;
    const float floor = kNoiseFloorShare * power / static_cast<float>(blocks);
    return std::max(scatter / static_cast<float>(freedom), floor);
}

// Each segment's subcarrier amplitude along the second's phase: projected on
// the phase, only half the noise remains, and a segment at rest keeps its
// sign. The rest just before the second (D of the previous one) is read
// along too: with it the rest on both sides of a pulse counts, and a fade
// tilts the two alike.
struct Levels {
    float amplitude[kSegments];
    float blocks[kSegments];
    float restBefore, restBlocksBefore;
    float noise;  // per block
};

float along(const Segment& segment, std::complex<float> phase) {
    if (segment.blocks == 0) return 0.0f;
    return std::real(segment.sum * std::conj(phase)) / static_cast<float>(segment.blocks);
}

Levels levelsAlong(std::complex<float> phase, const Segment segments[], const Segment& before,
                   float noise) {
    Levels levels{};
    for (int w = 0; w < kSegments; ++w) {
        levels.amplitude[w] = along(segments[w], phase);
        levels.blocks[w] = static_cast<float>(segments[w].blocks);
    }
    levels.restBefore = along(before, phase);
    levels.restBlocksBefore = static_cast<float>(before.blocks);
    levels.noise = noise;
    return levels;
}

// The pulse falling after segment e: the segments up to e against the rest
// after them and before the second, in the noise's standard deviations
// (negative: the rest stands higher). Parts that differ by less than a fade
// could make them are no edge.
float splitAfter(const Levels& levels, int e) {
    float on = 0.0f, onBlocks = 0.0f;
    float off = levels.restBefore * levels.restBlocksBefore, offBlocks = levels.restBlocksBefore;
    for (int w = 0; w < kSegments; ++w) {
        (w <= e ? on : off) += levels.blocks[w] * levels.amplitude[w];
        (w <= e ? onBlocks : offBlocks) += levels.blocks[w];
    }
    on /= onBlocks, off /= offBlocks;
    const float step = on - off;
    if (step > 0.0f && on < kEdgeContrast * off) return 0.0f;
    if (step < 0.0f && off < kEdgeContrast * on) return 0.0f;
    const float spread = std::sqrt(levels.noise / 2.0f * (1.0f / onBlocks + 1.0f / offBlocks));
    // With the noise's floor under the second's power, only a silent second
    // leaves no spread: it has no edge.
    return spread > 0.0f ? step / spread : 0.0f;
}

// The whole second's detection over the noise's: a subcarrier resting all
// second still adds up coherently.
bool restStandsOut(std::complex<float> second, int blocks, float noise) {
    const float detection = std::norm(second) / static_cast<float>(blocks);
    return detection > kRestPresent * noise && detection > kFaintest;
}

// The misfit of the levels to one symbol's shape, its pulse's amplitude
// fitted (at least 0): in the noise's variance along the phase, so that its
// negative is the log-likelihood up to a constant all shapes share. Held
// level across the second: a shape that follows a fade's tilt too reads
// the weak seconds worse than it reads the faded ones better.
float misfitOfShape(const Levels& levels, int pulseSegments) {
    float level[kSegments + 1], blocks[kSegments + 1], shape[kSegments + 1];
    for (int w = 0; w < kSegments; ++w) {
        level[w] = levels.amplitude[w];
        blocks[w] = levels.blocks[w];
        shape[w] = w < pulseSegments ? 1.0f : kRestShare;
    }
    level[kSegments] = levels.restBefore;
    blocks[kSegments] = levels.restBlocksBefore;
    shape[kSegments] = kRestShare;
    float across = 0.0f, weight = 0.0f;
    for (int w = 0; w <= kSegments; ++w) {
        across += blocks[w] * shape[w] * level[w];
        weight += blocks[w] * shape[w] * shape[w];
    }
    const float pulse = std::max(0.0f, across / weight);
    float misfit = 0.0f;
    for (int w = 0; w <= kSegments; ++w) {
        const float off = level[w] - pulse * shape[w];
        misfit += blocks[w] * off * off;
    }
    return misfit / levels.noise;
}

}  // namespace

frames::Symbol SecondEvidence::mostLikely(bool holeAllowed) const {
    frames::Symbol best = frames::kZero;
    for (frames::Symbol s : {frames::kOne, frames::kMarker, frames::kNoPulse}) {
        if (s == frames::kNoPulse && !holeAllowed) continue;
        if (of(s) > of(best)) best = s;
    }
    return best;
}

float SecondEvidence::lead() const {
    float best = -INFINITY, next = -INFINITY;
    for (frames::Symbol s : kShapeSymbol) {
        const float ll = of(s);
        next = std::max(next, std::min(best, ll));
        best = std::max(best, ll);
    }
    return best - next;
}

void SecondClassifier::Segment::add(std::complex<float> phasor) {
    sum += phasor;
    power += std::norm(phasor);
    ++blocks;
}

float SecondClassifier::Segment::scatter() const {
    if (blocks < 2) return 0.0f;
    const float spread = power - std::norm(sum) / static_cast<float>(blocks);
    return spread > 0.0f ? spread : 0.0f;
}

SecondClassifier::SecondClassifier(int blockSize) : m_blockSize(blockSize) {}

void SecondClassifier::restart() {
    // A second that never closed leaves no rest just before the next.
    if (!m_closed) m_previousRest = Segment{};
    m_closed = false;
    for (Segment& segment : m_segments) segment = Segment{};
}

bool SecondClassifier::onBlock(std::complex<float> subcarrier, int64_t s, frames::Symbol& symbol) {
    const int w = segmentAt(s);
    if (w >= 0) m_segments[w].add(subcarrier);
    if (s != kClosesAt) return false;
    const Segment& rest = m_segments[kRest];
    // Over the samples it spans, |kB mean|^2 / (kB).
    const float k = static_cast<float>(rest.blocks);
    m_quietLevel = k > 0.0f ? std::norm(rest.sum) * static_cast<float>(m_blockSize) / k : 0.0f;
    symbol = classify();
    m_evidence = weigh();
    m_previousSecond = std::complex<float>{};
    for (const Segment& segment : m_segments) m_previousSecond += segment.sum;
    m_restBefore = m_previousRest;
    m_previousRest = rest;
    m_closed = true;
    return true;
}

// The falling edge is the strongest split that stands out of both the fade
// and the noise; with none, and no rise either, the subcarrier rested all
// second.
frames::Symbol SecondClassifier::classify() const {
    std::complex<float> second;
    int blocks = 0;
    for (const Segment& segment : m_segments) {
        if (segment.blocks == 0) return frames::kUnreadable;
        second += segment.sum;
        blocks += segment.blocks;
    }
    const std::complex<float> phase = second + m_previousSecond;
    if (std::abs(phase) <= 0.0f) return frames::kUnreadable;
    const float noise = noisePerBlock(m_segments);
    const Levels levels = levelsAlong(phase / std::abs(phase), m_segments, m_previousRest, noise);
    int edge = -1;
    float strongest = kEdgeSignificance;
    bool flat = true;
    for (int e = 0; e + 1 < kSegments; ++e) {
        const float split = splitAfter(levels, e);
        flat = flat && std::fabs(split) < kEdgeSignificance;
        if (split >= strongest) edge = e, strongest = split;
    }
    if (edge >= 0) return kSymbolOfEdge[edge];
    if (flat && restStandsOut(second, blocks, noise)) return frames::kNoPulse;
    return frames::kUnreadable;
}

SecondEvidence SecondClassifier::weigh() const {
    SecondEvidence evidence;
    std::complex<float> second;
    for (const Segment& segment : m_segments) {
        if (segment.blocks == 0) return evidence;
        second += segment.sum;
    }
    const std::complex<float> phase = second + m_previousSecond;
    const float noise = noisePerBlock(m_segments);
    if (std::abs(phase) <= 0.0f || noise <= kFaintest) return evidence;
    const Levels levels = levelsAlong(phase / std::abs(phase), m_segments, m_previousRest, noise);
    float misfit[kSymbolShapes];
    for (int k = 0; k < kSymbolShapes; ++k) misfit[k] = misfitOfShape(levels, kPulseSegments[k]);
    const float least = *std::min_element(misfit, misfit + kSymbolShapes);
    const float unexplained = std::max(1.0f, least / kFitMisfit);
    for (int k = 0; k < kSymbolShapes; ++k) {
        evidence.logLikelihood[kShapeSymbol[k]] = -misfit[k] / unexplained;
    }
    return evidence;
}

int widthOfSymbol(frames::Symbol symbol) {
    switch (symbol) {
        case frames::kZero: return 200;
        case frames::kOne: return 500;
        case frames::kMarker: return 800;
        default: return 0;
    }
}
