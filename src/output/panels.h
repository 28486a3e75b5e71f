// The two status panels redrawn in place on the terminal: the full-decode
// panel (four lines) and the tick-sync panel (three lines). Both start with
// the same signal header. When standard output is not a terminal (a pipe, a
// file, the journal of a service) the modes write plain log lines instead.
//
// Every format* function is a pure function of a Status snapshot and builds
// the exact bytes of one drawing or one line; the sinks (status_sinks.h)
// write them.
#pragma once

#include <chrono>
#include <string>

#include "output/status.h"
#include "decoder/wwvdecoder.h"

// The SNR figure of a signal quality, as the header shows it.
float signalSnrDb(float signal);

// Banner, 20-cell signal bar coloured by the SNR figure, SNR and frequency,
// and `carrier` (the I/Q carrier's text) after them.
std::string formatPanelHeader(float signal, long long freqKhz, const std::string& carrier = "");

// Full-decode panel; `first` for the first drawing of a run, or afresh below
// a message, with no cursor movement over a drawing before. A non-empty
// refclock note (where the samples go) replaces the frame count's wording
// once the time is locked: a time daemon sets the clock then. A signal delay
// other than 0 (see path_delay.h) is shown beside the time.
std::string formatDisplay(bool first, const Status& status);

// Tick-sync panel. The status's `now` is the instant of both the running
// clock line and the "Would set" line.
std::string formatTickDisplay(bool first, const Status& status);

// The station a frame came from: the one whose ticks the decoder was locked
// to when it read the frame (WwvTime::station), "WWV" or "WWVH".
const char* stationOf(const WwvTime& frame);
// "" for WWV, "  WWVH" for WWVH: the station where today's lines had none.
const char* stationNote(const WwvTime& frame);

// One plain line of the full-decode state. With a decoded time: the time, the
// station, the confirmations against the ones needed, the true time less
// the system clock, the signal delay unless it is 0, the card's rate once
// measured, "clock set" once it is, and where the samples go once the time is
// trusted. Without: the SNR and the symbols received so far.
std::string formatFullDecodeLogLine(const Status& status);

// One plain line of the tick-sync state: the clock the ticks drive, the ticks
// seen, and what tick-sync is waiting for or has done.
std::string formatTickLogLine(const Status& status);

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
