// How the seconds' phase from many ticks (src/seconds_phase.*) holds as the
// signal weakens, against the share of single ticks today's tick tracker
// finds in the same audio. Each run is the NIST broadcast of one station
// (tones, voice, minute tone) at one SNR on docs/sensitivity.md's scale: the
// signal for --signal seconds, then noise alone for --after seconds. The
// start moves by 173 ms a seed, so the tick falls at another place in the
// blocks each time.
//
// Per station and SNR, over the seeds:
//   acq      seconds of audio to the first lock: median and worst of the
//            runs that locked (n/seeds of them did)
//   rms/max  the locked phase's error against the generator's truth, in ms,
//            every second from the first lock to the signal's end
//   held     the share of those seconds that were locked
//   lost     seconds from the signal's end to the reported loss of lock
//            (median; "-" when some run kept its lock to the end)
//   ticks    the share of sent ticks (past the first 15 s) that today's
//            tracker reported within a block of the true one
// --ppm: the sound card's error (0 by default), which moves the tick through
// the blocks by that many us a second.
// Then noise alone (--noise-seconds each seed, both stations' units on the
// same audio): the seconds any unit claimed a lock.
//
//   seconds_phase_sweep [--jobs N] [--seeds N] [--rate HZ] [--snr FROM,TO,STEP]
//                       [--signal S] [--after S] [--noise-seconds S] [--ppm P]
//                       [--no-voice]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/seconds_phase.h"
#include "decoder/tick_tracker.h"
#include "decoder/tone_front_end.h"
#include "wwvgen.h"

namespace {

struct Options {
    int jobs = 6;
    int seeds = 3;
    int rate = 8000;
    double snrFrom = 0, snrTo = 20, snrStep = 2;
    double signalSeconds = 240;
    double afterSeconds = 120;
    double noiseSeconds = 600;
    bool voice = true;
    double ppm = 0;
};

struct Run {
    wwvgen::Station station;
    double snr;
    int seed;
    // Results.
    double acquiredAt = -1;
    double sumSquares = 0, worst = 0;
    int judged = 0, locked = 0;
    double lostAfter = -1;  // from the signal's end
    int ticksSent = 0, ticksHeard = 0;
};

float noiseRms(double snrDb, int rate) {
    return static_cast<float>(
        std::sqrt(0.125 / std::pow(10.0, snrDb / 10.0) * (rate / 2.0) / 100.0));
}

double aroundSecond(double to, double from) {
    double d = std::fmod(to - from, 1000.0);
    if (d > 500) d -= 1000;
    if (d < -500) d += 1000;
    return d;
}

bool tickSent(const wwvgen::SecondTruth& s) {
    const int64_t position = ((s.utcMs / 1000) % 60 + 60) % 60;
    return position != 0 && position != 29 && position != 59;
}

wwvgen::Config configFor(const Options& o, wwvgen::Station station, int seed) {
    wwvgen::Config cfg;
    cfg.enableNistBroadcast(station);
    cfg.voice = o.voice;
    cfg.sampleRate = o.rate;
    cfg.seed = static_cast<uint64_t>(seed);
    cfg.startUtcMs += 30000 + 173 * seed;
    cfg.clockPpm = o.ppm;
    return cfg;
}

void runOne(const Options& o, Run& r) {
    wwvgen::Config cfg = configFor(o, r.station, r.seed);
    cfg.durationSeconds = o.signalSeconds + o.afterSeconds;
    cfg.noiseRms = noiseRms(r.snr, o.rate);
    cfg.dropouts = {{o.signalSeconds, o.afterSeconds + 1}};
    wwvgen::Generator gen(cfg);
    const int k = r.station == wwvgen::Station::Wwvh ? 1 : 0;
    const int n = o.rate / 100;
    ToneFrontEnd front(static_cast<float>(o.rate), n);
    SecondsPhase phase(n);
    TickTracker tracker;
    std::vector<float> block(n);
    std::vector<int64_t> tickBlocks;
    int64_t blocks = 0;
    double truthMs = -1;
    while (gen.render(block.data(), n) == static_cast<size_t>(n)) {
        ++blocks;
        const StationPowers p = front.measure(block.data());
        if (tracker.onBlock(p.of(k)).tick) tickBlocks.push_back(tracker.secondStartBlock());
        if (!phase.onBlock(p.of(k))) continue;
        // A card off by some ppm moves the true tick through the blocks.
        if (!gen.truth().seconds.empty())
            truthMs = std::fmod(gen.truth().seconds.back().stationMarks[k] / (n / 10.0), 1000.0);
        const double t = blocks / 100.0;
        if (phase.locked() && r.acquiredAt < 0) r.acquiredAt = t;
        if (r.acquiredAt >= 0 && t <= o.signalSeconds) {
            ++r.judged;
            if (phase.locked()) {
                ++r.locked;
                const double e = std::fabs(aroundSecond(phase.tickPhaseMs(), truthMs));
                r.sumSquares += e * e;
                r.worst = std::max(r.worst, e);
            }
        }

        if (t > o.signalSeconds && r.lostAfter < 0 && r.acquiredAt >= 0 && !phase.locked())
            r.lostAfter = t - o.signalSeconds;
    }
    for (const wwvgen::SecondTruth& s : gen.truth().seconds) {
        const double mark = s.stationMarks[k];
        if (!tickSent(s) || mark < 15.0 * o.rate || mark > (o.signalSeconds - 1) * o.rate) continue;
        const int64_t b = static_cast<int64_t>(mark / n) + 1;
        ++r.ticksSent;
        r.ticksHeard += std::any_of(tickBlocks.begin(), tickBlocks.end(),
                                    [b](int64_t t) { return std::llabs(t - b) <= 1; });
    }
}

// Seconds of noise alone in which either station's unit claimed a lock.
int falseLockSeconds(const Options& o, int seed) {
    wwvgen::Config cfg = configFor(o, wwvgen::Station::Wwv, seed);
    cfg.durationSeconds = o.noiseSeconds;
    cfg.noiseRms = noiseRms(10, o.rate);
    cfg.dropouts = {{0, o.noiseSeconds + 1}};
    wwvgen::Generator gen(cfg);
    const int n = o.rate / 100;
    ToneFrontEnd front(static_cast<float>(o.rate), n);
    SecondsPhase wwv(n), wwvh(n);
    std::vector<float> block(n);
    int claimed = 0;
    while (gen.render(block.data(), n) == static_cast<size_t>(n)) {
        const StationPowers p = front.measure(block.data());
        const bool second = wwv.onBlock(p.of(0));
        wwvh.onBlock(p.of(1));
        if (second) claimed += wwv.locked() + wwvh.locked();
    }
    return claimed;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--jobs" && more)
            o.jobs = std::atoi(argv[++i]);
        else if (a == "--seeds" && more)
            o.seeds = std::atoi(argv[++i]);
        else if (a == "--rate" && more)
            o.rate = std::atoi(argv[++i]);
        else if (a == "--signal" && more)
            o.signalSeconds = std::atof(argv[++i]);
        else if (a == "--after" && more)
            o.afterSeconds = std::atof(argv[++i]);
        else if (a == "--noise-seconds" && more)
            o.noiseSeconds = std::atof(argv[++i]);
        else if (a == "--ppm" && more)
            o.ppm = std::atof(argv[++i]);
        else if (a == "--no-voice")
            o.voice = false;
        else if (a == "--snr" && more) {
            if (std::sscanf(argv[++i], "%lf,%lf,%lf", &o.snrFrom, &o.snrTo, &o.snrStep) != 3)
                return false;
        } else
            return false;
    }
    return o.jobs > 0 && o.seeds > 0 && o.rate >= 1000 && o.snrStep > 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void printRow(const Options& o, const char* station, double snr, const std::vector<Run>& runs) {
    std::vector<double> acq, lost;
    double squares = 0, worst = 0;
    int judged = 0, locked = 0, sent = 0, heard = 0;
    bool allLost = true;
    for (const Run& r : runs) {
        sent += r.ticksSent;
        heard += r.ticksHeard;
        if (r.acquiredAt < 0) continue;
        acq.push_back(r.acquiredAt);
        squares += r.sumSquares;
        worst = std::max(worst, r.worst);
        judged += r.judged;
        locked += r.locked;
        if (r.lostAfter >= 0)
            lost.push_back(r.lostAfter);
        else
            allLost = false;
    }
    char acqText[32] = "-", errText[32] = "-      -", heldText[16] = "-", lostText[16] = "-";
    if (!acq.empty()) {
        std::snprintf(acqText, sizeof acqText, "%.0f/%.0f", median(acq),
                      *std::max_element(acq.begin(), acq.end()));
        if (locked > 0)
            std::snprintf(errText, sizeof errText, "%.3f %6.3f", std::sqrt(squares / locked),
                          worst);
        std::snprintf(heldText, sizeof heldText, "%.0f%%", 100.0 * locked / std::max(judged, 1));
        if (allLost) std::snprintf(lostText, sizeof lostText, "%.0f", median(lost));
    }
    std::printf("%-5s %5.1f  %3zu/%-3d %-9s %-14s %5s %5s  %5.1f%%\n", station, snr, acq.size(),
                o.seeds, acqText, errText, heldText, lostText, 100.0 * heard / std::max(sent, 1));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: seconds_phase_sweep [--jobs N] [--seeds N] [--rate HZ] "
                     "[--snr FROM,TO,STEP] [--signal S] [--after S] [--noise-seconds S] "
                     "[--ppm P] [--no-voice]\n");
        return 2;
    }
    std::vector<Run> runs;
    for (wwvgen::Station st : {wwvgen::Station::Wwv, wwvgen::Station::Wwvh})
        for (double snr = o.snrFrom; snr <= o.snrTo + 1e-9; snr += o.snrStep)
            for (int seed = 1; seed <= o.seeds; ++seed) runs.push_back({st, snr, seed});
    std::vector<int> noiseClaims(o.seeds, 0);
    const size_t jobsTotal = runs.size() + noiseClaims.size();
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < o.jobs; ++j)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < jobsTotal;) {
                if (i < runs.size())
                    runOne(o, runs[i]);
                else
                    noiseClaims[i - runs.size()] =
                        falseLockSeconds(o, static_cast<int>(i - runs.size()) + 1);
            }
        });
    for (std::thread& w : workers) w.join();

    std::printf("# %d Hz, %d seeds, signal %.0f s then noise alone %.0f s%s\n", o.rate, o.seeds,
                o.signalSeconds, o.afterSeconds, o.voice ? "" : ", no voice");
    std::printf("#stn   snr  locked  acq s     rms    max ms   held  lost  ticks\n");
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        while (j < runs.size() && runs[j].station == runs[i].station && runs[j].snr == runs[i].snr)
            ++j;
        printRow(o, runs[i].station == wwvgen::Station::Wwvh ? "WWVH" : "WWV", runs[i].snr,
                 std::vector<Run>(runs.begin() + i, runs.begin() + j));
        i = j;
    }
    int claimed = 0;
    for (int c : noiseClaims) claimed += c;
    std::printf(
        "# noise alone: %d seeds x %.0f s, both stations' units: %d seconds claimed locked\n",
        o.seeds, o.noiseSeconds, claimed);
    return 0;
}
