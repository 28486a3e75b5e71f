// Decoder throughput. "realtime" is seconds of audio decoded per second of CPU.
#include <benchmark/benchmark.h>

#include <vector>

#include "wwvdecoder.h"
#include "wwvgen.h"

namespace {

const std::vector<float>& generatedAudio(double seconds) {
    static std::vector<float> audio;
    static double have = 0;
    if (have != seconds) {
        wwvgen::Config cfg;
        cfg.sampleRate = 48000;
        cfg.durationSeconds = seconds;
        cfg.noiseRms = 0.02f;
        cfg.enableRealBroadcast();
        audio = wwvgen::generate(cfg);
        have = seconds;
    }
    return audio;
}

void BM_GoertzelBlock(benchmark::State& state) {
    const std::vector<float>& audio = generatedAudio(60);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tones::goertzel(audio.data() + 48000, 480, 1000.0f, 48000.0f));
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_GoertzelBlock);

void pushAll(benchmark::State& state, double seconds) {
    const std::vector<float>& audio = generatedAudio(seconds);
    for (auto _ : state) {
        WwvDecoder decoder(48000.0f, DecoderOptions{false, 1});
        int frames = 0;
        decoder.m_onFrame = [&](const WwvTime&) { ++frames; };
        for (size_t i = 0; i < audio.size(); i += 512) {
            const size_t n = std::min<size_t>(512, audio.size() - i);
            decoder.pushSamples(audio.data() + i, static_cast<int>(n));
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_PushSamplesOneMinute(benchmark::State& state) { pushAll(state, 60); }
BENCHMARK(BM_PushSamplesOneMinute)->Unit(benchmark::kMillisecond);

void BM_PushSamplesTenMinutes(benchmark::State& state) { pushAll(state, 600); }
BENCHMARK(BM_PushSamplesTenMinutes)->Unit(benchmark::kMillisecond);

// The frame search's worst case: a full history of symbols that never form a
// frame, so that every one of the 61 windows is tried.
void BM_FrameSearchWorstCase(benchmark::State& state) {
    SymbolHistory history(48000.0);
    const FrameSearch search(false);
    for (int i = 0; i < 120; ++i) history.append(i % 7 == 0 ? 2 : (i % 3 == 0 ? 1 : 0), i * 48000LL);
    FrameReading frame;
    for (auto _ : state) benchmark::DoNotOptimize(search.search(history, frame));
}
BENCHMARK(BM_FrameSearchWorstCase);

}  // namespace

BENCHMARK_MAIN();
