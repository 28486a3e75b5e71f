// One minute of generated real-broadcast audio through the decoder, once: a
// steady figure for callgrind, which counts instructions, not time.
//
//   valgrind --tool=callgrind --toggle-collect='decodeAll*' build/bench/decode_minute [seconds]
//
// The generation is left out of the count; only decodeAll is collected.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wwvdecoder.h"
#include "wwvgen.h"

namespace {

// In the chunks a sound card hands over, as the benchmark feeds them.
__attribute__((noinline)) int decodeAll(const std::vector<float>& audio) {
    WwvDecoder decoder(48000.0f, DecoderOptions{false, 1});
    int frames = 0;
    decoder.m_onFrame = [&](const WwvTime&) { ++frames; };
    for (size_t i = 0; i < audio.size(); i += 512) {
        const size_t n = std::min<size_t>(512, audio.size() - i);
        decoder.pushSamples(audio.data() + i, static_cast<int>(n));
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    wwvgen::Config cfg;
    cfg.sampleRate = 48000;
    cfg.durationSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    cfg.noiseRms = 0.02f;
    cfg.enableRealBroadcast();
    const std::vector<float> audio = wwvgen::generate(cfg);
    std::printf("%.0f s of audio, %d frames\n", cfg.durationSeconds, decodeAll(audio));
    return 0;
}
