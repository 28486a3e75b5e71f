// How close do the fine tick epochs come to the true second? Feeds the
// estimator generated WWV and WWVH (the NIST broadcast without its voice)
// with white noise, tells it where each tick is as the tick tracker would
// (the end of the 10 ms block that holds the tick's middle), and scores every
// measurement against the generator's truth:
//
//   single/env   the tick's own envelope picks the carrier cycle
//   single/track the fit (of the ticks before it) picks the cycle
//   tracked      the fit's epoch for this second, over the last 60 s
//   envelope     the envelope epoch alone
//   slips        single/env measurements more than a quarter period off
//                (a half-cycle polarity error or a whole cycle)
//   t-slips      the same for single/track
//   wrong stn    ticks whose matched-filter power was higher at the other
//                station's frequency
//
// SNR as in docs/sensitivity.md: the tick's power over the noise's in a
// 100 Hz band. There, 2E/N0 of a 5 ms tick equals the SNR, so the
// Cramér-Rao bound of one tick's epoch is 1 / (2 pi f sqrt(SNR)): the "crb"
// column. "SNR400" takes the noise over the tick's main lobe instead
// (400 Hz, the carrier +-1/T), as figures for such bursts are often given:
// 6 dB less for the same audio. The band-pass rows filter the audio (2nd-order Butterworth high-pass
// 300 Hz and low-pass 3000 Hz) and invert it; their errors are taken after
// the filters' phase delay at the tick frequency, the receiverDelayMs a user
// would calibrate.
//
// A second table runs the whole decoder, both layouts and both stations, and
// scores what leaves it: the epochs of the ticks it reports (m_onTick), RMS
// and worst over the run after its first minute, and the decoded UTC at
// every frame (currentUtcPoint against the audio's true time).
//
// After the tables, the estimator's cost per tick (Google Benchmark).
//
//   tick_epoch_bench [--rate HZ] [--minutes M] [--ppm PPM] [--decoder-only]
//                    [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/tick_epoch.h"
#include "decoder/tick_fit.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTickAmplitude = 0.5;
// 10 log10(400 Hz / 100 Hz): the SNR over the tick's main lobe.
constexpr double kMainLobeDb = 6.0206;

struct Options {
    int rate = 8000;
    double minutes = 10;
    double ppm = 25;
};

struct Case {
    wwvgen::Station station;
    double snrDb;
    bool receiverFilter;
};

struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0, z2 = 0;
    double step(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    std::complex<double> response(double w) const {
        const std::complex<double> z1c = std::polar(1.0, -w), z2c = std::polar(1.0, -2 * w);
        return (b0 + b1 * z1c + b2 * z2c) / (1.0 + a1 * z1c + a2 * z2c);
    }
};

// Butterworth sections (Q = 1/sqrt 2) by the bilinear transform.
Biquad butterworth(double hz, double rate, bool highPass) {
    const double w = kTwoPi * hz / rate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    const double b1 = highPass ? -(1 + c) : 1 - c;
    const double b0 = std::fabs(b1) / 2;
    return {b0 / a0, b1 / a0, b0 / a0, -2 * c / a0, (1 - alpha) / a0};
}

struct ReceiverFilter {
    Biquad highPass, lowPass;
    ReceiverFilter(double rate)
        : highPass(butterworth(300, rate, true)), lowPass(butterworth(3000, rate, false)) {}
    void apply(std::vector<float>& audio) {
        for (float& x : audio) x = static_cast<float>(-lowPass.step(highPass.step(x)));
    }
    // Delay of the carrier (phase) and of the envelope (group) at hz, samples.
    double phaseDelay(double hz, double rate) const {
        const double w = kTwoPi * hz / rate;
        return -std::arg(highPass.response(w) * lowPass.response(w)) / w;
    }
    double groupDelay(double hz, double rate) const {
        const double w = kTwoPi * hz / rate, dw = 1e-4;
        const double a = std::arg(highPass.response(w - dw) * lowPass.response(w - dw));
        const double b = std::arg(highPass.response(w + dw) * lowPass.response(w + dw));
        return -(b - a) / (2 * dw);
    }
};

struct Stat {
    double squares = 0, sum = 0, worst = 0;
    long n = 0, slips = 0;
    void add(double errorSamples, double rate, double slipSamples) {
        const double us = errorSamples / rate * 1e6;
        squares += us * us;
        sum += us;
        worst = std::max(worst, std::fabs(us));
        ++n;
        if (std::fabs(errorSamples) > slipSamples) ++slips;
    }
    double rms() const { return n ? std::sqrt(squares / n) : NAN; }
    double mean() const { return n ? sum / n : NAN; }
};

struct Score {
    Stat single, resolved, tracked, envelope;
    long ticks = 0, wrongStation = 0, pulled = 0;
    double ppm = 0, calibrationUs = 0, envelopeBiasUs = 0, lockedAt = -1;
    bool inverted = false;
};

double noiseRms(double snrDb, int rate) {
    const double tickPower = kTickAmplitude * kTickAmplitude / 2;
    return std::sqrt(tickPower / std::pow(10.0, snrDb / 10) * (rate / 2.0) / 100.0);
}

bool hasTick(const wwvgen::SecondTruth& s) {
    const int position = static_cast<int>((s.utcMs / 1000) % 60);
    return position != 0 && position != 29 && position != 59;
}

Score run(const Case& c, const Options& o) {
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(c.station);
    cfg.voice = false;
    cfg.sampleRate = o.rate;
    cfg.durationSeconds = o.minutes * 60;
    cfg.clockPpm = o.ppm;
    cfg.noiseRms = static_cast<float>(noiseRms(c.snrDb, o.rate));
    cfg.seed = 7 + static_cast<uint64_t>(c.snrDb);
    wwvgen::Truth truth;
    std::vector<float> audio = wwvgen::generate(cfg, &truth);

    const int k = c.station == wwvgen::Station::Wwv ? 0 : 1;
    const StationProfile& station = k == 0 ? kWwv : kWwvh;
    Score score;
    ReceiverFilter filter(o.rate);
    double calibration = 0;
    if (c.receiverFilter) {
        filter.apply(audio);
        calibration = filter.phaseDelay(station.tickHz, o.rate);
        score.calibrationUs = calibration / o.rate * 1e6;
        score.envelopeBiasUs =
            (filter.groupDelay(station.tickHz, o.rate) - calibration) / o.rate * 1e6;
    }

    TickEpochEstimator estimator(static_cast<float>(o.rate));
    TickFit fit(o.rate);
    const int block = o.rate / 100;
    const double period = o.rate / station.tickHz;
    size_t next = 0;
    int64_t hint = -1;
    double truthOfHint = 0;
    bool scored = false;
    for (size_t at = 0; at + block <= audio.size(); at += block) {
        estimator.push(audio.data() + at, block);
        const int64_t blockEnd = static_cast<int64_t>(at) + block;
        while (next < truth.seconds.size()) {
            const double mark = truth.seconds[next].stationMarks[k];
            const int64_t stamp =
                (static_cast<int64_t>(std::floor((mark + 0.0025 * o.rate) / block)) + 1) * block;
            if (stamp > blockEnd) break;
            if (stamp == blockEnd && mark > 0.03 * o.rate) {
                estimator.expect(stamp, station,
                                 fit.guides() ? fit.predict(static_cast<double>(stamp)) : NAN);
                hint = stamp;
                truthOfHint = mark;
                scored = hasTick(truth.seconds[next]);
            }
            ++next;
        }
        TickEpoch tick;
        if (!estimator.take(tick) || tick.blockEnd != hint) continue;
        const double resolved = fit.resolve(tick);
        const bool tracking = fit.locked();
        TickRefusal reason = TickRefusal::None;
        const bool used = fit.add(tick, reason);
        if (!scored) {
            score.pulled += used ? 1 : 0;
            continue;
        }
        ++score.ticks;
        const bool wwvLouder = tick.stationPower[0] > tick.stationPower[1];
        if (wwvLouder != (k == 0)) ++score.wrongStation;
        if (!tick.valid) continue;
        const double truthHere = truthOfHint + calibration;
        score.single.add(tick.sample - truthHere, o.rate, period / 4);
        score.envelope.add(tick.envelopeSample - truthHere, o.rate, period / 4);
        if (tracking) score.resolved.add(resolved - truthHere, o.rate, period / 4);
        if (fit.locked() && score.lockedAt < 0) score.lockedAt = truthOfHint / o.rate;
        if (fit.locked() && truthOfHint > 60.0 * o.rate)
            score.tracked.add(fit.predict(tick.envelopeSample) - truthHere, o.rate, period / 4);
    }
    score.ppm = fit.ratePpm();
    score.inverted = fit.inverted();
    return score;
}

void printTable(const Options& o) {
    std::printf("tick epochs: %d Hz, %.0f min per row, sound card %+.0f ppm; errors RMS in us\n\n",
                o.rate, o.minutes, o.ppm);
    std::printf("%-5s %-9s %5s %6s %6s | %9s %5s | %9s %7s | %8s %7s | %8s %8s | %5s %9s %6s %6s %6s\n",
                "stn", "channel", "SNR", "SNR400", "crb", "single/env", "slips", "sgl/track", "t-slips",
                "tracked", "slips", "envelope", "env bias", "ticks", "wrong stn", "pulled", "ppm",
                "lock s");
    std::vector<Case> cases;
    for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        for (const double snr : {30, 26, 20, 16, 10, 5}) cases.push_back({station, snr, false});
    }
    for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
        for (const double snr : {26, 20, 16, 10}) cases.push_back({station, snr, true});
    }
    for (const Case& c : cases) {
        const Score s = run(c, o);
        const double hz = c.station == wwvgen::Station::Wwv ? 1000 : 1200;
        const double crb = 1e6 / (kTwoPi * hz * std::sqrt(std::pow(10.0, c.snrDb / 10)));
        std::printf(
            "%-5s %-9s %5.0f %6.0f %6.1f | %9.1f %5ld | %9.1f %7ld | %8.1f %7ld | %8.1f %+8.1f | %5ld "
            "%9ld %6ld "
            "%+6.2f %6.0f%s\n",
            c.station == wwvgen::Station::Wwv ? "WWV" : "WWVH",
            c.receiverFilter ? "bp,inv" : "flat", c.snrDb, c.snrDb - kMainLobeDb, crb, s.single.rms(), s.single.slips,
            s.resolved.rms(), s.resolved.slips, s.tracked.rms(), s.tracked.slips, s.envelope.rms(),
            s.envelope.mean(), s.ticks, s.wrongStation, s.pulled, s.ppm, s.lockedAt,
            s.inverted ? " inv" : "");
        if (c.receiverFilter)
            std::printf(
                "      (filters: carrier delayed %.1f us, taken off; envelope %.1f us more)\n",
                s.calibrationUs, s.envelopeBiasUs);
    }
    std::printf("\n");
}

struct DecoderCase {
    wwvgen::Station station;
    bool nist;
    double snrDb;
};

struct DecoderScore {
    Stat ticks, utc;
    long reported = 0, offSecond = 0, frames = 0;
};

DecoderScore runDecoder(const DecoderCase& c, const Options& o) {
    wwvgen::Config cfg;
    if (c.nist) {
        cfg.enableNistBroadcast(c.station);
        cfg.voice = false;
    } else {
        cfg.station = c.station;
    }
    cfg.sampleRate = o.rate;
    cfg.durationSeconds = o.minutes * 60;
    cfg.clockPpm = o.ppm;
    cfg.noiseRms = static_cast<float>(noiseRms(c.snrDb, o.rate));
    cfg.seed = 11 + static_cast<uint64_t>(c.snrDb);
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    const int k = c.station == wwvgen::Station::Wwv ? 0 : 1;

    DecoderOptions options;
    options.checkSystemClock = false;
    WwvDecoder decoder(static_cast<float>(o.rate), options);
    DecoderScore score;
    std::vector<double> marks;
    for (const wwvgen::SecondTruth& s : truth.seconds) marks.push_back(s.stationMarks[k]);
    decoder.m_onTick = [&](double epoch) {
        if (epoch < 60.0 * o.rate) return;
        ++score.reported;
        const auto next = std::lower_bound(marks.begin(), marks.end(), epoch);
        double nearest = next != marks.end() ? *next : marks.back();
        if (next != marks.begin() && epoch - *(next - 1) < nearest - epoch) nearest = *(next - 1);
        if (std::fabs(epoch - nearest) > 0.002 * o.rate) {
            ++score.offSecond;
            return;
        }
        score.ticks.add(epoch - nearest, o.rate, 1e9);
    };
    decoder.m_onFrame = [&](const WwvTime&) {
        ++score.frames;
        // The true time at the end of the audio taken so far: the station's
        // second before it, and the samples since.
        const double at = static_cast<double>(decoder.samplesProcessed());
        auto s = std::upper_bound(marks.begin(), marks.end(), at);
        if (s == marks.begin()) return;
        --s;
        const size_t i = static_cast<size_t>(s - marks.begin());
        const double trueSeconds = truth.seconds[i].utcMs / 1000.0 + (at - *s) / o.rate / (1 + o.ppm * 1e-6);
        const double decoded =
            std::chrono::duration<double>(decoder.currentUtcPoint().time_since_epoch()).count();
        score.utc.add((decoded - trueSeconds) * o.rate, o.rate, 1e9);
    };
    for (size_t at = 0; at < audio.size(); at += 512) {
        decoder.pushSamples(audio.data() + at, static_cast<int>(std::min<size_t>(512, audio.size() - at)));
    }
    return score;
}

void printDecoderTable(const Options& o) {
    std::printf("through the decoder: %d Hz, %.0f min per row, sound card %+.0f ppm; errors in us\n\n",
                o.rate, o.minutes, o.ppm);
    std::printf("%-5s %-7s %5s %6s | %8s %8s %8s %6s | %6s %9s %9s\n", "stn", "layout", "SNR",
                "SNR400", "ticks", "tick rms", "worst", "off", "frames", "utc rms", "utc mean");
    for (const bool nist : {false, true}) {
        for (const wwvgen::Station station : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh}) {
            for (const double snr : {30.0, 26.0, 20.0, 16.0, 15.0}) {
                const DecoderScore s = runDecoder({station, nist, snr}, o);
                std::printf("%-5s %-7s %5.0f %6.0f | %8ld %8.1f %8.1f %6ld | %6ld %9.1f %+9.1f\n",
                            station == wwvgen::Station::Wwv ? "WWV" : "WWVH",
                            nist ? "NIST" : "classic", snr, snr - kMainLobeDb, s.ticks.n, s.ticks.rms(),
                            s.ticks.worst, s.offSecond, s.frames, s.utc.rms(), s.utc.mean());
            }
        }
    }
    std::printf("\n");
}

// The cost of one measurement: demodulation and search over the ~70 ms
// window, or (tracked: the fit's epoch given) over the ~20 ms around it.
void measureOneTick(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool tracked = state.range(1) != 0;
    wwvgen::Config cfg;
    cfg.sampleRate = rate;
    cfg.durationSeconds = 3;
    cfg.noiseRms = static_cast<float>(noiseRms(20, rate));
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    TickEpochEstimator estimator(static_cast<float>(rate));
    const int64_t hint =
        (static_cast<int64_t>(truth.seconds[1].samplePosition) / (rate / 100) + 1) * (rate / 100);
    estimator.push(audio.data(), static_cast<int>(hint + estimator.lookahead()));
    TickEpoch tick;
    for (auto _ : state) {
        estimator.expect(hint, kWwv, tracked ? truth.seconds[1].samplePosition : NAN);
        estimator.take(tick);
        benchmark::DoNotOptimize(tick);
    }
}
BENCHMARK(measureOneTick)
    ->ArgNames({"rate", "tracked"})
    ->ArgsProduct({{8000, 48000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool decoderOnly = false;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (value && !std::strcmp(argv[i], "--rate"))
            o.rate = std::atoi(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--minutes"))
            o.minutes = std::atof(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--ppm"))
            o.ppm = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--decoder-only"))
            decoderOnly = true;
        else
            rest.push_back(argv[i]);
    }
    if (!decoderOnly) printTable(o);
    printDecoderTable(o);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
