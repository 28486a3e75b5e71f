/*
 * Measures each audio block at every station's tick frequency and at the subcarrier, giving powers
 * and phasors. setOffset builds one table per frequency, cosine half first, then sine; measure
 * correlates the block with each table, scales the sums and then advances the running phases.
 * Those phases make measure depend on call order: blocks must arrive consecutively, each measured
 * once, or the phasors turn by the missing time. The functions in tones work on a single frequency
 * and keep no state between calls.
 */
#include "tone_front_end.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr float kTwoPi = 6.2831855f;

float goertzelCoefficient(float freq, float sampleRate, int n) {
    // k is left unrounded, so the filter sits exactly on freq and not on the nearest whole bin.
    const float k = (freq / sampleRate) * static_cast<float>(n);
    return 2.0f * std::cos(kTwoPi * k / static_cast<float>(n));
}

// One Goertzel recurrence.
struct GoertzelChain {
    float c;
    float s1 = 0.0f;
    float s2 = 0.0f;

    void step(float v) {
        const float s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    void run(const float* x, int from, int to) {
        for (int i = from; i < to; ++i) step(x[i]);
    }
    float power(int n) const {
        const float nn = static_cast<float>(n) * static_cast<float>(n);
        return (s1 * s1 + s2 * s2 - c * s1 * s2) / nn;
    }
};

}  // namespace

namespace tones {

float goertzel(const float* x, int n, float freq, float sampleRate) {
    // An empty block would otherwise be divided by n squared, which is zero.
    if (n <= 0) return 0.0f;
    GoertzelChain chain{goertzelCoefficient(freq, sampleRate, n)};
    chain.run(x, 0, n);
    return chain.power(n);
}

float referencePower(const float* x, int n, const float* cosine, const float* sine) {
    if (n <= 0) return 0.0f;
    const std::complex<float> s = referenceSums(x, n, cosine, sine);
    const float nn = static_cast<float>(n) * static_cast<float>(n);
    return (s.real() * s.real() + s.imag() * s.imag()) / nn;
}

// The sine sum carries a plus sign, the conjugate of the usual transform; measure() undoes this
// with std::conj.
std::complex<float> referenceSums(const float* x, int n, const float* cosine, const float* sine) {
    float re = 0.0f, im = 0.0f;
    int i = 0;
#if defined(__SSE2__)
    // Four lanes, two sums each way: the additions of one lane do not wait
    // for those of another.
    __m128 re0 = _mm_setzero_ps(), re1 = _mm_setzero_ps();
    __m128 im0 = _mm_setzero_ps(), im1 = _mm_setzero_ps();
    // Samples beyond a multiple of eight fall to the scalar loop: 441 make 55 passes and leave
    // one.
    for (; i + 8 <= n; i += 8) {
        // Unaligned loads are needed, as the sine half starts m_blockSize floats into its table,
        // on no particular boundary.
        const __m128 x0 = _mm_loadu_ps(x + i), x1 = _mm_loadu_ps(x + i + 4);
        re0 = _mm_add_ps(re0, _mm_mul_ps(x0, _mm_loadu_ps(cosine + i)));
        re1 = _mm_add_ps(re1, _mm_mul_ps(x1, _mm_loadu_ps(cosine + i + 4)));
        im0 = _mm_add_ps(im0, _mm_mul_ps(x0, _mm_loadu_ps(sine + i)));
        im1 = _mm_add_ps(im1, _mm_mul_ps(x1, _mm_loadu_ps(sine + i + 4)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(re0, re1));
    re = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    _mm_store_ps(lanes, _mm_add_ps(im0, im1));
    im = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; i < n; ++i) {
        re += x[i] * cosine[i];
        im += x[i] * sine[i];
    }
    return {re, im};
}

// The phase refers to the sample just after the block, not to its first: with n = 1 the result is
// x[0] turned by omega. The squared magnitude equals goertzel()'s power.
std::complex<float> goertzelComplex(const float* x, int n, float freq, float sampleRate) {
    if (n <= 0) return {0.0f, 0.0f};
    const float k = (freq / sampleRate) * static_cast<float>(n);
    const float omega = kTwoPi * k / static_cast<float>(n);
    const float cosw = std::cos(omega);
    const float sinw = std::sin(omega);
    const float c = 2.0f * cosw;
    float s1 = 0.0f, s2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const float fn = static_cast<float>(n);
    return {(cosw * s1 - s2) / fn, (sinw * s1) / fn};
}

}  // namespace tones

ToneFrontEnd::ToneFrontEnd(float sampleRate, int blockSize)
    : m_sampleRate(sampleRate), m_blockSize(blockSize) {
    setOffset(0.0f);
}

// m_phase is kept across a change of offset; only the step added after each later block is new.
void ToneFrontEnd::setOffset(float hz) {
    for (int s = 0; s < kStations; ++s) m_frequencies[s] = kStationProfiles[s]->tickHz + hz;
    m_frequencies[kStations] = kSubcarrierHz + hz;
    for (int f = 0; f <= kStations; ++f) {
        std::vector<float>& table = m_references[f];
        table.resize(2 * static_cast<size_t>(m_blockSize));
        const double step = 2.0 * 3.14159265358979323846 * m_frequencies[f] / m_sampleRate;
        for (int i = 0; i < m_blockSize; ++i) {
            table[i] = static_cast<float>(std::cos(step * i));
            table[m_blockSize + i] = static_cast<float>(std::sin(step * i));
        }
        // Whole turns are dropped since they leave a phasor unchanged: 80 samples of 105 Hz at
        // 8000 Hz are 1.05 turns, kept as 0.05.
        m_phaseStep[f] = std::fmod(step * m_blockSize, 2.0 * 3.14159265358979323846);
        m_turn[f] = std::polar(1.0f, static_cast<float>(-m_phase[f]));
    }
}

std::complex<float> ToneFrontEnd::sums(int frequency, const float* block) const {
    const float* table = m_references[frequency].data();
    return tones::referenceSums(block, m_blockSize, table, table + m_blockSize);
}

// Kept in double and wrapped, so that months of blocks lose no phase.
void ToneFrontEnd::advancePhases() {
    constexpr double kTwoPiD = 2.0 * 3.14159265358979323846;
    for (int f = 0; f <= kStations; ++f) {
        m_phase[f] = std::fmod(m_phase[f] + m_phaseStep[f], kTwoPiD);
        m_turn[f] = std::polar(1.0f, static_cast<float>(-m_phase[f]));
    }
}

StationPowers ToneFrontEnd::measure(const float* block) {
    StationPowers p;
    const float n = static_cast<float>(m_blockSize);
    const float nn = n * n;
    for (int f = 0; f <= kStations; ++f) {
        const std::complex<float> s = sums(f, block);
        // Power needs no phase correction, because a rotation leaves the magnitude alone.
        const float power = (s.real() * s.real() + s.imag() * s.imag()) / nn;
        if (f < kStations) {
            p.tick[f] = power;
        } else {
            p.subcarrier = power;
        }
        // Each table restarts at angle zero, so m_turn takes off the phase reached by the block's
        // start; a steady tone at this frequency then keeps the same phasor from block to block.
        p.phasor[f] = std::conj(s) / n * m_turn[f];
    }
    // Must follow the loop, whose phasors need the turn belonging to this block.
    advancePhases();
    return p;
}
