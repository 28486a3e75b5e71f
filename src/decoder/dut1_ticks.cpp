#include "dut1_ticks.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// The store reaches back over a minute and a half: a frame is named when
// its minute has ended, and read again in the next.
constexpr double kStoreSeconds = 90.0;
constexpr double kTickSeconds = 0.005;
constexpr double kDoubledSeconds = 0.100;
constexpr int kFirst = 1;
constexpr int kLast = 16;
constexpr int kNegativeFrom = 9;
// The quiet: the blocks between the tick and the doubled one, and from
// after that to the middle of the second (counted from the tick's block).
constexpr int kQuietBlocks[][2] = {{3, 8}, {13, 60}};
constexpr int kQuietCount = 6 + 48;
// A block of noise alone has a median power of ln 2 of its mean.
constexpr float kMedianOfMean = 0.6931472f;
// A second takes part when its tick stands this far above the noise (7 dB);
// the minute is read when the ticks' median stands 12 dB above it (18 dB
// SNR): weaker, noise 100 ms after a tick would pass for a doubled tick.
constexpr float kHeardTick = 5.0f;
constexpr float kStrongTicks = 16.0f;
constexpr int kFewestTicks = 14;
// A second's evidence from the amplitude 100 ms after its tick, as a share
// of the ticks': 0.55 says nothing, 0.25 and 0.85 are sure. The best
// pattern must fit by this much more than the next: where they differ, the
// share lies outside 0.46..0.64.
constexpr double kUndecided = 0.55;
constexpr double kSure = 0.30;
constexpr double kMargin = 0.6;

// Which seconds a DUT1 of `tenths` doubles.
bool doubledAt(int second, int tenths) {
    if (tenths > 0) return second >= kFirst && second < kFirst + tenths;
    return second >= kNegativeFrom && second < kNegativeFrom - tenths;
}

}  // namespace

DoubledTicks::DoubledTicks(float sampleRate, int blockSize)
    : m_blockSize(blockSize),
      m_sampleRate(sampleRate),
      m_powers(4 * static_cast<size_t>(std::ceil(kStoreSeconds * sampleRate / blockSize)), 0.0f) {}

void DoubledTicks::onBlock(const StationPowers& powers) {
    const size_t slot = 4 * static_cast<size_t>(m_blocks % held());
    for (int s = 0; s < kStations; ++s) {
        m_powers[slot + 2 * s] = powers.tick[s];
        m_powers[slot + 2 * s + 1] = powers.tickAcrossEdge[s];
    }
    ++m_blocks;
}

int64_t DoubledTicks::held() const { return static_cast<int64_t>(m_powers.size() / 4); }

// Block b's power (1 is the first block), or its window across the leading
// edge; negative when it is not stored.
float DoubledTicks::power(int64_t block, int station, bool acrossEdge) const {
    if (block < 1 || block > m_blocks || block <= m_blocks - held()) return -1.0f;
    return m_powers[4 * static_cast<size_t>((block - 1) % held()) + 2 * station + acrossEdge];
}

int64_t DoubledTicks::blockOf(double sample) const {
    return static_cast<int64_t>(std::floor(sample / m_blockSize)) + 1;
}

// A 5 ms tick from this epoch lies whole in its block, or else in the
// window across the next block's edge.
float DoubledTicks::tickAt(double epoch, int station) const {
    const int64_t block = blockOf(epoch);
    const double end = static_cast<double>(block * m_blockSize);
    if (epoch + kTickSeconds * m_sampleRate <= end) return power(block, station, false);
    return power(block + 1, station, true);
}

// The mean power of the noise, from the median of the quiet blocks: a
// noise burst or a tone's onset in some of them moves it little.
float DoubledTicks::noiseAfter(double epoch, int station) const {
    std::array<float, kQuietCount> levels{};
    const int64_t block = blockOf(epoch);
    size_t n = 0;
    for (const auto& range : kQuietBlocks) {
        for (int k = range[0]; k <= range[1]; ++k) {
            levels[n] = power(block + k, station, false);
            if (levels[n++] < 0) return -1.0f;
        }
    }
    std::nth_element(levels.begin(), levels.begin() + n / 2, levels.begin() + n);
    return levels[n / 2] / kMedianOfMean;
}
DoubledTicks::Reading DoubledTicks::readMinute(double secondZero, double samplesPerSecond,
                                               int station) {
    if (secondZero != m_readFor || station != m_readStation ||
        m_reading.verdict == Verdict::NotAtHand) {
        m_reading = read(secondZero, samplesPerSecond, station);
        m_readFor = secondZero;
        m_readStation = station;
    }
    return m_reading;
}

// A pattern's fit is the sum of the seconds' evidence, turned for the
// seconds it leaves single.
DoubledTicks::Reading DoubledTicks::read(double secondZero, double samplesPerSecond,
                                         int station) const {
    std::array<float, kLast + 1> own{}, doubled{}, noise{};
    std::array<float, kLast> heard{};
    int clear = 0;
    for (int second = kFirst; second <= kLast; ++second) {
        const double tick = secondZero + second * samplesPerSecond;
        own[second] = tickAt(tick, station);
        doubled[second] = tickAt(tick + kDoubledSeconds * samplesPerSecond, station);
        noise[second] = noiseAfter(tick, station);
        if (own[second] < 0 || doubled[second] < 0 || noise[second] < 0) {
            return {Verdict::NotAtHand, 0};
        }
        if (own[second] >= kHeardTick * noise[second]) heard[clear++] = own[second] / noise[second];
    }
    if (clear < kFewestTicks) return {Verdict::FewTicks, 0};
    std::nth_element(heard.begin(), heard.begin() + clear / 2, heard.begin() + clear);
    const float ticks = heard[clear / 2];
    if (ticks < kStrongTicks) return {Verdict::FewTicks, 0};

    std::array<double, kLast + 1> evidence{};
    for (int second = kFirst; second <= kLast; ++second) {
        if (own[second] < kHeardTick * noise[second]) continue;
        const double above = std::max(0.0f, doubled[second] / noise[second] - 1.0f);
        const double share = std::sqrt(above / (ticks - 1.0f));
        evidence[second] = std::clamp((share - kUndecided) / kSure, -1.0, 1.0);
    }
    double best = -1e9, next = -1e9;
    int bestTenths = 0;
    for (int tenths = -kMostDoubled; tenths <= kMostDoubled; ++tenths) {
        double fit = 0;
        for (int second = kFirst; second <= kLast; ++second) {
            fit += doubledAt(second, tenths) ? evidence[second] : -evidence[second];
        }
        if (fit > best) {
            next = best;
            best = fit;
            bestTenths = tenths;
        } else if (fit > next) {
            next = fit;
        }
    }
    if (best - next < kMargin) return {Verdict::NoClearFit, 0};
    return {Verdict::Read, bestTenths};
}

bool DoubledTicks::disagrees(const Reading& ticks, double timeCodeDut1) {
    if (ticks.verdict != Verdict::Read || ticks.tenths == 0) return false;
    const long code = std::lround(timeCodeDut1 * 10.0);
    const long marked = std::clamp<long>(code, -kMostDoubled, kMostDoubled);
    return ticks.tenths != marked;
}
