// Where a tick falls against the decoder's 10 ms blocks is chance: the sound
// card started when it started, and its clock drifts. A tick must be found as
// surely when it straddles the edge between two blocks as when one block
// holds it whole.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder_probe.h"

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = kRate / 100;
constexpr float kTickAmplitude = 0.5f;

// White noise for a tick SNR of `snrDb`: the tick tone's power (A^2/2) over
// the noise's power in 100 Hz, the resolution of one block.
float noiseRmsFor(double snrDb) {
    const double tickPower = kTickAmplitude * kTickAmplitude / 2.0;
    return static_cast<float>(std::sqrt(tickPower / std::pow(10.0, snrDb / 10.0) * (kRate / 2.0) / 100.0));
}

struct TickCount {
    int sent = 0;
    int found = 0;
    int offTime = 0;
};

// A tick is found when a report lands on its epoch.
TickCount countTicks(const std::vector<double>& reported, const std::vector<double>& marks) {
    const auto near = [](double t, double mark) { return onEpoch(t, mark, kRate); };
    TickCount count;
    for (double mark : marks) {
        bool found = false;
        for (double t : reported) found |= near(t, mark);
        ++count.sent;
        count.found += found;
    }
    for (double t : reported) {
        bool onTime = false;
        for (double mark : marks) onTime |= near(t, mark);
        count.offTime += !onTime;
    }
    return count;
}

TEST(TickGrid, TicksAreFoundWhereverTheyFallInTheBlock) {
    const struct {
        const char* name;
        wwvgen::Station station;
        int at;  // the ticks' first sample, counted from a block's start
    } cases[] = {
        {"WWV, the tick opens a block", wwvgen::Station::Wwv, 0},
        {"WWV, mid-block", wwvgen::Station::Wwv, kBlock / 4},
        {"WWV, across the edge, evenly", wwvgen::Station::Wwv, 3 * kBlock / 4},
        {"WWV, across the edge, mostly in the later block", wwvgen::Station::Wwv, 7 * kBlock / 8},
        {"WWVH, across the edge, evenly", wwvgen::Station::Wwvh, 3 * kBlock / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = cleanConfig(kRate, 182.0, 1797249600000LL - 1'000);
        cfg.station = c.station;
        cfg.tickAmplitude = kTickAmplitude;
        cfg.noiseRms = noiseRmsFor(20.0);
        wwvgen::Truth truth;
        std::vector<float> audio = wwvgen::generate(cfg, &truth);
        // Every second starts on a block's first sample; dropping the head
        // of the audio moves all the ticks to `at` within their blocks.
        const int drop = (kBlock - c.at) % kBlock;
        audio.erase(audio.begin(), audio.begin() + drop);

        DecoderProbe probe(kRate);
        probe.push(audio);
        const int k = c.station == wwvgen::Station::Wwvh ? 1 : 0;
        std::vector<double> marks;
        // After the warm-up (199 blocks), and the last second only if its
        // tick's block is complete.
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            const double mark = s.stationMarks[k] - drop;
            if (mark >= 199.0 * kBlock && mark + 2 * kBlock < static_cast<double>(audio.size())) {
                marks.push_back(mark);
            }
        }
        const TickCount count = countTicks(probe.ticks, marks);
        EXPECT_GE(count.found, count.sent * 97 / 100) << count.found << " of " << count.sent;
        EXPECT_EQ(count.offTime, 0);
    }
}

}  // namespace
