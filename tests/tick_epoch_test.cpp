// The fine tick epoch and the tick fit, fed the generator's audio, whose
// seconds are known to a fraction of a sample.
#include "decoder/tick_epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoder/tick_fit.h"
#include "wwvgen.h"
#include "allocation_counter.h"


namespace {

constexpr double kTickAmplitude = 0.5;

// White noise for this SNR: the tick's power over the noise's in 100 Hz.
float noiseFor(double snrDb, int rate) {
    return static_cast<float>(std::sqrt(kTickAmplitude * kTickAmplitude / 2 /
                                        std::pow(10.0, snrDb / 10) * (rate / 2.0) / 100.0));
}

struct Heard {
    wwvgen::Config cfg;
    wwvgen::Truth truth;
    std::vector<float> audio;
};

Heard hear(wwvgen::Station station, int rate, double seconds, double ppm, float noise = 0) {
    Heard h;
    h.cfg.station = station;
    h.cfg.sampleRate = rate;
    h.cfg.durationSeconds = seconds;
    h.cfg.clockPpm = ppm;  // moves each second to another fraction of a sample
    h.cfg.noiseRms = noise;
    h.audio = wwvgen::generate(h.cfg, &h.truth);
    return h;
}

struct Measured {
    TickEpoch tick;
    double mark;   // the station's true second
    int position;  // in the minute
};

// Feeds the audio in 10 ms blocks and, like the tick tracker, names the
// block in which each tick was found: the one holding the tick's start
// moved by `lagMs` (negative: a stamp before the tick).
std::vector<Measured> measure(const Heard& h, const StationProfile& profile, double lagMs,
                              TickEpochEstimator& estimator, TickFit* fit = nullptr) {
    const int rate = h.cfg.sampleRate;
    const int block = rate / 100;
    const int k = h.cfg.station == wwvgen::Station::Wwvh ? 1 : 0;
    std::vector<Measured> out;
    size_t next = 0;
    for (size_t at = 0; at + block <= h.audio.size(); at += block) {
        estimator.push(h.audio.data() + at, block);
        const int64_t end = static_cast<int64_t>(at) + block;
        for (; next < h.truth.seconds.size(); ++next) {
            const double mark = h.truth.seconds[next].stationMarks[k];
            const int64_t stamp =
                (static_cast<int64_t>(std::floor(mark / block + lagMs / 10.0)) + 1) * block;
            if (stamp > end) break;
            if (stamp < end || mark < 0.05 * rate) continue;
            const double predicted =
                fit && fit->guides() ? fit->predict(static_cast<double>(stamp)) : NAN;
            estimator.expect(stamp, profile, predicted);
            out.push_back(
                {TickEpoch{}, mark, static_cast<int>(h.truth.seconds[next].utcMs / 1000 % 60)});
        }
        if (!out.empty() && estimator.take(out.back().tick) && fit) {
            TickRefusal reason = TickRefusal::None;
            fit->add(out.back().tick, reason);
        }
    }
    return out;
}

double microseconds(double samples, int rate) { return samples / rate * 1e6; }

struct EpochCase {
    wwvgen::Station station;
    int rate;
    double lagMs;
};

void PrintTo(const EpochCase& c, std::ostream* os) {
    *os << (c.station == wwvgen::Station::Wwv ? "WWV" : "WWVH") << " at " << c.rate
        << " Hz, stamped " << c.lagMs << " ms";
}

class CleanTicks : public ::testing::TestWithParam<EpochCase> {};

// Every tick of a clean signal, wherever it falls among the samples and in
// the block that found it, lands on its true second, from the right
// station's carrier, on the right cycle.
TEST_P(CleanTicks, LandOnTheTrueSecond) {
    const EpochCase c = GetParam();
    const Heard h = hear(c.station, c.rate, 8, 37);
    const StationProfile& profile = c.station == wwvgen::Station::Wwv ? kWwv : kWwvh;
    TickEpochEstimator estimator(static_cast<float>(c.rate));
    const std::vector<Measured> ticks = measure(h, profile, c.lagMs, estimator);
    ASSERT_GE(ticks.size(), 6u);
    for (const Measured& m : ticks) {
        SCOPED_TRACE(m.mark);
        ASSERT_TRUE(m.tick.valid) << describe(m.tick.reason);
        EXPECT_NEAR(microseconds(m.tick.sample - m.mark, c.rate), 0.0, 10.0);
        EXPECT_NEAR(microseconds(m.tick.envelopeSample - m.mark, c.rate), 0.0, 150.0);
        EXPECT_TRUE(m.tick.carrierLocked);
        EXPECT_FALSE(m.tick.inverted);
        EXPECT_GT(m.tick.snrDb, 30.0f);
        const bool wwvLouder = m.tick.stationPower[0] > m.tick.stationPower[1];
        EXPECT_EQ(wwvLouder, c.station == wwvgen::Station::Wwv);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesStationsAndStamps, CleanTicks,
                         ::testing::Values(EpochCase{wwvgen::Station::Wwv, 8000, 2.5},
                                           EpochCase{wwvgen::Station::Wwv, 44100, 12.9},
                                           EpochCase{wwvgen::Station::Wwv, 48000, -4.0},
                                           EpochCase{wwvgen::Station::Wwvh, 8000, 12.9},
                                           EpochCase{wwvgen::Station::Wwvh, 44100, -4.0},
                                           EpochCase{wwvgen::Station::Wwvh, 48000, 2.5}));

// An inverting receiver turns the carrier by half a cycle: the polarity is
// read from the tick itself, and the epoch stays on the true second, not half
// a cycle off, whether the polarity is found or set.
TEST(TickEpoch, InvertedAudioKeepsTheEpoch) {
    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        Heard h = hear(station, 48000, 6, -21, noiseFor(30, 48000));
        for (float& x : h.audio) x = -x;
        const StationProfile& profile = station == wwvgen::Station::Wwv ? kWwv : kWwvh;
        for (TickPolarity polarity : {TickPolarity::Unknown, TickPolarity::Inverted}) {
            TickEpochEstimator estimator(48000.0f);
            estimator.setPolarity(polarity);
            for (const Measured& m : measure(h, profile, 5.0, estimator)) {
                ASSERT_TRUE(m.tick.valid) << describe(m.tick.reason);
                EXPECT_TRUE(m.tick.inverted);
                EXPECT_NEAR(microseconds(m.tick.sample - m.mark, 48000), 0.0, 30.0);
            }
        }
    }
}

// Both matched filters at the epoch: a station's own holds its whole tick,
// the other's a null. Run with the wrong station's carrier, the estimator
// finds a side lobe of the tick some milliseconds off, where the right one
// still holds half of it: the tick is then refused, never measured. (That
// side lobe is 10 dB down, so the wrong carrier is tried on a stronger
// signal.)
TEST(TickEpoch, PowersTellTheStations) {
    struct Case {
        wwvgen::Station heard;
        const StationProfile* profile;
        double snrDb;
    };
    for (const Case& c :
         {Case{wwvgen::Station::Wwv, &kWwv, 20}, Case{wwvgen::Station::Wwvh, &kWwvh, 20},
          Case{wwvgen::Station::Wwv, &kWwvh, 30}, Case{wwvgen::Station::Wwvh, &kWwv, 30}}) {
        const Heard h = hear(c.heard, 8000, 6, 0, noiseFor(c.snrDb, 8000));
        const bool wwv = c.heard == wwvgen::Station::Wwv;
        const bool own = c.profile->tickHz == (wwv ? kWwv.tickHz : kWwvh.tickHz);
        TickEpochEstimator estimator(8000.0f);
        for (const Measured& m : measure(h, *c.profile, 5.0, estimator)) {
            SCOPED_TRACE(std::string(c.profile->name) + " filter at " + std::to_string(m.mark));
            EXPECT_EQ(m.tick.valid, own) << describe(m.tick.reason);
            const double heard = wwv ? m.tick.stationPower[0] : m.tick.stationPower[1];
            const double other = wwv ? m.tick.stationPower[1] : m.tick.stationPower[0];
            EXPECT_GT(10 * std::log10(heard / other), own ? 6.0 : 1.0);
        }
    }
}

TEST(TickEpoch, TakesNothingButWhatItWasAskedFor) {
    const Heard h = hear(wwvgen::Station::Wwv, 8000, 3, 0);
    TickEpochEstimator estimator(8000.0f);
    TickEpoch tick;
    estimator.push(h.audio.data(), static_cast<int>(h.audio.size()));
    EXPECT_FALSE(estimator.take(tick));
    // Asked about a tick whose samples have long left the ring.
    estimator.expect(static_cast<int64_t>(h.truth.seconds[1].samplePosition) + 40, kWwv);
    ASSERT_TRUE(estimator.take(tick));
    EXPECT_FALSE(tick.valid);
    EXPECT_FALSE(estimator.take(tick));
}

// The fit's slope is the sound card's own rate, and its epochs are as good
// as a minute of ticks makes them, at 20 dB.
TEST(TickFit, MeasuresTheSoundCardRate) {
    for (double ppm : {-100.0, 100.0}) {
        const Heard h = hear(wwvgen::Station::Wwv, 8000, 75, ppm, noiseFor(20, 8000));
        TickEpochEstimator estimator(8000.0f);
        TickFit fit(8000.0);
        const std::vector<Measured> ticks = measure(h, kWwv, 5.0, estimator, &fit);
        ASSERT_TRUE(fit.locked());
        EXPECT_NEAR(fit.ratePpm(), ppm, 2.0);
        EXPECT_FALSE(fit.inverted());
        EXPECT_LT(microseconds(fit.residualRms(), 8000), 40.0);
        const double last = ticks.back().mark;
        EXPECT_NEAR(microseconds(fit.predict(last) - last, 8000), 0.0, 15.0);
        EXPECT_NEAR(
            microseconds(fit.predict(last - 30 * 8000) - (last - 30 * 8000 * (1 + ppm * 1e-6)),
                         8000),
            0.0, 15.0);
    }
}

// The newest epoch lies half a window from the ticks' centre, so most of its
// error is the slope's. A card keeps its rate for minutes, and the fit leans
// on the rate of the last minutes: at 50 us per tick the newest epoch is
// good to some 8 us rather than 13. A card that warms up moves its rate
// away from that; the fit then goes by the window alone, rather than carry
// the old rate's error 30 s out. Ticks as the estimator gives them, with
// the carrier's scatter only, at 8 kHz.
TEST(TickFit, LeansOnTheLastMinutesRateOnlyWhileTheCardKeepsIt) {
    struct Case {
        const char* name;
        double scatterUs;
        double ppmPerMinute;
        double boundUs;  // RMS of the newest epoch's error after 3 minutes
    };
    const Case cases[] = {
        {"steady card, 50 us per tick", 50.0, 0.0, 10.0},
        {"card warming by 0.3 ppm a minute, 5 us per tick", 5.0, 0.3, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(11);
        std::normal_distribution<double> carrierNoise(0.0, c.scatterUs * 8000 / 1e6);
        std::normal_distribution<double> envelopeNoise(0.0, 100e-6 * 8000);
        TickFit fit(8000.0);
        double epoch = 1000.0, squares = 0.0;
        int judged = 0;
        for (int second = 0; second < 600; ++second) {
            TickEpoch tick;
            tick.valid = tick.carrierLocked = true;
            tick.snrDb = 20.0f;
            tick.carrierPeriod = 8.0;
            tick.envelopeSample = epoch + envelopeNoise(random);
            const double carrier = epoch + carrierNoise(random);
            tick.carrierSample = carrier + 8.0 * std::round((tick.envelopeSample - carrier) / 8.0);
            tick.sample = tick.carrierSample;
            TickRefusal reason = TickRefusal::None;
            fit.add(tick, reason);
            if (second >= 180) {
                const double error = microseconds(fit.predict(epoch) - epoch, 8000);
                squares += error * error;
                ++judged;
            }
            const double ppm = 25.0 + c.ppmPerMinute * second / 60.0;
            epoch += 8000.0 * (1.0 + ppm * 1e-6);
        }
        ASSERT_TRUE(fit.locked());
        EXPECT_LT(std::sqrt(squares / judged), c.boundUs);
    }
}

// A receiver's audio: 2nd-order Butterworth high-pass at 300 Hz and
// low-pass at 3000 Hz (by the bilinear transform), inverted.
void receiverAudio(std::vector<float>& audio, int rate) {
    struct Section {
        double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
        double step(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    auto butterworth = [rate](double hz, bool highPass) {
        const double w = 6.283185307179586 * hz / rate, alpha = std::sin(w) / std::sqrt(2.0);
        const double c = std::cos(w), a0 = 1 + alpha;
        const double b1 = highPass ? -(1 + c) : 1 - c;
        return Section{std::fabs(b1) / 2 / a0, b1 / a0, std::fabs(b1) / 2 / a0, -2 * c / a0,
                       (1 - alpha) / a0};
    };
    Section highPass = butterworth(300, true), lowPass = butterworth(3000, false);
    for (float& x : audio) x = static_cast<float>(-lowPass.step(highPass.step(x)));
}

// Through such a receiver the envelope comes ~0.15 ms later than the
// carrier, and the carrier half a cycle off: the fit still finds the
// polarity and the cycle. (The filters move the carrier by only some 30 us
// at 1 kHz; half a cycle would be 500 us.)
TEST(TickFit, KeepsTheCycleThroughAnInvertingReceiver) {
    for (wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        Heard h = hear(station, 8000, 120, 30, noiseFor(25, 8000));
        receiverAudio(h.audio, 8000);
        TickEpochEstimator estimator(8000.0f);
        TickFit fit(8000.0);
        const StationProfile& profile = station == wwvgen::Station::Wwv ? kWwv : kWwvh;
        const std::vector<Measured> ticks = measure(h, profile, 5.0, estimator, &fit);
        ASSERT_TRUE(fit.locked()) << profile.name;
        EXPECT_TRUE(fit.inverted()) << profile.name;
        for (size_t i = ticks.size() - 20; i < ticks.size(); ++i) {
            EXPECT_NEAR(microseconds(fit.predict(ticks[i].mark) - ticks[i].mark, 8000), 0.0, 60.0)
                << profile.name;
            EXPECT_NEAR(microseconds(fit.resolve(ticks[i].tick) - ticks[i].mark, 8000), 0.0, 150.0)
                << profile.name;
        }
    }
}

// The real broadcast: the minute tone at second 0, no ticks at 29 and 59.
// What is measured there never enters the fit, nor does a tick off the
// second (a doubled tick, a click), so the fitted epochs stay on the ticks.
TEST(TickFit, OnlyTicksPullTheLine) {
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(wwvgen::Station::Wwv);
    cfg.voice = false;
    cfg.sampleRate = 8000;
    cfg.durationSeconds = 90;
    cfg.startUtcMs = 1797249600000 - 20000;  // the minute comes 20 s in
    cfg.noiseRms = noiseFor(25, 8000);
    Heard h;
    h.cfg = cfg;
    h.audio = wwvgen::generate(cfg, &h.truth);
    TickEpochEstimator estimator(8000.0f);
    TickFit fit(8000.0);
    const std::vector<Measured> ticks = measure(h, kWwv, 5.0, estimator, &fit);
    for (const Measured& m : ticks) {
        if (m.position == 0) {
            EXPECT_FALSE(m.tick.valid) << "the minute tone measured as a tick";
        }
    }
    const double before = fit.predict(ticks.back().mark);
    for (double offMs : {3.0, 100.0, -40.0}) {
        TickEpoch stray = ticks.back().tick;
        stray.envelopeSample += offMs * 8;
        stray.carrierSample += offMs * 8;
        stray.sample += offMs * 8;
        TickRefusal reason = TickRefusal::None;
        EXPECT_FALSE(fit.add(stray, reason)) << offMs;
        EXPECT_NE(reason, TickRefusal::None) << describe(reason);
    }
    EXPECT_NEAR(microseconds(fit.predict(ticks.back().mark) - before, 8000), 0.0, 2.0);
    for (const Measured& m : ticks) {
        if (m.mark < 60 * 8000 || m.position == 0 || m.position == 29 || m.position == 59) continue;
        EXPECT_NEAR(microseconds(fit.predict(m.mark) - m.mark, 8000), 0.0, 20.0) << m.position;
    }
}

// It runs on the decoder's thread inside pushSamples.
TEST(TickEpoch, AllocatesNothingOnceConstructed) {
    const Heard h = hear(wwvgen::Station::Wwv, 48000, 8, 0, noiseFor(20, 48000));
    std::vector<int64_t> stamps;
    for (const wwvgen::SecondTruth& s : h.truth.seconds)
        stamps.push_back((static_cast<int64_t>(s.samplePosition) / 480 + 1) * 480);
    TickEpochEstimator estimator(48000.0f);
    TickFit fit(48000.0);
    int used = 0;
    g_allocations = 0;
    g_counting = true;
    size_t next = 0;
    for (size_t at = 0; at + 480 <= h.audio.size(); at += 480) {
        estimator.push(h.audio.data() + at, 480);
        if (next < stamps.size() && stamps[next] == static_cast<int64_t>(at + 480)) {
            estimator.expect(stamps[next++], kWwv, fit.guides() ? fit.predict(at) : NAN);
        }
        TickEpoch tick;
        TickRefusal reason = TickRefusal::None;
        if (estimator.take(tick) && fit.add(tick, reason)) ++used;
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GE(used, 6);
}

}  // namespace
