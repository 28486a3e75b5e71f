#include "tone_front_end.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// AVX2 is chosen at run time, so the program still runs on any x86-64. Not
// on Windows: its GCC does not keep the stack aligned for AVX registers.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#define TIRNWADE_WIDE_VECTORS 1
#include <immintrin.h>
#endif

namespace {

bool wideVectorsAvailable() {
#if defined(TIRNWADE_WIDE_VECTORS)
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return available;
#else
    return false;
#endif
}

#if defined(TIRNWADE_WIDE_VECTORS)

constexpr int kRows = 2 * (kStations + 1);  // a cosine and a sine for each frequency

// Each row's eight lanes added up: sums[r] for rows[r], by pairwise halving.
__attribute__((target("avx2,fma"), always_inline)) inline void laneSums(const __m256 rows[kRows],
                                                                          float sums[kRows]) {
    const __m256 h01 = _mm256_hadd_ps(rows[0], rows[1]);
    const __m256 h23 = _mm256_hadd_ps(rows[2], rows[3]);
    const __m256 h45 = _mm256_hadd_ps(rows[4], rows[5]);
    const __m256 q0123 = _mm256_hadd_ps(h01, h23);
    const __m256 q45 = _mm256_hadd_ps(h45, h45);
    _mm_storeu_ps(sums, _mm_add_ps(_mm256_castps256_ps128(q0123), _mm256_extractf128_ps(q0123, 1)));
    alignas(16) float last[4];
    _mm_store_ps(last, _mm_add_ps(_mm256_castps256_ps128(q45), _mm256_extractf128_ps(q45, 1)));
    sums[4] = last[0];
    sums[5] = last[1];
}

// Every frequency in one pass, eight samples to a register and two
// registers to each sum, so that no addition waits for the one before. The
// loops over the rows are unrolled whole, which keeps the sums in registers
// rather than in an array on the stack.
__attribute__((target("avx2,fma"))) void wideSums(const float* x, int from, int to,
                                                  const float* tables, int n,
                                                  std::complex<float>* out) {
    __m256 a[kRows], b[kRows];
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) a[r] = b[r] = _mm256_setzero_ps();
    int i = from;
    for (; i + 16 <= to; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            const float* t = tables + static_cast<size_t>(r) * n + i;
            a[r] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(t), a[r]);
            b[r] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(t + 8), b[r]);
        }
    }
    if (i + 8 <= to) {
        const __m256 x0 = _mm256_loadu_ps(x + i);
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) {
            a[r] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(tables + static_cast<size_t>(r) * n + i), a[r]);
        }
        i += 8;
    }
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) a[r] = _mm256_add_ps(a[r], b[r]);
    float sum[kRows];
    laneSums(a, sum);
    for (; i < to; ++i) {
#pragma GCC unroll 6
        for (int r = 0; r < kRows; ++r) sum[r] += x[i] * tables[static_cast<size_t>(r) * n + i];
    }
    for (int f = 0; f < kRows / 2; ++f) out[f] = {sum[2 * f], sum[2 * f + 1]};
}

#endif

// Every sample a magnitude the detectors can take as it is, or zero; read
// as integers, so that a NaN fails as surely as an overload.
inline __attribute__((always_inline)) bool withinBody(const float* x, int n, uint32_t faintest,
                                                      uint32_t loudest) {
    uint32_t outside = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        const uint32_t magnitude = bits & 0x7fffffffu;
        // Zero wraps round to the largest value and passes the lower bound.
        outside |= static_cast<uint32_t>(magnitude > loudest) |
                   static_cast<uint32_t>(magnitude - 1u < faintest - 1u);
    }
    return outside == 0;
}

bool withinBaseline(const float* x, int n, uint32_t faintest, uint32_t loudest) {
    return withinBody(x, n, faintest, loudest);
}

bool copyWithinBaseline(const float* from, int n, float* to, uint32_t faintest, uint32_t loudest) {
    std::memcpy(to, from, static_cast<size_t>(n) * sizeof(float));
    return withinBody(to, n, faintest, loudest);
}

#if defined(TIRNWADE_WIDE_VECTORS)
// The lanes' largest magnitude and smallest magnitude less one, against the
// bounds, all lanes at once.
__attribute__((target("avx2"))) bool boundsWithin(__m256i most, __m256i least, uint32_t faintest,
                                                  uint32_t loudest) {
    const __m256i over = _mm256_cmpgt_epi32(most, _mm256_set1_epi32(static_cast<int>(loudest)));
    const __m256i floor = _mm256_set1_epi32(static_cast<int>(faintest - 1u));
    const __m256i aboveFloor = _mm256_cmpeq_epi32(_mm256_min_epu32(least, floor), floor);
    return _mm256_testz_si256(over, over) && _mm256_movemask_epi8(aboveFloor) == -1;
}

// Eight samples into the running bounds of a block: the largest magnitude
// and the smallest magnitude less one (zero wrapping round); stored to `to`
// as well when copying.
template <bool kCopy>
__attribute__((target("avx2"), always_inline)) inline void takeEight(const float* from, float* to,
                                                                     int at, __m256i& most,
                                                                     __m256i& least) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
    if (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at), v);
    const __m256i m = _mm256_and_si256(v, _mm256_set1_epi32(0x7fffffff));
    most = _mm256_max_epi32(most, m);  // magnitudes are never negative as integers
    least = _mm256_min_epu32(least, _mm256_sub_epi32(m, _mm256_set1_epi32(1)));
}

// A long buffer (a file read in large pieces) comes from memory, not the
// cache, and the check then waits on memory more than it works: the samples
// some pages ahead are asked for early. A prefetch past the buffer's end is
// harmless; it never faults.
constexpr int kPrefetchAhead = 1024;  // samples

__attribute__((target("avx2"), always_inline)) inline void prefetchAhead(const float* at) {
    // As an address, not a pointer: past the buffer there is no object.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(at) + kPrefetchAhead * sizeof(float);
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 16 * sizeof(float)), _MM_HINT_T0);
}

// The check eight samples at a time, and the copy with it when asked for.
// Four loads a turn into two sets of bounds: the loop's own counting would
// otherwise cost as much as the check.
template <bool kCopy>
__attribute__((target("avx2"))) bool scanWide(const float* from, int n, float* to, uint32_t faintest,
                                              uint32_t loudest) {
    __m256i most[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i least[2] = {_mm256_set1_epi32(-1), _mm256_set1_epi32(-1)};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        prefetchAhead(from + i);
        takeEight<kCopy>(from, to, i, most[0], least[0]);
        takeEight<kCopy>(from, to, i + 8, most[1], least[1]);
        takeEight<kCopy>(from, to, i + 16, most[0], least[0]);
        takeEight<kCopy>(from, to, i + 24, most[1], least[1]);
    }
    for (; i + 8 <= n; i += 8) takeEight<kCopy>(from, to, i, most[0], least[0]);
    bool within = true;
    if (i < n) {
        if (kCopy) std::memcpy(to + i, from + i, static_cast<size_t>(n - i) * sizeof(float));
        within = withinBody(from + i, n - i, faintest, loudest);
    }
    return within && boundsWithin(_mm256_max_epi32(most[0], most[1]),
                                  _mm256_min_epu32(least[0], least[1]), faintest, loudest);
}
#endif

// std::polar(1, angle), in one call where the C library has one for the
// cosine and the sine together: glibc's gives the very values of each alone
// (every float angle within a turn either way compared).
std::complex<float> turnOf(float angle) {
#if defined(__GLIBC__)
    float sine, cosine;
    sincosf(angle, &sine, &cosine);
    return {cosine, sine};
#else
    return std::polar(1.0f, angle);
#endif
}

uint32_t bitsOf(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

}  // namespace

namespace tones {

bool allWithin(const float* x, int n, float faintest, float loudest) {
    const uint32_t low = bitsOf(std::fabs(faintest)), high = bitsOf(std::fabs(loudest));
#if defined(TIRNWADE_WIDE_VECTORS)
    if (wideVectorsAvailable()) return scanWide<false>(x, n, nullptr, low, high);
#endif
    return withinBaseline(x, n, low, high);
}

bool copyWithin(const float* from, int n, float* to, float faintest, float loudest) {
    if (n <= 0) return true;
    const uint32_t low = bitsOf(std::fabs(faintest)), high = bitsOf(std::fabs(loudest));
#if defined(TIRNWADE_WIDE_VECTORS)
    if (wideVectorsAvailable()) return scanWide<true>(from, n, to, low, high);
#endif
    return copyWithinBaseline(from, n, to, low, high);
}

float sane(float v) {
    const float magnitude = std::fabs(v);
    if (magnitude >= kFaintestSample && magnitude <= kLoudestSample) return v;
    if (magnitude > kLoudestSample && magnitude <= std::numeric_limits<float>::infinity()) {
        return std::copysign(kLoudestSample, v);
    }
    return 0.0f;  // NaN, denormals and zero
}

std::complex<float> referenceSums(const float* x, int n, const float* cosine, const float* sine) {
    float re = 0.0f, im = 0.0f;
    int i = 0;
#if defined(__SSE2__)
    // Four lanes, two sums each way: the additions of one lane do not wait
    // for those of another.
    __m128 re0 = _mm_setzero_ps(), re1 = _mm_setzero_ps();
    __m128 im0 = _mm_setzero_ps(), im1 = _mm_setzero_ps();
    for (; i + 8 <= n; i += 8) {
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

}  // namespace tones

ToneFrontEnd::ToneFrontEnd(float sampleRate, int blockSize, VectorWidth width)
    : m_sampleRate(sampleRate),
      m_blockSize(blockSize),
      m_half(blockSize / 2),
      m_wide(width == VectorWidth::Widest && wideVectorsAvailable()) {
    setOffset(0.0f);
}

void ToneFrontEnd::setOffset(float hz) {
    constexpr double kTwoPiD = 2.0 * 3.14159265358979323846;
    for (int s = 0; s < kStations; ++s) m_frequencies[s] = kStationProfiles[s]->tickHz + hz;
    m_frequencies[kStations] = kSubcarrierHz + hz;
    const size_t n = static_cast<size_t>(m_blockSize);
    m_references.resize(2 * kFrequencies * n);
    for (int f = 0; f < kFrequencies; ++f) {
        float* table = m_references.data() + 2 * f * n;
        const double step = kTwoPiD * m_frequencies[f] / m_sampleRate;
        for (int i = 0; i < m_blockSize; ++i) {
            table[i] = static_cast<float>(std::cos(step * i));
            table[n + i] = static_cast<float>(std::sin(step * i));
        }
        m_phaseStep[f] = std::fmod(step * m_blockSize, kTwoPiD);
        m_turn[f] = std::polar(1.0f, static_cast<float>(-m_phase[f]));
        if (f < kStations) {
            m_blockTurn[f] = std::polar(1.0f, static_cast<float>(-m_phaseStep[f]));
            m_secondHalf[f] = {};  // of another frequency
        }
    }
}

void ToneFrontEnd::sums(const float* block, int from, int to,
                        std::complex<float> out[kFrequencies]) const {
    const float* tables = m_references.data();
#if defined(TIRNWADE_WIDE_VECTORS)
    if (m_wide) {
        wideSums(block, from, to, tables, m_blockSize, out);
        return;
    }
#endif
    const size_t n = static_cast<size_t>(m_blockSize);
    for (int f = 0; f < kFrequencies; ++f) {
        const float* cosine = tables + 2 * f * n;
        out[f] = tones::referenceSums(block + from, to - from, cosine + from, cosine + n + from);
    }
}

// Kept in double and wrapped, so that months of blocks lose no phase. Both
// terms lie within a turn of zero, so one exact addition or subtraction of a
// turn wraps their sum as fmod would, at a fraction of its cost.
void ToneFrontEnd::advancePhases() {
    constexpr double kTwoPiD = 2.0 * 3.14159265358979323846;
    for (int f = 0; f < kFrequencies; ++f) {
        m_phase[f] += m_phaseStep[f];
        if (m_phase[f] >= kTwoPiD) m_phase[f] -= kTwoPiD;
        if (m_phase[f] <= -kTwoPiD) m_phase[f] += kTwoPiD;
        m_turn[f] = turnOf(static_cast<float>(-m_phase[f]));
    }
}

StationPowers ToneFrontEnd::measure(const float* block) {
    std::complex<float> first[kFrequencies], second[kFrequencies];
    sums(block, 0, m_half, first);
    sums(block, m_half, m_blockSize, second);
    StationPowers p;
    const float n = static_cast<float>(m_blockSize);
    const float nn = n * n;
    for (int f = 0; f < kFrequencies; ++f) {
        const std::complex<float> s = first[f] + second[f];
        const float power = std::norm(s) / nn;
        if (f < kStations) {
            p.tick[f] = power;
            p.tickAcrossEdge[f] = std::norm(m_secondHalf[f] + first[f]) / nn;
            m_secondHalf[f] = second[f] * m_blockTurn[f];
        } else {
            p.subcarrier = power;
        }
        p.phasor[f] = std::conj(s) / n * m_turn[f];
    }
    advancePhases();
    return p;
}
