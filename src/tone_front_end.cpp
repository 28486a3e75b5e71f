#include "tone_front_end.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.2831855f;

float goertzelCoefficient(float freq, float sampleRate, int n) {
    const float k = (freq / sampleRate) * static_cast<float>(n);
    return 2.0f * std::cos(kTwoPi * k / static_cast<float>(n));
}

// One Goertzel recurrence. Several chains stepped side by side let the CPU
// overlap their dependent operations, while each keeps exactly the
// arithmetic of a single run.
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
    if (n <= 0) return 0.0f;
    GoertzelChain chain{goertzelCoefficient(freq, sampleRate, n)};
    chain.run(x, 0, n);
    return chain.power(n);
}

void goertzelPair(const float* x, int n, float freqA, float freqB, float sampleRate,
                  float& powerA, float& powerB) {
    if (n <= 0) {
        powerA = powerB = 0.0f;
        return;
    }
    GoertzelChain a{goertzelCoefficient(freqA, sampleRate, n)};
    GoertzelChain b{goertzelCoefficient(freqB, sampleRate, n)};
    for (int i = 0; i < n; ++i) {
        a.step(x[i]);
        b.step(x[i]);
    }
    powerA = a.power(n);
    powerB = b.power(n);
}

void goertzelTriple(const float* x, int n, const float freqs[3], float sampleRate, float powers[3]) {
    if (n <= 0) {
        powers[0] = powers[1] = powers[2] = 0.0f;
        return;
    }
    GoertzelChain a{goertzelCoefficient(freqs[0], sampleRate, n)};
    GoertzelChain b{goertzelCoefficient(freqs[1], sampleRate, n)};
    GoertzelChain c{goertzelCoefficient(freqs[2], sampleRate, n)};
    for (int i = 0; i < n; ++i) {
        a.step(x[i]);
        b.step(x[i]);
        c.step(x[i]);
    }
    powers[0] = a.power(n);
    powers[1] = b.power(n);
    powers[2] = c.power(n);
}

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

void windowEnergies(const float* const windows[3], const int lengths[3], float freq,
                    float sampleRate, float energies[3]) {
    GoertzelChain chains[3] = {{goertzelCoefficient(freq, sampleRate, lengths[0])},
                               {goertzelCoefficient(freq, sampleRate, lengths[1])},
                               {goertzelCoefficient(freq, sampleRate, lengths[2])}};
    const int common = std::min({lengths[0], lengths[1], lengths[2]});
    for (int i = 0; i < common; ++i) {
        chains[0].step(windows[0][i]);
        chains[1].step(windows[1][i]);
        chains[2].step(windows[2][i]);
    }
    for (int w = 0; w < 3; ++w) {
        chains[w].run(windows[w], common, lengths[w]);
        const int n = lengths[w];
        energies[w] = n > 0 ? chains[w].power(n) * static_cast<float>(n) : 0.0f;
    }
}

}  // namespace tones

ToneFrontEnd::ToneFrontEnd(float sampleRate, int blockSize)
    : m_sampleRate(sampleRate), m_blockSize(blockSize) {
    setOffset(0.0f);
}

void ToneFrontEnd::setOffset(float hz) {
    for (int s = 0; s < kStations; ++s) m_frequencies[s] = kStationProfiles[s]->tickHz + hz;
    m_frequencies[kStations] = kSubcarrierHz + hz;
}

StationPowers ToneFrontEnd::measure(const float* block) const {
    float powers[kStations + 1];
    tones::goertzelTriple(block, m_blockSize, m_frequencies, m_sampleRate, powers);
    StationPowers p;
    p.tick[0] = powers[0];
    p.tick[1] = powers[1];
    p.subcarrier = powers[2];
    return p;
}
