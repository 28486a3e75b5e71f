#include "iq_demodulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// The band kept around the carrier for the audio: the ticks' 1000 and 1200 Hz
// and what their 5 ms carries beside them.
constexpr double kAudioBandHz = 2500.0;
// How far from where it is expected the carrier is looked for: a cheap
// dongle's crystal, 50 ppm off at 10 MHz, puts it 500 Hz away.
constexpr double kSearchHz = 1000.0;
// Every alias that folds into the kept band lies this far below it.
constexpr double kStopbandDb = 70.0;

constexpr int kSpectrumSize = 4096;
constexpr int kSpectrumBlocks = 3;

// The loop: wide enough to pull in from the spectrum's bin, narrow enough
// that its phase holds while the carrier fades.
constexpr double kLoopHz = 1.5;
constexpr double kDamping = 0.7071;
constexpr double kMeanSeconds = 0.2;
constexpr double kLockCosine = 0.9;  // 26 degrees
constexpr double kLockSeconds = 0.5;
constexpr double kUnlockSeconds = 1.0;
constexpr double kGiveUpSeconds = 5.0;

constexpr double kLevelSeconds = 20.0;
constexpr double kDcSeconds = 0.2;

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

// A Kaiser-windowed sinc with its cutoff between the two edges, unit gain at
// 0 Hz; an odd length, so that its centre is a sample.
std::vector<double> lowPass(double rate, double passHz, double stopHz) {
    const double transition = kTwoPi * (stopHz - passHz) / rate;
    const int half = static_cast<int>(std::ceil((kStopbandDb - 8.0) / (2.285 * transition) / 2.0));
    const int taps = 2 * std::max(half, 1) + 1;
    const double beta = 0.1102 * (kStopbandDb - 8.7);
    const double cutoff = (passHz + stopHz) / rate;  // twice the cutoff, in cycles per sample
    std::vector<double> h(static_cast<size_t>(taps));
    double sum = 0;
    for (int n = 0; n < taps; ++n) {
        const double t = n - (taps - 1) / 2.0;
        const double x = kPi * cutoff * t;
        const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
        const double r = 2.0 * n / (taps - 1) - 1.0;
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        h[static_cast<size_t>(n)] = cutoff * sinc * w;
        sum += h[static_cast<size_t>(n)];
    }
    for (double& c : h) c /= sum;
    return h;
}

// The prime factors, largest first.
std::vector<int> primeFactors(int n) {
    std::vector<int> factors;
    for (int p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            factors.push_back(p);
            n /= p;
        }
    }
    if (n > 1) factors.push_back(n);
    std::sort(factors.rbegin(), factors.rend());
    return factors;
}

void fft(std::vector<std::complex<float>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -kTwoPi / static_cast<double>(len);
        const std::complex<float> step(static_cast<float>(std::cos(angle)),
                                       static_cast<float>(std::sin(angle)));
        for (size_t i = 0; i < n; i += len) {
            std::complex<float> w(1.0f, 0.0f);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<float> u = a[i + k];
                const std::complex<float> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

IqDemodulator::Stage::Stage(double inputRate, int factor, double passHz, double stopHz)
    : m_factor(factor) {
    const std::vector<double> h = lowPass(inputRate, passHz, stopHz);
    m_taps = static_cast<int>(h.size());
    const size_t padded = (2 * h.size() + 15) / 16 * 16;
    m_coefficients.assign(padded, 0.0f);
    for (size_t i = 0; i < h.size(); ++i) {
        m_coefficients[2 * i] = m_coefficients[2 * i + 1] = static_cast<float>(h[i]);
    }
    // Half a filter of silence before the first sample: output k is then
    // centred on input k * factor.
    m_have = (m_taps - 1) / 2;
    m_window.assign(2 * static_cast<size_t>(2 * m_taps + m_factor) + padded + 32, 0.0f);
}

// Sixteen running sums, so that the compiler keeps them in vector registers
// that do not wait on each other; the even ones are I, the odd ones Q. Where
// the processor has them, wider vectors take the filter faster still (the
// version is chosen once, when the program loads). ThreadSanitizer's
// runtime is not up yet when that choice runs, so its builds keep one.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
int IqDemodulator::Stage::run(const float* in, int frames, float* out) {
    const float* h = m_coefficients.data();
    const size_t n = m_coefficients.size();
    auto sum = [h, n](const float* x, float* to) {
        float a[16] = {};
        for (size_t k = 0; k < n; k += 16) {
            for (int j = 0; j < 16; ++j) a[j] += x[k + j] * h[k + j];
        }
        float i = 0, q = 0;
        for (int j = 0; j < 16; j += 2) {
            i += a[j];
            q += a[j + 1];
        }
        to[0] = i;
        to[1] = q;
    };
    // The windows that reach back into what the last call left are summed
    // from a copy of its end and this call's beginning; the others straight
    // from the input, which is never copied whole.
    const int joined = std::min(frames, m_taps + m_factor);
    std::memcpy(&m_window[2 * static_cast<size_t>(m_have)], in, sizeof(float) * 2 * joined);
    std::fill_n(m_window.begin() + 2 * (m_have + joined), 16, 0.0f);
    int start = 0;
    int made = 0;
    for (; start < m_have && start + m_taps <= m_have + joined; start += m_factor) {
        sum(&m_window[2 * static_cast<size_t>(start)], out + 2 * made++);
    }
    if (start >= m_have) {
        // Padding read past the input's end meets zero coefficients, but
        // must not leave the input: the last window is summed from a copy.
        for (; start + m_taps <= m_have + frames; start += m_factor) {
            const float* x = in + 2 * static_cast<size_t>(start - m_have);
            if (start + m_taps + 8 > m_have + frames) {
                std::memcpy(m_window.data(), x, sizeof(float) * 2 * m_taps);
                std::fill_n(m_window.begin() + 2 * m_taps, n - 2 * m_taps, 0.0f);
                x = m_window.data();
            }
            sum(x, out + 2 * made++);
        }
        const int rest = m_have + frames - start;
        std::memcpy(m_window.data(), in + 2 * static_cast<size_t>(start - m_have),
                    sizeof(float) * 2 * rest);
        m_have = rest;
    } else {
        const int rest = m_have + joined - start;
        std::memmove(m_window.data(), &m_window[2 * static_cast<size_t>(start)],
                     sizeof(float) * 2 * rest);
        m_have = rest;
    }
    // What lies beyond the pairs kept is read (against zero coefficients)
    // by the padded sums: it must be a number.
    std::fill(m_window.begin() + 2 * m_have, m_window.begin() + 2 * m_have + 16, 0.0f);
    return made;
}

IqDemodulator::IqDemodulator(double inputRate, double carrierHz, int maxFrames)
    : m_inputRate(inputRate), m_expectedHz(carrierHz), m_maxFrames(std::max(maxFrames, 1)) {
    planStages(carrierHz);
    const double rate = audioRate();
    const double wn = kTwoPi * kLoopHz / rate;
    m_kp = 2.0 * kDamping * wn;
    m_ki = wn * wn;
    m_omega = kTwoPi * carrierHz / rate;
    m_omegaLimit = kTwoPi * (std::min(kSearchHz, 0.3 * rate) + 50.0) / rate;
    m_meanAlpha = 1.0 / (kMeanSeconds * rate);
    m_lockSamples = static_cast<int64_t>(kLockSeconds * rate);
    m_unlockSamples = static_cast<int64_t>(kUnlockSeconds * rate);
    m_giveUpSamples = static_cast<int64_t>(kGiveUpSeconds * rate);
    m_levelAlpha = 1.0 / (kLevelSeconds * rate);
    m_dcAlpha = 1.0 / (kDcSeconds * rate);
    m_searchStep = std::polar(1.0, kTwoPi * carrierHz / rate);
    m_fft.assign(kSpectrumSize, {});
    m_power.assign(kSpectrumSize, 0.0f);
    m_hann.resize(kSpectrumSize);
    for (int i = 0; i < kSpectrumSize; ++i) {
        m_hann[static_cast<size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * i / kSpectrumSize));
    }
}

// The decimation is a divisor of the rate where one gives an audio rate near
// the lowest, so that the audio's rate is a whole number of Hz; the stages
// take the large factors first, where the rate is high and the transition
// band wide compared with it.
void IqDemodulator::planStages(double carrierHz) {
    const double keep = std::fabs(carrierHz) + kSearchHz + kAudioBandHz;
    const double lowest = std::max(kLowestAudioRate, 2.0 * keep + 1000.0);
    const int most = static_cast<int>(std::floor(m_inputRate / lowest));
    if (most <= 1) return;
    m_decimation = most;
    const double whole = std::round(m_inputRate);
    if (whole == m_inputRate && whole < 2e9) {
        const auto rate = static_cast<int64_t>(whole);
        for (int d = most; d >= std::max(1, most / 4); --d) {
            if (rate % d == 0) {
                m_decimation = d;
                break;
            }
        }
    }
    const std::vector<int> factors = primeFactors(m_decimation);
    double rate = m_inputRate;
    size_t next = 0;
    while (next < factors.size()) {
        const int widest = std::max(2, static_cast<int>(rate / (8.0 * keep)));
        int factor = factors[next++];
        while (next < factors.size() && factor * factors[next] <= widest) factor *= factors[next++];
        const double out = rate / factor;
        const bool last = next == factors.size();
        // The last stage stops at its own Nyquist frequency; the others only
        // where an alias would reach the kept band.
        const double stop = last ? out / 2.0 : out - keep;
        const double pass = last ? std::min(keep, 0.4 * out) : keep;
        m_stages.emplace_back(rate, factor, pass, stop);
        rate = out;
    }
    m_scratchA.assign(2 * static_cast<size_t>(m_maxFrames) + 16, 0.0f);
    m_scratchB.assign(2 * static_cast<size_t>(m_maxFrames) + 16, 0.0f);
}

int IqDemodulator::demodulate(const float* iq, int frames, float* audio) {
    frames = std::min(frames, m_maxFrames);
    const float* in = iq;
    int n = frames;
    for (size_t s = 0; s < m_stages.size(); ++s) {
        float* out = (s % 2 == 0) ? m_scratchA.data() : m_scratchB.data();
        n = m_stages[s].run(in, n, out);
        in = out;
    }
    for (int i = 0; i < n; ++i) audio[i] = detect({in[2 * i], in[2 * i + 1]});
    return n;
}

namespace {

// Written out: the library's complex product guards against infinities at a
// cost that counts once per sample.
std::complex<double> times(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// A phasor turned sample by sample drifts off the unit circle by rounding.
std::complex<double> unit(std::complex<double> a) { return a / std::sqrt(std::norm(a)); }

constexpr int64_t kRefreshSamples = 64;

}  // namespace

float IqDemodulator::detect(std::complex<float> z) {
    ++m_samples;
    // A sample that is no number passes through the filters and out of them
    // again; it must not stay in the loop, the level or the DC.
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) z = 0;
    const std::complex<double> zd(z.real(), z.imag());
    const double envelope = std::sqrt(std::norm(zd));
    const double warm = 1.0 / static_cast<double>(m_samples);
    m_level += std::max(warm, m_levelAlpha) * (envelope - m_level);
    double x = envelope;
    if (m_state == State::Searching) {
        search(zd);
    } else {
        const std::complex<double> w = times(zd, std::conj(m_nco));
        track(w);
        if (m_state == State::Locked && !m_forceEnvelope) x = w.real();
    }
    m_dc += std::max(warm, m_dcAlpha) * (x - m_dc);
    return m_level > 0 ? static_cast<float>((x - m_dc) / m_level) : 0.0f;
}

void IqDemodulator::search(std::complex<double> z) {
    const std::complex<double> w = times(z, std::conj(m_searchNco));
    m_searchNco = times(m_searchNco, m_searchStep);
    if (m_samples % kRefreshSamples == 0) m_searchNco = unit(m_searchNco);
    m_fft[static_cast<size_t>(m_fftFill)] =
        std::complex<float>(static_cast<float>(w.real()), static_cast<float>(w.imag())) *
        m_hann[static_cast<size_t>(m_fftFill)];
    if (++m_fftFill < kSpectrumSize) return;
    m_fftFill = 0;
    fft(m_fft);
    for (int k = 0; k < kSpectrumSize; ++k) m_power[static_cast<size_t>(k)] += std::norm(m_fft[static_cast<size_t>(k)]);
    if (++m_fftBlocks == kSpectrumBlocks) findCarrier();
}

// The strongest line within the search range, placed between bins by the
// parabola through it and its neighbours.
void IqDemodulator::findCarrier() {
    const double rate = audioRate();
    const double binHz = rate / kSpectrumSize;
    const int reach = static_cast<int>(std::min(kSearchHz, 0.3 * rate) / binHz);
    auto power = [&](int bin) {
        return static_cast<double>(m_power[static_cast<size_t>((bin + kSpectrumSize) % kSpectrumSize)]);
    };
    int best = 0;
    for (int bin = -reach; bin <= reach; ++bin) {
        if (power(bin) > power(best)) best = bin;
    }
    const double left = power(best - 1), mid = power(best), right = power(best + 1);
    const double curve = left - 2.0 * mid + right;
    const double shift = curve < 0 ? 0.5 * (left - right) / curve : 0.0;
    m_omega = kTwoPi * (m_expectedHz + (best + shift) * binHz) / rate;
    m_turn = std::polar(1.0, m_omega);
    m_meanI = m_meanQ = 0;
    m_inLock = m_outOfLock = 0;
    std::fill(m_power.begin(), m_power.end(), 0.0f);
    m_fftBlocks = 0;
    m_state = State::Pulling;
}

// The phase error is the quadrature part over the carrier's long-run level:
// while the carrier fades alone, the loop's gain falls with it and the loop
// coasts on its frequency instead of chasing noise.
void IqDemodulator::track(std::complex<double> w) {
    const double error = m_level > 0 ? std::clamp(w.imag() / m_level, -1.0, 1.0) : 0.0;
    // The loop's frequency moves slowly: its turn per sample is worked out
    // afresh now and then, the proportional step as the small angle it is.
    const double nudge = m_kp * error;
    m_nco = times(m_nco, times(m_turn, {1.0 - 0.5 * nudge * nudge, nudge}));
    const double centre = kTwoPi * m_expectedHz / audioRate();
    m_omega = std::clamp(m_omega + m_ki * error, centre - m_omegaLimit, centre + m_omegaLimit);
    if (m_samples % kRefreshSamples == 0) {
        m_nco = unit(m_nco);
        m_turn = std::polar(1.0, m_omega);
    }
    m_meanI += m_meanAlpha * (w.real() - m_meanI);
    m_meanQ += m_meanAlpha * (w.imag() - m_meanQ);
    judgeLock();
}

void IqDemodulator::judgeLock() {
    const double carrier = std::sqrt(m_meanI * m_meanI + m_meanQ * m_meanQ);
    const bool inPhase = carrier > 0 && m_meanI > kLockCosine * carrier;
    if (m_state == State::Locked) {
        m_outOfLock = inPhase ? 0 : m_outOfLock + 1;
        if (m_outOfLock >= m_unlockSamples) {
            m_state = State::Unlocked;
            ++m_lockLosses;
            m_outOfLock = m_inLock = 0;
        }
        return;
    }
    if (inPhase) {
        if (++m_inLock >= m_lockSamples) {
            m_state = State::Locked;
            m_everLocked = true;
            m_outOfLock = 0;
        }
        return;
    }
    m_inLock = 0;
    if (++m_outOfLock >= m_giveUpSamples) {
        m_state = State::Searching;
        m_fftFill = 0;
        m_outOfLock = 0;
    }
}

double IqDemodulator::carrierHz() const {
    return m_everLocked ? m_omega * audioRate() / kTwoPi : NAN;
}
