// Sample counts as time. The decoder counts time in samples; this is the one
// conversion, used where its times leave it.
#pragma once

#include <cstdint>

// Nanoseconds in a count of samples, exact for whole-hertz rates and free of
// overflow for any stream a process can live to see.
int64_t samplesToNs(int64_t samples, double sampleRate);

// The same for a fractional count (a tick's epoch within a sample), to the
// nearest nanosecond.
int64_t fractionalSamplesToNs(double samples, double sampleRate);
