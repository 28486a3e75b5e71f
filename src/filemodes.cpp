#include "filemodes.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "callbacks.h"
#include "fileinput.h"
#include "fulldecode.h"
#include "platform/calendar.h"
#include "panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "runstate.h"
#include "settings.h"
#include "wwvdecoder.h"

namespace {

constexpr int kFastRead = 512;
constexpr int kRealtimeRead = 480;
constexpr int kStatusEveryReads = 187;
constexpr int kPanelEveryReads = 20;

// What both file modes share: the decoder set up for recordings, and the
// ffmpeg pipe. The decoder is published in g_decoder for its lifetime.
class FileSession {
public:
    explicit FileSession(const Options& options) : m_decoder(kFileSampleRate, recordingOptions()) {
        publish(&m_decoder);
        if (options.iqOffset > 0) {
            m_decoder.setIqOffset(options.iqOffset);
            std::printf("I/Q offset: %.0f Hz (SSB carrier at %.0f Hz in audio)\n", options.iqOffset,
                        options.iqOffset);
        }
        m_input.m_stopRequested = [] { return !run::g_running.load(); };
    }
    ~FileSession() {
        m_input.close();
        publish(nullptr);
    }

    bool launch(const std::string& path) {
        std::string reason;
        if (m_input.open(path, reason)) return true;
        std::fprintf(stderr, "Failed to launch ffmpeg: %s\n", path.c_str());
        return false;
    }

    WwvDecoder& decoder() { return m_decoder; }
    RecordingInput& input() { return m_input; }

private:
    // A recording may be of any day, and every frame is worth a line.
    static DecoderOptions recordingOptions() {
        DecoderOptions o;
        o.checkSystemClock = false;
        o.minCallbackConfidence = 1;
        return o;
    }
    static void publish(WwvDecoder* decoder) {
        std::lock_guard<std::mutex> guard(run::g_decoderMutex);
        run::g_decoder = decoder;
    }

    WwvDecoder m_decoder;
    RecordingInput m_input;
};

// Takes a frame the decoder reported since the last call, if any.
bool takeLatestFrame(WwvTime& frame) {
    std::lock_guard<std::mutex> guard(run::g_frameMutex);
    if (!run::g_frameUpdated) return false;
    run::g_frameUpdated = false;
    frame = run::g_latestFrame;
    return true;
}

void endOpenTraceLine(bool& lineOpen) {
    if (!lineOpen) return;
    std::fputs("\n", stdout);
    lineOpen = false;
}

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
    void after(const WwvDecoder& decoder, bool& lineOpen) {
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
        frame.station = &decoder.station() == kStationProfiles[1] ? 1 : 0;
        const double since = static_cast<double>(decoder.samplesProcessed() - d.startSample);
        const long long utc = d.minuteUtc + static_cast<long long>(since / decoder.sampleRate());
        char note[64];
        std::snprintf(note, sizeof note, "  across %d min, margin %.1f", d.minutesHeard, d.margin);
        if (platform::stdoutIsTerminal()) endOpenTraceLine(lineOpen);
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

int runFastFileMode(const Options& options) {
    FileSession session(options);
    WwvDecoder& decoder = session.decoder();
    bool lineOpen = false;
    decoder.m_onFrame = storeFrame;
    decoder.m_onBit = makeBitTracePrinter(lineOpen);
    if (!session.launch(options.filePath)) return 1;
    std::printf("File (fast): %s\nPress Ctrl+C to stop.\n\n", options.filePath.c_str());
    std::fflush(stdout);
    platform::onInterrupt(on_signal);

    float samples[kFastRead];
    int readsWithoutTime = 0;
    AcrossMinutes across;
    while (run::g_running.load()) {
        const int n = session.input().readSamples(samples, kFastRead);
        if (n == 0) break;
        decoder.pushSamples(samples, n);

        WwvTime frame;
        const bool haveFrame = takeLatestFrame(frame);
        const long long utc = decoder.currentUtc();
        if (haveFrame) {
            if (platform::stdoutIsTerminal()) endOpenTraceLine(lineOpen);
            printFrameLine(utc, frame);
            across.onFrame(frame, decoder.symbolCount());
        } else if (utc == 0 && ++readsWithoutTime == kStatusEveryReads) {
            readsWithoutTime = 0;  // in turns: a months-long input must not overflow it
            endOpenTraceLine(lineOpen);
            printStatusLine(decoder);
        }
        across.after(decoder, lineOpen);
        std::fflush(stdout);
    }
    if (platform::stdoutIsTerminal()) endOpenTraceLine(lineOpen);
    std::fflush(stdout);
    return 0;
}

int runRealtimeFileMode(const Options& options, const Settings& settings) {
    FileSession session(options);
    WwvDecoder& decoder = session.decoder();
    decoder.m_onFrame = storeFrame;
    decoder.m_onBit = writeBitRow;
    if (!session.launch(options.filePath)) return 1;
    std::printf("File (real-time): %s\nPress Ctrl+C to stop.\n", options.filePath.c_str());
    platform::onInterrupt(on_signal);

    FullDecodeDisplay display(settings);
    // A recording carries the day it was made: only a stream heard as it
    // happens may set the clock.
    if (!platform::inputIsLive(options.filePath)) {
        display.forbidClockSetting("the input is a recording, not a live stream");
    }
    display.drawFirst();

    float samples[kRealtimeRead];
    int reads = 0;
    while (run::g_running.load()) {
        const int n = session.input().readSamples(samples, kRealtimeRead);
        if (n == 0) break;
        decoder.pushSamples(samples, n);
        platform::sleepMilliseconds(10);
        if (++reads < kPanelEveryReads) continue;
        reads = 0;  // in turns: a live stream may run for months

        clearFrameUpdated();
        display.refresh(decoder.currentUtc(), decoder.lastFrame(), decoder.signalQuality(),
                        [&decoder] { return decoder.currentUtcPoint(); });
    }
    display.finish();
    return 0;
}
