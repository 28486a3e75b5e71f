#include "modes/filemodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modes/callbacks.h"
#include "audio/fileinput.h"
#include "modes/fulldecode.h"
#include "decoder/iq_demodulator.h"
#include "calendar.h"
#include "output/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "app/session.h"
#include "app/settings.h"
#include "output/status_sinks.h"
#include "decoder/wwvdecoder.h"

namespace {

constexpr int kFastRead = 512;
// The real-time mode reads 10 ms of audio and then waits that long, so that
// a recording plays at the pace it was made.
constexpr int kRealtimeRead = 480;
constexpr int kRealtimeReadMs = kRealtimeRead * 1000 / kFileSampleRate;
static_assert(kRealtimeReadMs * kFileSampleRate == kRealtimeRead * 1000, "a whole ms of audio");
// The fast mode's status line while no time is decoded: about every two
// seconds of audio (187 reads of 512 samples at 48 kHz).
constexpr int kStatusEveryReads = 187;
// The panel is refreshed every 200 ms of audio, as the live modes poll.
constexpr int kPanelEveryReads = 20;

// What both file modes share: the session, the decoder set up for
// recordings and published in the session, and the ffmpeg pipe. For I/Q, the
// decoder runs at the rate the front end hands it, which the stream's header
// decides, so it is made once the input is open.
class FileRun {
public:
    explicit FileRun(const Options& options) : m_options(options) {
        if (!options.iq) {
            makeDecoder(kFileSampleRate);
            if (options.iqOffset > 0) {
                m_decoder->setIqOffset(options.iqOffset);
                std::printf("I/Q offset: %.0f Hz (SSB carrier at %.0f Hz in audio)\n",
                            options.iqOffset, options.iqOffset);
            }
        }
        m_input.m_stopRequested = [this] { return !m_session.running(); };
    }
    ~FileRun() { m_input.close(); }

    bool launch(const std::string& path) {
        std::string reason;
        InputFormat format;
        format.rawFormat = m_options.rawFormat;
        format.rawRate = m_options.rawRate;
        format.rawChannels = m_options.rawChannels;
        format.iq = m_options.iq;
        if (!m_input.open(path, format, reason)) {
            std::fprintf(stderr, "Failed to launch ffmpeg: %s\n", path.c_str());
            return false;
        }
        if (!m_options.iq) {
            const int channels =
                format.rawFormat.empty() ? channelsOfRecording(path) : format.rawChannels;
            if (channels == 2) std::fprintf(stderr, "2 channels: mixed to mono (for I/Q, use --iq)\n");
            return true;
        }
        return startIq();
    }

    Session& session() { return m_session; }
    WwvDecoder& decoder() { return *m_decoder; }
    const IqDemodulator* demodulator() const { return m_demod.get(); }

    // Up to maxSamples of the decoder's audio; 0 at the end of the input.
    int readAudio(float* out, int maxSamples) {
        if (!m_options.iq) return m_input.readSamples(out, maxSamples);
        if (!m_demod) return 0;
        maxSamples = std::min(maxSamples, kMostAudio);
        while (m_pending < maxSamples) {
            const int wanted = (maxSamples - m_pending) * m_demod->decimation();
            const int frames = m_input.readFrames(m_frames.data(), std::min(wanted, kIqFrames));
            if (frames == 0) break;
            m_pending += m_demod->demodulate(m_frames.data(), frames, &m_audio[m_pending]);
        }
        const int n = std::min(m_pending, maxSamples);
        std::copy(m_audio.begin(), m_audio.begin() + n, out);
        std::copy(m_audio.begin() + n, m_audio.begin() + m_pending, m_audio.begin());
        m_pending -= n;
        return n;
    }

private:
    static constexpr int kIqFrames = 1 << 16;
    static constexpr int kMostAudio = 4096;

    // An input that ended before its header is decoded as an empty one.
    bool startIq() {
        const int channels = m_input.streamChannels();
        if (m_input.streamRate() <= 0) {
            makeDecoder(kFileSampleRate);
            return true;
        }
        if (channels != 2) {
            std::fprintf(stderr, "--iq needs two channels (I and Q); the input has %d\n", channels);
            return false;
        }
        m_demod = std::make_unique<IqDemodulator>(m_input.streamRate(), m_options.iqOffset, kIqFrames);
        makeDecoder(static_cast<float>(m_demod->audioRate()));
        m_frames.assign(2 * static_cast<size_t>(kIqFrames), 0.0f);
        m_audio.assign(static_cast<size_t>(kMostAudio + m_demod->maxAudio()), 0.0f);
        return true;
    }

    void makeDecoder(float rate) {
        m_published.reset();
        m_decoder = std::make_unique<WwvDecoder>(rate, recordingOptions());
        m_published = std::make_unique<PublishedDecoder>(m_session, *m_decoder);
    }
    // A recording may be of any day, and every frame is worth a line.
    static DecoderOptions recordingOptions() {
        DecoderOptions o;
        o.checkSystemClock = false;
        o.minCallbackConfidence = 1;
        return o;
    }

    const Options& m_options;
    Session m_session;
    std::unique_ptr<WwvDecoder> m_decoder;
    std::unique_ptr<PublishedDecoder> m_published;
    RecordingInput m_input;
    std::unique_ptr<IqDemodulator> m_demod;
    std::vector<float> m_frames;
    std::vector<float> m_audio;
    int m_pending = 0;
};

// The panel and the log line show the carrier where an I/Q front end
// follows one.
DecoderStatus withCarrier(DecoderStatus status, const IqDemodulator* demod) {
    if (demod) {
        status.carrierHz = demod->carrierErrorHz();
        status.carrierLocked = demod->locked();
    }
    return status;
}

void endOpenTraceLine(bool& lineOpen) {
    if (!lineOpen) return;
    std::fputs("\n", stdout);
    lineOpen = false;
}

// The carrier as the I/Q front end follows it: where it was found, and each
// change between synchronous and envelope detection, the first loss said once.
class CarrierTrace {
public:
    explicit CarrierTrace(const IqDemodulator* demod) : m_demod(demod) {}

    void follow(bool& lineOpen) {
        if (!m_demod || m_demod->locked() == m_locked) return;
        m_locked = m_demod->locked();
        if (m_locked) {
            endOpenTraceLine(lineOpen);
            std::printf("I/Q carrier locked at %+.2f Hz (%+.2f Hz from the expected): synchronous detection\n",
                        m_demod->carrierHz(), m_demod->carrierErrorHz());
        } else if (!m_lossSaid) {
            m_lossSaid = true;
            endOpenTraceLine(lineOpen);
            std::printf("I/Q carrier lost: envelope detection until it locks again\n");
        }
    }
    // Beside each frame line.
    void printCarrier() const {
        if (!m_demod || std::isnan(m_demod->carrierHz())) return;
        std::printf("    I/Q carrier %+.2f Hz (%+.2f Hz off), %s\n\n", m_demod->carrierHz(),
                    m_demod->carrierErrorHz(), m_demod->locked() ? "synchronous" : "envelope");
    }

private:
    const IqDemodulator* m_demod;
    bool m_locked = false;
    bool m_lossSaid = false;
};

// The day of year is the printed date's, which runs past midnight ahead of
// the frame that was decoded before it. The doubled ticks are named only
// where they were heard and mark another DUT1 than the time code's.
void printFrameLine(long long utc, const WwvTime& frame, const std::string& note = "") {
    platform::UtcFields t;
    platform::utcFieldsFromSeconds(utc, t);
    char ticks[32] = "";
    if (DoubledTicks::disagrees(frame.doubledTicks, frame.dut1)) {
        std::snprintf(ticks, sizeof ticks, "  ticks UT1%+.1fs", frame.doubledTicks.tenths / 10.0);
    }
    std::printf("\n==> %04d-%02d-%02d %02d:%02d:%02d UTC  Day %03d  UT1%+.1fs  [conf:%d]%s%s%s\n\n",
                t.yearsSince1900 + 1900, t.month + 1, t.dayOfMonth, t.hour, t.minute, t.second,
                t.dayOfYear + 1, frame.dut1, frame.confidence, stationNote(frame), ticks,
                note.c_str());
}

// The time decided across minutes, in the trace only where the minute
// before the one it names went unread by the frames of its own: each
// minute's frame is complete with its second 59, so by the time the next
// minute's second 0 is in, a frame of it would have come. Once a minute, at
// a trusted margin; not even weighed while the frames come.
class AcrossMinutes {
public:
    void onFrame(const WwvTime& frame, int64_t secondsHeard) {
        m_framedUtc = std::max(m_framedUtc, minuteUnixSeconds(frame.minute, frame.hour,
                                                              frame.dayOfYear, frame.year));
        m_framedAt = secondsHeard;
    }
    void after(const WwvDecoder& decoder, bool terminal, bool& lineOpen) {
        if (decoder.symbolCount() < m_due) return;
        if (decoder.symbolCount() < m_framedAt + kFrameLength + 1) return;
        m_due = decoder.symbolCount() + kFrameLength;
        const TimeDecision d = decoder.decideAcrossMinutes();
        if (!d.found) return;
        // Decided again a second after the next minute's second 0 closes.
        m_due = d.secondZero + kFrameLength + 2;
        if (!shows(d)) return;
        m_shownUtc = d.minuteUtc;
        WwvTime frame;
        frame.dut1 = (d.dut1Positive ? 0.1 : -0.1) * d.dut1Tenths;
        frame.confidence = confidenceOfMargin(d.margin);
        frame.station = decoder.stationIndex();
        const double since = static_cast<double>(decoder.samplesProcessed() - d.startSample);
        const long long utc = d.minuteUtc + static_cast<long long>(since / decoder.sampleRate());
        char note[64];
        std::snprintf(note, sizeof note, "  across %d min, margin %.1f", d.minutesHeard, d.margin);
        if (terminal) endOpenTraceLine(lineOpen);
        printFrameLine(utc, frame, note);
    }

private:
    static constexpr int kFrameLength = 60;
    bool shows(const TimeDecision& d) const {
        return confidenceOfMargin(d.margin) >= 2 && d.minutesWhole >= 1 &&
               m_framedUtc < d.minuteUtc - 60 && d.minuteUtc != m_shownUtc;
    }
    int64_t m_due = 2 * kFrameLength;
    int64_t m_framedAt = -kFrameLength;  // the seconds heard at the latest frame
    long long m_framedUtc = 0;
    long long m_shownUtc = 0;
};

void printStatusLine(const WwvDecoder& decoder) {
    const DigitTracker* d = decoder.digits();
    std::printf("-- Signal: %3.0f%%  Bits: %3lld  BCD: %c%c:%c%c  Day %c%c%c  Year 20%c%c --\n",
                100.0f * decoder.signalQuality(), static_cast<long long>(decoder.symbolCount()), digitChar(d[2]),
                digitChar(d[3]), digitChar(d[0]), digitChar(d[1]), digitChar(d[4]),
                digitChar(d[5]), digitChar(d[6]), digitChar(d[7]), digitChar(d[8]));
}

}  // namespace

int runFastFileMode(const Options& options, Console console) {
    FileRun run(options);
    if (!run.launch(options.filePath)) return 1;
    WwvDecoder& decoder = run.decoder();
    bool lineOpen = false;
    // Frames come inside pushSamples on this thread; the loop takes each once.
    bool frameReported = false;
    WwvTime reported;
    decoder.m_onFrame = [&](const WwvTime& frame) {
        reported = frame;
        frameReported = true;
    };
    decoder.m_onBit = makeBitTracePrinter(lineOpen);
    std::printf("File (fast): %s\nPress Ctrl+C to stop.\n\n", options.filePath.c_str());
    CarrierTrace carrier(run.demodulator());
    if (const IqDemodulator* demod = run.demodulator()) {
        std::printf("I/Q: %.0f Hz in, audio at %.0f Hz; carrier expected at %+.0f Hz\n",
                    demod->audioRate() * demod->decimation(), demod->audioRate(),
                    static_cast<double>(options.iqOffset));
    }
    std::fflush(stdout);
    platform::onInterrupt(on_signal);

    const bool terminal = console == Console::Terminal;
    float samples[kFastRead];
    int readsWithoutTime = 0;
    AcrossMinutes across;
    while (run.session().running()) {
        const int n = run.readAudio(samples, kFastRead);
        if (n == 0) break;
        frameReported = false;
        decoder.pushSamples(samples, n);
        carrier.follow(lineOpen);

        const long long utc = decoder.currentUtc();
        if (frameReported) {
            if (terminal) endOpenTraceLine(lineOpen);
            printFrameLine(utc, reported);
            carrier.printCarrier();
            across.onFrame(reported, decoder.symbolCount());
        } else if (utc == 0 && ++readsWithoutTime == kStatusEveryReads) {
            readsWithoutTime = 0;  // in turns: a months-long input must not overflow it
            endOpenTraceLine(lineOpen);
            printStatusLine(decoder);
        }
        across.after(decoder, terminal, lineOpen);
        std::fflush(stdout);
    }
    if (terminal) endOpenTraceLine(lineOpen);
    std::fflush(stdout);
    return 0;
}

int runRealtimeFileMode(const Options& options, const Settings& settings, Console console) {
    FileRun run(options);
    if (!run.launch(options.filePath)) return 1;
    Session& session = run.session();
    WwvDecoder& decoder = run.decoder();
    decoder.m_onBit = [&session](int value, int) { session.recordSymbol(value); };
    std::printf("File (real-time): %s\nPress Ctrl+C to stop.\n", options.filePath.c_str());
    platform::onInterrupt(on_signal);

    const std::unique_ptr<StatusSink> sink = runSinks(console, settings.statusFile);
    FullDecodeDisplay display(settings, *sink);
    // A recording carries the day it was made: only a stream heard as it
    // happens may set the clock.
    const bool live = inputHeardLive(options.filePath);
    const bool paced = options.iq && live;
    if (!live) {
        display.forbidClockSetting("the input is a recording, not a live stream");
    }
    display.drawFirst();

    // 10 ms of audio at a time, whatever its rate.
    const int perRead = options.iq ? static_cast<int>(decoder.sampleRate() / 100) : kRealtimeRead;
    std::vector<float> samples(static_cast<size_t>(perRead));
    int reads = 0;
    while (session.running()) {
        const int n = run.readAudio(samples.data(), perRead);
        if (n == 0) break;
        decoder.pushSamples(samples.data(), n);
        // A live I/Q source paces itself, and at its rates the demodulation
        // of 10 ms is no longer next to nothing: sleeping as well would let
        // the pipe fill and the radio drop samples.
        if (!paced) platform::sleepMilliseconds(kRealtimeReadMs);
        if (++reads < kPanelEveryReads) continue;
        reads = 0;  // in turns: a live stream may run for months

        display.refresh(withCarrier(session.decoderStatus(), run.demodulator()),
                        [&decoder, &session](bool fromDecision) {
                            return decodedUtcPoint(decoder, session.decided(), fromDecision);
                        });
    }
    display.finish();
    return 0;
}
