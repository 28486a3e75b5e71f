// The tone front end: each 10 ms block of audio becomes the power of each
// station's second tick (stations.h: WWV 1000 Hz, WWVH 1200 Hz) and of the
// 100 Hz time-code subcarrier the stations share. Every detector frequency
// moves up by the receiver offset.
#pragma once

#include <complex>
#include <vector>

#include "stations.h"

constexpr float kSubcarrierHz = 100.0f;

namespace tones {

// {sum x cos, sum x sin} over n samples, from a cosine and a sine table of
// the frequency (`cosine`, `sine`: n values each); it runs several samples at
// once.
std::complex<float> referenceSums(const float* x, int n, const float* cosine, const float* sine);

// True when every sample is zero or has a magnitude from `faintest` to
// `loudest`: no NaN, infinity, denormal or overload among them.
bool allWithin(const float* x, int n, float faintest, float loudest);
// Copies n samples to `to` and says, as allWithin does, whether they were
// all within; one pass where a copy and a check would take two.
bool copyWithin(const float* from, int n, float* to, float faintest, float loudest);

// No sound card sends NaN, infinity or a value a thousand times full scale,
// but a float recording can carry them, and one such sample would poison
// every level it reaches for good. Denormals cost time and carry nothing.
constexpr float kLoudestSample = 1000.0f;
constexpr float kFaintestSample = 1e-30f;
// A sample as the detectors take it: within those bounds as it is, an
// overload at the loudest, anything else (NaN, a denormal) zero.
float sane(float v);

}  // namespace tones

// What one station's tick tracker reads of a block.
struct BlockPowers {
    float tick = 0.0f;
    // The tick's power over the 10 ms from the middle of the previous block
    // to the middle of this one. A 5 ms tick lies whole in this window or in
    // the block itself wherever it falls, so one of the two sees all of it.
    float tickAcrossEdge = 0.0f;
    float subcarrier = 0.0f;
};

struct StationPowers {
    float tick[kStations] = {};
    float tickAcrossEdge[kStations] = {};
    float subcarrier = 0.0f;
    // The same detections as complex values, x e^{-j w m} averaged over the
    // block, with m counted from the stream's first sample: their phases run
    // on from block to block, so the sum over a run of blocks is the
    // detection of the whole run (its power: |sum|^2 / blocks^2). The ticks',
    // then the subcarrier's.
    std::complex<float> phasor[kStations + 1] = {};
    BlockPowers of(int station) const {
        return {tick[station], tickAcrossEdge[station], subcarrier};
    }
};

// Which instructions the front end's dot products use: SSE2, which every
// x86-64 has, or AVX2 with FMA when this CPU has them (eight samples at once).
enum class VectorWidth { Baseline, Widest };

class ToneFrontEnd {
public:
    ToneFrontEnd(float sampleRate, int blockSize, VectorWidth width = VectorWidth::Widest);

    void setOffset(float hz);
    // The next block of the stream.
    StationPowers measure(const float* block);

    float tickHz(int station) const { return m_frequencies[station]; }
    float subcarrierHz() const { return m_frequencies[kStations]; }
    float sampleRate() const { return m_sampleRate; }

    static constexpr int kFrequencies = kStations + 1;  // the ticks, then the subcarrier

private:
    // {sum x cos, sum x sin} of each frequency over samples [from, to) of
    // the block, their phase counted from the block's first sample.
    void sums(const float* block, int from, int to, std::complex<float> out[kFrequencies]) const;
    void advancePhases();

    float m_sampleRate;
    int m_blockSize;
    int m_half;  // the first half of a block; the second holds the odd sample
    bool m_wide;
    float m_frequencies[kFrequencies];
    // For each frequency, a block's worth of its cosine, then of its sine.
    std::vector<float> m_references;
    // The ticks' sums over the previous block's second half, turned to this
    // block's phase: with this block's first half, the window across the edge.
    std::complex<float> m_secondHalf[kStations] = {};
    std::complex<float> m_blockTurn[kStations];
    // Each frequency's phase at the block's first sample, and its step per
    // block; and the unit phasor that turns the block's sums into the
    // stream's.
    double m_phase[kFrequencies] = {};
    double m_phaseStep[kFrequencies] = {};
    std::complex<float> m_turn[kFrequencies];
};
