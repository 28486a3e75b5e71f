#include "seconds_phase.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kSecondMs = 1000.0;
// A slot this many slots from the peak or more holds none of the tick: its
// window (10 ms) ends 7.5 ms from the tick's centre.
constexpr int kClearOfTick = 5;
// The fit looks this far either side of the expected centre, on the slots
// this far either side of it: the tick's shape and a little floor.
constexpr double kFindReachMs = 5.0;
// A second moves the tick by microseconds: the tracking fit need not chase
// the noise further.
constexpr double kTrackReachMs = 1.0;
constexpr double kFitStepMs = 0.05;
constexpr int kFitSlots = 3;

int wrapSlot(int slot) {
    return (slot % SecondsPhase::kSlots + SecondsPhase::kSlots) % SecondsPhase::kSlots;
}

// From `from` to `to` the short way round the second, in ms.
double aroundSecond(double to, double from) {
    double d = std::fmod(to - from, kSecondMs);
    if (d > kSecondMs / 2) d -= kSecondMs;
    if (d < -kSecondMs / 2) d += kSecondMs;
    return d;
}

// What a 10 ms window centred `offMs` from a 5 ms tick's centre holds of the
// tick's power: all of it while the tick lies whole inside, then the square
// of the share of the tick inside, since the detection sums amplitude.
double tickInWindow(double offMs) {
    const double inside = std::clamp(7.5 - std::fabs(offMs), 0.0, 5.0) / 5.0;
    return inside * inside;
}

}  // namespace

SecondsPhase::SecondsPhase(int blockSize) : m_samplesPerMs(static_cast<double>(blockSize) / 10.0) {}

bool SecondsPhase::onBlock(const BlockPowers& powers) {
    const int block = static_cast<int>(m_blocks % 100);
    ++m_blocks;
    m_second[2 * block] = powers.tickAcrossEdge;
    m_second[2 * block + 1] = powers.tick;
    if (block != 99) return false;
    foldSecond();
    decide();
    return true;
}

void SecondsPhase::foldSecond() {
    std::copy(m_second, m_second + kSlots, m_scratch);
    std::nth_element(m_scratch, m_scratch + kSlots / 2, m_scratch + kSlots);
    // The median of exponentially distributed noise powers is ln 2 of their
    // mean. A second of silence carries nothing, and no noise either.
    const double noise = static_cast<double>(m_scratch[kSlots / 2]) / std::log(2.0);
    m_seconds = std::min(m_seconds + 1, kMemorySeconds);
    const double weight = 1.0 / m_seconds;
    for (int s = 0; s < kSlots; ++s) {
        m_heard[s] = noise > 0.0 ? static_cast<float>(m_second[s] / noise) : 0.0f;
        m_profile[s] += weight * (m_heard[s] - m_profile[s]);
    }
    // A noise power divided by its mean has a variance of one.
    m_noiseVariance = (1.0 - weight) * (1.0 - weight) * m_noiseVariance + weight * weight;
}

void SecondsPhase::decide() {
    if (m_state == State::Searching)
        searchPeak();
    else
        trackPeak();
}

void SecondsPhase::searchPeak() {
    const int peak = highestSlot();
    m_significance = standing(peak);
    const bool sameSlot = m_candidateSlot >= 0 &&
                          std::abs(wrapSlot(peak - m_candidateSlot + kSlots / 2) - kSlots / 2) <= 1;
    const bool standsOut = m_seconds >= kFirstDecision && m_significance >= kAcquireSigmas;
    m_agreeing = standsOut ? (sameSlot ? m_agreeing + 1 : 1) : 0;
    m_candidateSlot = peak;
    if (m_agreeing < kAgreeingSeconds) return;
    m_state = State::Locked;
    m_tickCentreMs = fitCentreMs(peak * kSlotMs, kFindReachMs);
    m_recentHeight = 0.0;
    m_recentSeconds = 0;
    m_recentVariance = 0.0;
}

void SecondsPhase::trackPeak() {
    m_tickCentreMs = fitCentreMs(m_tickCentreMs, kTrackReachMs);
    const int slot = nearestSlot(m_tickCentreMs);
    const Spread spread = spreadAround(slot);
    m_significance = standing(slot);
    if (m_significance < kHoldSigmas) {
        m_lastLoss = Loss::TickFaded;
        ++m_locksLost;
        reset();
        return;
    }
    followRecent(slot, m_profile[slot] - spread.mean);
}

// This second's tick at the tracked slot over this second's floor, into the
// recent seconds' mean; then whether the tick is still there.
void SecondsPhase::followRecent(int slot, double height) {
    double floor = 0.0;
    int n = 0;
    for (int s = 0; s < kSlots; ++s) {
        if (std::abs(wrapSlot(s - slot + kSlots / 2) - kSlots / 2) < kClearOfTick) continue;
        floor += m_heard[s];
        ++n;
    }
    floor /= n;
    m_recentSeconds = std::min(m_recentSeconds + 1, kRecentSeconds);
    const double weight = 1.0 / m_recentSeconds;
    m_recentHeight += weight * (m_heard[slot] - floor - m_recentHeight);
    m_recentVariance = (1.0 - weight) * (1.0 - weight) * m_recentVariance + weight * weight;
    const double drop = height - m_recentHeight;
    const double chance = std::sqrt(m_recentVariance);
    if (m_state == State::Locked && m_recentHeight < height / 4 && drop > 3.0 * chance)
        m_state = State::Faded;
    else if (m_state == State::Faded && (m_recentHeight > height / 2 || drop < 2.0 * chance))
        m_state = State::Locked;
}

void SecondsPhase::reset() {
    std::fill(m_profile, m_profile + kSlots, 0.0);
    m_noiseVariance = 0.0;
    m_seconds = 0;
    m_state = State::Searching;
    m_candidateSlot = -1;
    m_agreeing = 0;
}

int SecondsPhase::highestSlot() const {
    return static_cast<int>(std::max_element(m_profile, m_profile + kSlots) - m_profile);
}

int SecondsPhase::nearestSlot(double ms) const {
    // Of the slots whose window holds the tick whole, the higher.
    const int below = static_cast<int>(std::floor(ms / kSlotMs));
    const int a = wrapSlot(below), b = wrapSlot(below + 1);
    return m_profile[a] >= m_profile[b] ? a : b;
}

// The slot's height over the mean of the slots clear of it, in standard
// deviations of those slots; never in fewer than noise alone would leave, so
// a second of silence, which leaves the spread at nothing, counts for
// nothing.
double SecondsPhase::standing(int slot) const {
    const Spread spread = spreadAround(slot);
    if (spread.deviation <= 0.0) return 0.0;
    return (m_profile[slot] - spread.mean) / spread.deviation;
}

SecondsPhase::Spread SecondsPhase::spreadAround(int slot) const {
    double sum = 0.0, squares = 0.0;
    int n = 0;
    for (int s = 0; s < kSlots; ++s) {
        const int apart = std::abs(wrapSlot(s - slot + kSlots / 2) - kSlots / 2);
        if (apart < kClearOfTick) continue;
        sum += m_profile[s];
        squares += m_profile[s] * m_profile[s];
        ++n;
    }
    const double mean = sum / n;
    const double variance = std::max(squares / n - mean * mean, m_noiseVariance);
    return {mean, std::sqrt(std::max(variance, 0.0))};
}

// The tick's centre that best explains the slots around `aroundMs`, the
// floor taken out: least squares over the tick's height, for each centre
// on a fine grid within reachMs.
double SecondsPhase::fitCentreMs(double aroundMs, double reachMs) const {
    const int centre = static_cast<int>(std::lround(aroundMs / kSlotMs));
    double floor = 0.0;
    int n = 0;
    for (int s = 0; s < kSlots; ++s) {
        const int apart = std::abs(wrapSlot(s - centre + kSlots / 2) - kSlots / 2);
        if (apart < kClearOfTick) continue;
        floor += m_profile[s];
        ++n;
    }
    floor /= n;
    double best = aroundMs, bestScore = -1.0;
    for (double t = aroundMs - reachMs; t <= aroundMs + reachMs + 1e-9; t += kFitStepMs) {
        double sum = 0.0, shape = 0.0;
        for (int k = -kFitSlots - 1; k <= kFitSlots + 1; ++k) {
            const int s = centre + k;
            const double expected = tickInWindow(aroundSecond(s * kSlotMs, t));
            sum += (m_profile[wrapSlot(s)] - floor) * expected;
            shape += expected * expected;
        }
        if (sum <= 0.0 || shape <= 0.0) continue;
        const double score = sum * sum / shape;
        if (score > bestScore) {
            bestScore = score;
            best = t;
        }
    }
    return std::fmod(best + kSecondMs, kSecondMs);
}

double SecondsPhase::tickEpochNear(int64_t sample) const {
    const double second = 100.0 * 10.0 * m_samplesPerMs;
    const double into = tickPhaseMs() * m_samplesPerMs;
    const double at = static_cast<double>(sample);
    double epoch = std::floor(at / second) * second + into;
    if (epoch - at > second / 2) epoch -= second;
    if (at - epoch > second / 2) epoch += second;
    return epoch;
}

double SecondsPhase::tickPhaseMs() const {
    return std::fmod(m_tickCentreMs - kHalfTickMs + kSecondMs, kSecondMs);
}
