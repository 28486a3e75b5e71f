// Decoding a recording: as fast as possible with a trace, or at the pace of
// live audio with the status panel and clock setting.
#pragma once

#include "options.h"

class Settings;

// Both return the exit code: 0 when the input ends or Ctrl+C stops the run,
// 1 when ffmpeg cannot be started.
int runFastFileMode(const Options& options);
int runRealtimeFileMode(const Options& options, const Settings& settings);
