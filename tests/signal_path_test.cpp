// From audio to ticks and one symbol per second, driven by generated WWV.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoder_probe.h"
#include "decoder_seam.h"

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = kRate / 100;

// Adds a 5 ms tone burst at `atSeconds` into the audio.
void addBurst(std::vector<float>& audio, double atSeconds, float freq, float amplitude,
              double lengthSeconds = 0.005) {
    const size_t first = static_cast<size_t>(atSeconds * kRate);
    const size_t n = static_cast<size_t>(lengthSeconds * kRate);
    for (size_t i = 0; i < n && first + i < audio.size(); ++i) {
        audio[first + i] += amplitude * static_cast<float>(std::sin(2.0 * M_PI * freq * i / kRate));
    }
}

std::vector<int> symbolsOf(const std::vector<Bit>& bits) {
    std::vector<int> v;
    for (const Bit& b : bits) v.push_back(b.value);
    return v;
}

TEST(BlockIntake, BlockSizeFollowsTheRate) {
    const struct {
        float rate;
        int block;
    } cases[] = {{48000.0f, 480}, {44100.0f, 441}, {22050.0f, 220}, {8000.0f, 80}, {50.0f, 1}};
    for (const auto& c : cases) {
        WwvDecoder d(c.rate);
        EXPECT_EQ(d.blockSize(), c.block) << c.rate;
    }
}

TEST(BlockIntake, AFreshDecoderKnowsNothing) {
    WwvDecoder d(48000.0f);
    EXPECT_EQ(d.signalQuality(), 0.0f);
    EXPECT_EQ(d.symbolCount(), 0);
    EXPECT_FALSE(d.lastFrame().valid);
    EXPECT_EQ(d.currentUtc(), 0);
    EXPECT_EQ(d.currentUtcPoint().time_since_epoch().count(), 0);
    EXPECT_EQ(d.digitFieldsConverged(), 0);
    for (int i = 0; i < 9; ++i) {
        const DigitTracker& t = d.digits()[i];
        EXPECT_EQ(t.value, -1);
        EXPECT_EQ(t.stableCount, 0);
        EXPECT_EQ(digitChar(t), '-');
    }
}

TEST(BlockIntake, ChunkingDoesNotChangeWhatIsDecoded) {
    wwvgen::Config cfg = cleanConfig(44100, 70.0, 1797249600000LL - 5000);
    cfg.noiseRms = 0.02f;
    const std::vector<float> audio = wwvgen::generate(cfg);

    DecoderProbe reference(44100.0f);
    reference.push(audio, 441);
    ASSERT_GT(reference.ticks.size(), 60u);
    ASSERT_FALSE(reference.frames.empty());
    for (int chunk : {1, 480, 512, 1000}) {
        DecoderProbe probe(44100.0f);
        probe.push(audio, chunk);
        EXPECT_EQ(probe.decoder.samplesProcessed(), reference.decoder.samplesProcessed()) << chunk;
        EXPECT_EQ(DecoderSeam::tracker(probe.decoder).tickFloor(),
                  DecoderSeam::tracker(reference.decoder).tickFloor())
            << chunk;
        EXPECT_EQ(DecoderSeam::classifier(probe.decoder).quietLevel(),
                  DecoderSeam::classifier(reference.decoder).quietLevel())
            << chunk;
        EXPECT_EQ(symbolsOf(probe.bits), symbolsOf(reference.bits)) << chunk;
        ASSERT_EQ(probe.ticks.size(), reference.ticks.size()) << chunk;
        for (size_t i = 0; i < probe.ticks.size(); ++i) {
            EXPECT_EQ(probe.secondsOf(probe.ticks[i]), reference.secondsOf(reference.ticks[i]));
        }
    }
}

TEST(BlockIntake, CountsOfZeroOrBelowChangeNothing) {
    WwvDecoder d(8000.0f);
    const float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    d.pushSamples(samples, 3);
    d.pushSamples(samples, 0);
    d.pushSamples(samples, -5);
    EXPECT_EQ(d.samplesProcessed(), 0);
    // Three samples held: 77 more complete the first block, 76 do not.
    const std::vector<float> more(77, 0.0f);
    d.pushSamples(more.data(), 76);
    EXPECT_EQ(d.samplesProcessed(), 0);
    d.pushSamples(more.data(), 1);
    EXPECT_EQ(d.samplesProcessed(), 80);
}

TEST(TickDetection, DigitalSilenceNeverProducesAnything) {
    DecoderProbe probe(kRate);
    probe.push(std::vector<float>(60 * kRate, 0.0f));
    EXPECT_TRUE(probe.ticks.empty());
    EXPECT_TRUE(probe.bits.empty());
    EXPECT_TRUE(probe.frames.empty());
    EXPECT_EQ(probe.decoder.signalQuality(), 0.0f);
    EXPECT_EQ(DecoderSeam::tracker(probe.decoder).tickFloor(), 1e-12f);
    EXPECT_EQ(DecoderSeam::tracker(probe.decoder).subcarrierFloor(), 1e-12f);
}

TEST(TickDetection, TicksAreReportedAtTheirEpochs) {
    wwvgen::Config cfg = cleanConfig(kRate, 20.0);
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    DecoderProbe probe(kRate);
    std::vector<float> quality;
    probe.decoder.m_onTick = [&](double t) {
        probe.ticks.push_back(t);
        quality.push_back(probe.decoder.signalQuality());
    };
    probe.push(audio);

    // Warm-up swallows the first two seconds; every later tick comes exactly once.
    ASSERT_EQ(probe.ticks.size(), 18u);
    for (float q : quality) EXPECT_GT(q, 0.9f);
    for (size_t i = 0; i < probe.ticks.size(); ++i) {
        const double second = truth.seconds[i + 2].samplePosition / kRate;
        // Where the tick's burst begins, to a small part of a sample.
        EXPECT_NEAR(probe.secondsOf(probe.ticks[i]), second, 5e-6) << i;
    }
}

TEST(TickDetection, ABurstTooSoonOrWithSubcarrierIsNotATick) {
    wwvgen::Config cfg = cleanConfig(kRate, 12.0);
    std::vector<float> audio = wwvgen::generate(cfg);
    addBurst(audio, 5.5, 1000.0f, 0.5f);  // 50 blocks after the tick at 5 s
    addBurst(audio, 8.0, 100.0f, 0.5f, 0.010);  // the tick at 8 s drowned in 100 Hz

    DecoderProbe probe(kRate);
    probe.push(audio);
    std::vector<double> seconds;
    for (auto t : probe.ticks) seconds.push_back(std::round(probe.secondsOf(t) * 100) / 100);
    EXPECT_EQ(seconds, (std::vector<double>{2, 3, 4, 5, 6, 7, 9, 10, 11}));
    // The lost tick at 8 s is assumed, so that second is still measured.
    EXPECT_EQ(probe.decoder.symbolCount(), 10);
}

TEST(TickDetection, TheFlywheelCarriesTheSecondsThroughADropout) {
    wwvgen::Config cfg = cleanConfig(kRate, 30.0);
    cfg.dropouts.push_back({10.5, 8.0});  // ticks 11..18 missing
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    DecoderProbe probe(kRate);
    std::vector<int64_t> blockAtBit;
    probe.decoder.m_onBit = [&](int v, int w) {
        probe.bits.push_back({v, w});
        blockAtBit.push_back(probe.decoder.samplesProcessed() / kBlock);
    };
    probe.push(audio);

    for (auto t : probe.ticks) {
        const double s = probe.secondsOf(t);
        EXPECT_FALSE(s > 10.5 && s < 18.5) << s;
    }
    // One measurement per second, 95 blocks after each tick, detected or
    // assumed: once the rest after the longest pulse is in.
    ASSERT_EQ(probe.bits.size(), 28u);
    for (size_t i = 0; i < blockAtBit.size(); ++i) {
        EXPECT_EQ(blockAtBit[i], 201 + 100 * static_cast<int>(i) + 95) << i;
    }
    for (size_t i = 0; i < probe.bits.size(); ++i) {
        const int second = static_cast<int>(i) + 2;
        // Seconds 10 and 18 straddle the edges of the drop-out.
        if (second == 10 || second == 18) continue;
        const bool dark = second > 10 && second < 18;
        EXPECT_EQ(probe.bits[i].value, dark ? 3 : truth.seconds[second].symbol) << second;
    }
}

// Shifts every tick after `atSeconds` by `shiftBlocks` blocks: positive
// inserts quiet audio, negative cuts audio out.
std::vector<float> shiftedTicks(const std::vector<float>& audio, double atSeconds, int shiftBlocks) {
    const size_t cut = static_cast<size_t>(atSeconds * kRate);
    std::vector<float> out(audio.begin(), audio.begin() + cut);
    if (shiftBlocks > 0) {
        out.insert(out.end(), static_cast<size_t>(shiftBlocks * kBlock), 0.0f);
        out.insert(out.end(), audio.begin() + cut, audio.end());
    } else {
        out.insert(out.end(), audio.begin() + cut + static_cast<size_t>(-shiftBlocks * kBlock),
                   audio.end());
    }
    return out;
}

TEST(TickDetection, TheTimeOutFollowsWhereTicksFallAgainstTheProfile) {
    const struct {
        int shiftBlocks;
        int estimate;
    } cases[] = {{0, 106}, {3, 103}, {6, 100}, {-2, 106}, {-5, 106}};
    const std::vector<float> audio = wwvgen::generate(cleanConfig(kRate, 40.0));
    for (const auto& c : cases) {
        WwvDecoder d(kRate);
        const std::vector<float> shifted = shiftedTicks(audio, 30.5, c.shiftBlocks);
        d.pushSamples(shifted.data(), static_cast<int>(31.2 * kRate));
        EXPECT_EQ(DecoderSeam::tracker(d).newestTimeoutEstimate(), c.estimate) << c.shiftBlocks;
    }
}

TEST(TickDetection, TheFirstTimeOutsAreTheMedianOfWhatWasSeen) {
    WwvDecoder d(kRate);
    EXPECT_EQ(DecoderSeam::tracker(d).timeout(), 0);
    const std::vector<float> audio = wwvgen::generate(cleanConfig(kRate, 6.0));
    d.pushSamples(audio.data(), static_cast<int>(2.5 * kRate));
    EXPECT_EQ(DecoderSeam::tracker(d).timeout(), 0);  // one estimate: the median is still an unwritten 0
    d.pushSamples(audio.data() + static_cast<int>(2.5 * kRate), kRate);
    EXPECT_EQ(DecoderSeam::tracker(d).timeout(), 106);
}

TEST(BitClassification, EverySecondGetsItsSymbolAndWidth) {
    for (bool realBroadcast : {false, true}) {
        // From 12:00:56, so that the first tick after warm-up is not the hour's tone.
        wwvgen::Config cfg = cleanConfig(kRate, 125.0, 1797249600000LL + 56'000);
        cfg.dut1 = -0.3;
        cfg.noiseRms = 0.01f;
        if (realBroadcast) cfg.enableRealBroadcast();
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(kRate);
        probe.push(audio);

        // Ticks from 2 s on (warm-up), each measured 0.95 s later: seconds 2 to 124.
        ASSERT_EQ(probe.bits.size(), 123u) << realBroadcast;
        int wrong = 0;
        for (size_t i = 0; i < probe.bits.size(); ++i) {
            const int expected = truth.seconds[i + 2].symbol;
            const int width = expected == 0 ? 200 : expected == 1 ? 500 : 800;
            wrong += probe.bits[i].value != expected || probe.bits[i].widthMs != width;
        }
        EXPECT_EQ(wrong, 0) << realBroadcast;
        // The ring has wrapped: 123 symbols, the next write at index 3.
        EXPECT_EQ(probe.decoder.symbolCount(), 123);
        EXPECT_EQ(DecoderSeam::history(probe.decoder).head(), 3);
    }
}

TEST(BitClassification, TicksOverNoiseWithoutASubcarrierAreUnreadable) {
    wwvgen::Config cfg = cleanConfig(kRate, 40.0);
    cfg.subcarrierAmplitude = 0.0f;
    cfg.subcarrierLowAmplitude = 0.0f;
    cfg.noiseRms = 0.05f;
    DecoderProbe probe(kRate);
    probe.push(wwvgen::generate(cfg));
    ASSERT_EQ(probe.bits.size(), 38u);
    // The quiet reference starts far below the noise and needs about ten
    // seconds to reach it. From then on noise alone is mostly no pulse: the
    // three window powers of noise exceed 1.5 times the reference in about
    // one second of six.
    int unreadable = 0;
    for (size_t i = 12; i < probe.bits.size(); ++i) {
        unreadable += probe.bits[i].value == 3;
        if (probe.bits[i].value == 3) {
            EXPECT_EQ(probe.bits[i].widthMs, 0);
        }
    }
    EXPECT_GE(unreadable, 19);  // of 26
}

TEST(BitClassification, GapsAreFilledWithUnreadableSeconds) {
    using std::chrono::milliseconds;
    const struct {
        int gapMs;
        int fillers;
    } cases[] = {{1400, 0}, {2400, 1}, {3000, 2}, {21400, 20}, {21600, 0}, {-4000, 0}};
    for (const auto& c : cases) {
        DecoderProbe probe(kRate);
        DecoderSeam::closeSecond(probe.decoder, 3, 0);
        DecoderSeam::closeSecond(probe.decoder, 3, int64_t{c.gapMs} * kRate / 1000);
        EXPECT_EQ(probe.decoder.symbolCount(), 2 + c.fillers) << c.gapMs;
        ASSERT_EQ(probe.bits.size(), static_cast<size_t>(2 + c.fillers));
        for (int k = 1; k <= c.fillers; ++k) {
            EXPECT_EQ(DecoderSeam::history(probe.decoder).startAt(0, k), int64_t{k} * kRate)
                << c.gapMs;
        }
    }
}

TEST(BitClassification, ASecondMeasuredTwiceIsMergedNotAppended) {
    DecoderProbe probe(kRate);
    DecoderSeam::closeSecond(probe.decoder, 0, 10 * kRate);
    // Closed again within 0.6 s: the later reading replaces the newest entry.
    DecoderSeam::closeSecond(probe.decoder, 1, 10 * kRate + kRate / 2);
    EXPECT_EQ(probe.decoder.symbolCount(), 1);
    EXPECT_EQ(probe.bits.size(), 2u);
    EXPECT_EQ(DecoderSeam::history(probe.decoder).symbolAt(0, 0), 1);
    // An unreadable one is reported but changes nothing.
    DecoderSeam::closeSecond(probe.decoder, 3, 10 * kRate + kRate / 2);
    EXPECT_EQ(DecoderSeam::history(probe.decoder).symbolAt(0, 0), 1);
    EXPECT_EQ(probe.bits.size(), 3u);
}

}  // namespace

namespace {

// A sound card's clock is never exact: the ticks drift across the block grid,
// one block every 100 to 500 s at 20 to 100 ppm. Lock must survive every
// crossing, in both directions, for an hour.
TEST(TickDetection, KeepsLockForAnHourWhateverTheSampleClock) {
    for (double ppm : {-100.0, -20.0, 20.0, 100.0}) {
        wwvgen::Config cfg = cleanConfig(kRate, 3600.0, 1797249600000LL + 30'000);
        cfg.clockPpm = ppm;
        cfg.noiseRms = 0.02f;
        wwvgen::Generator generator(cfg);
        DecoderProbe probe(kRate);
        std::vector<float> chunk(8192);
        while (size_t n = generator.render(chunk.data(), chunk.size())) {
            probe.decoder.pushSamples(chunk.data(), static_cast<int>(n));
        }
        const std::vector<wwvgen::SecondTruth>& seconds = generator.truth().seconds;
        // Every tick after warm-up, and every second's symbol right.
        EXPECT_EQ(probe.ticks.size(), seconds.size() - 2) << ppm;
        ASSERT_EQ(probe.bits.size(), seconds.size() - 2) << ppm;
        int wrong = 0;
        for (size_t i = 0; i < probe.bits.size(); ++i) wrong += probe.bits[i].value != seconds[i + 2].symbol;
        EXPECT_EQ(wrong, 0) << ppm;
    }
}

}  // namespace

namespace {

// Second 0 of every minute is marked once, from the minute tone or from the
// frame's reference on the subcarrier, and no other second is.
TEST(MinuteMark, EveryMinuteIsMarkedAtItsSecondZeroOnly) {
    const struct {
        const char* name;
        void (*configure)(wwvgen::Config&);
    } cases[] = {
        {"classic, plain: two markers in a row", [](wwvgen::Config&) {}},
        {"classic, real broadcast: the minute tone too",
         [](wwvgen::Config& c) { c.enableRealBroadcast(); }},
        {"NIST: the minute tone and the hole",
         [](wwvgen::Config& c) { c.enableNistBroadcast(wwvgen::Station::Wwv); }},
        {"NIST without the minute tone: the hole alone",
         [](wwvgen::Config& c) {
             c.enableNistBroadcast(wwvgen::Station::Wwv);
             c.minuteTone = false;
         }},
        {"NIST WWVH through the hour tone, a card 60 ppm slow",
         [](wwvgen::Config& c) {
             c.enableNistBroadcast(wwvgen::Station::Wwvh);
             c.voice = false;
             c.startUtcMs = 1797249600000LL - 80'000;
             c.clockPpm = -60;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = cleanConfig(kRate, 200.0, 1797249600000LL + 40'000);
        cfg.noiseRms = 0.02f;
        c.configure(cfg);
        wwvgen::Truth truth;
        const std::vector<float> audio = wwvgen::generate(cfg, &truth);
        DecoderProbe probe(kRate);
        std::vector<double> marks;
        probe.decoder.m_onMinuteMark = [&](double s) { marks.push_back(s); };
        probe.push(audio);
        ASSERT_EQ(marks.size(), truth.frames.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            // At the epoch of second 0, from the fit of the ticks around it:
            // the minute tone has no tick of its own.
            EXPECT_TRUE(onEpoch(marks[i], truth.frames[i].samplePosition, kRate, 0.1))
                << marks[i] - truth.frames[i].samplePosition;
        }
    }
}

}  // namespace

namespace {

// A float recording can carry samples no sound card sends; none of them may
// poison a level for good: the seconds after them decode as if they were not.
TEST(HostileSamples, NaNInfinityAndDenormalsLeaveEveryLevelSound) {
    const struct {
        const char* name;
        wwvgen::HostileKind kind;
        double seconds;
    } cases[] = {
        {"one NaN", wwvgen::HostileKind::NaN, 0.0},
        {"a second of NaN", wwvgen::HostileKind::NaN, 0.9},
        {"+inf", wwvgen::HostileKind::PlusInf, 0.0},
        {"-inf", wwvgen::HostileKind::MinusInf, 0.0},
        {"denormals", wwvgen::HostileKind::Denormal, 0.9},
    };
    wwvgen::Config clean = cleanConfig(kRate, 70.0, 1797249600000LL - 3'000);
    clean.noiseRms = 0.02f;
    DecoderProbe reference(kRate);
    reference.push(wwvgen::generate(clean));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = clean;
        // From 12:00:04, where the classic frame carries no field bit.
        cfg.hostileSamples = {{7.0, c.seconds, c.kind}};
        DecoderProbe probe(kRate);
        probe.push(wwvgen::generate(cfg));
        EXPECT_TRUE(std::isfinite(DecoderSeam::tracker(probe.decoder).tickFloor()));
        EXPECT_TRUE(std::isfinite(DecoderSeam::classifier(probe.decoder).quietLevel()));
        // Every tick from 15 s on, as in the clean recording.
        std::vector<double> late, lateReference;
        for (double t : probe.ticks) if (t > 15 * kRate) late.push_back(t);
        for (double t : reference.ticks) if (t > 15 * kRate) lateReference.push_back(t);
        ASSERT_EQ(late.size(), lateReference.size());
        // The same seconds, and the same epochs but for the fit's memory of
        // the ticks around the bad samples.
        for (size_t i = 0; i < late.size(); ++i) EXPECT_TRUE(onEpoch(late[i], lateReference[i], kRate, 0.02)) << i;
        ASSERT_FALSE(probe.frames.empty());
        EXPECT_EQ(probe.frames.back().minute, reference.frames.back().minute);
    }
}

}  // namespace

namespace {

// Ticks the decoder reports from `fromSeconds` on that do not sit on a true
// second (within the block that holds the tick), and how many true seconds
// after that point got no tick at all, seconds 29 and 59 excepted.
struct LockCheck {
    int offTicks = 0;
    int missed = 0;
};

// A restarted sound card: 0.37 s of audio lost at `atSeconds`, the rest and
// its truth shifted. Returns the sample the cut is at.
double cutOutRestart(std::vector<float>& audio, wwvgen::Truth& truth, double atSeconds) {
    const size_t at = static_cast<size_t>(atSeconds * kRate);
    audio.erase(audio.begin() + at, audio.begin() + at + 37 * kBlock);
    for (wwvgen::SecondTruth& s : truth.seconds) {
        if (s.samplePosition >= at) s.samplePosition -= 37 * kBlock;
    }
    return static_cast<double>(at);
}

LockCheck lockAfter(const DecoderProbe& probe, const wwvgen::Truth& truth, double fromSeconds) {
    LockCheck check;
    std::vector<double> onTime;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        if (s.samplePosition < fromSeconds * kRate) continue;
        const int second = static_cast<int>(((s.utcMs / 1000) % 60 + 60) % 60);
        if (second != 29 && second != 59) onTime.push_back(s.samplePosition);
    }
    for (double t : probe.ticks) {
        if (t < fromSeconds * kRate) continue;
        bool near = false;
        for (double p : onTime) near |= onEpoch(t, p, kRate);
        check.offTicks += !near;
    }
    for (double p : onTime) {
        bool heard = false;
        for (double t : probe.ticks) heard |= onEpoch(t, p, kRate);
        // The last second may end before its tick's block does.
        check.missed += !heard && p + kBlock < truth.seconds.back().samplePosition;
    }
    return check;
}

// In this noise (16 dB) a burst of noise 57 ms after a lost tick, 552 s in,
// passed for the tick; the lock then sat 6.5 blocks late, inside the
// allowance for ticks drifting across the block grid, where no true tick is
// ever taken, and every later second was read 65 ms late. The tick profile
// knows better: ten seconds of it and the lock moves back.
TEST(Reacquisition, ALockSomeBlocksOffIsLeftWithinFifteenSeconds) {
    wwvgen::Config cfg = cleanConfig(kRate, 60.0 * 10 + 5.0, 1797249595000LL);
    cfg.seed = 7;
    cfg.noiseRms = 0.3544f;
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    DecoderProbe probe(kRate);
    int off = 0, from = 0;
    probe.decoder.m_onBit = [&](int, int) {
        const double start = probe.decoder.secondStartSample();
        if (start < (552.0 + 15.0) * kRate) return;
        ++from;
        const double intoSecond = std::remainder(start - truth.seconds[0].samplePosition, kRate);
        off += std::fabs(intoSecond) > 0.02 * kRate;
    };
    probe.push(audio);
    EXPECT_GT(from, 30);
    EXPECT_EQ(off, 0);
}

// A wrong first lock (a capture that starts inside the minute tone, a click
// before the first tick) or a jump of the audio's phase is found again
// within 15 s: from then on every tick sits on a true second.
TEST(Reacquisition, AWrongLockIsRecoveredWithinFifteenSeconds) {
    const struct {
        const char* name;
        int64_t startMs;
        double clickAt;  // seconds into the audio, or 0
        double cutAt;    // samples cut here shift the phase, or 0
        double recoveredBy;
    } cases[] = {
        {"warm-up ends 58.3 s into the minute tone", 1797249600000LL - 1'700, 0, 0, 2 + 15},
        {"warm-up ends 58.6 s into the minute tone", 1797249600000LL - 1'400, 0, 0, 2 + 15},
        {"a click before the first tick", 1797249600000LL + 20'500, 2.2, 0, 2.2 + 15},
        {"a phase jump after a drop-out", 1797249600000LL + 20'000, 0, 40.37, 40.37 + 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wwvgen::Config cfg = cleanConfig(kRate, 120.0, c.startMs);
        // The NIST broadcast: second 0 has its minute tone and no pulse.
        cfg.enableNistBroadcast(wwvgen::Station::Wwv);
        cfg.voice = false;
        cfg.noiseRms = 0.02f;
        wwvgen::Truth truth;
        std::vector<float> audio = wwvgen::generate(cfg, &truth);
        if (c.clickAt > 0) addBurst(audio, c.clickAt, 1000.0f, 0.8f, 0.004);
        if (c.cutAt > 0) cutOutRestart(audio, truth, c.cutAt);
        DecoderProbe probe(kRate);
        probe.push(audio);
        const LockCheck check = lockAfter(probe, truth, c.recoveredBy);
        EXPECT_EQ(check.offTicks, 0);
        EXPECT_EQ(check.missed, 0);
    }
}

}  // namespace

namespace {

// What the refclock trusts: a tick the decoder says lies on its locked line
// sits on a true second to microseconds. The ticks that begin a jump of the
// audio's phase are reported, but not as on the line, and neither is any
// tick before the fit locks again.
TEST(Reacquisition, OnlyTicksOnTheLockedLineAreSaidToBe) {
    wwvgen::Config cfg = cleanConfig(kRate, 120.0, 1797249600000LL + 20'000);
    cfg.enableNistBroadcast(wwvgen::Station::Wwv);
    cfg.voice = false;
    cfg.noiseRms = 0.02f;
    wwvgen::Truth truth;
    std::vector<float> audio = wwvgen::generate(cfg, &truth);
    const double cut = cutOutRestart(audio, truth, 40.37);
    DecoderProbe probe(kRate);
    int onLine = 0, offLine = 0, jumpOnLine = 0;
    probe.decoder.m_onTick = [&](double t) {
        if (!probe.decoder.tickOnLockedLine()) {
            ++offLine;
            return;
        }
        ++onLine;
        double nearest = 1e9;
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            if (std::fabs(t - s.samplePosition) < std::fabs(nearest)) nearest = t - s.samplePosition;
        }
        EXPECT_LT(std::fabs(nearest) / kRate, 20e-6) << "at " << t / kRate << " s";
        jumpOnLine += t > cut && t < cut + 20.0 * kRate;
    };
    probe.push(audio);
    EXPECT_GT(onLine, 40);
    EXPECT_GT(offLine, 2);  // the jump's first ticks, and those before the fit locks
    EXPECT_EQ(jumpOnLine, 0);
}

}  // namespace
