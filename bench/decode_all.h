// What the decoder benchmarks feed and how: generated real-broadcast audio,
// pushed through a fresh decoder in the chunks a sound card hands over.
#pragma once

#include <algorithm>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

inline std::vector<float> realBroadcastAudio(double seconds) {
    wwvgen::Config cfg;
    cfg.sampleRate = 48000;
    cfg.durationSeconds = seconds;
    cfg.noiseRms = 0.02f;
    cfg.enableRealBroadcast();
    return wwvgen::generate(cfg);
}

// Not inlined, so that callgrind can count it alone (--toggle-collect).
// Returns the frames decoded.
__attribute__((noinline)) inline int decodeAll(const std::vector<float>& audio) {
    WwvDecoder decoder(48000.0f, DecoderOptions{false, 1});
    int frames = 0;
    decoder.m_onFrame = [&](const WwvTime&) { ++frames; };
    for (size_t i = 0; i < audio.size(); i += 512) {
        const size_t n = std::min<size_t>(512, audio.size() - i);
        decoder.pushSamples(audio.data() + i, static_cast<int>(n));
    }
    return frames;
}
