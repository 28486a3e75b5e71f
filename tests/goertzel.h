// Single-frequency detectors the tests and benchmarks hold the front end's
// dot products against: the Goertzel recurrence, whose power is the textbook
// one, and the power of the front end's own sums.
#pragma once

#include <cmath>
#include <complex>

#include "decoder/tone_front_end.h"

namespace tones {

// Power of one frequency over n samples (a sine of amplitude A gives A²/4).
inline float goertzel(const float* x, int n, float freq, float sampleRate) {
    if (n <= 0) return 0.0f;
    constexpr float kTwoPi = 6.2831855f;
    const float k = (freq / sampleRate) * static_cast<float>(n);
    const float c = 2.0f * std::cos(kTwoPi * k / static_cast<float>(n));
    float s1 = 0.0f, s2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const float nn = static_cast<float>(n) * static_cast<float>(n);
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / nn;
}

inline std::complex<float> goertzelComplex(const float* x, int n, float freq, float sampleRate) {
    if (n <= 0) return {0.0f, 0.0f};
    constexpr float kTwoPi = 6.2831855f;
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

// goertzel()'s power from referenceSums; in single precision the more exact
// of the two.
inline float referencePower(const float* x, int n, const float* cosine, const float* sine) {
    if (n <= 0) return 0.0f;
    const std::complex<float> s = referenceSums(x, n, cosine, sine);
    const float nn = static_cast<float>(n) * static_cast<float>(n);
    return (s.real() * s.real() + s.imag() * s.imag()) / nn;
}

}  // namespace tones
