// DUT1 from the doubled ticks: a second witness of the time code's DUT1.
//
// The stations mark DUT1 in the ticks as well: a second 5 ms tick 100 ms
// after the first, in that many seconds of the minute, counting from
// second 1 for a positive DUT1 and from second 9 for a negative one:
//
//   second:   0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16
//   +0.3 s:      d  d  d  .  .  .  .  .  .  .  .  .  .  .  .  .
//   -0.3 s:      .  .  .  .  .  .  .  .  d  d  d  .  .  .  .  .
//
//   within a second (ms):  0 tick 5 .......... 100 doubled 105 ......
//
// This stage keeps each block's tick power of both stations for the last
// minute and more. Once a frame names its second 0, it reads seconds 1..16
// of that minute: in each, the power where a doubled tick would lie, 100 ms
// after the tick, against the noise and the ticks' own. The pattern of the 16
// seconds that fits them best, of the 17 the stations can send (-0.8 ..
// +0.8 s), is the reading, if it fits clearly better than the next best.
#pragma once

#include <cstdint>
#include <vector>

#include "tone_front_end.h"

class DoubledTicks {
public:
    enum class Verdict : uint8_t {
        Read,
        NotAtHand,   // the minute's seconds 1..16 have left the store (or not come)
        FewTicks,    // too few of the 16 ticks stand clear of the noise to tell
        NoClearFit,  // two patterns fit almost alike
    };
    struct Reading {
        Verdict verdict = Verdict::NotAtHand;
        int tenths = 0;  // signed DUT1 in tenths of a second, when read
    };

    DoubledTicks(float sampleRate, int blockSize);

    // Every block of the stream, in order, as the tone front end measured it.
    void onBlock(const StationPowers& powers);
    // The minute whose second 0 began at this epoch (a fractional sample
    // index), with the seconds this many samples long, by this station's
    // ticks (0 WWV, 1 WWVH). The reading of a minute is kept: asked again for
    // the same second 0 (a frame read again each second), it answers the same.
    Reading readMinute(double secondZero, double samplesPerSecond, int station);

    // The stations double at most eight seconds: a time code of 0.9 s is
    // marked as 0.8 s.
    static constexpr int kMostDoubled = 8;
    // The time code's DUT1 (seconds) and the ticks' reading disagree, and the
    // ticks were heard doubled at all. Ticks heard without doubling only say
    // DUT1 is 0, which today's audio without doubled ticks also says: no
    // witness against any time code.
    static bool disagrees(const Reading& ticks, double timeCodeDut1);

private:
    int64_t held() const;
    float power(int64_t block, int station, bool acrossEdge) const;
    int64_t blockOf(double sample) const;
    float tickAt(double epoch, int station) const;
    float noiseAfter(double epoch, int station) const;
    Reading read(double secondZero, double samplesPerSecond, int station) const;

    int m_blockSize;
    double m_sampleRate;
    // Per block, each station's tick power in the block and across its
    // leading edge; a ring.
    std::vector<float> m_powers;
    int64_t m_blocks = 0;     // blocks seen; block b covers samples [(b-1)B, bB)
    double m_readFor = -1.0;  // the second 0 of the reading kept
    int m_readStation = -1;
    Reading m_reading;
};
