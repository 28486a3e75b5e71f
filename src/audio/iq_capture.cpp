/*
 * Runs captured pairs, or stored zeros, through one demodulator into a buffer sized once, so
 * longer calls are cut to kMostFrames.
 */
#include "audio/iq_capture.h"

#include <algorithm>

IqCapture::IqCapture(double cardRate, double carrierHz)
    : m_front(cardRate, carrierHz, kMostFrames),
      m_audio(static_cast<size_t>(m_front.maxAudio()), 0.0f),
      m_silence(2 * static_cast<size_t>(kMostFrames), 0.0f) {}

int IqCapture::demodulate(const float* iq, int frames) {
    return m_front.demodulate(iq, std::clamp(frames, 0, kMostFrames), m_audio.data());
}
