#include "fulldecode.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "clocksync.h"
#include "panels.h"
#include "platform/calendar.h"
#include "platform/console.h"
#include "runstate.h"
#include "settings.h"

float smoothSignal(float quality) {
    run::g_smoothSig = 0.94f * run::g_smoothSig + 0.06f * quality;
    return run::g_smoothSig;
}

void clearFrameUpdated() {
    std::lock_guard<std::mutex> guard(run::g_frameMutex);
    run::g_frameUpdated = false;
}

FullDecodeDisplay::FullDecodeDisplay(const Settings& settings)
    : m_freqKhz(settings.freqKhz),
      m_minConfidence(settings.minConfidence),
      m_setClockAllowed(settings.setSystemClock && !settings.refclockOn()),
      m_plainLog(!platform::stdoutIsTerminal()),
      m_delay(signalDelayFrom(settings)) {}

void FullDecodeDisplay::drawFirst() const {
    if (m_plainLog) return;
    drawDisplay(true, 0.0f, 0, WwvTime{}, false, m_freqKhz, m_minConfidence);
}

void FullDecodeDisplay::forbidClockSetting(const std::string& reason) {
    m_forbiddenBecause = reason;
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
    // On a terminal the panel goes on below the line instead of over it.
    m_drawBelow = true;
}

void FullDecodeDisplay::draw(long long utc, const WwvTime& frame) {
    if (m_plainLog) return;
    drawDisplay(m_drawBelow, run::g_smoothSig, utc, frame, m_clockSet, m_freqKhz, m_minConfidence,
                m_refclockNote ? m_refclockNote() : std::string(), delayMs());
    m_drawBelow = false;
}

void FullDecodeDisplay::refresh(long long utc, const WwvTime& frame, float quality,
                                const UtcNow& utcNow) {
    const bool hadTime = m_utc != 0;
    const bool wasSet = m_clockSet;
    m_utc = utc;
    m_frame = frame;
    m_utcNow = trueUtcNow(utcNow);
    smoothSignal(quality);
    draw(utc, frame);
    setClock(m_utcNow);
    if (!m_plainLog) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_logCadence.due(now) || hadTime != (utc != 0) || wasSet != m_clockSet) writeLogLine(now);
}

// The decoder dates each second by when the station sent it; it arrived
// here the path's and the receiver's delay later.
FullDecodeDisplay::UtcNow FullDecodeDisplay::trueUtcNow(const UtcNow& decodedNow) const {
    if (!decodedNow) return decodedNow;
    return [decodedNow, delay = m_delay, station = stationOf(m_frame)] {
        return delay.trueUtc(decodedNow(), station);
    };
}

void FullDecodeDisplay::finish() {
    if (m_plainLog) {
        writeLogLine(std::chrono::steady_clock::now());
    } else {
        std::printf("\n");
        std::fflush(stdout);
    }
}

void FullDecodeDisplay::setClock(const UtcNow& utcNow) {
    const bool trusted = m_utc != 0 && m_frame.confidence >= m_minConfidence;
    if (!m_setClockAllowed || m_clockSet || !trusted) return;
    if (!m_forbiddenBecause.empty()) {
        if (!m_forbiddenShown) showForbiddenSetting(utcNow());
        return;
    }
    std::string error;
    m_clockSet = setSystemClock(utcNow(), error);
    if (!m_clockSet) reportFailure(error);
    draw(m_utc, m_frame);
}

// Once a minute while the attempts (one a refresh) go on, so that neither a
// log nor the terminal fills up with it. On a terminal the panel then starts
// afresh below the line, which its redrawing in place would cover at once.
void FullDecodeDisplay::reportFailure(const std::string& error) {
    const auto now = std::chrono::steady_clock::now();
    if (!m_failureCadence.due(now)) return;
    m_failureCadence.written(now);
    std::fprintf(stderr, "Clock sync failed: %s\n", error.c_str());
    m_drawBelow = true;
}

void FullDecodeDisplay::writeLogLine(std::chrono::steady_clock::time_point now) {
    long long offsetMs = 0;
    if (m_utc != 0 && m_utcNow) {
        const auto offset = m_utcNow() - std::chrono::system_clock::now();
        offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
    }
    std::string line = formatFullDecodeLogLine(run::g_smoothSig, m_utc, m_frame, m_clockSet,
                                               m_minConfidence, offsetMs, delayMs());
    // Where the samples go, as the panel says it once the time is trusted.
    if (m_refclockNote && m_utc != 0 && m_frame.confidence >= m_minConfidence) {
        line.insert(line.size() - 1, "  \u2192 " + m_refclockNote());
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    m_logCadence.written(now);
}
