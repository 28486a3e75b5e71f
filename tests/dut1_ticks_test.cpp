// The doubled ticks that mark DUT1 and the ionospheric test signal of
// minutes 8 (WWV) and 48 (WWVH): neither may move a tick or the seconds'
// phase, nor cost a frame; and the doubled ticks read back as DUT1, a
// second witness of the time code's.
#include "decoder/dut1_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "decoder_probe.h"

namespace {

// White noise for this SNR: the tick's power over the noise's in 100 Hz.
float noiseFor(double snrDb, int rate) {
    return static_cast<float>(std::sqrt(0.125 / std::pow(10.0, snrDb / 10) * (rate / 2.0) / 100.0));
}

struct Heard {
    std::set<int> minutes;                         // decoded, hour * 60 + minute
    std::string faults;                            // one line per wrong tick, second or frame
    int ticksOnSecond = 0;                         // after the fit's first minute
    std::map<int, DoubledTicks::Reading> doubled;  // the last reading of each minute
};

void fault(Heard& h, const char* what, double seconds) {
    char line[96];
    std::snprintf(line, sizeof line, "%s at %.3f s\n", what, seconds);
    h.faults += line;
}

// From 20 s in, when the first ticks have given the fit a line: every tick
// on its second, to a quarter of a millisecond once the fit has had a minute
// of ticks (to 1.5 ms before); the second that closes at each bit on a true
// second; every frame one that was sent, its second 0 where
// the generator put it.
Heard decode(const wwvgen::Config& cfg) {
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    const int k = cfg.station == wwvgen::Station::Wwvh ? 1 : 0;
    const double rate = cfg.sampleRate;
    DecoderProbe probe(static_cast<float>(rate));
    Heard h;
    const auto markNear = [&](double sample) {
        const size_t i = static_cast<size_t>(std::max(0L, std::lround(sample / rate)));
        return i < truth.seconds.size() ? truth.seconds[i].stationMarks[k] : -1e18;
    };
    probe.decoder.m_onTick = [&](double t) {
        if (t < 20 * rate) return;
        const double ms = t < 60 * rate ? 1.5 : 0.25;
        if (!onEpoch(t, markNear(t), rate, ms)) return fault(h, "a tick off its second", t / rate);
        h.ticksOnSecond += t >= 60 * rate;
    };
    probe.decoder.m_onBit = [&](int, int) {
        const double start = probe.decoder.secondStartSample();
        if (start >= 20 * rate && !onEpoch(start, markNear(start), rate))
            fault(h, "a second off", start / rate);
    };
    std::map<int64_t, wwvgen::FrameTruth> sent;
    for (const wwvgen::FrameTruth& f : truth.frames) sent[f.minuteUtcSeconds] = f;
    probe.decoder.m_onFrame = [&](const WwvTime& t) {
        const auto it = sent.find(minuteUnixSeconds(t.minute, t.hour, t.dayOfYear, t.year));
        const double at = static_cast<double>(probe.decoder.samplesProcessed()) / rate;
        if (it == sent.end() || std::fabs(t.dut1 - it->second.dut1) > 1e-9) {
            return fault(h, "a frame not sent", at);
        }
        if (!onEpoch(probe.decoder.frameStartSample(), it->second.samplePosition, rate)) {
            fault(h, "a frame's second 0 off", at);
        }
        h.minutes.insert(t.hour * 60 + t.minute);
        h.doubled[t.hour * 60 + t.minute] = t.doubledTicks;
    };
    probe.push(audio);
    return h;
}

struct BroadcastCase {
    const char* name;
    wwvgen::Station station;
    int rate;
    double dut1;
};

// Four minutes of the NIST broadcast at 20 dB, the last the one of the test
// signal: 12:05..12:08 from WWV, 12:45..12:48 from WWVH.
wwvgen::Config broadcast(const BroadcastCase& c, bool extras) {
    const bool wwvh = c.station == wwvgen::Station::Wwvh;
    wwvgen::Config cfg =
        cleanConfig(c.rate, 250.0, 1797249600000LL + (wwvh ? 45 : 5) * 60000 - 4000);
    cfg.enableNistBroadcast(c.station);
    cfg.voice = false;
    cfg.noiseRms = noiseFor(20, c.rate);
    cfg.dut1 = c.dut1;
    cfg.seed = 7;
    cfg.doubledTicks = extras;
    cfg.testSignal = extras;
    return cfg;
}

const BroadcastCase kBroadcasts[] = {
    {"WWV at 48 kHz, DUT1 -0.3 s", wwvgen::Station::Wwv, 48000, -0.3},
    {"WWV at 8 kHz, DUT1 +0.7 s", wwvgen::Station::Wwv, 8000, 0.7},
    {"WWVH at 48 kHz, DUT1 +0.5 s", wwvgen::Station::Wwvh, 48000, 0.5},
    {"WWVH at 8 kHz, DUT1 -0.6 s", wwvgen::Station::Wwvh, 8000, -0.6},
};

TEST(DoubledTicksAndTestSignal, MoveNoTickAndCostNoFrame) {
    for (const BroadcastCase& c : kBroadcasts) {
        SCOPED_TRACE(c.name);
        const Heard plain = decode(broadcast(c, false));
        const Heard heard = decode(broadcast(c, true));
        const int first = c.station == wwvgen::Station::Wwvh ? 12 * 60 + 45 : 12 * 60 + 5;
        EXPECT_EQ(plain.faults, "");
        EXPECT_EQ(heard.faults, "");
        EXPECT_EQ(heard.minutes, plain.minutes);
        EXPECT_EQ(heard.minutes, (std::set<int>{first, first + 1, first + 2, first + 3}));
        EXPECT_GE(heard.ticksOnSecond, plain.ticksOnSecond);
        EXPECT_GT(heard.ticksOnSecond, 170);
    }
}

// The minutes decoded read the doubled ticks as the time code's DUT1, the
// test signal's minute too; without doubled ticks they read 0, which is
// never named against the time code. At 20 dB a minute now and then stays
// unread (from 19 dB on nearly all are read), and none is misread.
TEST(DoubledTicks, ReadTheTimeCodesDut1) {
    for (const BroadcastCase& c : kBroadcasts) {
        SCOPED_TRACE(c.name);
        const long tenths = std::lround(c.dut1 * 10);
        for (const bool doubled : {true, false}) {
            const Heard heard = decode(broadcast(c, doubled));
            ASSERT_EQ(heard.doubled.size(), 4u);
            int read = 0;
            for (const auto& [minute, reading] : heard.doubled) {
                if (reading.verdict != DoubledTicks::Verdict::Read) continue;
                ++read;
                EXPECT_EQ(reading.tenths, doubled ? tenths : 0) << minute;
                EXPECT_FALSE(DoubledTicks::disagrees(reading, c.dut1)) << minute;
            }
            EXPECT_GE(read, 3);
        }
    }
}

TEST(DoubledTicks, DisagreeOnlyWhereHeardDoubled) {
    using V = DoubledTicks::Verdict;
    const struct {
        DoubledTicks::Reading ticks;
        double timeCode;
        bool disagree;
    } cases[] = {
        {{V::Read, -3}, 0.5, true},
        {{V::Read, 3}, -0.3, true},
        {{V::Read, -3}, -0.3, false},
        {{V::Read, 0}, -0.3, false},  // no doubling heard: today's audio
        {{V::Read, 8}, 0.9, false},   // the ticks mark 0.9 s as 0.8 s
        {{V::NoClearFit, 0}, 0.5, false},
        {{V::FewTicks, 0}, 0.5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DoubledTicks::disagrees(c.ticks, c.timeCode), c.disagree)
            << c.ticks.tenths << " against " << c.timeCode;
    }
}

// Where the ticks are too weak to tell a doubled one from the noise, or the
// minute has left the store, nothing is read.
TEST(DoubledTicks, NothingReadFromWeakTicksOrAnOldMinute) {
    wwvgen::Config cfg = cleanConfig(8000, 130.0, 1797249600000LL - 4000);
    cfg.enableRealBroadcast();
    cfg.doubledTicks = true;
    cfg.dut1 = 0.4;
    cfg.noiseRms = noiseFor(8, 8000);
    const std::vector<float> audio = wwvgen::generate(cfg);
    DoubledTicks ticks(8000.0f, 80);
    ToneFrontEnd front(8000.0f, 80);
    for (size_t at = 0; at + 80 <= audio.size(); at += 80)
        ticks.onBlock(front.measure(audio.data() + at));
    EXPECT_EQ(ticks.readMinute(4 * 8000.0 + 60 * 8000.0, 8000.0, 0).verdict,
              DoubledTicks::Verdict::FewTicks);
    EXPECT_EQ(ticks.readMinute(4 * 8000.0 - 60 * 8000.0, 8000.0, 0).verdict,
              DoubledTicks::Verdict::NotAtHand);
}

}  // namespace
