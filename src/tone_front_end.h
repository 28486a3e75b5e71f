// The tone front end: each 10 ms block of audio becomes the power of the
// station's second tick and of the 100 Hz time-code subcarrier.
//
// A station profile names the tones a station sends; every detector
// frequency moves up by the receiver offset (a receiver tuned that many hertz
// below the carrier in USB puts every tone that much higher in the audio).
#pragma once

#include <complex>

struct StationProfile {
    const char* name;
    float tickHz;        // the 5 ms second tick
    float minuteToneHz;  // the 800 ms tone at second 0
    float hourToneHz;    // the minute tone at the top of the hour
};

constexpr StationProfile kWwv{"WWV", 1000.0f, 1000.0f, 1500.0f};
constexpr StationProfile kWwvh{"WWVH", 1200.0f, 1200.0f, 1500.0f};
constexpr float kSubcarrierHz = 100.0f;

namespace tones {

// Power of one frequency over n samples (a sine of amplitude A gives A²/4),
// by the Goertzel recurrence.
float goertzel(const float* x, int n, float freq, float sampleRate);
std::complex<float> goertzelComplex(const float* x, int n, float freq, float sampleRate);
// goertzel() at two frequencies over the same samples, in one pass, with
// exactly the arithmetic of two single runs.
void goertzelPair(const float* x, int n, float freqA, float freqB, float sampleRate,
                  float& powerA, float& powerB);

// The subcarrier's energy (power times length) in up to three windows at
// once, each with exactly the arithmetic of a single run.
void windowEnergies(const float* const windows[3], const int lengths[3], float freq,
                    float sampleRate, float energies[3]);

}  // namespace tones

struct BlockPowers {
    float tick = 0.0f;
    float subcarrier = 0.0f;
};

class ToneFrontEnd {
public:
    ToneFrontEnd(float sampleRate, int blockSize, const StationProfile& station = kWwv);

    void setOffset(float hz);
    BlockPowers measure(const float* block) const;

    float tickHz() const { return m_tickHz; }
    float subcarrierHz() const { return m_subcarrierHz; }
    float sampleRate() const { return m_sampleRate; }

private:
    float m_sampleRate;
    int m_blockSize;
    StationProfile m_station;
    float m_tickHz;
    float m_subcarrierHz;
};
