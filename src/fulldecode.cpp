#include "fulldecode.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "clocksync.h"
#include "panels.h"
#include "platform/calendar.h"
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
      m_setClockAllowed(settings.setSystemClock) {}

void FullDecodeDisplay::drawFirst() const {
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
}

void FullDecodeDisplay::draw(long long utc, const WwvTime& frame) const {
    drawDisplay(false, run::g_smoothSig, utc, frame, m_clockSet, m_freqKhz, m_minConfidence);
}

void FullDecodeDisplay::refresh(long long utc, const WwvTime& frame, float quality,
                                const std::function<std::chrono::system_clock::time_point()>& utcNow) {
    smoothSignal(quality);
    draw(utc, frame);
    const bool trusted = utc != 0 && frame.confidence >= m_minConfidence;
    if (!m_setClockAllowed || m_clockSet || !trusted) return;
    if (!m_forbiddenBecause.empty()) {
        if (!m_forbiddenShown) showForbiddenSetting(utcNow());
        return;
    }
    std::string error;
    m_clockSet = setSystemClock(utcNow(), error);
    if (!m_clockSet) std::fprintf(stderr, "\nClock sync failed: %s\n", error.c_str());
    draw(utc, frame);
}
