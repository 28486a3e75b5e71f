// The generator's NIST broadcast of one station in noise at an SNR on the
// scale of docs/sensitivity.md, for the tests that find the tick: no voice,
// and the minute started some way into a second, so that the tick falls
// anywhere in a block.
#pragma once

#include <cmath>
#include <cstdint>

#include "wwvgen.h"

// The noise whose power in 100 Hz stands `snrDb` below the tick's.
inline float noiseRms(double snrDb, int rate) {
    return static_cast<float>(
        std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

inline wwvgen::Config broadcast(wwvgen::Station station, int rate, double snrDb, double seconds,
                                uint64_t seed) {
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(station);
    cfg.voice = false;
    cfg.sampleRate = rate;
    cfg.durationSeconds = seconds;
    cfg.seed = seed;
    cfg.startUtcMs += 30000 + 173 * static_cast<int64_t>(seed);
    cfg.noiseRms = noiseRms(snrDb, rate);
    return cfg;
}
