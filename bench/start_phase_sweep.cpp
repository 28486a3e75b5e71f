// Does any start phase of the capture lose the ticks? A capture can begin
// anywhere in a second: inside the 800 ms minute tone (at the top of the
// hour the 1500 Hz hour tone), inside a tick, inside a 100 Hz pulse. The
// tick tracker must find the ticks wherever it starts, and keep them. This
// sweep starts the decoder, in memory, on the generator's audio at every
// millisecond of a second (and at fractions of a sample at a few instants),
// and scores the ticks it reports (m_onTick) against the generator's truth.
//
// A start window is one second of the minute: "hour" is second 0 of a top of
// the hour (hour tone), "minute" second 0 of any other minute (the minute
// tone, at WWV's tick frequency for WWV), "second" second 30 (a tick and its
// 100 Hz pulse). The window's offsets run 0..999 ms in --step-ms steps.
//
// A run lasts --seconds of audio (75 by default): the first 15 s are the
// decoder's to find the ticks, and the 60 s judged hold one whole minute
// wherever the run starts (one minute tone, the quiet seconds 29 and 59, the
// voice and the tone schedule). A tracker that has not found the ticks by
// then, or keeps a wrong phase, shows within that minute; a longer run only
// costs time.
//
// Judged after the first 15 s, over the ticks sent (every second but 0, 29
// and 59, whose tick is the minute tone or none):
//   share    the share of sent ticks reported within 2 ms of the true tick
//            (the nist broadcast tests' "a tick of this second")
//   miss     the longest run of sent ticks in a row with none reported
//   phantom  ticks reported, anywhere in the run, whose nearest second sent
//            none at the station's frequency: 29, 59, and 0 at the top of the
//            hour (the hour tone is 1500 Hz)
// A run fails when its share falls below the median share of the runs of its
// station, rate and SNR by more than --share-drop (0.15) and by more than
// chance (four standard deviations of a share of that many ticks), or its
// miss run reaches --max-miss (15) ticks, or it reported a phantom tick.
//
//   start_phase_sweep [--jobs N] [--seconds S] [--step-ms MS] [--seeds N]
//                     [--snr DB,DB] [--rates HZ,HZ] [--stations wwv,wwvh]
//                     [--windows hour,minute,second] [--fractions N]
//                     [--around N] [--no-voice] [--classic] [--share-drop F] [--max-miss N]
//                     [--out FILE.tsv] [--worst N]
//   start_phase_sweep --one STATION RATE SNR SEED START [EXTRA_SAMPLES]
//
// --seeds N: the noise seeds 1..N take turns over the offsets, so each
// offset is run once and each seed covers every N-th millisecond.
// --fractions N: at a few instants of each window (an edge of the tone, the
// tick, the pulse), and from the --around N (8) worst failed runs, the start
// also moves by k/N of a sample (k = 1..N-1) and by whole samples through one
// millisecond. Those runs are shifted in here (band-limited interpolation of
// noiseless audio, then the generator's own noise of the run), since the
// generator starts on a millisecond.
//
// --one runs a single run and prints every tick it reported: START is the
// capture's first instant, "2026-12-14T12:00:00.373Z"; the same audio (for
// EXTRA_SAMPLES 0) comes from
//   wwvgen --nist --station wwv --start START --duration 75 --noise SIGMA
//          --seed SEED --rate RATE
// with SIGMA as printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr int64_t kHourUtcMs = 1797249600000;  // 2026-12-14 12:00:00 UTC, a top of the hour
constexpr double kGraceSeconds = 15.0;
constexpr double kOnTickMs = 2.0;
// The minute tone in place of second 0's tick is reported to its 10 ms block
// until the ticks have given a line: a tick there is no fault, nor counted.
constexpr double kOnToneMs = 10.0;
constexpr double kNoiseBandHz = 100.0;
constexpr double kReportLagSeconds = 0.1;
constexpr int kMarginMs = 10;  // generated before and after a shifted run, for the interpolator
constexpr int kTaps = 32;      // each side of the interpolator's centre

enum class Window { Hour, Minute, Second };
constexpr Window kWindows[] = {Window::Hour, Window::Minute, Window::Second};

const char* nameOf(Window w) {
    switch (w) {
        case Window::Hour:
            return "hour";
        case Window::Minute:
            return "minute";
        case Window::Second:
            return "second";
    }
    return "?";
}

int64_t windowUtcMs(Window w) {
    switch (w) {
        case Window::Hour:
            return kHourUtcMs;
        case Window::Minute:
            return kHourUtcMs + 60'000;
        case Window::Second:
            return kHourUtcMs + 90'000;
    }
    return kHourUtcMs;
}

// Offsets (ms into the window's second) where the sub-sample runs go: the
// tick's start and end, a pulse's start, the end of the minute tone, and
// 373 ms, where a start in the tone was first seen to lose the ticks.
std::vector<int> fractionPoints(Window w) {
    if (w == Window::Second) return {0, 5, 30, 373};
    return {0, 5, 373, 800};
}

struct Settings {
    int jobs = 0;
    double seconds = 75;
    int stepMs = 1;
    int seeds = 3;
    std::vector<double> snrs{15, 20, 30};
    std::vector<int> rates{48000, 44100, 8000};
    std::vector<wwvgen::Station> stations{wwvgen::Station::Wwv, wwvgen::Station::Wwvh};
    std::vector<Window> windows{std::begin(kWindows), std::end(kWindows)};
    int fractions = 4;
    int around = 8;
    bool voice = true;
    bool nist = true;
    double shareDrop = 0.15;
    int maxMiss = 15;
    std::string out;
    int worst = 10;
};

struct Run {
    wwvgen::Station station;
    int rate;
    double snrDb;
    uint64_t seed;
    Window window;
    int64_t startUtcMs;
    double extraSamples;  // beyond startUtcMs; 0 for the generator's own start
};

struct Outcome {
    int sent = 0, heard = 0;
    int longestMiss = 0;
    double missFrom = -1;     // seconds into the audio of the longest miss run's first tick
    int reported = 0;         // every tick reported, anywhere
    int offTicks = 0;         // reported after the grace on no sent tick
    int phantoms = 0;         // reported nearest a second without a tick
    double offPhaseMs = NAN;  // the median of those, ms after the true second
    double firstOnTick = -1;  // seconds into the audio of the first reported true tick
    double share() const { return sent > 0 ? double(heard) / sent : 0.0; }
};

float noiseRmsFor(double snrDb, int rate) {
    const double tickPower = 0.5 * 0.5 / 2.0;
    const double bandPower = tickPower / std::pow(10.0, snrDb / 10.0);
    return static_cast<float>(std::sqrt(bandPower * (rate / 2.0) / kNoiseBandHz));
}

wwvgen::Config configFor(const Run& run, const Settings& s) {
    wwvgen::Config cfg;
    if (s.nist) {
        cfg.enableNistBroadcast(run.station);
    } else {
        cfg.enableRealBroadcast();
        cfg.station = run.station;
    }
    cfg.voice = s.voice && s.nist;
    cfg.sampleRate = run.rate;
    cfg.startUtcMs = run.startUtcMs;
    cfg.durationSeconds = s.seconds;
    cfg.seed = run.seed;
    cfg.noiseRms = noiseRmsFor(run.snrDb, run.rate);
    return cfg;
}

double windowedSinc(double x) {
    if (std::fabs(x) >= kTaps) return 0.0;
    const double pi = 3.141592653589793;
    const double sinc = x == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
    const double w = 0.42 + 0.5 * std::cos(pi * x / kTaps) + 0.08 * std::cos(2 * pi * x / kTaps);
    return sinc * w;
}

// The generator's noise for a run: what its noise adds, sample by sample.
// It draws the noise in sample order whatever the signal, so a shifted run
// hears the very noise of the run that starts on the millisecond.
std::vector<float> generatorNoise(const wwvgen::Config& cfg) {
    std::vector<float> noise = wwvgen::generate(cfg);
    wwvgen::Config quiet = cfg;
    quiet.noiseRms = 0;
    const std::vector<float> signal = wwvgen::generate(quiet);
    for (size_t i = 0; i < noise.size() && i < signal.size(); ++i) noise[i] -= signal[i];
    return noise;
}

// The capture as it would be had it begun extraSamples after startUtcMs:
// noiseless audio from kMarginMs earlier, read between its samples, then
// the generator's noise of the run. The truth moves with it.
std::vector<float> shiftedAudio(const Run& run, const Settings& s, wwvgen::Truth& truth) {
    const wwvgen::Config noisy = configFor(run, s);
    const std::vector<float> noise = generatorNoise(noisy);
    wwvgen::Config cfg = noisy;
    cfg.noiseRms = 0;
    cfg.startUtcMs -= kMarginMs;
    cfg.durationSeconds += 2 * kMarginMs / 1000.0;
    const std::vector<float> clean = wwvgen::generate(cfg, &truth);
    const int64_t margin = int64_t(run.rate) * kMarginMs / 1000;
    const double whole = std::floor(run.extraSamples);
    const double fraction = run.extraSamples - whole;
    const int64_t first = margin + static_cast<int64_t>(whole);
    double h[2 * kTaps];
    for (int k = -kTaps + 1; k <= kTaps; ++k) h[k + kTaps - 1] = windowedSinc(fraction - k);
    std::vector<float> audio(noise.size());
    for (size_t n = 0; n < audio.size(); ++n) {
        double y = 0;
        for (int k = -kTaps + 1; k <= kTaps; ++k) {
            const int64_t i = first + int64_t(n) + k;
            if (i >= 0 && i < int64_t(clean.size())) y += clean[size_t(i)] * h[k + kTaps - 1];
        }
        audio[n] = static_cast<float>(y) + noise[n];
    }
    const double moved = double(first) + fraction;
    for (wwvgen::SecondTruth& t : truth.seconds) {
        t.samplePosition -= moved;
        for (double& m : t.stationMarks) m -= moved;
    }
    return audio;
}

std::vector<double> decodeTicks(const Run& run, const Settings& s, wwvgen::Truth& truth) {
    WwvDecoder decoder(static_cast<float>(run.rate), DecoderOptions{false, 1});
    std::vector<double> ticks;
    decoder.m_onTick = [&ticks](double t) { ticks.push_back(t); };
    if (run.extraSamples != 0) {
        const std::vector<float> audio = shiftedAudio(run, s, truth);
        for (size_t i = 0; i < audio.size(); i += 4096) {
            decoder.pushSamples(audio.data() + i, int(std::min<size_t>(4096, audio.size() - i)));
        }
        return ticks;
    }
    wwvgen::Generator generator(configFor(run, s));
    std::vector<float> buffer(4096);
    while (size_t n = generator.render(buffer.data(), buffer.size())) {
        decoder.pushSamples(buffer.data(), static_cast<int>(n));
    }
    truth = generator.truth();
    return ticks;
}

bool tickSent(const wwvgen::SecondTruth& s) {
    const int64_t position = ((s.utcMs / 1000) % 60 + 60) % 60;
    return position != 0 && position != 29 && position != 59;
}

bool minuteTone(const wwvgen::SecondTruth& s) { return (s.utcMs / 1000) % 60 == 0; }

bool hourTone(const wwvgen::SecondTruth& s) { return (s.utcMs / 1000) % 3600 == 0; }

// Seconds 29 and 59 send no tick; the top of the hour's second 0 sends its
// tone at 1500 Hz, nothing at the tick's frequency.
bool tickless(const wwvgen::SecondTruth& s) {
    return !tickSent(s) && !(minuteTone(s) && !hourTone(s));
}

int countPhantoms(const wwvgen::Truth& truth, const std::vector<double>& ticks, int k) {
    int phantoms = 0;
    for (double t : ticks) {
        const wwvgen::SecondTruth* nearest = nullptr;
        for (const wwvgen::SecondTruth& second : truth.seconds) {
            if (nearest == nullptr ||
                std::fabs(t - second.stationMarks[k]) < std::fabs(t - nearest->stationMarks[k]))
                nearest = &second;
        }
        phantoms += nearest != nullptr && tickless(*nearest);
    }
    return phantoms;
}

Outcome score(const Run& run, const Settings& s, const wwvgen::Truth& truth,
              const std::vector<double>& ticks) {
    const int k = run.station == wwvgen::Station::Wwvh ? 1 : 0;
    const double rate = run.rate;
    const double within = kOnTickMs * 1e-3 * rate;
    const double tone = kOnToneMs * 1e-3 * rate;
    const double judgedFrom = kGraceSeconds * rate;
    const double end = s.seconds * rate;
    Outcome o;
    o.reported = int(ticks.size());
    auto onTick = [&](double mark) {
        auto it = std::lower_bound(ticks.begin(), ticks.end(), mark - within);
        return it != ticks.end() && *it <= mark + within;
    };
    int miss = 0;
    for (const wwvgen::SecondTruth& t : truth.seconds) {
        const double mark = t.stationMarks[k];
        // A tick is reported some blocks after it, once the samples after it are in.
        if (!tickSent(t) || mark + kReportLagSeconds * rate > end) continue;
        const bool heard = onTick(mark);
        if (heard && o.firstOnTick < 0) o.firstOnTick = mark / rate;
        if (mark < judgedFrom) continue;
        ++o.sent;
        o.heard += heard;
        miss = heard ? 0 : miss + 1;
        if (miss > o.longestMiss) {
            o.longestMiss = miss;
            o.missFrom = mark / rate - (miss - 1);
        }
    }
    // Where the ticks that lie on no sent tick fall in the second tells a
    // wrong phase from stray noise.
    std::vector<double> phases;
    const double firstMark = truth.seconds.empty() ? 0 : truth.seconds.front().stationMarks[k];
    for (double t : ticks) {
        if (t < judgedFrom) continue;
        bool sent = false;
        for (const wwvgen::SecondTruth& second : truth.seconds) {
            const double off = std::fabs(t - second.stationMarks[k]);
            sent =
                sent || (tickSent(second) && off <= within) || (minuteTone(second) && off <= tone);
        }
        if (sent) continue;
        ++o.offTicks;
        const double ms = std::fmod((t - firstMark) / rate * 1000.0, 1000.0);
        phases.push_back(ms < 0 ? ms + 1000.0 : ms);
    }
    o.phantoms = countPhantoms(truth, ticks, k);
    if (!phases.empty()) {
        std::nth_element(phases.begin(), phases.begin() + phases.size() / 2, phases.end());
        o.offPhaseMs = phases[phases.size() / 2];
    }
    return o;
}

std::string utcText(int64_t utcMs) {
    const int64_t secondOfDay = ((utcMs / 1000) % 86400 + 86400) % 86400;
    char text[48];
    std::snprintf(text, sizeof text, "2026-12-14T%02d:%02d:%02d.%03dZ", int(secondOfDay / 3600),
                  int(secondOfDay % 3600 / 60), int(secondOfDay % 60), int(utcMs % 1000));
    return text;
}

const char* stationName(wwvgen::Station s) { return s == wwvgen::Station::Wwvh ? "wwvh" : "wwv"; }

std::string describe(const Run& run) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %d Hz %.0f dB seed %llu start %s%s",
                  stationName(run.station), run.rate, run.snrDb,
                  static_cast<unsigned long long>(run.seed), utcText(run.startUtcMs).c_str(),
                  run.extraSamples != 0
                      ? (" +" + std::to_string(run.extraSamples) + " samples").c_str()
                      : "");
    return text;
}

std::string reproduce(const Run& run, const Settings& s) {
    char text[320];
    std::snprintf(
        text, sizeof text, "start_phase_sweep%s%s --seconds %g --one %s %d %g %llu %s %.6f",
        s.voice ? "" : " --no-voice", s.nist ? "" : " --classic", s.seconds,
        stationName(run.station), run.rate, run.snrDb, static_cast<unsigned long long>(run.seed),
        utcText(run.startUtcMs).c_str(), run.extraSamples);
    return text;
}

// Through one sample in fractions, and through one millisecond in whole
// samples, from a run's start.
void shiftWithin(const Run& from, const Settings& s, std::vector<Run>& runs) {
    if (s.fractions < 2) return;
    Run run = from;
    for (int k = 1; k < s.fractions; ++k) {
        run.extraSamples = double(k) / s.fractions;
        runs.push_back(run);
    }
    const int perMs = from.rate / 1000;
    for (int n = 1; n < perMs; n += std::max(1, perMs / 8)) {
        run.extraSamples = n;
        runs.push_back(run);
    }
}

std::vector<Run> plan(const Settings& s) {
    std::vector<Run> runs;
    for (wwvgen::Station station : s.stations) {
        for (int rate : s.rates) {
            for (double snr : s.snrs) {
                for (Window w : s.windows) {
                    for (int ms = 0; ms < 1000; ms += s.stepMs) {
                        const uint64_t seed = 1 + uint64_t(ms / s.stepMs) % uint64_t(s.seeds);
                        runs.push_back({station, rate, snr, seed, w, windowUtcMs(w) + ms, 0.0});
                    }
                    for (int ms : fractionPoints(w)) {
                        const uint64_t seed = 1 + uint64_t(ms / s.stepMs) % uint64_t(s.seeds);
                        shiftWithin({station, rate, snr, seed, w, windowUtcMs(w) + ms, 0.0}, s,
                                    runs);
                    }
                }
            }
        }
    }
    return runs;
}

struct Result {
    Run run;
    Outcome outcome;
    bool failed = false;
    double belowMedian = 0;
};

using Condition = std::tuple<int, int, double>;  // station, rate, SNR
Condition conditionOf(const Run& r) { return {int(r.station), r.rate, r.snrDb}; }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void judge(std::vector<Result>& results, const Settings& s, std::map<Condition, double>& medians) {
    std::map<Condition, std::vector<double>> shares;
    for (const Result& r : results) {
        if (r.run.extraSamples == 0) shares[conditionOf(r.run)].push_back(r.outcome.share());
    }
    for (auto& entry : shares) medians[entry.first] = median(entry.second);
    for (Result& r : results) {
        const double m = medians[conditionOf(r.run)];
        r.belowMedian = m - r.outcome.share();
        // Where ticks are missed at random, four standard deviations of a
        // run's share are chance, not a fault.
        const double chance = 4 * std::sqrt(m * (1 - m) / std::max(1, r.outcome.sent));
        r.failed = r.belowMedian > std::max(s.shareDrop, chance) ||
                   r.outcome.longestMiss >= s.maxMiss || r.outcome.phantoms > 0;
    }
}

void printOutcome(const Result& r, const Settings& s) {
    const Outcome& o = r.outcome;
    std::printf(
        "  %-52s share %5.1f%% (median %+5.1f) miss %2d from %5.1f s  first %5.1f s  "
        "reported %3d off %3d at %5.0f ms phantom %d\n    %s\n",
        describe(r.run).c_str(), 100 * o.share(), -100 * r.belowMedian, o.longestMiss, o.missFrom,
        o.firstOnTick, o.reported, o.offTicks, o.offPhaseMs, o.phantoms,
        reproduce(r.run, s).c_str());
}

void summarise(const std::vector<Result>& results, const std::map<Condition, double>& medians) {
    struct Tally {
        int runs = 0, failed = 0, worstMiss = 0, phantoms = 0;
        double worstShare = 1;
    };
    std::map<std::tuple<Condition, int, bool>, Tally> tallies;  // and window, sub-sample
    for (const Result& r : results) {
        Tally& t = tallies[{conditionOf(r.run), int(r.run.window), r.run.extraSamples != 0}];
        ++t.runs;
        t.failed += r.failed;
        t.worstMiss = std::max(t.worstMiss, r.outcome.longestMiss);
        t.worstShare = std::min(t.worstShare, r.outcome.share());
        t.phantoms += r.outcome.phantoms;
    }
    std::printf("%-5s %6s %4s %-7s %-6s %5s %6s %7s %7s %6s %7s\n", "stn", "rate", "dB", "window",
                "starts", "runs", "failed", "median", "worst", "miss", "phantom");
    for (const auto& entry : tallies) {
        const Condition& c = std::get<0>(entry.first);
        const Tally& t = entry.second;
        std::printf("%-5s %6d %4.0f %-7s %-6s %5d %6d %6.1f%% %6.1f%% %6d %7d\n",
                    stationName(wwvgen::Station(std::get<0>(c))), std::get<1>(c), std::get<2>(c),
                    nameOf(Window(std::get<1>(entry.first))),
                    std::get<2>(entry.first) ? "sub" : "ms", t.runs, t.failed, 100 * medians.at(c),
                    100 * t.worstShare, t.worstMiss, t.phantoms);
    }
}

// Worst first: the longest miss run, then the deepest fall below the median.
bool worse(const Result& a, const Result& b) {
    if (a.outcome.longestMiss != b.outcome.longestMiss)
        return a.outcome.longestMiss > b.outcome.longestMiss;
    return a.belowMedian > b.belowMedian;
}

void writeTsv(const std::vector<Result>& results, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(f,
                 "station\trate\tsnr\tseed\twindow\tstart\textra\tsent\theard\tshare\tmiss\t"
                 "miss_from\tfirst\treported\toff\toff_phase_ms\tphantom\tfailed\n");
    for (const Result& r : results) {
        const Outcome& o = r.outcome;
        std::fprintf(
            f,
            "%s\t%d\t%.0f\t%llu\t%s\t%s\t%.6f\t%d\t%d\t%.4f\t%d\t%.1f\t%.1f\t%d\t%d\t%.0f\t%d\t%d\n",
            stationName(r.run.station), r.run.rate, r.run.snrDb,
            static_cast<unsigned long long>(r.run.seed), nameOf(r.run.window),
            utcText(r.run.startUtcMs).c_str(), r.run.extraSamples, o.sent, o.heard, o.share(),
            o.longestMiss, o.missFrom, o.firstOnTick, o.reported, o.offTicks, o.offPhaseMs,
            o.phantoms, int(r.failed));
    }
    std::fclose(f);
}

std::vector<Result> runAll(const std::vector<Run>& runs, const Settings& s, int jobs) {
    std::vector<Result> results(runs.size());
    std::atomic<size_t> next{0}, done{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < runs.size();) {
            wwvgen::Truth truth;
            const std::vector<double> ticks = decodeTicks(runs[i], s, truth);
            results[i] = {runs[i], score(runs[i], s, truth, ticks)};
            const size_t n = done.fetch_add(1) + 1;
            if (n % 1000 == 0) std::fprintf(stderr, "%zu/%zu runs\n", n, runs.size());
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    return results;
}

// The worst runs that started on a millisecond, moved by fractions of a
// sample: does the failure hang on the exact phase?
std::vector<Run> aroundWorst(std::vector<Result> results, const Settings& s) {
    std::sort(results.begin(), results.end(), worse);
    std::vector<Run> runs;
    int taken = 0;
    for (const Result& r : results) {
        if (taken == s.around || !r.failed) break;
        if (r.run.extraSamples != 0) continue;
        shiftWithin(r.run, s, runs);
        ++taken;
    }
    return runs;
}

int sweep(const Settings& s) {
    const int jobs = s.jobs > 0 ? s.jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    const auto began = std::chrono::steady_clock::now();
    std::vector<Result> results = runAll(plan(s), s, jobs);
    std::map<Condition, double> medians;
    judge(results, s, medians);
    const std::vector<Result> around = runAll(aroundWorst(results, s), s, jobs);
    results.insert(results.end(), around.begin(), around.end());
    judge(results, s, medians);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    summarise(results, medians);
    if (!s.out.empty()) writeTsv(results, s.out);
    std::vector<Result> sorted = results;
    std::sort(sorted.begin(), sorted.end(), worse);
    const long failed =
        std::count_if(results.begin(), results.end(), [](const Result& r) { return r.failed; });
    std::printf("\nworst runs (of %ld failed):\n", failed);
    for (int i = 0; i < s.worst && i < int(sorted.size()); ++i) printOutcome(sorted[size_t(i)], s);
    std::printf("\n%zu runs of %g s, %ld failed, on %d threads in %.0f s\n", results.size(),
                s.seconds, failed, jobs, took);
    if (sorted.empty()) {
        std::printf("worst: none\n");
    } else {
        std::printf("worst: %s, longest miss %d\n", describe(sorted.front().run).c_str(),
                    sorted.front().outcome.longestMiss);
    }
    long phantoms = 0;
    for (const Result& r : results) phantoms += r.outcome.phantoms;
    std::printf("phantom ticks (reported where no tick was sent): %ld\n", phantoms);
    return failed > 0 ? 1 : 0;
}

bool parseStart(const std::string& text, int64_t& utcMs) { return wwvgen::parseUtc(text, utcMs); }

int one(const Run& run, const Settings& s) {
    wwvgen::Truth truth;
    const std::vector<double> ticks = decodeTicks(run, s, truth);
    const Outcome o = score(run, s, truth, ticks);
    std::printf("%s, noise RMS %.6f\n", describe(run).c_str(), noiseRmsFor(run.snrDb, run.rate));
    if (run.extraSamples == 0) {
        std::printf(
            "the same audio: wwvgen %s--station %s --start %s --duration %g --noise %.6f "
            "--seed %llu --rate %d\n",
            s.nist ? (s.voice ? "--nist " : "--nist --no-voice ") : "--real ",
            stationName(run.station), utcText(run.startUtcMs).c_str(), s.seconds,
            noiseRmsFor(run.snrDb, run.rate), static_cast<unsigned long long>(run.seed), run.rate);
    }
    const int k = run.station == wwvgen::Station::Wwvh ? 1 : 0;
    for (double t : ticks) {
        double nearest = 1e9;
        for (const wwvgen::SecondTruth& second : truth.seconds) {
            const double ms = (t - second.stationMarks[k]) / run.rate * 1000.0;
            if (std::fabs(ms) < std::fabs(nearest)) nearest = ms;
        }
        std::printf("tick at %8.4f s, %+8.3f ms from the nearest true second\n", t / run.rate,
                    nearest);
    }
    std::printf(
        "after %g s: %d of %d sent ticks reported (%.1f%%), longest miss %d from %.1f s, "
        "%d off a sent tick, %d phantom\n",
        kGraceSeconds, o.heard, o.sent, 100 * o.share(), o.longestMiss, o.missFrom, o.offTicks,
        o.phantoms);
    return 0;
}

template <typename T>
std::vector<T> parseList(const std::string& list, T (*convert)(const std::string&)) {
    std::vector<T> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(convert(item));
    return items;
}

double toDouble(const std::string& t) { return std::atof(t.c_str()); }
int toInt(const std::string& t) { return std::atoi(t.c_str()); }
wwvgen::Station toStation(const std::string& t) {
    return t == "wwvh" ? wwvgen::Station::Wwvh : wwvgen::Station::Wwv;
}
Window toWindow(const std::string& t) {
    return t == "hour" ? Window::Hour : t == "minute" ? Window::Minute : Window::Second;
}

int usage() {
    std::fprintf(stderr,
                 "usage: start_phase_sweep [--jobs N] [--seconds S] [--step-ms MS] [--seeds N]\n"
                 "         [--snr DB,DB] [--rates HZ,HZ] [--stations wwv,wwvh]\n"
                 "         [--windows hour,minute,second] [--fractions N] [--around N]\n"
                 "         [--no-voice] [--classic] [--share-drop F] [--max-miss N]\n"
                 "         [--out FILE.tsv]"
                 " [--worst N]\n"
                 "       start_phase_sweep [--seconds S] [--no-voice] [--classic]\n"
                 "         --one STATION RATE SNR SEED START [EXTRA_SAMPLES]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--no-voice") {
            s.voice = false;
        } else if (a == "--classic") {
            s.nist = false;
        } else if (a == "--one") {
            if (argc - i < 6) return usage();
            Run run{toStation(argv[i + 1]),
                    toInt(argv[i + 2]),
                    toDouble(argv[i + 3]),
                    uint64_t(std::strtoull(argv[i + 4], nullptr, 10)),
                    Window::Second,
                    0,
                    argc - i > 6 ? toDouble(argv[i + 6]) : 0.0};
            if (!parseStart(argv[i + 5], run.startUtcMs)) return usage();
            return one(run, s);
        } else if (!more) {
            return usage();
        } else {
            const std::string v = argv[++i];
            if (a == "--jobs")
                s.jobs = toInt(v);
            else if (a == "--seconds")
                s.seconds = toDouble(v);
            else if (a == "--step-ms")
                s.stepMs = std::max(1, toInt(v));
            else if (a == "--seeds")
                s.seeds = std::max(1, toInt(v));
            else if (a == "--snr")
                s.snrs = parseList<double>(v, toDouble);
            else if (a == "--rates")
                s.rates = parseList<int>(v, toInt);
            else if (a == "--stations")
                s.stations = parseList<wwvgen::Station>(v, toStation);
            else if (a == "--windows")
                s.windows = parseList<Window>(v, toWindow);
            else if (a == "--fractions")
                s.fractions = toInt(v);
            else if (a == "--around")
                s.around = toInt(v);
            else if (a == "--share-drop")
                s.shareDrop = toDouble(v);
            else if (a == "--max-miss")
                s.maxMiss = toInt(v);
            else if (a == "--out")
                s.out = v;
            else if (a == "--worst")
                s.worst = toInt(v);
            else
                return usage();
        }
    }
    return sweep(s);
}
