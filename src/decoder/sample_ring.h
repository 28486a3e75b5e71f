// The sample ring: the newest samples of the stream, made sane on the way
// in, where the tick estimator looks again at the samples around a tick and
// the decoder reads each block from.
//
// Samples are counted from the first one written, as the decoder counts
// them. They are written ahead (a whole buffer from the sound card, one
// copy) and arrive as the decoder goes through them block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SampleRing {
public:
    // Room for at least `samples`, rounded up to a power of two.
    explicit SampleRing(int64_t samples);

    // Stores up to aheadRoom() samples after those written before, each
    // made sane (tones::sane).
    void write(const float* samples, int count);
    // The next `count` samples written have arrived.
    void arrive(int count) { m_arrived += count; }
    int aheadRoom() const { return static_cast<int>(m_samples.size() / 4); }
    int64_t arrived() const { return m_arrived; }

    // Samples [from, from + count) of the stream have arrived and are still held.
    bool holds(int64_t from, int count) const {
        return from >= 0 && from >= m_written - static_cast<int64_t>(m_samples.size()) &&
               from + count <= m_arrived;
    }
    // Sample n of the stream, which the ring holds.
    float at(int64_t n) const { return m_samples[static_cast<size_t>(n & m_mask)]; }
    // The newest `count` samples that arrived: in the ring where they lie in
    // one run, else copied to `spill`.
    const float* newest(int count, float* spill) const;

private:
    static void copySane(const float* samples, int count, float* to);

    std::vector<float> m_samples;  // power of two
    int64_t m_mask;
    int64_t m_arrived = 0;
    int64_t m_written = 0;  // ahead of m_arrived by at most aheadRoom()
};
