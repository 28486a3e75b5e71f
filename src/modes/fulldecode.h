// One refresh of the full-decode state and its clock-setting rule, shared by
// the real-time file mode and the live full-decode mode. What the refresh
// sees goes out as a Status to the run's sinks (status_sinks.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "output/panels.h"
#include "output/path_delay.h"
#include "output/status.h"
#include "radio/autotune.h"
#include "decoder/wwvdecoder.h"

class Settings;
class StatusSink;

class FullDecodeDisplay {
public:
    using UtcNow = std::function<std::chrono::system_clock::time_point()>;
    // The decoded UTC now, from the frames or, `fromDecision`, from the time
    // decided across minutes (decided_time.h).
    using DecodedNow = std::function<std::chrono::system_clock::time_point(bool fromDecision)>;

    FullDecodeDisplay(const Settings& settings, StatusSink& sink);

    // The first drawing, before any audio.
    void drawFirst();

    // The clock is never set, whatever the settings say; once the time is
    // trusted, one line tells what it would have been set to and why not.
    void forbidClockSetting(const std::string& reason);

    // Smooths the signal, shows the decoder's state, and sets the clock once
    // the decoded time is trusted and setting it is allowed; a failed setting
    // is tried again at the next refresh. `utcNow` (the decoded UTC now, as
    // the station sent it) is asked only while a time is decoded: to set the
    // clock, and for the offset shown, both with the signal's delay added.
    // The frames' time gives way to the decision's where only that reaches
    // minConfidence (withTimeNeeded).
    void refresh(const DecoderStatus& decoded, const DecodedNow& utcNow);

    // The end of the run.
    void finish();

    // With a reference-clock output the clock is the daemon's: the clock is
    // never set here and the sinks show where the samples go instead.
    struct RefclockStatus {
        std::string note;  // where the samples go, and their offset
        long long samplesSent = 0;
    };
    void setRefclock(std::function<RefclockStatus()> refclock) { m_refclock = std::move(refclock); }

    // With a band chosen by ear: the band shown is the one heard now, and
    // the clock is not set from a band that may not feed.
    void setBand(std::function<autotune::BandView()> band) { m_band = std::move(band); }

private:
    Status status() const;
    void setClock(const UtcNow& utcNow);
    void reportFailure(const std::string& error);
    void showForbiddenSetting(std::chrono::system_clock::time_point wouldSet);
    double delayMs() const { return m_delay.totalMs(stationOf(m_decoded.frame)); }
    UtcNow trueUtcNow(const DecodedNow& decodedNow) const;

    StatusSink& m_sink;
    long long m_freqKhz;
    int m_minConfidence;
    bool m_setClockAllowed;
    bool m_clockSet = false;
    std::string m_forbiddenBecause;  // empty: setting the clock is not forbidden
    bool m_forbiddenShown = false;
    SignalDelay m_delay;
    SmoothedSignal m_signal;
    MinuteCadence m_failureCadence;
    // What the last refresh saw.
    DecoderStatus m_decoded;
    UtcNow m_utcNow;  // true UTC now: decoded, plus the delay
    std::function<RefclockStatus()> m_refclock;
    std::function<autotune::BandView()> m_band;
};
