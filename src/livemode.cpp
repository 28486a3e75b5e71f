#include "livemode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <portaudio.h>

#include "callbacks.h"
#include "fulldecode.h"
#include "platform/audioquiet.h"
#include "platform/console.h"
#include "refclockfeed.h"
#include "rigcontrol.h"
#include "runstate.h"
#include "sample_time.h"
#include "settings.h"
#include "capture_ring.h"
#include "streamkeeper.h"
#include "ticksync.h"
#include "wwvdecoder.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned long kFramesPerBuffer = 512;
constexpr int kPollMs = 200;
constexpr double kFallbackLatency = 0.1;
constexpr float kFallbackRate = 48000.0f;

// Only the decoder's thread touches it while a stream runs; the main thread
// sets it up before the first Pa_StartStream.
StreamClock g_streamClock;
// The stream clock's mapping as the decoder's samples are read against it;
// written and read under g_decoderMutex. The mapping carries the card's own
// rate, fitted against the steady clock, in place of the nominal one.
SampleMapping g_streamMapping;

SteadyClock::time_point steadyAtSample(double sample, double /*nominal rate*/) {
    return g_streamMapping.at(sample);
}

// When the last buffer arrived (steady-clock ticks): a stream that has gone
// quiet this long has failed, even if PortAudio still calls it active.
std::atomic<SteadyClock::rep> g_lastBufferNs{0};
constexpr auto kSilentStreamLimit = std::chrono::seconds(5);
constexpr int kKeeperPollMs = 100;

// The hand-over from the audio thread to the decoder's: room for some ten
// seconds of 512-sample buffers at 48 kHz, far more than the decoder's thread
// ever lags. Set up before the first stream starts.
constexpr size_t kRingBuffers = 1024;
CaptureRing* g_captureRing = nullptr;
double g_captureRate = 0.0;
constexpr int kPumpMs = 5;

// The audio thread's whole work: note the arrival, copy the buffer and its
// times into the ring. No lock, no allocation, no I/O.
int live_callback(const void* input, void*, unsigned long frameCount,
                  const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags, void*) {
    const int64_t arrivedNs = duration_cast<nanoseconds>(SteadyClock::now().time_since_epoch()).count();
    const int64_t arrivedSystemNs =
        duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    g_lastBufferNs.store(SteadyClock::now().time_since_epoch().count());
    if (input != nullptr && g_captureRing != nullptr) {
        const double current = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
        const double capture = timeInfo != nullptr ? timeInfo->inputBufferAdcTime : 0.0;
        g_captureRing->push(static_cast<const float*>(input), static_cast<int>(frameCount),
                            g_captureRate, current, capture, arrivedNs, arrivedSystemNs);
    }
    return run::g_running.load() ? paContinue : paComplete;
}

// Samples lost before a buffer (the ring was full, or the stream clock found
// audio lost upstream) reach the decoder as silence of their length, so that
// its count of samples, and with it every time it reports, stays true.
void feedGap(WwvDecoder& decoder, int64_t samples) {
    static const float kSilence[CaptureBuffer::kFrames] = {};
    while (samples > 0) {
        const int n = static_cast<int>(std::min<int64_t>(samples, CaptureBuffer::kFrames));
        decoder.pushSamples(kSilence, n);
        samples -= n;
    }
}

// One captured buffer: the stream clock learns when it was captured, then
// the decoder takes it. The stream clock belongs to this thread alone.
void feedBuffer(const CaptureBuffer& b) {
    if (b.clockRestart) g_streamClock.restart();
    g_streamClock.skip(b.lostBefore);
    const SteadyClock::time_point arrived{duration_cast<SteadyClock::duration>(nanoseconds(b.arrivedNs))};
    const SampleMapping& mapping =
        g_streamClock.onBuffer(arrived, b.paCurrentTime, b.paAdcTime, b.frames, b.arrivedSystemNs);
    const int64_t lostUpstream = g_streamClock.takeLostBefore();
    std::lock_guard<std::mutex> guard(run::g_decoderMutex);
    g_streamMapping = mapping;
    if (run::g_decoder == nullptr) return;
    feedGap(*run::g_decoder, b.lostBefore + lostUpstream);
    run::g_decoder->pushSamples(b.samples, b.frames);
}

// The decoder's thread: takes what the audio thread captured, a few
// milliseconds at a time, until the run ends.
void pumpCapturedAudio(CaptureRing& ring) {
    while (run::g_running.load()) {
        while (const CaptureBuffer* b = ring.front()) {
            feedBuffer(*b);
            ring.pop();
        }
        platform::sleepMilliseconds(kPumpMs);
    }
}

void publishDecoder(WwvDecoder* decoder) {
    std::lock_guard<std::mutex> guard(run::g_decoderMutex);
    run::g_decoder = decoder;
}

// ---------------------------------------------------------------- radio

void tuneRadio(RigControl& rig, const Tuning& tuning) {
    rig.setMode(tuning.mode);
    rig.setFreqHz(tuning.dialHz);
    std::printf("Radio: tuned to %.4f kHz %s\n", static_cast<double>(tuning.dialHz) / 1000.0,
                tuning.mode.c_str());
}

RigConfig rigConfigFrom(const Settings& s) {
    RigConfig c;
    c.model = s.rigModel;
    c.port = s.rigPort;
    c.baud = s.rigBaud;
    c.dataBits = s.rigDataBits;
    c.stopBits = s.rigStopBits;
    c.parity = s.rigParity;
    c.handshake = s.rigHandshake;
    c.dtrState = s.rigDtrState;
    c.rtsState = s.rigRtsState;
    return c;
}

void connectRadio(RigControl& rig, const Settings& s, const Tuning& tuning) {
    if (s.rigctldEnabled) {
        std::printf("Radio: connecting to rigctld at %s:%d...\n", s.rigctldHost.c_str(),
                    s.rigctldPort);
        std::fflush(stdout);
        if (rig.connectRigctld(s.rigctldHost, s.rigctldPort)) {
            std::printf("Radio: connected to rigctld\n");
            tuneRadio(rig, tuning);
        }
    } else if (s.rigEnabled) {
        if (rig.connect(rigConfigFrom(s))) {
            std::printf("Radio: connected (model %d on %s)\n", s.rigModel, s.rigPort.c_str());
            tuneRadio(rig, tuning);
        }
    } else {
        std::printf("Radio: not configured (tune manually to %.4f kHz %s)\n",
                    static_cast<double>(tuning.dialHz) / 1000.0, tuning.mode.c_str());
    }
}

void printTuning(const Options& options, const Settings& s, const Tuning& tuning) {
    std::printf("Config: %s\n", s.path().c_str());
    if (options.iqOffset > 0) {
        std::printf("WWV centre: %lld kHz  I/Q offset: %.0f Hz  → tune to %.4f kHz %s\n",
                    static_cast<long long>(s.freqKhz), options.iqOffset,
                    static_cast<double>(tuning.dialHz) / 1000.0, tuning.mode.c_str());
    } else {
        std::printf("Frequency: %lld kHz  Mode: %s\n", static_cast<long long>(s.freqKhz),
                    s.rigMode.c_str());
    }
}

// ---------------------------------------------------------------- audio device

// The lowest-numbered input whose name contains `name`; the default input
// when the name is empty or matches nothing.
PaDeviceIndex chooseInputDevice(const std::string& name) {
    if (!name.empty()) {
        const int count = Pa_GetDeviceCount();
        for (int i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info != nullptr && info->maxInputChannels > 0 &&
                std::strstr(info->name, name.c_str()) != nullptr) {
                return i;
            }
        }
    }
    return Pa_GetDefaultInputDevice();
}

struct InputDevice {
    PaDeviceIndex index = paNoDevice;
    float sampleRate = kFallbackRate;
    std::string name = "default";
    double suggestedLatency = kFallbackLatency;
};

InputDevice describeDevice(PaDeviceIndex index) {
    InputDevice device;
    device.index = index;
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index)) {
        device.sampleRate = static_cast<float>(info->defaultSampleRate);
        device.name = info->name;
        device.suggestedLatency = info->defaultLowInputLatency;
    }
    return device;
}

bool openInputStream(const InputDevice& device, PaStream*& stream, std::string& error) {
    PaStreamParameters input{};
    input.device = device.index;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = device.suggestedLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    const PaError err = Pa_OpenStream(&stream, &input, nullptr, device.sampleRate,
                                      kFramesPerBuffer, paClipOff, live_callback, nullptr);
    if (err == paNoError) return true;
    error = Pa_GetErrorText(err);
    return false;
}

// ---------------------------------------------------------------- keeping the stream

// The capture stream and what it takes to open it again.
struct LiveInput {
    std::string wantedName;
    InputDevice device;  // as first opened; its rate is the decoder's for good
    PaStream* stream = nullptr;  // null while closed
};

bool startStream(LiveInput& input, std::string& error) {
    g_lastBufferNs.store(SteadyClock::now().time_since_epoch().count());
    const PaError err = Pa_StartStream(input.stream);
    if (err == paNoError) return true;
    error = Pa_GetErrorText(err);
    return false;
}

bool streamHealthy(const LiveInput& input, std::string& why) {
    const bool active = Pa_IsStreamActive(input.stream) == 1;
    // The callback completes the stream itself once the run is ending.
    if (!run::g_running.load()) return true;
    if (!active) {
        why = "the stream stopped";
        return false;
    }
    const SteadyClock::time_point last{SteadyClock::duration(g_lastBufferNs.load())};
    if (SteadyClock::now() - last <= kSilentStreamLimit) return true;
    why = "no audio for " + std::to_string(kSilentStreamLimit.count()) + " s";
    return false;
}

// PortAudio finds devices only while it initialises: a card that comes back
// is seen only after Pa_Terminate and Pa_Initialize.
void closeStream(LiveInput& input) {
    Pa_AbortStream(input.stream);
    Pa_CloseStream(input.stream);
    Pa_Terminate();
    input.stream = nullptr;
}

// The stream clock restarts at the first new buffer, so that the audio after
// the gap is stamped with the time it was captured; the sample count goes on.
bool reopenStream(LiveInput& input, std::string& error) {
    const PaError initError = Pa_Initialize();
    if (initError != paNoError) {
        error = Pa_GetErrorText(initError);
        return false;
    }
    const PaDeviceIndex index = chooseInputDevice(input.wantedName);
    InputDevice device = describeDevice(index);
    device.sampleRate = input.device.sampleRate;
    if (index == paNoDevice) {
        error = "no input device";
    } else if (openInputStream(device, input.stream, error)) {
        g_captureRing->restartClockAtNextBuffer();
        if (startStream(input, error)) return true;
        Pa_CloseStream(input.stream);
    }
    input.stream = nullptr;
    Pa_Terminate();
    return false;
}

// Watches the stream on a thread of its own until the run ends, so that the
// main thread's loops need know nothing of it. PortAudio is called from here
// only while this runs.
void keepStreamAlive(LiveInput& input) {
    StreamKeeper keeper;
    keeper.m_streamHealthy = [&input](std::string& why) { return streamHealthy(input, why); };
    keeper.m_closeStream = [&input] { closeStream(input); };
    keeper.m_reopenStream = [&input](std::string& error) { return reopenStream(input, error); };
    keeper.m_report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    while (run::g_running.load()) {
        platform::sleepMilliseconds(kKeeperPollMs);
        keeper.poll(SteadyClock::now());
    }
}

// ---------------------------------------------------------------- full-decode loop

struct DecoderReading {
    long long utc = 0;
    float quality = 0.0f;
    WwvTime frame;
};

DecoderReading readDecoder() {
    DecoderReading r;
    std::lock_guard<std::mutex> guard(run::g_decoderMutex);
    if (run::g_decoder == nullptr) return r;
    r.utc = run::g_decoder->currentUtc();
    r.quality = run::g_decoder->signalQuality();
    r.frame = run::g_decoder->lastFrame();
    return r;
}

// The decoded UTC now. The decoder's reading belongs to the end of the last
// block it processed, which was captured a buffer or more ago.
SystemPoint decodedUtcNow() {
    SystemPoint atLastBlock;
    SteadyClock::time_point lastBlockEnd;
    {
        std::lock_guard<std::mutex> guard(run::g_decoderMutex);
        const WwvDecoder& d = *run::g_decoder;
        atLastBlock = d.currentUtcPoint();
        lastBlockEnd = steadyAtSample(d.samplesProcessed(), d.sampleRate());
    }
    const nanoseconds since = SteadyClock::now() - lastBlockEnd;
    return atLastBlock + duration_cast<SystemPoint::duration>(since);
}

// The decoder's UTC at a tick it has just detected, from inside its tick
// callback: the decoded time belongs to the end of the latest block.
TickReading readingAtTick(const WwvDecoder& d, double tickEpoch) {
    TickReading reading;
    reading.tick = steadyAtSample(tickEpoch, d.sampleRate());
    reading.frame = d.lastFrame();
    reading.onLockedLine = d.tickOnLockedLine();
    reading.fitErrorSeconds = d.tickFitErrorSeconds();
    if (!reading.frame.valid) return reading;
    const double since = static_cast<double>(d.samplesProcessed()) - tickEpoch;
    const nanoseconds sinceTick(fractionalSamplesToNs(since, d.sampleRate()));
    reading.utcAtTick = d.currentUtcPoint() - duration_cast<SystemPoint::duration>(sinceTick);
    return reading;
}

void reportRefclockFailure(const std::string& reason) {
    std::fprintf(stderr, "\nRefclock %s\n", reason.c_str());
}

void runFullDecodeLoop(const Settings& settings, RefclockFeed* feed) {
    FullDecodeDisplay display(settings);
    if (feed != nullptr) display.setRefclockNote([feed] { return refclockNote(*feed); });
    display.drawFirst();
    while (run::g_running.load()) {
        Pa_Sleep(kPollMs);
        clearFrameUpdated();
        if (feed != nullptr) feed->sendPending(reportRefclockFailure);
        const DecoderReading now = readDecoder();
        display.refresh(now.utc, now.frame, now.quality, decodedUtcNow);
    }
    display.finish();
}

// Null when no output is configured or it cannot be opened (then `failed`).
std::unique_ptr<RefclockFeed> prepareRefclock(const Options& options, const Settings& settings,
                                              bool& failed) {
    failed = false;
    if (!settings.refclockOn()) return nullptr;
    if (!options.fullDecode) {
        std::printf("Refclock: only --full-decode sends samples; the clock is left to the time "
                    "daemon\n");
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<RefclockFeed> feed = openRefclockFeed(settings, reason);
    if (!feed) {
        std::fprintf(stderr, "Refclock: %s\n", reason.c_str());
        failed = true;
        return nullptr;
    }
    std::printf("Refclock: %s (the time daemon sets the clock, tirnwade does not)\n",
                feed->names().c_str());
    return feed;
}

// ---------------------------------------------------------------- the mode

// The clocks as they read when the mode started: a typed --time means that moment.
TickClocks clocksAtStart() {
    const SystemPoint system = std::chrono::system_clock::now();
    const SteadyPoint steady = SteadyClock::now();
    TickClocks clocks;
    clocks.system = [system] { return system; };
    clocks.steady = [steady] { return steady; };
    return clocks;
}

void installCallbacks(WwvDecoder& decoder, bool fullDecode, const TickAnchor& anchor,
                      RefclockFeed* feed) {
    if (fullDecode) {
        decoder.m_onFrame = storeFrame;
        decoder.m_onBit = writeBitRow;
        if (feed != nullptr) {
            decoder.m_onTick = [&decoder, feed](double tickEpoch) {
                feed->onTick(readingAtTick(decoder, tickEpoch));
            };
        }
    } else {
        // Ticks arrive inside pushSamples, under g_decoderMutex, as the origin needs.
        const double rate = decoder.sampleRate();
        decoder.m_onTick = [anchorTick = makeTickAnchor(anchor), rate](double tickEpoch) {
            anchorTick(steadyAtSample(tickEpoch, rate));
        };
        decoder.m_onMinuteMark = [markMinute = makeMinuteMarkSlot(), rate](double secondZero) {
            markMinute(steadyAtSample(secondZero, rate));
        };
    }
}

void prepareStreamClock(const WwvDecoder& decoder, const PaStream* stream) {
    const PaStreamInfo* info = Pa_GetStreamInfo(const_cast<PaStream*>(stream));
    g_streamClock = StreamClock(decoder.sampleRate(), info != nullptr ? info->inputLatency : 0.0);
    if (info != nullptr) {
        // Compensated by taking each buffer's capture time as the stream clock.
        std::printf("Audio latency: %.1f ms (compensated)\n", info->inputLatency * 1000.0);
    }
}

}  // namespace

Tuning tuningFor(const Options& options, const Settings& settings) {
    Tuning t;
    t.dialHz = settings.freqKhz * 1000 - static_cast<int64_t>(options.iqOffset);
    if (!options.modeArg.empty()) {
        t.mode = options.modeArg;
    } else if (options.iqOffset > 0) {
        t.mode = "USB";
    } else {
        t.mode = settings.rigMode;
    }
    return t;
}

int runLiveMode(const Options& options, const Settings& settings) {
    const TickClocks startClocks = clocksAtStart();
    const Tuning tuning = tuningFor(options, settings);
    printTuning(options, settings, tuning);
    RigControl rig;
    rig.m_onError = printRadioError;
    connectRadio(rig, settings, tuning);
    std::fflush(stdout);

    platform::silenceAudioBackendChatter();
    const PaError initError = Pa_Initialize();
    if (initError != paNoError) {
        std::fprintf(stderr, "PortAudio init failed: %s\n", Pa_GetErrorText(initError));
        return 1;
    }
    const std::string wanted = options.deviceName.empty() ? settings.audioDevice : options.deviceName;
    const PaDeviceIndex index = chooseInputDevice(wanted);
    if (index == paNoDevice) {
        std::fprintf(stderr, "No suitable audio input device found\n");
        Pa_Terminate();
        return 1;
    }
    const InputDevice device = describeDevice(index);
    std::printf("Audio: %s @ %.0f Hz\n", device.name.c_str(), device.sampleRate);

    auto decoder = std::make_unique<WwvDecoder>(device.sampleRate);
    publishDecoder(decoder.get());
    if (options.iqOffset > 0) {
        decoder->setIqOffset(options.iqOffset);
        std::printf("I/Q offset: %.0f Hz  (tune radio %.3f kHz below WWV in USB mode)\n",
                    options.iqOffset, options.iqOffset / 1000.0);
    }
    TickAnchor anchor;
    if (!options.fullDecode && !prepareTickAnchor(options.timeArg, startClocks, anchor)) {
        Pa_Terminate();
        publishDecoder(nullptr);
        return 1;
    }
    bool refclockFailed = false;
    const std::unique_ptr<RefclockFeed> feed = prepareRefclock(options, settings, refclockFailed);
    if (refclockFailed) {
        Pa_Terminate();
        publishDecoder(nullptr);
        return 1;
    }
    installCallbacks(*decoder, options.fullDecode, anchor, feed.get());

    LiveInput input;
    input.wantedName = wanted;
    input.device = device;
    std::string openError;
    if (!openInputStream(device, input.stream, openError)) {
        std::fprintf(stderr, "Pa_OpenStream failed: %s\n", openError.c_str());
        Pa_Terminate();
        publishDecoder(nullptr);
        return 1;
    }
    prepareStreamClock(*decoder, input.stream);
    CaptureRing ring(kRingBuffers);
    g_captureRing = &ring;
    g_captureRate = decoder->sampleRate();
    platform::onInterrupt(on_signal);
    // A stream that does not start is reopened like one that fails later.
    std::string startError;
    if (!startStream(input, startError)) {
        std::fprintf(stderr, "Pa_StartStream failed: %s\n", startError.c_str());
    }
    std::printf("Listening. Press Ctrl+C to stop.\n");
    std::fflush(stdout);
    std::thread keeper(keepStreamAlive, std::ref(input));
    std::thread pump(pumpCapturedAudio, std::ref(ring));

    if (options.fullDecode) {
        runFullDecodeLoop(settings, feed.get());
    } else {
        runTickSyncLoop(settings);
    }

    keeper.join();
    if (input.stream != nullptr) {
        Pa_StopStream(input.stream);
        Pa_CloseStream(input.stream);
        Pa_Terminate();
    }
    pump.join();
    g_captureRing = nullptr;
    rig.disconnect();
    publishDecoder(nullptr);
    return 0;
}
