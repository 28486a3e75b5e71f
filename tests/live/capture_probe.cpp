// The live mode's capture path on its own, for measuring it against a sound
// card whose timeline is known: it opens the default input as tirnwade does
// (mono float32, 512-frame buffers, the device's low input latency), hands
// each buffer through the capture ring to the stream clock, and prints what
// it saw, one line each:
//
//   buffer FIRST FRAMES ARRIVED_STEADY_NS ARRIVED_REALTIME_NS PA_CURRENT PA_ADC
//   click SAMPLE MAPPED_STEADY_NS     a sample rising through 0.5, as mapped then
//   lost SAMPLES                 audio lost upstream, counted before the next buffer
//   fit PPM JITTER_RMS_MS JITTER_MAX_MS SPAN_S GLITCHES
//
//   capture_probe SECONDS
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/capture_ring.h"
#include "audio/stream_clock.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

int64_t steadyNs() {
    return duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
int64_t realtimeNs() {
    return duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Written by the audio thread only, into room made beforehand.
struct Probe {
    CaptureRing* ring = nullptr;
    double rate = 0.0;
    std::vector<int64_t> arrivedRealtimeNs;
    std::atomic<size_t> calls{0};
};

int onAudio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* times,
            PaStreamCallbackFlags, void* user) {
    Probe& probe = *static_cast<Probe*>(user);
    const int64_t arrived = steadyNs();
    const size_t call = probe.calls.load();
    const int64_t arrivedSystem = realtimeNs();
    if (call < probe.arrivedRealtimeNs.size()) probe.arrivedRealtimeNs[call] = arrivedSystem;
    probe.calls.store(call + 1);
    if (input != nullptr) {
        probe.ring->push(static_cast<const float*>(input), static_cast<int>(frames), probe.rate,
                         times != nullptr ? times->currentTime : 0.0,
                         times != nullptr ? times->inputBufferAdcTime : 0.0, arrived, arrivedSystem);
    }
    return paContinue;
}

// The ring's buffers follow the callbacks one to one while nothing is lost
// and no callback is longer than a slot, as here.
void take(const CaptureBuffer& b, StreamClock& clock, const Probe& probe, size_t index,
          float& last) {
    clock.skip(b.lostBefore);
    const std::chrono::steady_clock::time_point arrived{nanoseconds(b.arrivedNs)};
    const SampleMapping& mapping =
        clock.onBuffer(arrived, b.paCurrentTime, b.paAdcTime, b.frames, b.arrivedSystemNs);
    const int64_t lost = clock.takeLostBefore();
    if (lost != 0) std::printf("lost %lld\n", static_cast<long long>(lost));
    const int64_t first = clock.samples() - b.frames;
    const long long real =
        index < probe.arrivedRealtimeNs.size() ? static_cast<long long>(probe.arrivedRealtimeNs[index]) : 0;
    std::printf("buffer %lld %d %lld %lld %.9f %.9f\n", static_cast<long long>(first), b.frames,
                static_cast<long long>(b.arrivedNs), real, b.paCurrentTime, b.paAdcTime);
    for (int i = 0; i < b.frames; ++i) {
        if (b.samples[i] >= 0.5f && last < 0.5f) {
            const int64_t sample = first + i;
            std::printf("click %lld %lld\n", static_cast<long long>(sample),
                        static_cast<long long>(mapping.at(sample).time_since_epoch().count()));
        }
        last = b.samples[i];
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (Pa_Initialize() != paNoError) return 1;
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr) return 1;
    CaptureRing ring(1024);
    Probe probe;
    probe.ring = &ring;
    probe.rate = info->defaultSampleRate;
    probe.arrivedRealtimeNs.resize(static_cast<size_t>(seconds * probe.rate / 64) + 64);

    PaStreamParameters input{};
    input.device = device;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultLowInputLatency;
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, &input, nullptr, probe.rate, 512, paClipOff, onAudio, &probe) != paNoError) {
        return 1;
    }
    const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream);
    StreamClock clock(probe.rate, streamInfo != nullptr ? streamInfo->inputLatency : 0.0);
    if (Pa_StartStream(stream) != paNoError) return 1;
    std::fprintf(stderr, "listening\n");

    const int64_t end = steadyNs() + static_cast<int64_t>(seconds * 1e9);
    size_t taken = 0;
    float last = 0.0f;
    while (steadyNs() < end) {
        while (const CaptureBuffer* b = ring.front()) {
            take(*b, clock, probe, taken++, last);
            ring.pop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
    const StreamFit fit = clock.fit();
    std::printf("fit %.3f %.4f %.4f %.1f %lld\n", fit.rateErrorPpm, fit.jitterRmsMs, fit.jitterMaxMs,
                fit.spanSeconds, static_cast<long long>(fit.glitches));
    return 0;
}
