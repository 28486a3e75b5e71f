// How often does the time decided across minutes have the right time, at a
// margin it trusts, where each minute read on its own does not? Drives the
// decoder in memory with the generator's audio at a range of SNRs (the scale
// of docs/sensitivity.md), steady and faded, and after every minute asks the
// decision for the time (MinuteDecision::decide) beside what today's
// per-minute reading reported.
//
//   minute_decision_sweep [--from DB] [--to DB] [--step DB] [--snr DB,DB] [--seeds N]
//                         [--minutes M] [--fade-db DB] [--fade-period S]
//                         [--fade-snr DB,DB] [--models nist,wwvh] [--threads N]
//                         [--show-wrong MARGIN] [--trust MARGIN] [--voice 1]
//                         [--start-ms UNIX_MS]
//
// Per minute sent (its second 0 at least 2 s into the audio, the whole minute
// and the next second 0 in it), judged 1.5 s after its end:
//   per-minute  today's reading reported that minute, its time right
//   decided     the decision names the minute just begun, its time right
//               and its margin trusted (confidenceOfMargin >= 2)
//   wrong       the decision trusted a wrong time: must stay 0
//   untrusted   the decision's time was right, its margin too small
//   after 5     decided, of the minutes after the first five of a run
//   wrong margin  the largest margin a wrong time had (untrusted or not)
// (--trust: trusted from that margin on, to see what another rule would do)
//   first trusted the median, over the runs, of the audio heard (in s) when
//               the decision first named the right time at a trusted margin
//               ("-": in fewer than half the runs at all)
//   by 10 min   the runs in which it did so within the first 600 s
// A fade whose period divides the minute (10 s) has its bottoms on the same
// seconds of every minute, in every run: some bit of the time there is only
// ever heard some 20 dB down, and a time that differs from the truth in that
// bit alone can be told from it by little more than a nat a minute. Any
// other period (--fade-period 13) moves them from minute to minute.
// Models: "nist" (WWV in the NIST layout with every sound but the voice) and
// "wwvh" (the same from WWVH), as bench/sensitivity_sweep.cpp has them;
// --voice 1 adds the voice. "hf": both stations, each Rayleigh-faded, with
// static crashes (not in the default list).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/minute_decision.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr int64_t kStartUtcMs = 1797249595000;  // 2026-12-14 11:59:55 UTC
constexpr double kNoiseBandHz = 100.0;
// Where a second 0 may be stamped against the true one: the tracker's block
// grid, its stamp's lag; a second off is another time.
constexpr double kPlacedSeconds = 0.2;

struct Sweep {
    double fromDb = 4, toDb = 14, stepDb = 2;
    int seeds = 8, minutes = 15, threads = 4;
    double fadeDb = 20, fadePeriod = 10;
    std::vector<double> fadeSnrs{20};
    std::vector<double> snrs;  // the steady runs', in place of from, to and step
    std::vector<std::string> models{"nist", "wwvh"};
    double showWrong = -1;  // prints each wrong time with a margin above this
    double trust = -1;      // trusts from this margin on, in place of the decoder's rule
    double voice = 0;       // 1: the voice announcements too
    double startMs = kStartUtcMs;  // the audio's first sample, in Unix ms
};

struct Job {
    std::string model;
    double snrDb;
    bool faded;
    uint64_t seed;
};

struct Score {
    long minutes = 0, perMinute = 0, decided = 0, wrong = 0, untrusted = 0;
    long laterMinutes = 0, laterDecided = 0;  // after the first five
    double wrongMargin = 0;                   // the largest a wrong time had
    double decideSeconds = 0;
    long decisions = 0;
    // Per run: the audio heard when the right time was first trusted, in s
    // (infinite: never).
    std::vector<double> firstTrusted;
    void add(const Score& o) {
        firstTrusted.insert(firstTrusted.end(), o.firstTrusted.begin(), o.firstTrusted.end());
        minutes += o.minutes, perMinute += o.perMinute, decided += o.decided;
        wrong += o.wrong, untrusted += o.untrusted;
        laterMinutes += o.laterMinutes, laterDecided += o.laterDecided;
        wrongMargin = std::max(wrongMargin, o.wrongMargin);
        decideSeconds += o.decideSeconds, decisions += o.decisions;
    }
};

float noiseRmsFor(double snrDb, const wwvgen::Config& cfg) {
    const double tickPower = cfg.tickAmplitude * cfg.tickAmplitude / 2.0;
    const double bandPower = tickPower / std::pow(10.0, snrDb / 10.0);
    return static_cast<float>(std::sqrt(bandPower * (cfg.sampleRate / 2.0) / kNoiseBandHz));
}

wwvgen::Config configFor(const Job& job, const Sweep& sweep) {
    wwvgen::Config cfg;
    cfg.sampleRate = 8000;
    cfg.startUtcMs = static_cast<int64_t>(sweep.startMs);
    cfg.durationSeconds = 60.0 * sweep.minutes + 5.0;
    cfg.seed = job.seed;
    const bool hf = job.model == "hf";
    cfg.enableNistBroadcast(hf                     ? wwvgen::Station::Both
                            : job.model == "wwvh" ? wwvgen::Station::Wwvh
                                                  : wwvgen::Station::Wwv);
    cfg.voice = sweep.voice != 0;
    if (hf) {
        // Both stations, WWVH 6 ms later and 3 dB down, each Rayleigh-faded,
        // and static crashes: the sky as it is.
        cfg.secondStationDelayMs = 6, cfg.secondStationLevelDb = -3;
        cfg.rayleighDopplerHz = 0.1, cfg.crashesPerMinute = 6;
    }
    if (job.faded) cfg.fadeDepthDb = sweep.fadeDb, cfg.fadePeriodSeconds = sweep.fadePeriod;
    cfg.noiseRms = noiseRmsFor(job.snrDb, cfg);
    return cfg;
}

const wwvgen::FrameTruth* minuteStartingAt(const wwvgen::Truth& truth, double sample, double rate) {
    for (const wwvgen::FrameTruth& f : truth.frames) {
        if (std::fabs(f.samplePosition - sample) <= kPlacedSeconds * rate) return &f;
    }
    return nullptr;
}

bool sameTime(const WwvTime& w, const wwvgen::FrameTruth& t) {
    return w.minute == t.minute && w.hour == t.hour && w.dayOfYear == t.dayOfYear &&
           w.year == t.year;
}

Score runJob(const Job& job, const Sweep& sweep) {
    const wwvgen::Config cfg = configFor(job, sweep);
    wwvgen::Truth truth;
    const std::vector<float> audio = wwvgen::generate(cfg, &truth);
    const double rate = cfg.sampleRate;
    // Everything the decoder stamps follows the station's own seconds.
    const int station = job.model == "wwvh" ? 1 : 0;
    const double delay = truth.seconds.empty() ? 0.0
                                               : truth.seconds.front().stationMarks[station] -
                                                     truth.seconds.front().samplePosition;
    WwvDecoder decoder(static_cast<float>(rate), DecoderOptions{false, 1});
    std::vector<int64_t> readMinutes;  // today's: the true minutes read right
    decoder.m_onFrame = [&](const WwvTime& w) {
        const double start = decoder.frameStartSample() - (std::isfinite(delay) ? delay : 0.0);
        const wwvgen::FrameTruth* t = minuteStartingAt(truth, start, rate);
        if (t != nullptr && sameTime(w, *t)) readMinutes.push_back(t->minuteUtcSeconds);
    };
    Score score;
    score.firstTrusted.push_back(INFINITY);
    size_t pushed = 0;
    for (const wwvgen::FrameTruth& f : truth.frames) {
        const double judgedAt = f.samplePosition + 61.5 * rate;
        if (f.samplePosition < 2.0 * rate || judgedAt > static_cast<double>(audio.size())) continue;
        const size_t until = static_cast<size_t>(judgedAt);
        decoder.pushSamples(audio.data() + pushed, static_cast<int>(until - pushed));
        pushed = until;
        ++score.minutes;
        score.perMinute +=
            std::count(readMinutes.begin(), readMinutes.end(), f.minuteUtcSeconds) > 0;
        const auto begun = std::chrono::steady_clock::now();
        const TimeDecision d = decoder.decideAcrossMinutes();
        score.decideSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        ++score.decisions;
        if (!d.found) continue;
        const double start =
            static_cast<double>(d.startSample) - (std::isfinite(delay) ? delay : 0.0);
        const wwvgen::FrameTruth* t = minuteStartingAt(truth, start, rate);
        const bool right = t != nullptr && t->minuteUtcSeconds == d.minuteUtc &&
                           t->minuteUtcSeconds == f.minuteUtcSeconds + 60;
        const bool trusted =
            sweep.trust >= 0 ? d.margin >= sweep.trust : confidenceOfMargin(d.margin) >= 2;
        const bool later = score.minutes > 5;
        score.laterMinutes += later;
        if (trusted && right) ++score.decided, score.laterDecided += later;
        if (trusted && right && std::isinf(score.firstTrusted[0]))
            score.firstTrusted[0] = judgedAt / rate;
        if (!right) score.wrongMargin = std::max(score.wrongMargin, d.margin);
        if (!right && sweep.showWrong >= 0 && d.margin > sweep.showWrong) {
            std::fprintf(stderr,
                         "%s %.0f dB%s seed %llu minute %ld: %02d:%02d day %03d year %02d margin "
                         "%.1f, its second 0 %s\n",
                         job.model.c_str(), job.snrDb, job.faded ? " faded" : "",
                         static_cast<unsigned long long>(job.seed), score.minutes, d.hour, d.minute,
                         d.dayOfYear, d.year, d.margin,
                         t != nullptr ? "a true second 0" : "no true second 0");
        }
        if (trusted && !right) {
            ++score.wrong;
            std::fprintf(stderr, "%s %.0f dB%s seed %llu: trusted %02d:%02d day %d margin %.1f\n",
                         job.model.c_str(), job.snrDb, job.faded ? " faded" : "",
                         static_cast<unsigned long long>(job.seed), d.hour, d.minute, d.dayOfYear,
                         d.margin);
        }
        if (!trusted && right) ++score.untrusted;
    }
    return score;
}

std::vector<double> parseList(const char* text) {
    std::vector<double> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::atof(item.c_str()));
    return values;
}

bool parseArgs(int argc, char** argv, Sweep& s) {
    int seeds = s.seeds, minutes = s.minutes, threads = s.threads;
    const struct {
        const char* name;
        double* value;
    } numbers[] = {{"--from", &s.fromDb},         {"--to", &s.toDb},
                   {"--step", &s.stepDb},         {"--fade-db", &s.fadeDb},
                   {"--fade-period", &s.fadePeriod}, {"--show-wrong", &s.showWrong},
                   {"--trust", &s.trust},         {"--voice", &s.voice},
                   {"--start-ms", &s.startMs}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        bool known = false;
        for (const auto& n : numbers) {
            if (a == n.name) *n.value = std::atof(v), known = true;
        }
        if (a == "--seeds") seeds = std::atoi(v), known = true;
        if (a == "--minutes") minutes = std::atoi(v), known = true;
        if (a == "--threads") threads = std::atoi(v), known = true;
        if (a == "--fade-snr") s.fadeSnrs = parseList(v), known = true;
        if (a == "--snr") s.snrs = parseList(v), known = true;
        if (a == "--models") {
            s.models.clear();
            std::stringstream in(v);
            for (std::string m; std::getline(in, m, ',');) s.models.push_back(m);
            known = true;
        }
        if (!known) return false;
    }
    s.seeds = seeds, s.minutes = minutes, s.threads = threads;
    return argc % 2 == 1 && s.stepDb > 0 && s.seeds > 0 && s.minutes > 1 && s.threads > 0;
}

std::vector<double> steadySnrs(const Sweep& sweep) {
    if (!sweep.snrs.empty()) return sweep.snrs;
    std::vector<double> snrs;
    for (double snr = sweep.fromDb; snr <= sweep.toDb + 1e-9; snr += sweep.stepDb)
        snrs.push_back(snr);
    return snrs;
}

std::string percent(long part, long whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%5.1f %%", whole > 0 ? 100.0 * part / whole : 0.0);
    return text;
}

// The median of the runs' first trusted times, or "-".
std::string medianFirst(std::vector<double> firsts) {
    std::sort(firsts.begin(), firsts.end());
    char text[16] = "      -";
    if (!firsts.empty() && std::isfinite(firsts[(firsts.size() - 1) / 2]))
        std::snprintf(text, sizeof text, "%7.0f", firsts[(firsts.size() - 1) / 2]);
    return text;
}

long within(const std::vector<double>& firsts, double seconds) {
    return std::count_if(firsts.begin(), firsts.end(), [&](double s) { return s <= seconds; });
}

}  // namespace

int main(int argc, char** argv) {
    Sweep sweep;
    if (!parseArgs(argc, argv, sweep)) {
        std::fprintf(stderr, "usage: see the head of bench/minute_decision_sweep.cpp\n");
        return 2;
    }
    std::vector<Job> jobs;
    for (const std::string& model : sweep.models) {
        for (double snr : steadySnrs(sweep)) {
            for (int k = 1; k <= sweep.seeds; ++k) jobs.push_back({model, snr, false, uint64_t(k)});
        }
        if (sweep.fadeDb <= 0) continue;
        for (double snr : sweep.fadeSnrs) {
            for (int k = 1; k <= sweep.seeds; ++k) jobs.push_back({model, snr, true, uint64_t(k)});
        }
    }
    std::vector<Score> scores(jobs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < sweep.threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < jobs.size();) scores[i] = runJob(jobs[i], sweep);
        });
    }
    for (std::thread& t : pool) t.join();

    std::printf("%d seeds per step, %d minutes per run, judged after each minute\n", sweep.seeds,
                sweep.minutes);
    std::printf(
        "model  SNR dB  fade    minutes  per-minute  decided  after 5  untrusted  trusted wrong  "
        "wrong margin  first trusted  by 10 min\n");
    Score total;
    for (size_t i = 0; i < jobs.size();) {
        Score step;
        size_t j = i;
        for (; j < jobs.size() && jobs[j].model == jobs[i].model &&
               jobs[j].snrDb == jobs[i].snrDb && jobs[j].faded == jobs[i].faded;
             ++j) {
            step.add(scores[j]);
        }
        char fade[16] = "-";
        if (jobs[i].faded)
            std::snprintf(fade, sizeof fade, "%.0f/%gs", sweep.fadeDb, sweep.fadePeriod);
        std::printf("%-5s  %6.1f  %-7s %7ld     %s  %s  %s    %s  %13ld  %12.1f  %13s    %s\n",
                    jobs[i].model.c_str(), jobs[i].snrDb, fade, step.minutes,
                    percent(step.perMinute, step.minutes).c_str(),
                    percent(step.decided, step.minutes).c_str(),
                    percent(step.laterDecided, step.laterMinutes).c_str(),
                    percent(step.untrusted, step.minutes).c_str(), step.wrong, step.wrongMargin,
                    medianFirst(step.firstTrusted).c_str(),
                    percent(within(step.firstTrusted, 600.0),
                            static_cast<long>(step.firstTrusted.size()))
                        .c_str());
        total.add(step);
        i = j;
    }
    std::printf(
        "trusted wrong times: %ld in %ld minutes (largest margin of a wrong time %.1f); a decision "
        "takes %.1f ms on average\n",
        total.wrong, total.minutes, total.wrongMargin,
        total.decisions > 0 ? 1e3 * total.decideSeconds / total.decisions : 0.0);
    return total.wrong == 0 ? 0 : 1;
}
