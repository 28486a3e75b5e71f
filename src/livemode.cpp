#include "livemode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <portaudio.h>

#include "callbacks.h"
#include "fulldecode.h"
#include "platform/audioquiet.h"
#include "platform/console.h"
#include "refclockfeed.h"
#include "rigcontrol.h"
#include "runstate.h"
#include "settings.h"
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
constexpr int64_t kBlockNs = 10'000'000;

// A capture time further back than this is not believed.
constexpr double kMaxCaptureLag = 1.0;
// Corrections of the origin: a fraction of each buffer's disagreement, and
// disagreements beyond a limit are treated as a glitch of the time stamps.
constexpr double kTrackingGain = 1.0 / 64.0;
constexpr int64_t kMaxTrackedErrorNs = 20'000'000;
constexpr double kReanchorSeconds = 2.0;

nanoseconds secondsToNs(double seconds) {
    return nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// Only the audio thread touches it once the stream runs; the main thread sets
// it up before Pa_StartStream.
StreamClock g_streamClock;

void alignDecoderClock(const PaStreamCallbackTimeInfo* timeInfo, unsigned long frames) {
    const double current = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
    const double capture = timeInfo != nullptr ? timeInfo->inputBufferAdcTime : 0.0;
    const SteadyClock::time_point origin =
        g_streamClock.onBuffer(SteadyClock::now(), current, capture, frames);
    std::lock_guard<std::mutex> guard(run::g_decoderMutex);
    if (run::g_decoder != nullptr) run::g_decoder->m_timeBase = origin;
}

// Sets the decoder's stream clock from the capture time of each buffer, then
// hands the buffer on.
int live_callback(const void* input, void* output, unsigned long frameCount,
                  const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags,
                  void* userData) {
    if (input != nullptr) alignDecoderClock(timeInfo, frameCount);
    return pa_callback(input, output, frameCount, timeInfo, statusFlags, userData);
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

bool openInputStream(const InputDevice& device, PaStream*& stream) {
    PaStreamParameters input{};
    input.device = device.index;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = device.suggestedLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    const PaError err = Pa_OpenStream(&stream, &input, nullptr, device.sampleRate,
                                      kFramesPerBuffer, paClipOff, live_callback, nullptr);
    if (err == paNoError) return true;
    std::fprintf(stderr, "Pa_OpenStream failed: %s\n", Pa_GetErrorText(err));
    return false;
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
    r.quality = run::g_decoder->m_signalQuality;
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
        lastBlockEnd = d.m_timeBase + nanoseconds(static_cast<int64_t>(d.m_blockCount) * kBlockNs);
    }
    const nanoseconds since = SteadyClock::now() - lastBlockEnd;
    return atLastBlock + duration_cast<SystemPoint::duration>(since);
}

// The decoder's UTC at a tick it has just detected, from inside its tick
// callback: the decoded time belongs to the end of the latest block.
TickReading readingAtTick(const WwvDecoder& d, SteadyClock::time_point tick) {
    TickReading reading;
    reading.tick = tick;
    reading.frame = d.lastFrame();
    if (!reading.frame.valid) return reading;
    const SteadyClock::time_point lastBlockEnd =
        d.m_timeBase + nanoseconds(static_cast<int64_t>(d.m_blockCount) * kBlockNs);
    reading.utcAtTick =
        d.currentUtcPoint() + duration_cast<SystemPoint::duration>(tick - lastBlockEnd);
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
            decoder.m_onTick = [&decoder, feed](WwvDecoder::SteadyTime tick) {
                feed->onTick(readingAtTick(decoder, tick));
            };
        }
    } else {
        decoder.m_onTick = makeTickAnchor(anchor);
    }
}

void prepareStreamClock(const WwvDecoder& decoder, const PaStream* stream) {
    g_streamClock = StreamClock{};
    g_streamClock.sampleRate = decoder.m_sampleRate;
    g_streamClock.blockSize = decoder.m_blockSize;
    if (const PaStreamInfo* info = Pa_GetStreamInfo(const_cast<PaStream*>(stream))) {
        g_streamClock.inputLatency = info->inputLatency;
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

SteadyClock::time_point StreamClock::onBuffer(SteadyClock::time_point now, double paCurrentTime,
                                              double paAdcTime, unsigned long frames) {
    const double lag = paCurrentTime - paAdcTime;
    const bool believable = paCurrentTime > 0.0 && paAdcTime > 0.0 && lag >= 0.0 &&
                            lag < kMaxCaptureLag;
    const SteadyClock::time_point capture = now - secondsToNs(lag);
    const nanoseconds stampedSoFar(static_cast<int64_t>(samplesBefore) * kBlockNs /
                                   std::max(1, blockSize));
    if (!started) {
        const double arrivalLag = static_cast<double>(frames) / sampleRate + inputLatency;
        origin = believable ? capture : now - secondsToNs(arrivalLag);
        started = true;
    } else if (believable) {
        const int64_t error = (capture - (origin + stampedSoFar)).count();
        if (std::llabs(error) <= kMaxTrackedErrorNs) {
            origin += nanoseconds(std::llround(static_cast<double>(error) * kTrackingGain));
            disagreeingSamples = 0;
        } else if ((disagreeingSamples += static_cast<int64_t>(frames)) >=
                   static_cast<int64_t>(sampleRate * kReanchorSeconds)) {
            origin += nanoseconds(error);
            disagreeingSamples = 0;
        }
    }
    samplesBefore += static_cast<int64_t>(frames);
    return origin;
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

    PaStream* stream = nullptr;
    if (!openInputStream(device, stream)) {
        Pa_Terminate();
        publishDecoder(nullptr);
        return 1;
    }
    prepareStreamClock(*decoder, stream);
    platform::onInterrupt(on_signal);
    Pa_StartStream(stream);
    std::printf("Listening. Press Ctrl+C to stop.\n");
    std::fflush(stdout);

    if (options.fullDecode) {
        runFullDecodeLoop(settings, feed.get());
    } else {
        runTickSyncLoop(settings);
    }

    std::printf("\n");
    std::fflush(stdout);
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
    rig.disconnect();
    publishDecoder(nullptr);
    return 0;
}
