// Records what a decoder reports through its three slots, for tests that
// feed it generated audio.
#pragma once

#include <chrono>
#include <vector>

#include "wwvdecoder.h"
#include "wwvgen.h"

struct Bit {
    int value;
    int widthMs;
};

struct DecoderProbe {
    WwvDecoder decoder;
    std::vector<WwvDecoder::SteadyTime> ticks;
    std::vector<Bit> bits;
    std::vector<WwvTime> frames;

    explicit DecoderProbe(float rate, bool fileMode = true) : decoder(rate) {
        if (fileMode) {
            decoder.m_checkSystemClock = false;
            decoder.m_minCallbackConfidence = 1;
        }
        decoder.m_onTick = [this](WwvDecoder::SteadyTime t) { ticks.push_back(t); };
        decoder.m_onBit = [this](int v, int w) { bits.push_back({v, w}); };
        decoder.m_onFrame = [this](const WwvTime& f) { frames.push_back(f); };
    }

    void push(const std::vector<float>& samples, int chunk = 512) {
        for (size_t i = 0; i < samples.size(); i += chunk) {
            const size_t n = std::min(samples.size() - i, static_cast<size_t>(chunk));
            decoder.pushSamples(samples.data() + i, static_cast<int>(n));
        }
    }

    // Seconds since the decoder's time origin.
    double secondsOf(WwvDecoder::SteadyTime t) const {
        return std::chrono::duration<double>(t - decoder.m_timeBase).count();
    }
};

// A clean configuration starting exactly on a UTC minute.
inline wwvgen::Config cleanConfig(int rate, double seconds, int64_t startUtcMs = 1797249600000LL) {
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = seconds;
    cfg.startUtcMs = startUtcMs;  // 2026-12-14 12:00:00 UTC
    return cfg;
}
