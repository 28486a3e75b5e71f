// Listening to a receiver through a live audio input: tune (or tell the user
// where to tune), open the input stream that feeds the decoder on the audio
// thread, and run the full-decode or tick-sync loop on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "options.h"

class Settings;

// Returns the exit code: 0 after Ctrl+C or a tick-sync lock, 1 when audio
// cannot be started or --time is invalid.
int runLiveMode(const Options& options, const Settings& settings);

// Where to tune: the carrier less the I/Q offset, and the radio's mode.
struct Tuning {
    int64_t dialHz = 0;
    std::string mode;
};
Tuning tuningFor(const Options& options, const Settings& settings);

// The decoder counts 10 ms blocks from an origin and stamps each block with
// origin + n × 10 ms, so the origin must be the steady-clock instant at which
// the first sample reached the sound card. The stream's time information
// gives that instant for every buffer; the origin is set from the first one
// and then follows the later ones slowly, so that the card's sample clock,
// which runs a little fast or slow against the steady clock, does not carry
// the block times away over the minute that tick-sync counts.
struct StreamClock {
    double sampleRate = 48000.0;
    double inputLatency = 0.0;  // seconds, for host APIs that give no capture time
    bool started = false;
    int64_t samplesBefore = 0;  // samples delivered before the current buffer
    int64_t disagreeingSamples = 0;  // in a row, from buffers beyond the glitch limit
    std::chrono::steady_clock::time_point origin{};

    // Called at the start of each buffer with the steady time of the call and
    // PortAudio's times (its own clock): the call and the capture of the
    // buffer's first sample; a zero or implausible pair falls back to the
    // arrival time less the input latency (first buffer) or leaves the origin
    // alone (later ones). A disagreement beyond the glitch limit that lasts
    // two seconds is no glitch: the first buffer's time was wrong (a host
    // API can misreport it while the stream starts), and the origin moves to
    // the capture times at once. Returns the origin to use.
    std::chrono::steady_clock::time_point onBuffer(std::chrono::steady_clock::time_point now,
                                                   double paCurrentTime, double paAdcTime,
                                                   unsigned long frames);

    // For a stream opened again after a gap: the next buffer sets the origin
    // anew, such that the samples counted so far end where that buffer was
    // captured. The audio after the gap is stamped with its own capture time;
    // the samples themselves join on to the ones before.
    void restart() { started = false; }
    // Samples that never arrived (dropped before the decoder could take them)
    // still count, as the decoder is given silence in their place.
    void skip(int64_t samples) { samplesBefore += samples; }
};
