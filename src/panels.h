// The two status panels redrawn in place on the terminal: the full-decode
// panel (four lines) and the tick-sync panel (three lines). Both start with
// the same signal header.
//
// The format* functions build the exact bytes of one drawing and are what
// the tests check; the draw* functions write those bytes to standard output
// and flush. All of them run on the main thread only.
//
// When standard output is not a terminal (a pipe, a file, the journal of a
// service) the modes write plain log lines instead: one a minute, and one
// when the clock is set, built by the format*LogLine functions.
#pragma once

#include <chrono>
#include <string>

#include "runstate.h"
#include "wwvdecoder.h"

// Banner, 20-cell signal bar coloured by the SNR figure, SNR and frequency.
std::string formatPanelHeader(float signal, long long freqKhz);

// Full-decode panel. Besides its arguments it reads *run::g_decoder (bit count,
// digit trackers), run::g_bitRow and run::g_bitPos, copied under
// run::g_decoderMutex; the lock is released before anything is formatted.
// A non-empty `refclockNote` (where the samples go) replaces the frame count's
// wording once the time is locked: a time daemon sets the clock then. A
// signal delay other than 0 (see path_delay.h) is shown beside the time.
std::string formatDisplay(bool first, float signal, long long utc, const WwvTime& frame,
                          bool clockSet, long long freqKhz, int minConfidence,
                          const std::string& refclockNote = "", double delayMs = 0.0);
void drawDisplay(bool first, float signal, long long utc, const WwvTime& frame, bool clockSet,
                 long long freqKhz, int minConfidence, const std::string& refclockNote = "",
                 double delayMs = 0.0);

// Tick-sync panel, from the caller's copy of the tick state. `now` is the
// steady-clock reading used both for the running clock line and for the
// "Would set" line; drawTickDisplay reads it once per drawing.
std::string formatTickDisplay(bool first, float signal, long long freqKhz, const TickSnap& snap,
                              std::chrono::steady_clock::time_point now);
void drawTickDisplay(bool first, float signal, long long freqKhz, const TickSnap& snap);

// The station a frame came from: the one whose ticks the decoder was locked
// to when it read the frame (WwvTime::station), "WWV" or "WWVH".
const char* stationOf(const WwvTime& frame);
// "" for WWV, "  WWVH" for WWVH: the station where today's lines had none.
const char* stationNote(const WwvTime& frame);

// One plain line of the full-decode state. With a decoded time: the time, the
// station, the confirmations against the ones needed, the decoded time less
// the system clock, the signal delay unless it is 0, and "clock set" once it
// is. Without: the SNR and the symbols received so far (read like
// formatDisplay does).
std::string formatFullDecodeLogLine(float signal, long long utc, const WwvTime& frame,
                                    bool clockSet, int minConfidence, long long offsetMs,
                                    double delayMs = 0.0);

// One plain line of the tick-sync state: the clock the ticks drive, the ticks
// seen, and what tick-sync is waiting for or has done.
std::string formatTickLogLine(float signal, const TickSnap& snap,
                              std::chrono::steady_clock::time_point now);

// Paces the plain log: due at the first call, then a minute after the last
// line; a line written for an event restarts the minute.
class MinuteCadence {
public:
    bool due(std::chrono::steady_clock::time_point now) const;
    void written(std::chrono::steady_clock::time_point now);

private:
    bool m_started = false;
    std::chrono::steady_clock::time_point m_last{};
};
