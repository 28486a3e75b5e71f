// What a display shows of a run, copied out of the session at each refresh.
// The terminal panel, the plain log line and every other output read this
// value and nothing else, so that none of them reaches into the decoder or
// takes a lock while it formats.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "modes/ticksync.h"
#include "decoder/wwvdecoder.h"

class DecidedTime;

// The last 60 second symbols ("0", "1", "|" for a marker, "?" unreadable),
// oldest first, and how many the run has received.
struct SymbolRow {
    static constexpr int kLength = 60;

    SymbolRow();
    void record(int value);

    char symbols[kLength + 1];
    int64_t received = 0;  // 64-bit: one a second for ever
};

// The decoder as a display sees it, copied in one go.
struct DecoderStatus {
    static constexpr int kDigitCount = 9;

    long long utc = 0;  // the decoded UTC second; 0 while none
    float quality = 0.0f;
    WwvTime frame;
    int symbolCount = 0;  // symbols the decoder took towards its first frame
    // Minute tens, minute units, hour tens, hour units, day x3, year x2; '-'
    // while a digit has not been held long enough.
    char digits[kDigitCount] = {'-', '-', '-', '-', '-', '-', '-', '-', '-'};
    int stableDigits = 0;
    double cardPpm = NAN;  // the sound card's rate error, once the ticks measure it
    double fitErrorSeconds = NAN;  // the locked tick fit's scatter; NaN before it locks
    const char* station = kWwv.name;  // whose ticks the decoder follows
    SymbolRow symbols;
    // The I/Q front end's carrier, in Hz from where it was expected (0 Hz or
    // --iq-offset): how far the radio's tuning is off. NaN without I/Q, or
    // before the loop first locks.
    double carrierHz = NAN;
    bool carrierLocked = false;  // synchronous detection; else the envelope
    // The followed station's ticks over the noise in 100 Hz, in dB, over
    // some ten seconds (docs/sensitivity.md); NaN while no ticks are taken.
    // The panels' SNR is the signal bar's figure, not this.
    double tickSnrDb = NAN;

    // The time decided across minutes, as its last decision stood.
    struct AcrossMinutes {
        bool found = false;
        int minutesHeard = 0;
        int minutesWhole = 0;  // heard from their second 0 on
        double margin = 0.0;   // in nats
        long long utc = 0;     // its UTC second now; 0 while none
        WwvTime frame;         // as a frame reads it, its confidence the margin's
    } across;
    // utc and frame are the decision's, where the frames had no time or none
    // at the confidence needed (withTimeNeeded).
    bool decided = false;
};

// The caller holds whatever guards the decoder; a null decoder reads as one
// that has heard nothing. Without frames, a trusted decision is the time.
DecoderStatus readDecoderStatus(const WwvDecoder* decoder, const SymbolRow& symbols);
DecoderStatus readDecoderStatus(const WwvDecoder* decoder, const SymbolRow& symbols,
                                const DecidedTime& decided);

// The status as an output that needs `minConfidence` takes it: the frames'
// time below it gives way to a decision that reaches it (and the margin
// trusted).
DecoderStatus withTimeNeeded(DecoderStatus status, int minConfidence);

struct Status {
    enum class Mode { FullDecode, TickSync };

    Mode mode = Mode::FullDecode;
    std::chrono::steady_clock::time_point now{};  // when the snapshot was taken
    float signal = 0.0f;                          // the smoothed signal quality
    long long freqKhz = 0;
    std::string bandNote;  // the band chosen by ear and why; empty when set by hand
    int minConfidence = 0;
    DecoderStatus decoder;

    // Full-decode.
    bool clockSet = false;
    std::string refclockNote;  // where the samples go; empty without a time daemon
    double delayMs = 0.0;      // the signal's path and receiver delay
    // The true UTC less the system clock, once a time is decoded: whole
    // milliseconds towards zero for the log line, and in full.
    long long offsetMs = 0;
    long long offsetNs = 0;
    long long refclockSamples = -1;  // handed to the time daemon; -1 without one

    // Tick-sync.
    TickSnap ticks;
};

// The signal bar's figure: the decoder's quality smoothed over a few seconds
// of refreshes, so that the bar does not flicker with every tick.
class SmoothedSignal {
public:
    float take(float quality) {
        m_value = 0.94f * m_value + 0.06f * quality;
        return m_value;
    }
    float value() const { return m_value; }

private:
    float m_value = 0.0f;
};
