#include "modes/livemode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <portaudio.h>

#include "modes/autoband.h"
#include "modes/callbacks.h"
#include "modes/fulldecode.h"
#include "platform/audioquiet.h"
#include "platform/console.h"
#include "output/refclockfeed.h"
#include "radio/rigcontrol.h"
#include "app/session.h"
#include "decoder/sample_time.h"
#include "app/settings.h"
#include "output/status_sinks.h"
#include "audio/capture_ring.h"
#include "audio/iq_capture.h"
#include "audio/streamkeeper.h"
#include "modes/ticksync.h"
#include "decoder/wwvdecoder.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr unsigned long kFramesPerBuffer = 512;
constexpr int kPollMs = 200;
constexpr double kFallbackLatency = 0.1;
constexpr float kFallbackRate = 48000.0f;

// A stream that has gone quiet this long has failed, even if PortAudio still
// calls it active.
constexpr auto kSilentStreamLimit = std::chrono::seconds(5);
constexpr int kKeeperPollMs = 100;

// The hand-over from the audio thread to the decoder's: room for some ten
// seconds of 512-frame buffers at 48 kHz, far more than the decoder's thread
// ever lags.
constexpr size_t kRingBuffers = 1024;
constexpr int kPumpMs = 5;

// What the audio thread, the decoder's thread and the stream's keeper share
// in one live run, besides the session. PortAudio hands it to the audio
// callback as the stream's user data.
struct LiveCapture {
    LiveCapture(Session& s, double sampleRate, std::unique_ptr<IqCapture> iqInput)
        : session(s), ring(kRingBuffers, iqInput ? 2 : 1), rate(sampleRate),
          iq(std::move(iqInput)), decimation(iq ? iq->decimation() : 1) {}

    Session& session;
    CaptureRing ring;
    const double rate;  // the card's
    // With --iq: the front end, on the decoder's thread alone. The decoder's
    // sample n is the card's frame n x decimation.
    const std::unique_ptr<IqCapture> iq;
    const int decimation;
    // The carrier as the front end follows it, for the panels; written and
    // read under the session's decoder lock.
    double carrierHz = NAN;
    bool carrierLocked = false;
    // When the last buffer arrived (steady-clock ticks).
    std::atomic<SteadyClock::rep> lastBufferNs{0};
    // Only the decoder's thread touches it while a stream runs; the main
    // thread sets it up before the first Pa_StartStream.
    StreamClock streamClock;
    // The stream clock's mapping as the decoder's samples are read against
    // it; written and read under the session's decoder lock. The mapping
    // carries the card's own rate, fitted against the steady clock, in place
    // of the nominal one.
    SampleMapping mapping;

    // With --auto-band each band has a decoder of its own, started at
    // decoderOrigin of the samples fed so far; the policy and the start of
    // the next band's decoder belong to the decoder's thread.
    AutoBand* autoBand = nullptr;
    std::function<void()> startBandDecoder;
    int64_t samplesFed = 0;     // the decoders' samples, all bands together
    int64_t decoderOrigin = 0;  // under the decoder lock

    // A sample of the decoder's.
    SteadyClock::time_point steadyAtSample(double sample) const {
        return mapping.at((sample + static_cast<double>(decoderOrigin)) * decimation);
    }
};

// The audio thread's whole work: note the arrival, copy the buffer and its
// times into the ring. No lock, no allocation, no I/O.
int live_callback(const void* input, void*, unsigned long frameCount,
                  const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags, void* userData) {
    LiveCapture& capture = *static_cast<LiveCapture*>(userData);
    const int64_t arrivedNs = duration_cast<nanoseconds>(SteadyClock::now().time_since_epoch()).count();
    const int64_t arrivedSystemNs =
        duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    capture.lastBufferNs.store(SteadyClock::now().time_since_epoch().count());
    if (input != nullptr) {
        const double current = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
        const double adc = timeInfo != nullptr ? timeInfo->inputBufferAdcTime : 0.0;
        capture.ring.push(static_cast<const float*>(input), static_cast<int>(frameCount),
                          capture.rate, current, adc, arrivedNs, arrivedSystemNs);
    }
    return capture.session.running() ? paContinue : paComplete;
}

// Samples lost before a buffer (the ring was full, or the stream clock found
// audio lost upstream) reach the decoder as silence of their length, so that
// its count of samples, and with it every time it reports, stays true.
void feedGap(WwvDecoder& decoder, int64_t samples) {
    static const float kSilence[CaptureBuffer::kSamples] = {};
    while (samples > 0) {
        const int n = static_cast<int>(std::min<int64_t>(samples, CaptureBuffer::kSamples));
        decoder.pushSamples(kSilence, n);
        samples -= n;
    }
}

// Demodulated audio to the decoder, with the mapping it is read against and
// the carrier the front end follows as it ends.
bool handOverIq(LiveCapture& capture, const SampleMapping& mapping, int samples) {
    std::lock_guard<std::mutex> guard(capture.session.decoderMutex());
    capture.mapping = mapping;
    capture.carrierHz = capture.iq->front().carrierErrorHz();
    capture.carrierLocked = capture.iq->front().locked();
    WwvDecoder* decoder = capture.session.decoder();
    if (decoder == nullptr || samples <= 0) return false;
    decoder->pushSamples(capture.iq->audio(), samples);
    capture.samplesFed += samples;
    return capture.autoBand != nullptr && capture.autoBand->afterAudio(samples, *decoder);
}

// I/Q pairs are demodulated here, outside the decoder lock, so that the main
// thread's copies never wait for the front end. Lost frames go through it as
// silence, which keeps its audio on the card's frames.
bool feedIqBuffer(LiveCapture& capture, const SampleMapping& mapping, const CaptureBuffer& b,
                  int64_t lostFrames) {
    IqCapture& iq = *capture.iq;
    bool moved = false;
    while (lostFrames > 0) {
        const int n = static_cast<int>(std::min<int64_t>(lostFrames, IqCapture::kMostFrames));
        moved = handOverIq(capture, mapping, iq.silence(n)) || moved;
        lostFrames -= n;
    }
    return handOverIq(capture, mapping, iq.demodulate(b.samples, b.frames)) || moved;
}

// One captured buffer: the stream clock learns when it was captured, then
// the decoder takes it. The stream clock belongs to this thread alone. True
// when the band policy moved the radio, so that the next buffer belongs to a
// new decoder.
bool feedBuffer(LiveCapture& capture, const CaptureBuffer& b) {
    if (b.clockRestart) capture.streamClock.restart();
    capture.streamClock.skip(b.lostBefore);
    const SteadyClock::time_point arrived{duration_cast<SteadyClock::duration>(nanoseconds(b.arrivedNs))};
    const SampleMapping& mapping = capture.streamClock.onBuffer(
        arrived, b.paCurrentTime, b.paAdcTime, b.frames, b.arrivedSystemNs);
    const int64_t lostUpstream = capture.streamClock.takeLostBefore();
    if (capture.iq) return feedIqBuffer(capture, mapping, b, b.lostBefore + lostUpstream);
    std::lock_guard<std::mutex> guard(capture.session.decoderMutex());
    capture.mapping = mapping;
    WwvDecoder* decoder = capture.session.decoder();
    if (decoder == nullptr) return false;
    const int64_t samples = b.lostBefore + lostUpstream + b.frames;
    feedGap(*decoder, b.lostBefore + lostUpstream);
    decoder->pushSamples(b.samples, b.frames);
    capture.samplesFed += samples;
    return capture.autoBand != nullptr && capture.autoBand->afterAudio(samples, *decoder);
}

// The decoder's thread: takes what the audio thread captured, a few
// milliseconds at a time, until the run ends.
void pumpCapturedAudio(LiveCapture& capture) {
    while (capture.session.running()) {
        while (const CaptureBuffer* b = capture.ring.front()) {
            const bool moved = feedBuffer(capture, *b);
            capture.ring.pop();
            if (!moved) continue;
            capture.autoBand->tune();
            capture.startBandDecoder();
        }
        platform::sleepMilliseconds(kPumpMs);
    }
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

// True when connected. A radio whose band is chosen by ear is tuned by the
// band policy, not here.
bool connectRadio(RigControl& rig, const Settings& s, const Tuning& tuning, bool autoBand) {
    bool connected = false;
    if (s.rigctldEnabled) {
        std::printf("Radio: connecting to rigctld at %s:%d...\n", s.rigctldHost.c_str(),
                    s.rigctldPort);
        std::fflush(stdout);
        connected = rig.connectRigctld(s.rigctldHost, s.rigctldPort);
        if (connected) std::printf("Radio: connected to rigctld\n");
    } else if (s.rigEnabled) {
        connected = rig.connect(rigConfigFrom(s));
        if (connected) {
            std::printf("Radio: connected (model %d on %s)\n", s.rigModel, s.rigPort.c_str());
        }
    } else {
        std::printf("Radio: not configured (tune manually to %.4f kHz %s)\n",
                    static_cast<double>(tuning.dialHz) / 1000.0, tuning.mode.c_str());
    }
    if (connected && !autoBand) tuneRadio(rig, tuning);
    return connected;
}

// The band policy, once the decoder's rate is known; null without
// --auto-band or without a radio to tune.
std::unique_ptr<AutoBand> startAutoBand(const Options& options, const Settings& settings,
                                        RigControl& rig, bool radioConnected, const Tuning& tuning,
                                        double sampleRate) {
    if (!options.autoBand) return nullptr;
    if (!radioConnected) {
        std::fprintf(stderr, "Radio: --auto-band needs a radio to tune (rigctld or rigEnabled); "
                             "listening on %lld kHz\n",
                     static_cast<long long>(settings.freqKhz));
        return nullptr;
    }
    auto band = std::make_unique<AutoBand>(rig, tuning.mode,
                                           static_cast<int64_t>(options.iqOffset), sampleRate,
                                           settings.freqKhz);
    band->begin();
    std::printf("Radio: choosing the band, %.0f s on each WWV carrier, %s\n",
                autotune::kSurveyDwellSeconds, tuning.mode.c_str());
    return band;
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
    int channels = 1;  // the most it can capture
};

InputDevice describeDevice(PaDeviceIndex index) {
    InputDevice device;
    device.index = index;
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(index)) {
        device.sampleRate = static_cast<float>(info->defaultSampleRate);
        device.name = info->name;
        device.suggestedLatency = info->defaultLowInputLatency;
        device.channels = info->maxInputChannels;
    }
    return device;
}

bool openInputStream(const InputDevice& device, LiveCapture& capture, PaStream*& stream,
                     std::string& error) {
    PaStreamParameters input{};
    input.device = device.index;
    input.channelCount = capture.ring.channels();
    input.sampleFormat = paFloat32;
    input.suggestedLatency = device.suggestedLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    const PaError err = Pa_OpenStream(&stream, &input, nullptr, device.sampleRate,
                                      kFramesPerBuffer, paClipOff, live_callback, &capture);
    if (err == paNoError) return true;
    error = Pa_GetErrorText(err);
    return false;
}

// ---------------------------------------------------------------- keeping the stream

// PortAudio between Pa_Initialize and Pa_Terminate. Whatever path the run
// takes out, it ends terminated.
class PortAudio {
public:
    PortAudio() = default;
    PortAudio(const PortAudio&) = delete;
    PortAudio& operator=(const PortAudio&) = delete;
    ~PortAudio() { terminate(); }

    bool initialise(std::string& error) {
        const PaError err = Pa_Initialize();
        m_initialised = err == paNoError;
        if (!m_initialised) error = Pa_GetErrorText(err);
        return m_initialised;
    }
    void terminate() {
        if (m_initialised) Pa_Terminate();
        m_initialised = false;
    }

private:
    bool m_initialised = false;
};

// The capture stream and what it takes to open it again. The stream ends
// stopped and closed when this goes.
class LiveInput {
public:
    LiveInput(PortAudio& portAudio, LiveCapture& capture, std::string wantedName,
              const InputDevice& device)
        : m_portAudio(portAudio), m_capture(capture), m_wantedName(std::move(wantedName)),
          m_device(device) {}
    LiveInput(const LiveInput&) = delete;
    LiveInput& operator=(const LiveInput&) = delete;
    ~LiveInput() { finish(); }

    bool open(std::string& error) { return openInputStream(m_device, m_capture, m_stream, error); }
    bool start(std::string& error);
    bool healthy(std::string& why) const;
    void close();
    bool reopen(std::string& error);
    // The end of the run: the stream stopped, closed, and PortAudio with it.
    void finish();
    const PaStream* stream() const { return m_stream; }

private:
    PortAudio& m_portAudio;
    LiveCapture& m_capture;
    const std::string m_wantedName;
    const InputDevice m_device;  // as first opened; its rate is the decoder's for good
    PaStream* m_stream = nullptr;  // null while closed
};

bool LiveInput::start(std::string& error) {
    m_capture.lastBufferNs.store(SteadyClock::now().time_since_epoch().count());
    const PaError err = Pa_StartStream(m_stream);
    if (err == paNoError) return true;
    error = Pa_GetErrorText(err);
    return false;
}

bool LiveInput::healthy(std::string& why) const {
    const bool active = Pa_IsStreamActive(m_stream) == 1;
    // The callback completes the stream itself once the run is ending.
    if (!m_capture.session.running()) return true;
    if (!active) {
        why = "the stream stopped";
        return false;
    }
    const SteadyClock::time_point last{SteadyClock::duration(m_capture.lastBufferNs.load())};
    if (SteadyClock::now() - last <= kSilentStreamLimit) return true;
    why = "no audio for " + std::to_string(kSilentStreamLimit.count()) + " s";
    return false;
}

// PortAudio finds devices only while it initialises: a card that comes back
// is seen only after Pa_Terminate and Pa_Initialize.
void LiveInput::close() {
    Pa_AbortStream(m_stream);
    Pa_CloseStream(m_stream);
    m_portAudio.terminate();
    m_stream = nullptr;
}

// The stream clock restarts at the first new buffer, so that the audio after
// the gap is stamped with the time it was captured; the sample count goes on.
bool LiveInput::reopen(std::string& error) {
    if (!m_portAudio.initialise(error)) return false;
    const PaDeviceIndex index = chooseInputDevice(m_wantedName);
    InputDevice device = describeDevice(index);
    device.sampleRate = m_device.sampleRate;
    if (index == paNoDevice) {
        error = "no input device";
    } else if (openInputStream(device, m_capture, m_stream, error)) {
        m_capture.ring.restartClockAtNextBuffer();
        if (start(error)) return true;
        Pa_CloseStream(m_stream);
    }
    m_stream = nullptr;
    m_portAudio.terminate();
    return false;
}

void LiveInput::finish() {
    if (m_stream == nullptr) return;
    Pa_StopStream(m_stream);
    Pa_CloseStream(m_stream);
    m_portAudio.terminate();
    m_stream = nullptr;
}

// Watches the stream on a thread of its own until the run ends, so that the
// main thread's loops need know nothing of it. PortAudio is called from here
// only while this runs.
void keepStreamAlive(LiveInput& input, const Session& session) {
    StreamKeeper keeper;
    keeper.m_streamHealthy = [&input](std::string& why) { return input.healthy(why); };
    keeper.m_closeStream = [&input] { input.close(); };
    keeper.m_reopenStream = [&input](std::string& error) { return input.reopen(error); };
    keeper.m_report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    while (session.running()) {
        platform::sleepMilliseconds(kKeeperPollMs);
        keeper.poll(SteadyClock::now());
    }
}

// ---------------------------------------------------------------- full-decode loop

// The decoded UTC now. The decoder's reading belongs to the end of the last
// block it processed, which was captured a buffer or more ago.
SystemPoint decodedUtcNow(const LiveCapture& capture, bool fromDecision) {
    SystemPoint atLastBlock;
    SteadyClock::time_point lastBlockEnd;
    {
        std::lock_guard<std::mutex> guard(capture.session.decoderMutex());
        const WwvDecoder& d = *capture.session.decoder();
        atLastBlock = decodedUtcPoint(d, capture.session.decided(), fromDecision);
        lastBlockEnd = capture.steadyAtSample(static_cast<double>(d.samplesProcessed()));
    }
    const nanoseconds since = SteadyClock::now() - lastBlockEnd;
    return atLastBlock + duration_cast<SystemPoint::duration>(since);
}

// The panel and the log line show the carrier the I/Q front end follows, as
// they do for an I/Q file; the loops that make the status read only the
// session, which knows nothing of the front end.
class CarrierShown : public StatusSink {
public:
    CarrierShown(std::unique_ptr<StatusSink> sink, const LiveCapture& capture)
        : m_sink(std::move(sink)), m_capture(capture) {}

    void opening(const Status& status) override { m_sink->opening(shown(status)); }
    void redraw(const Status& status) override { m_sink->redraw(shown(status)); }
    void refreshed(const Status& status, bool changed) override {
        m_sink->refreshed(shown(status), changed);
    }
    void messageWritten() override { m_sink->messageWritten(); }
    void closing(const Status& status) override { m_sink->closing(shown(status)); }

private:
    Status shown(Status status) const {
        std::lock_guard<std::mutex> guard(m_capture.session.decoderMutex());
        status.decoder.carrierHz = m_capture.carrierHz;
        status.decoder.carrierLocked = m_capture.carrierLocked;
        return status;
    }

    const std::unique_ptr<StatusSink> m_sink;
    const LiveCapture& m_capture;
};

void reportRefclockFailure(const std::string& reason) {
    std::fprintf(stderr, "\nRefclock %s\n", reason.c_str());
}

// Asked from the main thread; the band policy belongs to the decoder's.
autotune::BandView bandView(const LiveCapture& capture) {
    std::lock_guard<std::mutex> guard(capture.session.decoderMutex());
    const AutoBand& band = *capture.autoBand;
    return autotune::BandView{band.bandKhz(), band.note(), band.mayFeed()};
}

void runFullDecodeLoop(const LiveCapture& capture, const Settings& settings, StatusSink& sink,
                       RefclockFeed* feed) {
    FullDecodeDisplay display(settings, sink);
    if (feed != nullptr) {
        display.setRefclock([feed] {
            return FullDecodeDisplay::RefclockStatus{refclockNote(*feed),
                                                     static_cast<long long>(feed->samplesSent())};
        });
    }
    if (capture.autoBand != nullptr) display.setBand([&capture] { return bandView(capture); });
    display.drawFirst();
    const Session& session = capture.session;
    while (session.running()) {
        Pa_Sleep(kPollMs);
        if (feed != nullptr) feed->sendPending(reportRefclockFailure);
        display.refresh(session.decoderStatus(), [&capture](bool fromDecision) {
            return decodedUtcNow(capture, fromDecision);
        });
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

// Inside pushSamples, under the decoder lock, as the band policy is asked.
bool bandMayFeed(const LiveCapture& capture) {
    return capture.autoBand == nullptr || capture.autoBand->mayFeed();
}

void installCallbacks(WwvDecoder& decoder, bool fullDecode, const TickAnchor& anchor,
                      LiveCapture& capture, RefclockFeed* feed) {
    Session& session = capture.session;
    if (fullDecode) {
        decoder.m_onBit = [&session](int value, int) { session.recordSymbol(value); };
        if (feed != nullptr) {
            decoder.m_onTick = [&capture, &decoder, feed](double tickEpoch) {
                if (!bandMayFeed(capture)) return;
                feed->onTick(readTick(decoder, capture.session.decided(), tickEpoch,
                                      capture.steadyAtSample(tickEpoch)));
            };
            decoder.m_onFoldedTick = [&capture, &decoder, feed](const FoldedEpoch& fold,
                                                                double tickEpoch) {
                if (!bandMayFeed(capture)) return;
                feed->onFoldedTick(readFold(decoder, capture.session.decided(), fold, tickEpoch,
                                            capture.steadyAtSample(tickEpoch)));
            };
        }
    } else {
        // Ticks arrive inside pushSamples, under the decoder lock, as the
        // stream clock's mapping needs.
        // Every tick numbers the seconds; only one on the locked phase, or
        // the fold's where it tells the carrier cycle as the refclock asks,
        // gives the instant.
        const auto anchorTick = makeTickAnchor(session, anchor);
        decoder.m_onTick = [&capture, &decoder, anchorTick](double tickEpoch) {
            if (!bandMayFeed(capture)) return;
            anchorTick(capture.steadyAtSample(tickEpoch), decoder.tickOnLockedPhase(tickEpoch));
        };
        decoder.m_onFoldedTick = [&capture, anchorTick](const FoldedEpoch& fold,
                                                        double tickEpoch) {
            if (!bandMayFeed(capture) || !fold.sure()) return;
            anchorTick(capture.steadyAtSample(tickEpoch), true);
        };
        decoder.m_onMinuteMark = [&capture, &decoder, markMinute = makeMinuteMarkSlot(session)](
                                     double secondZero) {
            if (!bandMayFeed(capture)) return;
            markMinute(capture.steadyAtSample(secondZero),
                       capture.session.decided().trustedMinuteAt(decoder, secondZero));
        };
    }
}

// With --iq the front end, not the detectors, takes the offset: the
// carrier's place in the baseband.
std::unique_ptr<WwvDecoder> makeDecoder(float sampleRate, float iqOffset, const IqCapture* iq) {
    auto decoder = std::make_unique<WwvDecoder>(iq ? static_cast<float>(iq->audioRate()) : sampleRate);
    if (iqOffset > 0 && !iq) decoder->setIqOffset(iqOffset);
    return decoder;
}

// The stream clock counts the card's frames, at its rate.
void prepareStreamClock(LiveCapture& capture, const PaStream* stream) {
    const PaStreamInfo* info = Pa_GetStreamInfo(const_cast<PaStream*>(stream));
    capture.streamClock = StreamClock(capture.rate, info != nullptr ? info->inputLatency : 0.0);
    if (info != nullptr) {
        // Compensated by taking each buffer's capture time as the stream clock.
        std::printf("Audio latency: %.1f ms (compensated)\n", info->inputLatency * 1000.0);
    }
}

// The front end for --iq, or null (said why) when the card cannot give I and Q.
std::unique_ptr<IqCapture> startIq(const Options& options, const InputDevice& device) {
    if (!options.iq) return nullptr;
    if (device.channels < 2) {
        std::fprintf(stderr, "--iq needs two channels (I and Q); the input %s has %d\n",
                     device.name.c_str(), device.channels);
        return nullptr;
    }
    auto iq = std::make_unique<IqCapture>(device.sampleRate, options.iqOffset);
    std::printf("I/Q: %.0f Hz in, audio at %.0f Hz; carrier expected at %+.0f Hz\n",
                static_cast<double>(device.sampleRate), iq->audioRate(),
                static_cast<double>(options.iqOffset));
    return iq;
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

int runLiveMode(const Options& options, const Settings& settings, Console console) {
    const TickClocks startClocks = clocksAtStart();
    const Tuning tuning = tuningFor(options, settings);
    printTuning(options, settings, tuning);
    RigControl rig;
    rig.m_onError = printRadioError;
    const bool radioConnected = connectRadio(rig, settings, tuning, options.autoBand);
    std::fflush(stdout);

    platform::silenceAudioBackendChatter();
    PortAudio portAudio;
    std::string error;
    if (!portAudio.initialise(error)) {
        std::fprintf(stderr, "PortAudio init failed: %s\n", error.c_str());
        return 1;
    }
    const std::string wanted = options.deviceName.empty() ? settings.audioDevice : options.deviceName;
    const PaDeviceIndex index = chooseInputDevice(wanted);
    if (index == paNoDevice) {
        std::fprintf(stderr, "No suitable audio input device found\n");
        return 1;
    }
    const InputDevice device = describeDevice(index);
    std::printf("Audio: %s @ %.0f Hz\n", device.name.c_str(), device.sampleRate);
    std::unique_ptr<IqCapture> iq = startIq(options, device);
    if (options.iq && !iq) return 1;

    Session session;
    std::unique_ptr<WwvDecoder> decoder = makeDecoder(device.sampleRate, options.iqOffset, iq.get());
    const PublishedDecoder published(session, *decoder);
    if (options.iqOffset > 0 && !iq) {
        std::printf("I/Q offset: %.0f Hz  (tune radio %.3f kHz below WWV in USB mode)\n",
                    options.iqOffset, options.iqOffset / 1000.0);
    }
    TickAnchor anchor;
    if (!options.fullDecode && !prepareTickAnchor(options.timeArg, startClocks, anchor)) return 1;
    bool refclockFailed = false;
    const std::unique_ptr<RefclockFeed> feed = prepareRefclock(options, settings, refclockFailed);
    if (refclockFailed) return 1;
    LiveCapture capture(session, device.sampleRate, std::move(iq));
    installCallbacks(*decoder, options.fullDecode, anchor, capture, feed.get());
    const std::unique_ptr<AutoBand> autoBand =
        startAutoBand(options, settings, rig, radioConnected, tuning, decoder->sampleRate());
    capture.autoBand = autoBand.get();
    // The band's seconds' phase is found anew: the next band's decoder has
    // heard nothing, and its first sample is the stream's next. The time
    // decided across minutes goes on, from the seconds the last band heard.
    capture.startBandDecoder = [&] {
        std::unique_ptr<WwvDecoder> next =
            makeDecoder(device.sampleRate, options.iqOffset, capture.iq.get());
        next->carryDecisionFrom(*decoder);
        installCallbacks(*next, options.fullDecode, anchor, capture, feed.get());
        session.publish(next.get());
        std::lock_guard<std::mutex> guard(session.decoderMutex());
        capture.decoderOrigin = capture.samplesFed;
        decoder = std::move(next);
    };

    LiveInput input(portAudio, capture, wanted, device);
    if (!input.open(error)) {
        std::fprintf(stderr, "Pa_OpenStream failed: %s\n", error.c_str());
        return 1;
    }
    prepareStreamClock(capture, input.stream());
    platform::onInterrupt(on_signal);
    // A stream that does not start is reopened like one that fails later.
    if (!input.start(error)) std::fprintf(stderr, "Pa_StartStream failed: %s\n", error.c_str());
    std::printf("Listening. Press Ctrl+C to stop.\n");
    std::fflush(stdout);
    std::thread keeper(keepStreamAlive, std::ref(input), std::cref(session));
    std::thread pump(pumpCapturedAudio, std::ref(capture));

    std::unique_ptr<StatusSink> sink = runSinks(console, settings.statusFile);
    if (capture.iq) sink = std::make_unique<CarrierShown>(std::move(sink), capture);
    if (options.fullDecode) {
        runFullDecodeLoop(capture, settings, *sink, feed.get());
    } else {
        std::function<autotune::BandView()> band;
        if (capture.autoBand != nullptr) band = [&capture] { return bandView(capture); };
        runTickSyncLoop(session, settings, *sink, band);
    }

    keeper.join();
    input.finish();
    pump.join();
    return 0;
}
