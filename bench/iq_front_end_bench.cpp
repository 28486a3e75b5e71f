// The I/Q front end's throughput: decimation, carrier loop and detection of
// complex baseband, fed in the pieces the file modes read. "realtime" is
// seconds of I/Q taken per second of CPU; at 2.4 MHz (an RTL-SDR) it must stay
// at or above 200.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "decoder/iq_demodulator.h"
#include "wwvgen.h"

namespace {

constexpr int kFrames = 1 << 16;

// Ten seconds of the generator's I/Q, demodulated again on each iteration.
void demodulate(benchmark::State& state, int rate) {
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = 10;
    cfg.noiseRms = 0.02f;
    cfg.enableRealBroadcast();
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 500;
    const std::vector<float> frames = wwvgen::generateIq(cfg, iq);
    const size_t count = frames.size() / 2;
    IqDemodulator probe(rate, 500, kFrames);
    std::vector<float> audio(static_cast<size_t>(probe.maxAudio()));
    for (auto _ : state) {
        IqDemodulator demod(rate, 500, kFrames);
        for (size_t at = 0; at < count; at += kFrames) {
            const int n = static_cast<int>(std::min<size_t>(kFrames, count - at));
            benchmark::DoNotOptimize(demod.demodulate(frames.data() + 2 * at, n, audio.data()));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
    state.counters["realtime"] = benchmark::Counter(
        cfg.durationSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_IqFrontEnd(benchmark::State& state) { demodulate(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_IqFrontEnd)->Arg(48000)->Arg(240000)->Arg(2400000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
