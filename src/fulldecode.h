// One refresh of the full-decode panel and its clock-setting rule, shared by
// the real-time file mode and the live full-decode mode.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "panels.h"
#include "path_delay.h"
#include "wwvdecoder.h"

class Settings;

// g_smoothSig = 0.94 * g_smoothSig + 0.06 * quality; returns the new value.
float smoothSignal(float quality);

// Clears g_frameUpdated: the full-decode loops read the decoder's own frame.
void clearFrameUpdated();

// On a terminal the panel is redrawn at every refresh; otherwise (see
// panels.h) a plain line is written once a minute, when a time is first
// decoded or lost, and when the clock is set.
class FullDecodeDisplay {
public:
    using UtcNow = std::function<std::chrono::system_clock::time_point()>;

    explicit FullDecodeDisplay(const Settings& settings);

    // The first drawing, before any audio.
    void drawFirst() const;

    // The clock is never set, whatever the settings say; once the time is
    // trusted, one line tells what it would have been set to and why not.
    void forbidClockSetting(const std::string& reason);

    // Smooths the signal, redraws, and sets the clock once the decoded time is
    // trusted and setting it is allowed; a failed setting is tried again at the
    // next refresh. `utcNow` (the decoded UTC now, as the station sent it) is
    // asked only while a time is decoded: to set the clock, and for the offset
    // of a log line, both with the signal's delay added.
    void refresh(long long utc, const WwvTime& frame, float quality, const UtcNow& utcNow);

    // The end of the run: a last empty line below the panel, or a last log line.
    void finish();

    // With a reference-clock output the clock is the daemon's: this panel
    // never sets it and shows the note (where the samples go) instead.
    void setRefclockNote(std::function<std::string()> note) { m_refclockNote = std::move(note); }

private:
    void draw(long long utc, const WwvTime& frame);
    void setClock(const UtcNow& utcNow);
    void reportFailure(const std::string& error);
    void writeLogLine(std::chrono::steady_clock::time_point now);
    void showForbiddenSetting(std::chrono::system_clock::time_point wouldSet);
    double delayMs() const { return m_delay.totalMs(stationOf(m_frame)); }
    UtcNow trueUtcNow(const UtcNow& decodedNow) const;

    long long m_freqKhz;
    int m_minConfidence;
    bool m_setClockAllowed;
    bool m_clockSet = false;
    std::string m_forbiddenBecause;  // empty: setting the clock is not forbidden
    bool m_forbiddenShown = false;
    bool m_drawBelow = false;  // the next drawing starts afresh below a message
    bool m_plainLog;
    SignalDelay m_delay;
    MinuteCadence m_logCadence;
    MinuteCadence m_failureCadence;
    // What the last refresh saw, for the log lines.
    long long m_utc = 0;
    WwvTime m_frame;
    UtcNow m_utcNow;  // true UTC now: decoded, plus the delay
    std::function<std::string()> m_refclockNote;
};
