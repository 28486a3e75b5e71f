// Generator throughput: one minute at 48 kHz per iteration, in the chunks a
// file is written in. "realtime" is seconds of audio made per second of CPU.
// The voice's speech is cached per process, so after the first iteration its
// case measures the mixing, not espeak-ng.
#include <benchmark/benchmark.h>

#include <vector>

#include "wwvgen.h"

namespace {

void renderMinute(benchmark::State& state, const wwvgen::Config& cfg) {
    std::vector<float> chunk(65536);
    int64_t samples = 0;
    for (auto _ : state) {
        wwvgen::Generator gen(cfg);
        while (gen.render(chunk.data(), chunk.size()) > 0) benchmark::ClobberMemory();
        samples += gen.totalSamples();
    }
    state.SetItemsProcessed(samples);
    state.counters["realtime"] = benchmark::Counter(
        cfg.durationSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

wwvgen::Config minute() {
    wwvgen::Config cfg;
    cfg.durationSeconds = 60;
    cfg.startUtcMs += 34 * 60000;
    cfg.noiseRms = 0.05f;
    return cfg;
}

void BM_GenerateClassicRealBroadcast(benchmark::State& state) {
    wwvgen::Config cfg = minute();
    cfg.enableRealBroadcast();
    renderMinute(state, cfg);
}
BENCHMARK(BM_GenerateClassicRealBroadcast)->Unit(benchmark::kMillisecond);

// Both stations through the HF channel, without and with the voice.
wwvgen::Config nistChannel(bool voice) {
    wwvgen::Config cfg = minute();
    cfg.enableNistBroadcast(wwvgen::Station::Both);
    cfg.voice = voice;
    cfg.secondStationDelayMs = 12;
    cfg.secondStationLevelDb = -3;
    cfg.rayleighDopplerHz = 1;
    cfg.crashesPerMinute = 10;
    cfg.fadeDepthDb = 20;
    cfg.fadePeriodSeconds = 10;
    return cfg;
}

void BM_GenerateNistBothStationsChannel(benchmark::State& state) {
    renderMinute(state, nistChannel(false));
}
BENCHMARK(BM_GenerateNistBothStationsChannel)->Unit(benchmark::kMillisecond);

void BM_GenerateNistBothStationsChannelVoice(benchmark::State& state) {
    renderMinute(state, nistChannel(true));
}
BENCHMARK(BM_GenerateNistBothStationsChannelVoice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
