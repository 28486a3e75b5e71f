// The I/Q front end fed the generator's complex baseband, whose seconds are
// known exactly: the decoder must read it as well as the same audio heard
// directly.
#include "decoder/iq_demodulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder_probe.h"
#include "wwvgen.h"

namespace {

constexpr float kCarrier = 0.4f;
constexpr int kFrames = 8192;

struct Reading {
    int frames = 0;
    int framesRight = 0;
    int minutes = 0;  // distinct minutes read
    double worstTickMs = 0;  // of the ticks on the locked fit, against the truth
    double rmsTickMs = 0;
    int ticksOnLine = 0;
    double carrierHz = NAN;
    int lockLosses = 0;
};

// Each reported tick against the true second nearest it, once the fit holds.
void scoreTicks(const DecoderProbe& probe, const std::vector<bool>& onLine,
                const wwvgen::Truth& truth, double perAudioSample, Reading& r) {
    double sum = 0;
    const double rate = probe.decoder.sampleRate();
    for (size_t i = 0; i < probe.ticks.size(); ++i) {
        if (!onLine[i]) continue;
        const double at = probe.ticks[i] * perAudioSample;
        double nearest = 1e300;
        for (const wwvgen::SecondTruth& s : truth.seconds) {
            if (std::fabs(s.samplePosition - at) < std::fabs(nearest - at)) nearest = s.samplePosition;
        }
        const double ms = (at - nearest) / perAudioSample / rate * 1e3;
        r.worstTickMs = std::max(r.worstTickMs, std::fabs(ms));
        sum += ms * ms;
        ++r.ticksOnLine;
    }
    r.rmsTickMs = r.ticksOnLine ? std::sqrt(sum / r.ticksOnLine) : NAN;
}

void scoreFrames(const DecoderProbe& probe, const wwvgen::Truth& truth, Reading& r) {
    r.frames = static_cast<int>(probe.frames.size());
    std::vector<int> minutes;
    for (const WwvTime& f : probe.frames) {
        if (std::find(minutes.begin(), minutes.end(), f.hour * 60 + f.minute) == minutes.end()) {
            minutes.push_back(f.hour * 60 + f.minute);
        }
        for (const wwvgen::FrameTruth& t : truth.frames) {
            r.framesRight += f.minute == t.minute && f.hour == t.hour && f.dayOfYear == t.dayOfYear;
        }
    }
    r.minutes = static_cast<int>(minutes.size());
}

struct Probe {
    DecoderProbe probe;
    std::vector<bool> onLine;
    explicit Probe(double rate) : probe(static_cast<float>(rate)) {
        probe.decoder.m_onTick = [this](double t) {
            probe.ticks.push_back(t);
            onLine.push_back(probe.decoder.tickOnLockedLine());
        };
    }
};

Reading readIq(const wwvgen::Config& cfg, const wwvgen::IqConfig& iq, double expectedHz,
               bool envelope = false) {
    wwvgen::Truth truth;
    const std::vector<float> frames = wwvgen::generateIq(cfg, iq, &truth);
    IqDemodulator demod(cfg.sampleRate, expectedHz, kFrames);
    demod.forceEnvelope(envelope);
    Probe p(demod.audioRate());
    std::vector<float> audio(static_cast<size_t>(demod.maxAudio()));
    for (size_t at = 0; at < frames.size() / 2; at += kFrames) {
        const int n = static_cast<int>(std::min<size_t>(kFrames, frames.size() / 2 - at));
        const int made = demod.demodulate(frames.data() + 2 * at, n, audio.data());
        p.probe.decoder.pushSamples(audio.data(), made);
    }
    Reading r;
    scoreFrames(p.probe, truth, r);
    scoreTicks(p.probe, p.onLine, truth, demod.decimation(), r);
    r.carrierHz = demod.carrierHz();
    r.lockLosses = demod.lockLosses();
    return r;
}

// The same audio at the rate the front end hands the decoder, with the noise
// the front end leaves in it.
Reading readAudio(wwvgen::Config cfg, int audioRate, float noise) {
    cfg.sampleRate = audioRate;
    cfg.noiseRms = noise;
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    Probe p(audioRate);
    p.probe.push(audio);
    Reading r;
    scoreFrames(p.probe, truth, r);
    scoreTicks(p.probe, p.onLine, truth, 1.0, r);
    return r;
}

wwvgen::Config iqConfig(int rate, double seconds, double ppm, float noise) {
    wwvgen::Config cfg = cleanConfig(rate, seconds, 1797252896789LL);  // 12:54:56.789
    cfg.enableRealBroadcast();
    cfg.clockPpm = ppm;
    cfg.noiseRms = noise;
    return cfg;
}

std::string describe(const Reading& r) {
    char text[200];
    std::snprintf(text, sizeof text, "minutes %d, frames %d (%d right), ticks on line %d, rms %.4f ms, worst %.4f ms",
                  r.minutes, r.frames, r.framesRight, r.ticksOnLine, r.rmsTickMs, r.worstTickMs);
    return text;
}

TEST(IqFrontEnd, DecodesMinuteForMinuteAtEveryRateAndOffsetAsAudioDoes) {
    struct Case {
        int rate;
        double offsetHz;
        double ppm;
    } cases[] = {{12000, 500, 100}, {48000, -500, -100}, {240000, 500, -100}};
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.rate) + " Hz, " + std::to_string(c.offsetHz) + " Hz";
        // Per channel; in the 12 kHz audio it is 0.01 of the carrier.
        const float noise = static_cast<float>(0.004 * std::sqrt(c.rate / 12000.0));
        const wwvgen::Config cfg = iqConfig(c.rate, 190, c.ppm, noise);
        wwvgen::IqConfig iq;
        iq.carrierOffsetHz = c.offsetHz + 0.7;  // the radio's own error
        iq.carrierAmplitude = kCarrier;
        const Reading viaIq = readIq(cfg, iq, c.offsetHz);
        IqDemodulator plan(c.rate, c.offsetHz, kFrames);
        const float audioNoise =
            static_cast<float>(noise * std::sqrt(plan.audioRate() / c.rate) / kCarrier);
        const Reading direct = readAudio(cfg, static_cast<int>(plan.audioRate()), audioNoise);
        std::printf("%s: I/Q %s; audio %s; carrier %+.3f Hz\n", label.c_str(),
                    describe(viaIq).c_str(), describe(direct).c_str(), viaIq.carrierHz);
        EXPECT_GE(viaIq.minutes, 2) << label;
        EXPECT_EQ(viaIq.minutes, direct.minutes) << label;
        EXPECT_EQ(viaIq.framesRight, viaIq.frames) << label;
        EXPECT_EQ(viaIq.lockLosses, 0) << label;
        // As the radio's fast or slow clock makes it seem.
        EXPECT_NEAR(viaIq.carrierHz, (c.offsetHz + 0.7) / (1 + c.ppm * 1e-6), 0.01) << label;
        EXPECT_GE(viaIq.ticksOnLine, direct.ticksOnLine - 5) << label;
        EXPECT_LE(viaIq.rmsTickMs, direct.rmsTickMs * 1.5 + 0.002) << label;
        EXPECT_LE(viaIq.worstTickMs, direct.worstTickMs * 1.5 + 0.01) << label;
    }
}

// The carrier alone fades 30 dB every 20 s: an envelope detector then
// rectifies the sidebands, while the in-phase audio stays whole.
TEST(IqFrontEnd, SynchronousDetectionReadsThroughSelectiveCarrierFades) {
    const wwvgen::Config cfg = iqConfig(48000, 190, 20, 0.008f);
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 200;
    iq.carrierAmplitude = kCarrier;
    iq.carrierFadeDepthDb = 30;
    iq.carrierFadePeriodSeconds = 20;
    const Reading synchronous = readIq(cfg, iq, 200);
    const Reading envelope = readIq(cfg, iq, 200, true);
    std::printf("synchronous: %s\nenvelope: %s\n", describe(synchronous).c_str(),
                describe(envelope).c_str());
    EXPECT_GE(synchronous.minutes, 2);
    EXPECT_EQ(synchronous.framesRight, synchronous.frames);
    EXPECT_EQ(synchronous.lockLosses, 0);
    EXPECT_LT(envelope.ticksOnLine, synchronous.ticksOnLine);
}

// A sample that is no number, as a float stream may hold, costs the audio a
// filter's length, not the loop's lock or the level ever after.
TEST(IqFrontEnd, ASampleThatIsNoNumberPassesThrough) {
    wwvgen::Config cfg = cleanConfig(48000, 20);
    cfg.noiseRms = 0.004f;
    wwvgen::IqConfig iq;
    iq.carrierOffsetHz = 300;
    std::vector<float> frames = wwvgen::generateIq(cfg, iq);
    frames[2 * 5 * 48000] = NAN;
    IqDemodulator demod(48000, 300, kFrames);
    std::vector<float> audio(static_cast<size_t>(demod.maxAudio()));
    int unsound = 0;
    for (size_t at = 0; at < frames.size() / 2; at += kFrames) {
        const int n = static_cast<int>(std::min<size_t>(kFrames, frames.size() / 2 - at));
        const int made = demod.demodulate(frames.data() + 2 * at, n, audio.data());
        for (int i = 0; i < made; ++i) unsound += !std::isfinite(audio[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(unsound, 0);
    EXPECT_TRUE(demod.locked());
    EXPECT_NEAR(demod.carrierHz(), 300, 0.01);
}

}  // namespace
