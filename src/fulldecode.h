// One refresh of the full-decode panel and its clock-setting rule, shared by
// the real-time file mode and the live full-decode mode.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "wwvdecoder.h"

class Settings;

// g_smoothSig = 0.94 * g_smoothSig + 0.06 * quality; returns the new value.
float smoothSignal(float quality);

// Clears g_frameUpdated: the full-decode loops read the decoder's own frame.
void clearFrameUpdated();

class FullDecodeDisplay {
public:
    explicit FullDecodeDisplay(const Settings& settings);

    // The first drawing, before any audio.
    void drawFirst() const;

    // Smooths the signal, redraws, and sets the clock once the decoded time is
    // trusted and setting it is allowed; a failed setting is tried again at the
    // next refresh. `utcNow` is asked only when the clock is to be set.
    void refresh(long long utc, const WwvTime& frame, float quality,
                 const std::function<std::chrono::system_clock::time_point()>& utcNow);

    // With a reference-clock output the clock is the daemon's: this panel
    // never sets it and shows the note (where the samples go) instead.
    void setRefclockNote(std::function<std::string()> note) { m_refclockNote = std::move(note); }

private:
    void draw(long long utc, const WwvTime& frame) const;

    long long m_freqKhz;
    int m_minConfidence;
    bool m_setClockAllowed;
    bool m_clockSet = false;
    std::function<std::string()> m_refclockNote;
};
