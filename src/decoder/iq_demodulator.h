// The front end for I/Q input: complex baseband from a software-defined
// radio, at any rate from 8 kHz to a few MHz, in; AM audio at a rate the
// decoder reads well, out.
//
// The input is decimated by an integer factor in stages of linear-phase
// low-pass filters, each centred on its output sample, so that audio sample n
// is the I/Q input's sample n * decimation(): the tick epochs keep their
// place. The carrier is then found (a spectrum around where it is expected)
// and followed by a phase-locked loop; the audio is the in-phase component, so
// a carrier that fades on its own no longer distorts it as it distorts an
// envelope. While the loop is not locked, the audio is the envelope.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

class IqDemodulator {
public:
    // The decoder's rate is at least this, unless the input's is lower.
    static constexpr double kLowestAudioRate = 12000.0;

    // carrierHz: where the carrier is expected in the baseband (0, or the
    // radio's offset). maxFrames: the most I/Q pairs one call hands in.
    IqDemodulator(double inputRate, double carrierHz, int maxFrames);

    int decimation() const { return m_decimation; }
    double audioRate() const { return m_inputRate / m_decimation; }
    // The most audio samples one call of maxFrames writes.
    int maxAudio() const { return m_maxFrames / m_decimation + 2; }

    // Takes `frames` interleaved I, Q pairs (full scale 1) and writes the
    // audio they complete; returns how many samples.
    int demodulate(const float* iq, int frames, float* audio);

    // The carrier's frequency in the baseband as the loop follows it, and how
    // far that is from where it was expected: the radio's tuning error. NaN
    // until the loop first locks.
    double carrierHz() const;
    double carrierErrorHz() const { return carrierHz() - m_expectedHz; }
    bool locked() const { return m_state == State::Locked; }
    // Times the loop lost a lock it had (the audio fell back to the envelope).
    int lockLosses() const { return m_lockLosses; }

    // Envelope detection throughout, for comparing the two detectors.
    void forceEnvelope(bool on) { m_forceEnvelope = on; }

private:
    // One decimating low-pass filter on interleaved I, Q.
    class Stage {
    public:
        Stage(double inputRate, int factor, double passHz, double stopHz);
        int run(const float* in, int frames, float* out);
        int factor() const { return m_factor; }

    private:
        int m_factor;
        int m_taps;
        std::vector<float> m_coefficients;  // each twice, for I and Q; padded to 8
        std::vector<float> m_window;        // interleaved pairs not yet used up
        int m_have = 0;                     // pairs in m_window
    };

    enum class State : uint8_t { Searching, Pulling, Locked, Unlocked };

    void planStages(double carrierHz);
    float detect(std::complex<float> z);
    void search(std::complex<double> z);
    void findCarrier();
    void track(std::complex<double> w);
    void judgeLock();

    double m_inputRate;
    double m_expectedHz;
    int m_maxFrames;
    int m_decimation = 1;
    std::vector<Stage> m_stages;
    std::vector<float> m_scratchA, m_scratchB;

    State m_state = State::Searching;
    bool m_forceEnvelope = false;
    int m_lockLosses = 0;
    bool m_everLocked = false;

    // The carrier search: a power spectrum of the baseband, turned so that
    // the expected carrier sits at 0 Hz.
    std::vector<std::complex<float>> m_fft;
    std::vector<float> m_power;
    std::vector<float> m_hann;
    int m_fftFill = 0;
    int m_fftBlocks = 0;
    std::complex<double> m_searchNco{1, 0}, m_searchStep{1, 0};

    // The loop: its phase as a phasor, its frequency (radians per audio
    // sample) and that as a turn per sample, its gains.
    std::complex<double> m_nco{1, 0}, m_turn{1, 0};
    double m_omega = 0;
    double m_kp = 0, m_ki = 0;
    double m_omegaLimit = 0;
    // Lock: the carrier's in-phase and quadrature means, and how long the
    // phase has been within (or outside) the lock angle.
    double m_meanI = 0, m_meanQ = 0, m_meanAlpha = 0;
    int64_t m_inLock = 0, m_outOfLock = 0;
    int64_t m_lockSamples = 0, m_unlockSamples = 0, m_giveUpSamples = 0;

    // Level and DC of the audio: carrier removed, scaled to the carrier.
    double m_level = 0, m_dc = 0;
    double m_levelAlpha = 0, m_dcAlpha = 0;
    int64_t m_samples = 0;
};
