// Listening to a receiver through a live audio input: tune (or tell the user
// where to tune), open the input stream, whose audio thread only copies each
// buffer into a ring, feed the decoder from that ring on a thread of its own,
// and run the full-decode or tick-sync loop on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "app/options.h"
#include "output/status_sinks.h"
#include "audio/stream_clock.h"

class Settings;

// Returns the exit code: 0 after Ctrl+C or a tick-sync lock, 1 when audio
// cannot be started or --time is invalid.
int runLiveMode(const Options& options, const Settings& settings, Console console);

// Where to tune: the carrier less the I/Q offset, and the radio's mode.
struct Tuning {
    int64_t dialHz = 0;
    std::string mode;
};
Tuning tuningFor(const Options& options, const Settings& settings);

