/*
 * Two running counts share one power-of-two buffer: samples are stored at the written count and
 * read back from the arrived one, and the mask turns either into an index, so neither count is
 * ever wrapped.
 */
#include "sample_ring.h"

#include <algorithm>

#include "tone_front_end.h"

namespace {

int64_t nextPowerOfTwo(int64_t n) {
    int64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

SampleRing::SampleRing(int64_t samples)
    : m_samples(static_cast<size_t>(nextPowerOfTwo(samples)), 0.0f),
      m_mask(static_cast<int64_t>(m_samples.size()) - 1) {}

// In at most two runs, around the ring's end: this runs for every sample the
// decoder takes.
void SampleRing::write(const float* samples, int count) {
    const int64_t size = static_cast<int64_t>(m_samples.size());
    const int64_t at = m_written & m_mask;
    const int first = static_cast<int>(std::min<int64_t>(count, size - at));
    copySane(samples, first, &m_samples[static_cast<size_t>(at)]);
    // Empty when the run fits; with 8 slots, 4 samples at index 6 fill 6 and 7, then 0 and 1.
    copySane(samples + first, count - first, m_samples.data());
    m_written += count;
}

void SampleRing::copySane(const float* samples, int count, float* to) {
    // The pass below rereads `to`, not `samples`, so it needs copyWithin to have filled it even on
    // false.
    if (tones::copyWithin(samples, count, to, tones::kFaintestSample, tones::kLoudestSample)) return;
    std::transform(to, to + count, to, tones::sane);
}

const float* SampleRing::newest(int count, float* spill) const {
    // Still a valid index when fewer than `count` have arrived: with 8 slots, -2 gives 6.
    const int64_t at = (m_arrived - count) & m_mask;
    if (at + count <= static_cast<int64_t>(m_samples.size())) {
        return &m_samples[static_cast<size_t>(at)];
    }
    const size_t first = m_samples.size() - static_cast<size_t>(at);
    std::copy(m_samples.begin() + at, m_samples.end(), spill);
    std::copy(m_samples.begin(), m_samples.begin() + (count - static_cast<int64_t>(first)),
              spill + first);
    return spill;
}
