// Records what a decoder reports through its three slots, for tests that
// feed it generated audio.
#pragma once

#include <chrono>
#include <vector>

#include "decoder/wwvdecoder.h"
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
    std::vector<double> ticks;  // each tick's epoch (a fractional sample index)
    std::vector<Bit> bits;
    std::vector<WwvTime> frames;

    explicit DecoderProbe(float rate, bool fileMode = true)
        : DecoderProbe(rate, fileMode ? recordingOptions() : DecoderOptions{}) {}
    DecoderProbe(float rate, DecoderOptions options) : decoder(rate, options) {
        decoder.m_onTick = [this](double t) { ticks.push_back(t); };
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
    double secondsOf(double sample) const {
        return static_cast<double>(sample) / static_cast<double>(decoder.sampleRate());
    }
};

// A reported epoch (tick, second, minute) on a true one: within `ms`. A
// tick's own epoch is good to microseconds on a clean signal; a carrier cycle
// (1 ms) is the worst a noisy tick before the fit can be off.
inline bool onEpoch(double reported, double truth, double rate, double ms = 1.5) {
    return std::fabs(reported - truth) <= ms * 1e-3 * rate;
}

// A clean configuration starting exactly on a UTC minute.
inline wwvgen::Config cleanConfig(int rate, double seconds, int64_t startUtcMs = 1797249600000LL) {
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = seconds;
    cfg.startUtcMs = startUtcMs;  // 2026-12-14 12:00:00 UTC
    return cfg;
}
