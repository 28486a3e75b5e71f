/*
 * Splits each count before scaling it, so that the large part stays in integers at a whole-hertz
 * rate.
 */
#include "sample_time.h"

#include <cmath>

int64_t samplesToNs(int64_t samples, double sampleRate) {
    const long long whole = std::llround(sampleRate);
    if (whole > 0 && static_cast<double>(whole) == sampleRate) {
        const int64_t seconds = samples / whole;
        // Under one second, so times 1e9 it fits: 72000 at 48000 Hz leaves 24000.
        const int64_t rest = samples % whole;
        return seconds * 1'000'000'000LL + rest * 1'000'000'000LL / whole;
    }
    return static_cast<int64_t>(static_cast<long double>(samples) * 1e9L / sampleRate);
}

int64_t fractionalSamplesToNs(double samples, double sampleRate) {
    // Floor keeps the fraction from going negative: -0.25 splits into -1 and 0.75.
    const double whole = std::floor(samples);
    const double fraction = samples - whole;
    return samplesToNs(static_cast<int64_t>(whole), sampleRate) +
           std::llround(fraction * 1e9 / sampleRate);
}
