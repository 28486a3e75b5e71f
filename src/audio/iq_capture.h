// A live I/Q input on the decoder's thread: each captured buffer of I, Q
// pairs demodulated into the decoder's audio at the card's rate, and the
// frames lost before a buffer (the ring was full, or the stream clock found
// audio lost upstream) put through the same front end as silence of their
// length. Audio sample n is then always the card's frame n x decimation(),
// which is how the stream clock's instants reach the decoder's samples. The
// audio thread never sees any of this: it only copies the pairs.
#pragma once

#include <vector>

#include "audio/capture_ring.h"
#include "decoder/iq_demodulator.h"

class IqCapture {
public:
    // The most pairs one call takes: a slot of a two-channel ring.
    static constexpr int kMostFrames = CaptureBuffer::kSamples / 2;

    // carrierHz: where the carrier is expected in the baseband (--iq-offset).
    IqCapture(double cardRate, double carrierHz);

    double audioRate() const { return m_front.audioRate(); }
    int decimation() const { return m_front.decimation(); }
    const IqDemodulator& front() const { return m_front; }

    // The audio that `frames` interleaved pairs complete, in audio(); how
    // many samples. Nothing is allocated.
    int demodulate(const float* iq, int frames);
    int silence(int frames) { return demodulate(m_silence.data(), frames); }
    // Good until the next call.
    const float* audio() const { return m_audio.data(); }

private:
    IqDemodulator m_front;
    std::vector<float> m_audio;
    std::vector<float> m_silence;
};
