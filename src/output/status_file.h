// The status file: the run's state as JSON for a monitor to read, rewritten
// whole (a new file renamed over the old, see platform/files.h) once a
// minute and whenever the state changes, so that a reader never sees part
// of one. Its fields, as README's "Status file" section documents them:
//
//   state              "listening" (no time yet), "locked" (a time decoded,
//                      or ticks counted, not yet trusted), "decided" (the
//                      time trusted, or the tick-sync minute found)
//   mode               "full-decode" or "tick-sync"
//   station            the station whose ticks the decoder follows
//   band_khz           the frequency listened to
//   time               the last trusted UTC second, ISO 8601; null before one
//   confidence         consecutive frames that agree, and confidence_needed
//   offset_ms          the true UTC less the system clock at the refresh; null
//                      while no time is decoded
//   second_error_ms    the locked tick fit's scatter: what one second's
//                      phase is good to; null before the fit locks
//   tick_snr_db        the panel's SNR figure
//   card_ppm           the sound card's rate error; null before measured
//   refclock_samples   samples handed to the time daemon; null without one
//   clock_set          whether this run set the system clock
//   written            when the file was written, UTC, ISO 8601 to the ms
//   time_source        "frames" (the minute frames) or "decision" (the time
//                      decided across minutes, where the frames had none at
//                      the confidence needed); null while no time is decoded
//   across_minutes     the minutes the decision across minutes spans, and
//   across_margin      its margin in nats (trusted from 25); null before one
#pragma once

#include <chrono>
#include <string>

#include "output/panels.h"
#include "output/status.h"
#include "output/status_sinks.h"

// The file's whole text. `lastTrustedUtc` is 0 before a time was trusted.
std::string formatStatusJson(const Status& status, long long lastTrustedUtc,
                             std::chrono::system_clock::time_point written);

class StatusFile : public StatusSink {
public:
    using WallClock = std::chrono::system_clock::time_point (*)();

    explicit StatusFile(std::string path, WallClock wallClock = std::chrono::system_clock::now)
        : m_path(std::move(path)), m_wallClock(wallClock) {}

    void opening(const Status& status) override { write(status); }
    void refreshed(const Status& status, bool changed) override;
    void closing(const Status& status) override { write(status); }

private:
    void write(const Status& status);

    std::string m_path;
    WallClock m_wallClock;
    MinuteCadence m_cadence;
    std::string m_lastState;  // state and station as last written
    long long m_lastTrustedUtc = 0;
    std::string m_lastError;  // reported once until a write succeeds
};
