#include "fulldecode.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "clocksync.h"
#include "panels.h"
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
      m_setClockAllowed(settings.setSystemClock && !settings.refclockOn()) {}

void FullDecodeDisplay::drawFirst() const {
    drawDisplay(true, 0.0f, 0, WwvTime{}, false, m_freqKhz, m_minConfidence);
}

void FullDecodeDisplay::draw(long long utc, const WwvTime& frame) const {
    drawDisplay(false, run::g_smoothSig, utc, frame, m_clockSet, m_freqKhz, m_minConfidence,
                m_refclockNote ? m_refclockNote() : std::string());
}

void FullDecodeDisplay::refresh(long long utc, const WwvTime& frame, float quality,
                                const std::function<std::chrono::system_clock::time_point()>& utcNow) {
    smoothSignal(quality);
    draw(utc, frame);
    const bool trusted = utc != 0 && frame.confidence >= m_minConfidence;
    if (!m_setClockAllowed || m_clockSet || !trusted) return;
    std::string error;
    m_clockSet = setSystemClock(utcNow(), error);
    if (!m_clockSet) std::fprintf(stderr, "\nClock sync failed: %s\n", error.c_str());
    draw(utc, frame);
}
