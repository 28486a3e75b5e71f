// Decoding a recording: as fast as possible with a trace, or at the pace of
// live audio with the status panel and clock setting.
#pragma once

#include "app/options.h"
#include "output/status_sinks.h"

class Settings;

// Both return the exit code: 0 when the input ends or Ctrl+C stops the run,
// 1 when ffmpeg cannot be started.
// The console says how standard output shows the run (status_sinks.h).
int runFastFileMode(const Options& options, Console console);
int runRealtimeFileMode(const Options& options, const Settings& settings, Console console);
