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

// The options of the file modes: any day, every frame reported.
inline DecoderOptions recordingOptions() {
    DecoderOptions o;
    o.checkSystemClock = false;
    o.minCallbackConfidence = 1;
    return o;
}

struct DecoderProbe {
    WwvDecoder decoder;
    std::vector<int64_t> ticks;  // sample index of each tick's stamp
    std::vector<Bit> bits;
    std::vector<WwvTime> frames;

    explicit DecoderProbe(float rate, bool fileMode = true)
        : DecoderProbe(rate, fileMode ? recordingOptions() : DecoderOptions{}) {}
    DecoderProbe(float rate, DecoderOptions options) : decoder(rate, options) {
        decoder.m_onTick = [this](int64_t t) { ticks.push_back(t); };
        decoder.m_onBit = [this](int v, int w) { bits.push_back({v, w}); };
        decoder.m_onFrame = [this](const WwvTime& f) { frames.push_back(f); };
    }

    void push(const std::vector<float>& samples, int chunk = 512) {
        for (size_t i = 0; i < samples.size(); i += chunk) {
            const size_t n = std::min(samples.size() - i, static_cast<size_t>(chunk));
            decoder.pushSamples(samples.data() + i, static_cast<int>(n));
        }
    }

    // Seconds since the first sample.
    double secondsOf(int64_t sample) const {
        return static_cast<double>(sample) / static_cast<double>(decoder.sampleRate());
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
