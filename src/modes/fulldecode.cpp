#include "modes/fulldecode.h"

#include <cstdio>
#include <string>

#include "output/clocksync.h"
#include "output/decided_time.h"
#include "output/panels.h"
#include "calendar.h"
#include "app/settings.h"
#include "output/status_sinks.h"

FullDecodeDisplay::FullDecodeDisplay(const Settings& settings, StatusSink& sink)
    : m_sink(sink),
      m_freqKhz(settings.freqKhz),
      m_minConfidence(settings.minConfidence),
      m_setClockAllowed(settings.setSystemClock && !settings.refclockOn()),
      m_delay(signalDelayFrom(settings)) {}

// Nothing heard yet: no time, no note, no delay, whatever the settings.
void FullDecodeDisplay::drawFirst() {
    Status first;
    first.now = std::chrono::steady_clock::now();
    first.freqKhz = m_freqKhz;
    first.minConfidence = m_minConfidence;
    m_sink.opening(first);
}

void FullDecodeDisplay::forbidClockSetting(const std::string& reason) {
    m_forbiddenBecause = reason;
}

Status FullDecodeDisplay::status() const {
    Status s;
    s.mode = Status::Mode::FullDecode;
    s.now = std::chrono::steady_clock::now();
    s.signal = m_signal.value();
    s.freqKhz = m_freqKhz;
    s.minConfidence = m_minConfidence;
    s.decoder = m_decoded;
    s.clockSet = m_clockSet;
    if (m_refclock) {
        const RefclockStatus refclock = m_refclock();
        s.refclockNote = refclock.note;
        s.refclockSamples = refclock.samplesSent;
    }
    if (m_band) {
        const autotune::BandView band = m_band();
        s.freqKhz = band.freqKhz;
        s.bandNote = band.note;
    }
    s.delayMs = delayMs();
    if (m_decoded.utc != 0 && m_utcNow) {
        using namespace std::chrono;
        const auto offset = m_utcNow() - system_clock::now();
        s.offsetMs = duration_cast<milliseconds>(offset).count();
        s.offsetNs = duration_cast<nanoseconds>(offset).count();
    }
    return s;
}

void FullDecodeDisplay::showForbiddenSetting(std::chrono::system_clock::time_point wouldSet) {
    using namespace std::chrono;
    const long long ms = duration_cast<milliseconds>(wouldSet.time_since_epoch()).count();
    const long long seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    platform::UtcFields t;
    platform::utcFieldsFromSeconds(seconds, t);
    std::fprintf(stderr,
                 "Clock not set: %s (it would be set to %04d-%02d-%02d %02d:%02d:%02d.%03d UTC)\n",
                 m_forbiddenBecause.c_str(), t.yearsSince1900 + 1900, t.month + 1, t.dayOfMonth,
                 t.hour, t.minute, t.second, static_cast<int>(ms - seconds * 1000));
    m_forbiddenShown = true;
    m_sink.messageWritten();
}

void FullDecodeDisplay::refresh(const DecoderStatus& decoded, const DecodedNow& utcNow) {
    const bool hadTime = m_decoded.utc != 0;
    const bool wasSet = m_clockSet;
    m_decoded = withTimeNeeded(decoded, m_minConfidence);
    m_utcNow = trueUtcNow(utcNow);
    m_signal.take(decoded.quality);
    m_sink.redraw(status());
    setClock(m_utcNow);
    m_sink.refreshed(status(), hadTime != (decoded.utc != 0) || wasSet != m_clockSet);
}

// The decoder dates each second by when the station sent it; it arrived
// here the path's and the receiver's delay later.
FullDecodeDisplay::UtcNow FullDecodeDisplay::trueUtcNow(const DecodedNow& decodedNow) const {
    if (!decodedNow) return nullptr;
    return [decodedNow, delay = m_delay, station = stationOf(m_decoded.frame),
            fromDecision = m_decoded.decided] {
        return delay.trueUtc(decodedNow(fromDecision), station);
    };
}

void FullDecodeDisplay::finish() { m_sink.closing(status()); }

void FullDecodeDisplay::setClock(const UtcNow& utcNow) {
    // A decided time below the margin trusted sets no clock at any setting.
    const int least = m_decoded.decided ? DecidedTime::kTrustedConfidence : 0;
    const bool trusted = m_decoded.utc != 0 && m_decoded.frame.confidence >= m_minConfidence &&
                         m_decoded.frame.confidence >= least;
    if (!m_setClockAllowed || m_clockSet || !trusted) return;
    if (m_band && !m_band().mayFeed) return;
    if (!m_forbiddenBecause.empty()) {
        if (!m_forbiddenShown) showForbiddenSetting(utcNow());
        return;
    }
    std::string error;
    m_clockSet = setSystemClock(utcNow(), error);
    if (!m_clockSet) reportFailure(error);
    m_sink.redraw(status());
}

// Once a minute while the attempts (one a refresh) go on, so that neither a
// log nor the terminal fills up with it. On a terminal the panel then starts
// afresh below the line, which its redrawing in place would cover at once.
void FullDecodeDisplay::reportFailure(const std::string& error) {
    const auto now = std::chrono::steady_clock::now();
    if (!m_failureCadence.due(now)) return;
    m_failureCadence.written(now);
    std::fprintf(stderr, "Clock sync failed: %s\n", error.c_str());
    m_sink.messageWritten();
}
