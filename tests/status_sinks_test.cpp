// The session's snapshot of the decoder, and what each status sink writes at
// each moment of a run.
#include "output/status_sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "decoder_seam.h"
#include "app/session.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyPoint = std::chrono::steady_clock::time_point;

const SteadyPoint kStart = SteadyPoint{} + seconds(5000);
const long long kUtc = 1740486896;  // 2025-02-25 12:34:56 UTC

// Runs `write` with standard output sent to a temporary file and returns what it wrote.
template <typename Write>
std::string captureStdout(Write write) {
    std::fflush(stdout);
    FILE* sink = std::tmpfile();
    const int saved = dup(fileno(stdout));
    dup2(fileno(sink), fileno(stdout));
    write();  // the sinks flush; nothing may stay buffered past the restore
    dup2(saved, fileno(stdout));
    close(saved);
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) text.append(buffer, n);
    std::fclose(sink);
    return text;
}

Status fullDecode(long long utc, SteadyPoint now) {
    Status s;
    s.now = now;
    s.freqKhz = 10000;
    s.minConfidence = 2;
    s.decoder.utc = utc;
    s.decoder.frame.confidence = 2;
    return s;
}

Status tickSync(bool clockSet) {
    Status s;
    s.mode = Status::Mode::TickSync;
    s.now = kStart;
    s.freqKhz = 10000;
    s.ticks.clockSet = clockSet;
    return s;
}

// The decoder's thread changes the decoder and the symbol row under the
// decoder lock; a snapshot has to wait for it rather than copy a half-written
// state.
TEST(Session, SnapshotWaitsForTheDecodersLock) {
    Session session;
    WwvDecoder decoder(8000.0f);
    const PublishedDecoder published(session, decoder);
    std::unique_lock<std::mutex> decoderThread(session.decoderMutex());
    auto snapshot = std::async(std::launch::async, [&session] { return session.decoderStatus(); });
    EXPECT_EQ(snapshot.wait_for(milliseconds(100)), std::future_status::timeout);
    for (int value : {0, 1, 2}) session.recordSymbol(value);
    DecoderSeam::setSymbolCount(decoder, 3);
    decoderThread.unlock();
    const DecoderStatus status = snapshot.get();
    EXPECT_EQ(status.symbolCount, 3);
    EXPECT_EQ(status.symbols.received, 3);
    EXPECT_EQ(std::string(status.symbols.symbols, 3), "01|");
}

TEST(Session, RunsUntilStoppedAndForgetsItsDecoder) {
    Session session;
    EXPECT_TRUE(session.running());
    {
        WwvDecoder decoder(8000.0f);
        const PublishedDecoder published(session, decoder);
        EXPECT_EQ(session.decoder(), &decoder);
    }
    EXPECT_EQ(session.decoder(), nullptr);
    EXPECT_EQ(session.decoderStatus().utc, 0);
    session.stop();
    EXPECT_FALSE(session.running());
}

// The panel is drawn in place: the first drawing and the one after a message
// start afresh, every other moves up over the last; the end leaves the cursor
// below it.
TEST(TerminalPanel, DrawsInPlaceExceptBelowAMessage) {
    TerminalPanel panel;
    const Status s = fullDecode(kUtc, kStart);
    const std::string written = captureStdout([&] {
        panel.opening(s);
        panel.redraw(s);
        panel.refreshed(s, true);  // nothing: the panel shows every redraw already
        panel.messageWritten();
        panel.redraw(s);
        panel.redraw(s);
        panel.closing(s);
    });
    EXPECT_EQ(written, formatDisplay(true, s) + formatDisplay(false, s) + formatDisplay(true, s) +
                           formatDisplay(false, s) + "\n");

    // Tick-sync's own panel; a set clock ends the run with an empty line more.
    for (bool clockSet : {false, true}) {
        SCOPED_TRACE(clockSet);
        TerminalPanel ticks;
        const Status t = tickSync(clockSet);
        EXPECT_EQ(captureStdout([&] {
                      ticks.opening(t);
                      ticks.redraw(t);
                      ticks.closing(t);
                  }),
                  formatTickDisplay(true, t) + formatTickDisplay(false, t) +
                      (clockSet ? "\n\n" : "\n"));
    }
}

// A line at the first refresh, then one a minute, one at every change and
// one at the end; nothing for the moments only a panel needs.
TEST(PlainLog, ALineAMinuteAtEachChangeAndAtTheEnd) {
    PlainLog log;
    const Status waiting = fullDecode(0, kStart);
    const Status decoded = fullDecode(kUtc, kStart + seconds(20));
    std::string expected;
    const std::string written = captureStdout([&] {
        log.opening(waiting);
        log.redraw(waiting);
        log.messageWritten();
        log.refreshed(waiting, false);
        log.refreshed(fullDecode(0, kStart + seconds(10)), false);
        log.refreshed(decoded, true);  // the cadence restarts here
        log.refreshed(fullDecode(kUtc, kStart + seconds(79)), false);
        log.refreshed(fullDecode(kUtc, kStart + seconds(80)), false);
        log.closing(decoded);
    });
    EXPECT_EQ(written, formatFullDecodeLogLine(waiting) + formatFullDecodeLogLine(decoded) +
                           formatFullDecodeLogLine(fullDecode(kUtc, kStart + seconds(80))) +
                           formatFullDecodeLogLine(decoded));

    PlainLog ticks;
    EXPECT_EQ(captureStdout([&] { ticks.closing(tickSync(true)); }),
              formatTickLogLine(tickSync(true)));
}

TEST(StatusSinks, EverySinkSeesEveryMomentInOrder) {
    StatusSinks sinks;
    sinks.add(std::make_unique<PlainLog>());
    sinks.add(std::make_unique<TerminalPanel>());
    const Status s = fullDecode(kUtc, kStart);
    EXPECT_EQ(captureStdout([&] {
                  sinks.opening(s);
                  sinks.refreshed(s, false);
                  sinks.messageWritten();
                  sinks.redraw(s);
                  sinks.closing(s);
              }),
              formatDisplay(true, s) + formatFullDecodeLogLine(s) + formatDisplay(true, s) +
                  formatFullDecodeLogLine(s) + "\n");
}

}  // namespace
