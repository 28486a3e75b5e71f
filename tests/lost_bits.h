// A signal no single minute reads whole: two field bits of each minute sent
// as no pulse, other ones each minute, so that only the seconds of many
// minutes together carry the time.
#pragma once

#include <cstdint>

#include "decoder/frame_layouts.h"

// For wwvgen's Config::symbolOverride in the NIST layout: -1 sends the
// second as the time code has it.
inline int lostFieldBits(int64_t minuteUtc, int position) {
    const int minute = static_cast<int>(minuteUtc / 60 % 60);
    for (int k : {0, 17}) {
        if (frames::kNist.bits[(5 * minute + k) % frames::kNist.bitCount].position == position)
            return static_cast<int>(frames::kNoPulse);
    }
    return -1;
}
