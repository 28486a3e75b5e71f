#include "coherent_seconds.h"

#include <algorithm>
#include <cmath>

namespace {

using Segment = SecondClassifier::Segment;
constexpr int kSegments = SecondClassifier::kSegments;
constexpr double kRestShare = SecondClassifier::kRestShare;
// The segments and the rest before the second: A B C D, D before.
constexpr int kParts = kSegments + 1;
constexpr int kPulseAlways = 0;  // A
constexpr int kRestAlways = 3;   // D

// Each second weighs this much less a second later: the estimates span some
// 20 s, over which a fade moves the level and the card's drift the phase
// (25 ppm turns the subcarrier by 0.3 rad) by little.
constexpr double kForget = 0.95;
// The seconds the estimates hold before a second is read on them.
constexpr int kSecondsKnown = 10;
// The running phase stands this far out of its noise (in power): its error
// then costs the projection under 1 %.
constexpr double kPhaseKnown = 25.0;
// A second whose own phasor stands this far out of the noise, and turned
// from the running phase by more than kPhaseTurned (its cosine), tells of a
// phase that jumped: what was known no longer holds.
constexpr double kOwnPhaseClear = 100.0;
constexpr double kPhaseTurned = 0.5;

// As the second classifier reads the subcarrier: no noise taken below 60 dB
// under the signal.
constexpr double kNoiseFloorShare = 1e-6;
constexpr int kSymbolShapes = 4;
constexpr frames::Symbol kShapeSymbol[kSymbolShapes] = {frames::kZero, frames::kOne,
                                                        frames::kMarker, frames::kNoPulse};
constexpr int kPulseSegments[kSymbolShapes] = {1, 2, 3, 0};
// A shape misfit by more than the noise leaves (see second_classifier.cpp)
// says the second is no second as sent: its evidence weighs only what its
// fit earns.
constexpr double kFitMisfit = 4.7;

// The level is never taken as known closer than this share of itself: the
// rest's share, the fade within a second, vary a little from the model.
constexpr double kLevelSpreadFloor = 0.05;
// The level's steps are measured over some 50 s: fewer leave them
// uncertain at a low SNR by as much as they are.
constexpr double kForgetMoves = 0.98;
// A second's own level further off the running one than this many of its
// noise's standard deviations widens the spread for that second.
constexpr double kLevelOffBy = 2.0;

const Segment& partOf(const SecondClassifier& second, int j) {
    return j < kSegments ? second.segment(j) : second.restBefore();
}

double shapeOf(int pulseSegments, int j) { return j < pulseSegments ? 1.0 : kRestShare; }

// The parts' amplitudes along the phase, and their weights: blocks over the
// noise's variance along it (half the noise per block).
struct Levels {
    double level[kParts];
    double weight[kParts];
};

Levels levelsAlong(const SecondClassifier& second, std::complex<double> phase, double noise) {
    Levels levels{};
    for (int j = 0; j < kParts; ++j) {
        const Segment& part = partOf(second, j);
        if (part.blocks == 0) continue;
        const std::complex<double> sum(part.sum.real(), part.sum.imag());
        levels.level[j] = std::real(sum * std::conj(phase)) / part.blocks;
        levels.weight[j] = 2.0 * part.blocks / noise;
    }
    return levels;
}

CoherentSeconds::Reading levelOfSecond(const Levels& levels) {
    double across = 0.0, weight = 0.0;
    for (int j : {kPulseAlways, kRestAlways, kSegments}) {
        const double shape = j == kPulseAlways ? 1.0 : kRestShare;
        across += levels.weight[j] * shape * levels.level[j];
        weight += levels.weight[j] * shape * shape;
    }
    return {across / weight, 1.0 / weight};
}

// The log-likelihood of the levels under one shape, its pulse's level
// Gaussian about `level` with variance `spread`, up to a constant all
// shapes share.
double logLikelihoodOf(const Levels& levels, int pulseSegments, double level, double spread) {
    double misfit = 0.0, along = 0.0, reach = 0.0;
    for (int j = 0; j < kParts; ++j) {
        const double shape = shapeOf(pulseSegments, j);
        const double off = levels.level[j] - level * shape;
        misfit += levels.weight[j] * off * off;
        along += levels.weight[j] * shape * off;
        reach += levels.weight[j] * shape * shape;
    }
    const double widened = 1.0 + spread * reach;
    return -0.5 * (misfit - spread * along * along / widened) - 0.5 * std::log(widened);
}

// What the shape leaves unexplained at its best level, as the second
// classifier counts it.
double misfitOfShape(const Levels& levels, int pulseSegments) {
    double across = 0.0, reach = 0.0;
    for (int j = 0; j < kParts; ++j) {
        const double shape = shapeOf(pulseSegments, j);
        across += levels.weight[j] * shape * levels.level[j];
        reach += levels.weight[j] * shape * shape;
    }
    const double pulse = std::max(0.0, across / reach);
    double misfit = 0.0;
    for (int j = 0; j < kParts; ++j) {
        const double off = levels.level[j] - pulse * shapeOf(pulseSegments, j);
        misfit += 0.5 * levels.weight[j] * off * off;
    }
    return misfit;
}

std::complex<double> phasorOf(const SecondClassifier& second) {
    std::complex<double> sum;
    for (int w = 0; w < kSegments; ++w) {
        sum += std::complex<double>(second.segment(w).sum.real(), second.segment(w).sum.imag());
    }
    return sum;
}

int blocksOf(const SecondClassifier& second) {
    int blocks = 0;
    for (int w = 0; w < kSegments; ++w) blocks += second.segment(w).blocks;
    return blocks;
}

}  // namespace

void CoherentSeconds::restart() { *this = CoherentSeconds{}; }

SecondEvidence CoherentSeconds::weigh(const SecondClassifier& second) {
    for (int w = 0; w < kSegments; ++w) {
        if (second.segment(w).blocks == 0) return second.evidence();
    }
    if (phaseKnown() && phaseJumped(second)) restart();
    SecondEvidence evidence = second.evidence();
    if (phaseKnown() && m_level > 0.0 && m_levelSpread > 0.0) {
        const SecondEvidence known = weighOnWhatIsKnown(second);
        if (!clearOnItsOwn(evidence, known)) evidence = known;
    }
    learn(second);
    return evidence;
}

namespace {

// A second that stands clear on its own is read on its own level and noise
// where they say more than the running ones: in a fast fade those lag
// behind the signal (20 dB fades of 10 s at 30 dB lost four minutes in a
// hundred to them), while a second this clear has its own well measured.
constexpr float kClearOnItsOwn = 6.0f;

}  // namespace

bool CoherentSeconds::clearOnItsOwn(const SecondEvidence& own, const SecondEvidence& known) {
    const float lead = own.lead();
    return lead > kClearOnItsOwn && lead > known.lead();
}

bool CoherentSeconds::phaseKnown() const {
    const double noise = noisePerBlock();
    return m_seconds >= kSecondsKnown && noise > 0.0 &&
           std::norm(m_phase) > kPhaseKnown * noise * m_phaseBlocks;
}

double CoherentSeconds::noisePerBlock() const {
    if (m_freedom <= 0.0 || m_blocks <= 0.0) return 0.0;
    return std::max(m_scatter / m_freedom, kNoiseFloorShare * m_power / m_blocks);
}

bool CoherentSeconds::phaseJumped(const SecondClassifier& second) const {
    const double noise = noisePerBlock();
    const std::complex<double> own = phasorOf(second);
    if (std::norm(own) < kOwnPhaseClear * noise * blocksOf(second)) return false;
    return std::real(own * std::conj(m_phase)) < kPhaseTurned * std::abs(own) * std::abs(m_phase);
}

SecondEvidence CoherentSeconds::weighOnWhatIsKnown(const SecondClassifier& second) const {
    SecondEvidence evidence;
    const double noise = noisePerBlock();
    const Levels levels = levelsAlong(second, m_phase / std::abs(m_phase), noise);
    const double level = m_level;
    double spread = m_levelSpread + levelMoves();
    spread = std::max(spread, kLevelSpreadFloor * kLevelSpreadFloor * level * level);
    const Reading own = levelOfSecond(levels);
    const double off = own.level - level;
    spread = std::max(spread, off * off - kLevelOffBy * kLevelOffBy * own.variance);
    double least = INFINITY;
    for (int k = 0; k < kSymbolShapes; ++k) {
        least = std::min(least, misfitOfShape(levels, kPulseSegments[k]));
    }
    const double unexplained = std::max(1.0, least / kFitMisfit);
    for (int k = 0; k < kSymbolShapes; ++k) {
        const double ll = logLikelihoodOf(levels, kPulseSegments[k], level, spread);
        evidence.logLikelihood[kShapeSymbol[k]] = static_cast<float>(ll / unexplained);
    }
    return evidence;
}

// How far the level moves in a second beyond the noise's reach, from how
// far the readings fell from where the level was expected.
double CoherentSeconds::levelMoves() const {
    return m_moveWeight > 0.0 ? std::max(0.0, m_moves / m_moveWeight) : 0.0;
}

void CoherentSeconds::learn(const SecondClassifier& second) {
    double scatter = 0.0, power = 0.0;
    int freedom = 0;
    for (int w = 0; w < kSegments; ++w) {
        scatter += second.segment(w).scatter();
        power += second.segment(w).power;
        freedom += second.segment(w).blocks - 1;
    }
    const int blocks = blocksOf(second);
    m_scatter = kForget * m_scatter + scatter;
    m_freedom = kForget * m_freedom + freedom;
    m_power = kForget * m_power + power;
    m_blocks = kForget * m_blocks + blocks;
    m_phase = kForget * m_phase + phasorOf(second);
    m_phaseBlocks = kForget * kForget * m_phaseBlocks + blocks;
    ++m_seconds;
    const double noise = noisePerBlock();
    if (noise <= 0.0 || std::abs(m_phase) <= 0.0) return;
    followLevel(levelOfSecond(levelsAlong(second, m_phase / std::abs(m_phase), noise)));
}

// The level followed as a random walk (a Kalman filter), its steps as large
// as the readings show them.
void CoherentSeconds::followLevel(const Reading& own) {
    if (m_levelSpread <= 0.0) {
        m_level = own.level, m_levelSpread = own.variance;
        return;
    }
    const double expected = m_levelSpread + levelMoves();
    const double off = own.level - m_level;
    m_moves = kForgetMoves * m_moves + off * off - own.variance - m_levelSpread;
    m_moveWeight = kForgetMoves * m_moveWeight + 1.0;
    const double gain = expected / (expected + own.variance);
    m_level += gain * off;
    m_levelSpread = (1.0 - gain) * expected;
}
