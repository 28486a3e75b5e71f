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
#include "session.h"
#include "settings.h"
#include "status_sinks.h"
#include "wwvdecoder.h"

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
// recordings and published in the session, and the ffmpeg pipe.
class FileRun {
public:
    explicit FileRun(const Options& options)
        : m_decoder(kFileSampleRate, recordingOptions()), m_published(m_session, m_decoder) {
        if (options.iqOffset > 0) {
            m_decoder.setIqOffset(options.iqOffset);
            std::printf("I/Q offset: %.0f Hz (SSB carrier at %.0f Hz in audio)\n", options.iqOffset,
                        options.iqOffset);
        }
        m_input.m_stopRequested = [this] { return !m_session.running(); };
    }
    ~FileRun() { m_input.close(); }

    bool launch(const std::string& path) {
        std::string reason;
        if (m_input.open(path, reason)) return true;
        std::fprintf(stderr, "Failed to launch ffmpeg: %s\n", path.c_str());
        return false;
    }

    Session& session() { return m_session; }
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

    Session m_session;
    WwvDecoder m_decoder;
    PublishedDecoder m_published;
    RecordingInput m_input;
};

// The day of year is the printed date's, which runs past midnight ahead of
// the frame that was decoded before it. The doubled ticks are named only
// where they were heard and mark another DUT1 than the time code's.
void printFrameLine(long long utc, const WwvTime& frame) {
    platform::UtcFields t;
    platform::utcFieldsFromSeconds(utc, t);
    char ticks[32] = "";
    if (DoubledTicks::disagrees(frame.doubledTicks, frame.dut1)) {
        std::snprintf(ticks, sizeof ticks, "  ticks UT1%+.1fs", frame.doubledTicks.tenths / 10.0);
    }
    std::printf("\n==> %04d-%02d-%02d %02d:%02d:%02d UTC  Day %03d  UT1%+.1fs  [conf:%d]%s%s\n\n",
                t.yearsSince1900 + 1900, t.month + 1, t.dayOfMonth, t.hour, t.minute, t.second,
                t.dayOfYear + 1, frame.dut1, frame.confidence, stationNote(frame), ticks);
}

void printStatusLine(const WwvDecoder& decoder) {
    const DigitTracker* d = decoder.digits();
    std::printf("-- Signal: %3.0f%%  Bits: %3lld  BCD: %c%c:%c%c  Day %c%c%c  Year 20%c%c --\n",
                100.0f * decoder.signalQuality(), static_cast<long long>(decoder.symbolCount()), digitChar(d[2]),
                digitChar(d[3]), digitChar(d[0]), digitChar(d[1]), digitChar(d[4]),
                digitChar(d[5]), digitChar(d[6]), digitChar(d[7]), digitChar(d[8]));
}

void endOpenTraceLine(bool& lineOpen) {
    if (!lineOpen) return;
    std::fputs("\n", stdout);
    lineOpen = false;
}

}  // namespace

int runFastFileMode(const Options& options, Console console) {
    FileRun run(options);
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
    if (!run.launch(options.filePath)) return 1;
    std::printf("File (fast): %s\nPress Ctrl+C to stop.\n\n", options.filePath.c_str());
    std::fflush(stdout);
    platform::onInterrupt(on_signal);

    const bool terminal = console == Console::Terminal;
    float samples[kFastRead];
    int readsWithoutTime = 0;
    while (run.session().running()) {
        const int n = run.input().readSamples(samples, kFastRead);
        if (n == 0) break;
        frameReported = false;
        decoder.pushSamples(samples, n);

        const long long utc = decoder.currentUtc();
        if (frameReported) {
            if (terminal) endOpenTraceLine(lineOpen);
            printFrameLine(utc, reported);
        } else if (utc == 0 && ++readsWithoutTime == kStatusEveryReads) {
            readsWithoutTime = 0;  // in turns: a months-long input must not overflow it
            endOpenTraceLine(lineOpen);
            printStatusLine(decoder);
        }
        std::fflush(stdout);
    }
    if (terminal) endOpenTraceLine(lineOpen);
    std::fflush(stdout);
    return 0;
}

int runRealtimeFileMode(const Options& options, const Settings& settings, Console console) {
    FileRun run(options);
    Session& session = run.session();
    WwvDecoder& decoder = run.decoder();
    decoder.m_onBit = [&session](int value, int) { session.recordSymbol(value); };
    if (!run.launch(options.filePath)) return 1;
    std::printf("File (real-time): %s\nPress Ctrl+C to stop.\n", options.filePath.c_str());
    platform::onInterrupt(on_signal);

    const std::unique_ptr<StatusSink> sink = runSinks(console, settings.statusFile);
    FullDecodeDisplay display(settings, *sink);
    // A recording carries the day it was made: only a stream heard as it
    // happens may set the clock.
    if (!platform::inputIsLive(options.filePath)) {
        display.forbidClockSetting("the input is a recording, not a live stream");
    }
    display.drawFirst();

    float samples[kRealtimeRead];
    int reads = 0;
    while (session.running()) {
        const int n = run.input().readSamples(samples, kRealtimeRead);
        if (n == 0) break;
        decoder.pushSamples(samples, n);
        platform::sleepMilliseconds(kRealtimeReadMs);
        if (++reads < kPanelEveryReads) continue;
        reads = 0;  // in turns: a live stream may run for months

        display.refresh(session.decoderStatus(), [&decoder] { return decoder.currentUtcPoint(); });
    }
    display.finish();
    return 0;
}
