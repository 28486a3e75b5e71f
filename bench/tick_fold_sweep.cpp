// How fine the folded tick (src/decoder/tick_fold.*) puts the seconds' phase
// as the signal weakens. Each run is the whole decoder on the NIST broadcast
// of one station (tones, minute tone; voice with --voice) at one SNR on
// docs/sensitivity.md's scale, for --signal seconds. The start moves by
// 173 ms a seed, so the tick falls at another place in the blocks each time.
//
// Per rate, station and SNR, over the seeds:
//   found    runs with a report / seeds
//   first s  seconds of audio to the first report: median and worst
//   rms/max  the reported epoch's error against the generator's truth, in
//            ms, every second from the first report on: the fold's middle
//            second (as reported), and the newest second (extrapolated on
//            the fold's slope)
//   sent     the same for the fold's line at the newest second heard, up to
//            10 s past the newest measured: the epoch the refclock sends
//   held     the share of seconds from the first report on that report
//   snr      the folded tick's SNR the fold gives, median
// The fold is the generated station's (WwvDecoder::foldedEpoch(station)),
// followed or not. Every report is also checked against that station's
// seconds' phase: one while it is not locked counts as "unlocked" (must be 0).
// Then noise alone (--noise-seconds each seed, each rate): the seconds
// reported. --ppm: the sound card's error. The last line is the worst case.
//
//   tick_fold_sweep [--jobs N] [--seeds N] [--rates A,B] [--snrs LIST]
//                   [--signal S] [--noise-seconds S] [--ppm P] [--voice]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

struct Options {
    int jobs = 6;
    int seeds = 3;
    std::vector<int> rates = {8000, 48000};
    std::vector<double> snrs = {0, 2, 3, 4, 6, 8, 10, 15, 20};
    double signalSeconds = 240;
    double noiseSeconds = 600;
    bool voice = false;
    double ppm = 0;
};

// An epoch's errors, in ms: their squares' sum and the worst.
struct Errors {
    double squares = 0, worst = 0;
    void add(double ms) { squares += ms * ms, worst = std::max(worst, ms); }
    void add(const Errors& o) { squares += o.squares, worst = std::max(worst, o.worst); }
    // "rms worst" over `count`, or "-      -" with none.
    void print(char* text, size_t size, int count) const {
        if (count > 0) std::snprintf(text, size, "%.4f %7.4f", std::sqrt(squares / count), worst);
    }
};

struct Run {
    int rate;
    wwvgen::Station station;
    double snr;
    int seed;
    // Results.
    double firstAt = -1;
    Errors middle, newest, sent;
    int judged = 0, reported = 0, unlocked = 0;
    std::vector<float> snrDb;
};

float noiseRms(double snrDb, int rate) {
    return static_cast<float>(
        std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

wwvgen::Config configFor(const Options& o, int rate, wwvgen::Station station, int seed) {
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(station);
    cfg.voice = o.voice;
    cfg.sampleRate = rate;
    cfg.seed = static_cast<uint64_t>(seed);
    cfg.startUtcMs += 30000 + 173 * seed;
    cfg.clockPpm = o.ppm;
    return cfg;
}

DecoderOptions offline() {
    DecoderOptions d;
    d.checkSystemClock = false;
    return d;
}

// The true tick nearest `epoch`, in samples from it.
double errorSamples(const std::vector<double>& marks, double epoch) {
    auto it = std::lower_bound(marks.begin(), marks.end(), epoch);
    double best = 1e300;
    if (it != marks.end()) best = *it - epoch;
    if (it != marks.begin() && std::fabs(*(it - 1) - epoch) < std::fabs(best)) best = *(it - 1) - epoch;
    return best;
}

void runOne(const Options& o, Run& r) {
    wwvgen::Config cfg = configFor(o, r.rate, r.station, r.seed);
    cfg.durationSeconds = o.signalSeconds;
    cfg.noiseRms = noiseRms(r.snr, r.rate);
    wwvgen::Generator gen(cfg);
    const int k = r.station == wwvgen::Station::Wwvh ? 1 : 0;
    WwvDecoder dec(static_cast<float>(r.rate), offline());
    const int n = r.rate / 100;
    std::vector<float> block(n);
    std::vector<double> marks;
    int64_t blocks = 0;
    const double msPerSample = 1000.0 / r.rate;
    while (gen.render(block.data(), n) == static_cast<size_t>(n)) {
        dec.pushSamples(block.data(), n);
        if (++blocks % 100 != 0) continue;
        for (size_t i = marks.size(); i < gen.truth().seconds.size(); ++i)
            marks.push_back(gen.truth().seconds[i].stationMarks[k]);
        const FoldedEpoch& f = dec.foldedEpoch(k);
        if (f.found() && !dec.secondsPhase(k).locked()) ++r.unlocked;
        if (f.found() && r.firstAt < 0) r.firstAt = blocks / 100.0;
        if (r.firstAt < 0) continue;
        ++r.judged;
        if (!f.found()) continue;
        ++r.reported;
        r.snrDb.push_back(f.snrDb);
        const auto errorMs = [&](double epoch) {
            return std::fabs(errorSamples(marks, epoch)) * msPerSample;
        };
        r.middle.add(errorMs(f.sample));
        r.newest.add(errorMs(f.newestSample));
        r.sent.add(errorMs(f.epochNear(marks.back())));
    }
}

// Seconds of noise alone with a report.
int noiseReports(const Options& o, int rate, int seed) {
    wwvgen::Config cfg = configFor(o, rate, wwvgen::Station::Wwv, seed);
    cfg.durationSeconds = o.noiseSeconds;
    cfg.noiseRms = noiseRms(10, rate);
    cfg.dropouts = {{0, o.noiseSeconds + 1}};
    wwvgen::Generator gen(cfg);
    WwvDecoder dec(static_cast<float>(rate), offline());
    const int n = rate / 100;
    std::vector<float> block(n);
    int reports = 0;
    int64_t blocks = 0;
    while (gen.render(block.data(), n) == static_cast<size_t>(n)) {
        dec.pushSamples(block.data(), n);
        if (++blocks % 100 == 0) reports += dec.foldedEpoch(0).found() + dec.foldedEpoch(1).found();
    }
    return reports;
}

template <typename T>
bool parseList(const char* text, std::vector<T>& out) {
    out.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::atof(item.c_str())));
    return !out.empty();
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--jobs" && more)
            o.jobs = std::atoi(argv[++i]);
        else if (a == "--seeds" && more)
            o.seeds = std::atoi(argv[++i]);
        else if (a == "--rates" && more) {
            if (!parseList(argv[++i], o.rates)) return false;
        } else if (a == "--snrs" && more) {
            if (!parseList(argv[++i], o.snrs)) return false;
        } else if (a == "--signal" && more)
            o.signalSeconds = std::atof(argv[++i]);
        else if (a == "--noise-seconds" && more)
            o.noiseSeconds = std::atof(argv[++i]);
        else if (a == "--ppm" && more)
            o.ppm = std::atof(argv[++i]);
        else if (a == "--voice")
            o.voice = true;
        else
            return false;
    }
    return o.jobs > 0 && o.seeds > 0;
}

float median(std::vector<float> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Worst {
    double error = 0, newest = 0, sent = 0, first = 0;
    int missing = 0, unlocked = 0;
};

void printRow(const Options& o, const std::vector<Run>& runs, Worst& w) {
    std::vector<float> first, snr;
    Errors middle, newest, sent;
    int judged = 0, reported = 0, unlocked = 0;
    for (const Run& r : runs) {
        unlocked += r.unlocked;
        if (r.firstAt < 0) continue;
        first.push_back(static_cast<float>(r.firstAt));
        middle.add(r.middle);
        newest.add(r.newest);
        sent.add(r.sent);
        judged += r.judged;
        reported += r.reported;
        snr.insert(snr.end(), r.snrDb.begin(), r.snrDb.end());
    }
    const Run& r0 = runs.front();
    char firstText[32] = "-", errText[48] = "-      -", newText[48] = "-      -",
         sentText[48] = "-      -", heldText[16] = "-";
    if (!first.empty()) {
        const float last = *std::max_element(first.begin(), first.end());
        std::snprintf(firstText, sizeof firstText, "%.0f/%.0f", median(first), last);
        middle.print(errText, sizeof errText, reported);
        newest.print(newText, sizeof newText, reported);
        sent.print(sentText, sizeof sentText, reported);
        std::snprintf(heldText, sizeof heldText, "%.0f%%", 100.0 * reported / std::max(judged, 1));
        w.first = std::max(w.first, static_cast<double>(last));
    }
    w.error = std::max(w.error, middle.worst);
    w.newest = std::max(w.newest, newest.worst);
    w.sent = std::max(w.sent, sent.worst);
    w.missing += o.seeds - static_cast<int>(first.size());
    w.unlocked += unlocked;
    std::printf("%5d %-5s %5.1f  %2zu/%-2d %-9s %-15s %-15s %-15s %5s %5.1f %d\n", r0.rate,
                r0.station == wwvgen::Station::Wwvh ? "WWVH" : "WWV", r0.snr, first.size(),
                o.seeds, firstText, errText, newText, sentText, heldText, median(snr), unlocked);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: tick_fold_sweep [--jobs N] [--seeds N] [--rates A,B] [--snrs LIST] "
                     "[--signal S] [--noise-seconds S] [--ppm P] [--voice]\n");
        return 2;
    }
    std::vector<Run> runs;
    for (int rate : o.rates)
        for (wwvgen::Station st : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh})
            for (double snr : o.snrs)
                for (int seed = 1; seed <= o.seeds; ++seed) {
                    Run r{};
                    r.rate = rate;
                    r.station = st;
                    r.snr = snr;
                    r.seed = seed;
                    runs.push_back(r);
                }
    const size_t noiseRuns = o.noiseSeconds > 0 ? o.rates.size() * o.seeds : 0;
    std::vector<int> noise(noiseRuns, 0);
    const size_t total = runs.size() + noiseRuns;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < o.jobs; ++j)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < total;) {
                if (i < runs.size()) {
                    runOne(o, runs[i]);
                } else {
                    const size_t m = i - runs.size();
                    noise[m] = noiseReports(o, o.rates[m / o.seeds], static_cast<int>(m % o.seeds) + 1);
                }
            }
        });
    for (std::thread& w : workers) w.join();

    std::printf("# %d seeds, signal %.0f s, card %+.1f ppm%s\n", o.seeds, o.signalSeconds, o.ppm,
                o.voice ? ", voice" : "");
    std::printf("# rate stn   snr  found first s   middle rms/max   newest rms/max    sent rms/max  held   snr unlocked\n");
    Worst w;
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        while (j < runs.size() && runs[j].rate == runs[i].rate &&
               runs[j].station == runs[i].station && runs[j].snr == runs[i].snr)
            ++j;
        printRow(o, std::vector<Run>(runs.begin() + i, runs.begin() + j), w);
        i = j;
    }
    int reports = 0;
    for (int c : noise) reports += c;
    std::printf("# noise alone: %zu runs x %.0f s: %d seconds reported\n", noiseRuns,
                o.noiseSeconds, reports);
    std::printf("# worst: middle %.4f ms, newest %.4f ms, sent %.4f ms, first report %.0f s, %d "
                "runs without one, %d reports unlocked\n",
                w.error, w.newest, w.sent, w.first, w.missing, w.unlocked);
    return 0;
}
