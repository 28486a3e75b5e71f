#include "seconds_phase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
constexpr double kCoarseStepMs = 0.5;
constexpr int kFitSlots = 3;
// Sound cards are off by tens of ppm; a rate beyond this is noise.
constexpr double kFastestDriftMs = 0.2;  // 200 ppm
// The recent seconds' place is noisy, and the profile answers a change of
// rate only over its memory: a rate that followed faster would swing. At
// this gain a rate is taken up in some three minutes.
constexpr double kRateGain = 0.01;

int wrapSlot(int slot) {
    if (slot >= 0 && slot < SecondsPhase::kSlots) return slot;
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
constexpr double kWindowReachMs = 7.5;

double tickInWindow(double offMs) {
    const double inside = std::clamp(kWindowReachMs - std::fabs(offMs), 0.0, 5.0) / 5.0;
    return inside * inside;
}

// The (kSlots / 2 + 1)-th smallest of a second's powers, as a sort would
// place it. A non-negative float's bits order as it does: one count of the
// eight bits from the highest on which the powers differ leaves the few that
// share the median's, and a selection among those alone finds it. Counting
// has none of the mispredicted branches that partitioning all 200 noise
// powers has; a second count would cost more than the few left do.
float medianPower(const float* powers) {
    constexpr int kDigitBits = 8, kBuckets = 1 << kDigitBits;
    uint32_t bits[SecondsPhase::kSlots];
    uint32_t differ = 0;
    for (int s = 0; s < SecondsPhase::kSlots; ++s) {
        const float p = powers[s] > 0.0f ? powers[s] : 0.0f;  // -0 and NaN as 0
        std::memcpy(&bits[s], &p, sizeof p);
        differ |= bits[s] ^ bits[0];
    }
    int rank = SecondsPhase::kSlots / 2;
    int top = 31;
    while (top >= 0 && !(differ >> top & 1u)) --top;
    int left = SecondsPhase::kSlots;
    if (top >= 0) {
        const int from = std::max(top + 1 - kDigitBits, 0);
        const uint32_t digitMask = (1u << (top + 1 - from)) - 1u;
        int count[kBuckets] = {};
        for (int i = 0; i < left; ++i) ++count[bits[i] >> from & digitMask];
        uint32_t digit = 0;
        while (rank >= count[digit]) rank -= count[digit++];
        int kept = 0;
        for (int i = 0; i < left; ++i) {
            if ((bits[i] >> from & digitMask) == digit) bits[kept++] = bits[i];
        }
        left = kept;
    }
    std::nth_element(bits, bits + rank, bits + left);
    float median;
    std::memcpy(&median, &bits[rank], sizeof median);
    return median;
}

}  // namespace

SecondsPhase::SecondsPhase(int blockSize) : m_samplesPerMs(static_cast<double>(blockSize) / 10.0) {}

bool SecondsPhase::onBlock(const BlockPowers& powers) {
    const int block = m_block;
    m_block = block == 99 ? 0 : block + 1;
    m_second[2 * block] = powers.tickAcrossEdge;
    m_second[2 * block + 1] = powers.tick;
    if (block != 99) return false;
    foldSecond();
    decide();
    return true;
}

void SecondsPhase::foldSecond() {
    // The median of exponentially distributed noise powers is ln 2 of their
    // mean. A second of silence carries nothing, and no noise either.
    const double noise = static_cast<double>(medianPower(m_second)) / std::log(2.0);
    if (noise > 0.0) {
        for (int s = 0; s < kSlots; ++s) m_scratch[s] = static_cast<float>(m_second[s] / noise);
    } else {
        std::fill(m_scratch, m_scratch + kSlots, 0.0f);
    }
    // The second goes in where the drift so far says its tick is.
    m_driftMs = std::fmod(m_driftMs + m_rateMsPerSecond + kSecondMs, kSecondMs);
    const double shift = m_driftMs / kSlotMs;
    const int whole = static_cast<int>(std::floor(shift));
    const double part = shift - whole;
    // Slot s takes from slots s + whole and the one after, round the second:
    // three runs without a wrap, so that each loop runs straight.
    auto blend = [&](int from, int to, int at) {
        for (int s = from; s < to; ++s, ++at)
            m_heard[s] = static_cast<float>((1.0 - part) * m_scratch[at] + part * m_scratch[at + 1]);
    };
    const int firstWrap = kSlots - 1 - whole;  // the first s whose next slot wraps
    blend(0, firstWrap, whole);
    m_heard[firstWrap] = static_cast<float>((1.0 - part) * m_scratch[kSlots - 1] + part * m_scratch[0]);
    blend(firstWrap + 1, kSlots, 0);
    m_seconds = std::min(m_seconds + 1, kMemorySeconds);
    m_recentSeconds = std::min(m_recentSeconds + 1, kRecentSeconds);
    const double weight = 1.0 / m_seconds, recentWeight = 1.0 / m_recentSeconds;
    for (int s = 0; s < kSlots; ++s) {
        m_profile[s] += weight * (m_heard[s] - m_profile[s]);
        m_recentProfile[s] += recentWeight * (m_heard[s] - m_recentProfile[s]);
    }
    // A noise power divided by its mean has a variance of one; two slots
    // 5 ms apart share half their window, a quarter of their power's
    // variance.
    const double heardVariance =
        (1.0 - part) * (1.0 - part) + part * part + 0.5 * part * (1.0 - part);
    m_noiseVariance =
        (1.0 - weight) * (1.0 - weight) * m_noiseVariance + weight * weight * heardVariance;
    m_recentVariance = (1.0 - recentWeight) * (1.0 - recentWeight) * m_recentVariance +
                       recentWeight * recentWeight * heardVariance;
    m_age = (1.0 - weight) * (m_age + 1.0);
    m_recentAge = (1.0 - recentWeight) * (m_recentAge + 1.0);
}

void SecondsPhase::decide() {
    sumProfiles();
    if (m_state == State::Searching)
        searchPeak();
    else
        trackPeak();
}

void SecondsPhase::searchPeak() {
    const int peak = highestSlot();
    m_significance = standing(peak, spreadAround(peak));
    const bool sameSlot = m_candidateSlot >= 0 &&
                          std::abs(wrapSlot(peak - m_candidateSlot + kSlots / 2) - kSlots / 2) <= 1;
    const bool standsOut = m_seconds >= kFirstDecision && m_significance >= kAcquireSigmas;
    m_agreeing = standsOut ? (sameSlot ? m_agreeing + 1 : 1) : 0;
    m_candidateSlot = peak;
    if (m_agreeing < kAgreeingSeconds) return;
    m_state = State::Locked;
    m_tickCentreMs = fitCentreMs(m_profile, m_totals.profile, peak * kSlotMs, kFindReachMs);
}

void SecondsPhase::trackPeak() {
    m_tickCentreMs = fitCentreMs(m_profile, m_totals.profile, m_tickCentreMs, kTrackReachMs);
    const int slot = nearestSlot(m_tickCentreMs);
    const Spread spread = spreadAround(slot);
    m_significance = standing(slot, spread);
    if (m_significance < kHoldSigmas) {
        m_lastLoss = Loss::TickFaded;
        ++m_locksLost;
        reset();
        return;
    }
    followRecent(slot, m_profile[slot] - spread.mean);
    followRate();
}

// The tick's height in the recent seconds against the profile's: whether
// the tick is still there.
void SecondsPhase::followRecent(int slot, double height) {
    const double recentHeight =
        m_recentProfile[slot] - floorAround(m_recentProfile, m_totals.recent, slot);
    const double drop = height - recentHeight;
    const double chance = std::sqrt(m_recentVariance);
    if (m_state == State::Locked && recentHeight < height / 4 && drop > 3.0 * chance)
        m_state = State::Faded;
    else if (m_state == State::Faded && (recentHeight > height / 2 || drop < 2.0 * chance))
        m_state = State::Locked;
}

// A sound card off by p ppm moves the tick by p us a second; folded as they
// come, the seconds would smear the tick and the profile would lag it by its
// memory. So each second goes in shifted by the drift so far, and the
// drift's rate follows where the recent seconds put the tick against where
// the whole profile does: apart by the rate's error times their ages' gap.
void SecondsPhase::followRate() {
    const double gap = m_age - m_recentAge;
    if (m_state != State::Locked || gap < kRecentSeconds / 2) return;
    const double recent =
        fitCentreMs(m_recentProfile, m_totals.recent, m_tickCentreMs, kFindReachMs);
    const double error = aroundSecond(recent, m_tickCentreMs) / gap;
    m_rateMsPerSecond =
        std::clamp(m_rateMsPerSecond + kRateGain * error, -kFastestDriftMs, kFastestDriftMs);
}

void SecondsPhase::reset() {
    std::fill(m_profile, m_profile + kSlots, 0.0);
    std::fill(m_recentProfile, m_recentProfile + kSlots, 0.0);
    m_noiseVariance = m_recentVariance = 0.0;
    m_seconds = m_recentSeconds = 0;
    m_age = m_recentAge = 0.0;
    m_driftMs = m_rateMsPerSecond = 0.0;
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
double SecondsPhase::standing(int slot, const Spread& spread) const {
    if (spread.deviation <= 0.0) return 0.0;
    return (m_profile[slot] - spread.mean) / spread.deviation;
}

// Each sum runs through the slots in order, as every reader of it once did
// for itself: the same additions, the same roundings.
void SecondsPhase::sumProfiles() {
    Totals t;
    for (int s = 0; s < kSlots; ++s) {
        t.profile += m_profile[s];
        t.squares += m_profile[s] * m_profile[s];
        t.recent += m_recentProfile[s];
    }
    m_totals = t;
}

SecondsPhase::Spread SecondsPhase::spreadAround(int slot) const {
    double sum = m_totals.profile, squares = m_totals.squares;
    for (int k = 1 - kClearOfTick; k < kClearOfTick; ++k) {
        const double near = m_profile[wrapSlot(slot + k)];
        sum -= near;
        squares -= near * near;
    }
    constexpr int n = kSlots - (2 * kClearOfTick - 1);
    const double mean = sum / n;
    const double variance = std::max(squares / n - mean * mean, m_noiseVariance);
    return {mean, std::sqrt(std::max(variance, 0.0))};
}

// The tick's centre that best explains the slots around `aroundMs`, the
// floor taken out: least squares over the tick's height, for each centre
// on a fine grid within reachMs.
double SecondsPhase::fitCentreMs(const double* profile, double total, double aroundMs,
                                 double reachMs) const {
    const int centre = static_cast<int>(std::lround(aroundMs / kSlotMs));
    const double floor = floorAround(profile, total, centre);
    // The slots the fit reads, the floor taken out, and where each lies
    // against aroundMs, unwrapped: the fit reaches a few slots either side.
    constexpr int kRead = 2 * (kFitSlots + 1) + 1;
    double above[kRead], atMs[kRead];
    for (int i = 0; i < kRead; ++i) {
        const int s = centre + i - kFitSlots - 1;
        above[i] = profile[wrapSlot(s)] - floor;
        atMs[i] = s * kSlotMs;
    }
    // A slot whose window misses the tick adds an exact zero to either sum,
    // so only the run of slots whose windows reach the tick is read: the
    // same sums in a third of the work. The run moves up as the centre
    // does. Not where a value is infinite, which the zero would have made
    // NaN.
    const bool finite =
        std::isfinite(aroundMs) &&
        std::all_of(above, above + kRead, [](double v) { return std::isfinite(v); });
    int first = 0, end = kRead;  // the run, for centres from the last one on
    auto score = [&](double t) {
        if (finite) {
            while (first < kRead && atMs[first] - t <= -kWindowReachMs) ++first;
            end = std::max(end, first);
            while (end < kRead && atMs[end] - t < kWindowReachMs) ++end;
        }
        double sum = 0.0, shape = 0.0;
        for (int i = first; i < end; ++i) {
            const double expected = tickInWindow(atMs[i] - t);
            sum += above[i] * expected;
            shape += expected * expected;
        }
        return sum > 0.0 && shape > 0.0 ? sum * sum / shape : -1.0;
    };
    // The score is as smooth as the tick's shape, flat over no more than a
    // millisecond: a coarse pass finds the hill, a fine one its top.
    auto bestOf = [&](double from, double to, double step, double start) {
        double best = start, bestScore = -1.0;
        first = 0;
        end = finite ? 0 : kRead;
        for (double t = from; t <= to + 1e-9; t += step) {
            const double at = score(t);
            if (at > bestScore) {
                bestScore = at;
                best = t;
            }
        }
        return best;
    };
    double best = aroundMs;
    if (reachMs > kCoarseStepMs) {
        best = bestOf(aroundMs - reachMs, aroundMs + reachMs, kCoarseStepMs, aroundMs);
        best = bestOf(best - kCoarseStepMs, best + kCoarseStepMs, kFitStepMs, best);
    } else {
        best = bestOf(aroundMs - reachMs, aroundMs + reachMs, kFitStepMs, aroundMs);
    }
    return std::fmod(best + kSecondMs, kSecondMs);
}

// The mean of the slots clear of the tick centred at `centre`, from the
// sum of them all.
double SecondsPhase::floorAround(const double* profile, double all, int centre) {
    double near = 0.0;
    for (int k = 1 - kClearOfTick; k < kClearOfTick; ++k) near += profile[wrapSlot(centre + k)];
    return (all - near) / (kSlots - (2 * kClearOfTick - 1));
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
    return std::fmod(m_tickCentreMs + m_driftMs - kHalfTickMs + 2 * kSecondMs, kSecondMs);
}
