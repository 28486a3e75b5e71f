// Decoder throughput. "realtime" is seconds of audio decoded per second of CPU.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/goertzel.h"
#include "decode_all.h"

namespace {

const std::vector<float>& generatedAudio(double seconds) {
    static std::vector<float> audio;
    static double have = 0;
    if (have != seconds) {
        audio = realBroadcastAudio(seconds);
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
    for (auto _ : state) benchmark::DoNotOptimize(decodeAll(audio));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size()));
    state.counters["realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_PushSamplesOneMinute(benchmark::State& state) { pushAll(state, 60); }
BENCHMARK(BM_PushSamplesOneMinute)->Unit(benchmark::kMillisecond);

void BM_PushSamplesTenMinutes(benchmark::State& state) { pushAll(state, 600); }
BENCHMARK(BM_PushSamplesTenMinutes)->Unit(benchmark::kMillisecond);

// The decoder's own part of each block without the second classifier: the
// checked copy, the front end and both stations' tick trackers.
void BM_TickPathOneMinute(benchmark::State& state) {
    const std::vector<float>& audio = generatedAudio(60);
    const int n = 480;
    std::vector<float> block(n);
    for (auto _ : state) {
        ToneFrontEnd front(48000.0f, n);
        TickTracker trackers[kStations];
        int ticks = 0;
        for (size_t i = 0; i + n <= audio.size(); i += n) {
            benchmark::DoNotOptimize(tones::copyWithin(audio.data() + i, n, block.data(),
                                                       tones::kFaintestSample, tones::kLoudestSample));
            const StationPowers p = front.measure(block.data());
            for (int s = 0; s < kStations; ++s) ticks += trackers[s].onBlock(p.of(s)).tick;
        }
        benchmark::DoNotOptimize(ticks);
    }
    state.counters["realtime"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TickPathOneMinute)->Unit(benchmark::kMillisecond);

// The frame search's worst case: a full history of symbols that never form a
// frame, so that every one of the 61 windows is tried.
void BM_FrameSearchWorstCase(benchmark::State& state) {
    SymbolHistory history(48000.0);
    const FrameSearch search;
    for (int i = 0; i < 120; ++i) {
        const frames::Symbol s = i % 7 == 0 ? frames::kMarker : (i % 3 == 0 ? frames::kOne : frames::kZero);
        history.append(s, i * 48000LL);
    }
    FrameReading frame;
    for (auto _ : state) benchmark::DoNotOptimize(search.search(history, frame));
}
BENCHMARK(BM_FrameSearchWorstCase);

}  // namespace

BENCHMARK_MAIN();
