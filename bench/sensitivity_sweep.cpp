// How weak can WWV get before the decoder stops decoding, and does it ever
// report a wrong frame on the way down? Drives the decoder in memory with the
// generator's audio at a range of signal-to-noise ratios and scores every
// tick, symbol and frame against the generator's ground truth.
//
// SNR here: the power of the 1 kHz tick tone (amplitude A, A^2/2) over the
// power of the white noise in a 100 Hz band, the resolution of one 10 ms
// block. The noise's RMS over the whole band follows from it and the sample
// rate: rms^2 = (A^2/2) / 10^(SNR/10) * (rate/2) / 100.
//
//   sensitivity_sweep [--from DB] [--to DB] [--seeds N] [--minutes M]
//                     [--rate HZ] [--threads N] [--out FILE.tsv]
//                     [--markdown FILE.md] [--show-wrong]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr int64_t kStartUtcMs = 1797249595000;  // 2026-12-14 11:59:55 UTC: a top of the hour
constexpr double kNoiseBandHz = 100.0;
constexpr double kTickEarly = 0.010;  // seconds a reported tick may precede the true one
constexpr double kTickLate = 0.030;   // and follow it: the block grid and a straddling tick
// A frame's second 0 may be found as late: at a low SNR the tick of second 0
// (or the minute tone) can cross the threshold a few blocks in.
constexpr double kFrameLate = 0.050;

struct Sweep {
    double fromDb = -6;
    double toDb = 20;
    int seeds = 6;
    int minutes = 12;
    int rate = 8000;
    int threads = 2;
    std::string out = "sensitivity.tsv";
    std::string markdown;  // also the table as Markdown, when given
    bool showWrong = false;
};

struct Score {
    long ticksSent = 0, ticksFound = 0;
    long secondsSent = 0, secondsRight = 0;
    long minutesSent = 0, minutesRight = 0;
    long wrongConf1 = 0, wrongConf2 = 0;   // distinct wrong frames, by their highest confidence
    long wrongTimeConf2 = 0;               // of those at 2 or more, the ones with a wrong time
    std::vector<std::string> wrongFrames;  // one line each, for --show-wrong

    void add(const Score& o) {
        ticksSent += o.ticksSent, ticksFound += o.ticksFound;
        secondsSent += o.secondsSent, secondsRight += o.secondsRight;
        minutesSent += o.minutesSent, minutesRight += o.minutesRight;
        wrongConf1 += o.wrongConf1, wrongConf2 += o.wrongConf2;
        wrongTimeConf2 += o.wrongTimeConf2;
        wrongFrames.insert(wrongFrames.end(), o.wrongFrames.begin(), o.wrongFrames.end());
    }
};

struct Job {
    bool real;
    double snrDb;
    uint64_t seed;
};

float noiseRmsFor(double snrDb, const wwvgen::Config& cfg) {
    const double tickPower = cfg.tickAmplitude * cfg.tickAmplitude / 2.0;
    const double bandPower = tickPower / std::pow(10.0, snrDb / 10.0);
    return static_cast<float>(std::sqrt(bandPower * (cfg.sampleRate / 2.0) / kNoiseBandHz));
}

// What the decoder said and where in the audio (sample positions).
struct Reported {
    struct Symbol {
        double secondStart;
        int value;
    };
    struct Frame {
        WwvTime frame;
        double frameStart;  // the decoder's second 0 of the frame
        double position;    // samples consumed when it was reported
        long long utc;      // the decoder's running UTC then
    };
    std::vector<double> ticks;
    std::vector<Symbol> symbols;
    std::vector<Frame> frames;
};

class Recorder {
public:
    Recorder(WwvDecoder& decoder, Reported& reported) : m_decoder(decoder), m_reported(reported) {
        decoder.m_onTick = [this](int64_t t) { m_reported.ticks.push_back(double(t)); };
        decoder.m_onBit = [this](int value, int) {
            m_reported.symbols.push_back({double(m_decoder.secondStartSample()), value});
        };
        decoder.m_onFrame = [this](const WwvTime& f) {
            m_reported.frames.push_back({f, double(m_decoder.frameStartSample()),
                                         double(m_decoder.samplesProcessed()),
                                         m_decoder.currentUtc()});
        };
    }

private:
    WwvDecoder& m_decoder;
    Reported& m_reported;
};

Reported decode(const wwvgen::Config& cfg, wwvgen::Truth& truth) {
    wwvgen::Generator generator(cfg);
    WwvDecoder decoder(static_cast<float>(cfg.sampleRate), DecoderOptions{false, 1});
    Reported reported;
    Recorder recorder(decoder, reported);
    std::vector<float> buffer(4096);
    while (size_t n = generator.render(buffer.data(), buffer.size())) {
        decoder.pushSamples(buffer.data(), static_cast<int>(n));
    }
    truth = generator.truth();
    return reported;
}

// The true UTC, in seconds, at a sample position.
double truthUtcAt(const wwvgen::Truth& truth, double position, double samplesPerSecond) {
    auto after = std::upper_bound(
        truth.seconds.begin(), truth.seconds.end(), position,
        [](double p, const wwvgen::SecondTruth& s) { return p < s.samplePosition; });
    if (after == truth.seconds.begin()) {
        return truth.seconds.front().utcMs / 1000.0 -
               (truth.seconds.front().samplePosition - position) / samplesPerSecond;
    }
    const wwvgen::SecondTruth& s = *(after - 1);
    return s.utcMs / 1000.0 + (position - s.samplePosition) / samplesPerSecond;
}

const wwvgen::SecondTruth* nearestSecond(const wwvgen::Truth& truth, double position,
                                         double samplesPerSecond) {
    const double utc = truthUtcAt(truth, position, samplesPerSecond);
    const int64_t ms = std::llround(utc) * 1000;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        if (s.utcMs == ms) return &s;
    }
    return nullptr;
}

// The minute tone replaces the tick at second 0 and is a 1500 Hz tone at
// the top of the hour, where no 1 kHz tick is sent.
bool tickSent(const wwvgen::Config& cfg, const wwvgen::SecondTruth& s) {
    const int64_t utc = s.utcMs / 1000;
    const int position = static_cast<int>(utc % 60);
    if (cfg.minuteTone && utc % 3600 == 0) return false;
    return !(cfg.skipTicks29And59 && (position == 29 || position == 59));
}

void scoreTicks(const wwvgen::Config& cfg, const wwvgen::Truth& truth, const Reported& r,
                double sps, Score& score) {
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        if (!tickSent(cfg, s) || s.samplePosition < 2.0 * sps) continue;  // the decoder warms up
        ++score.ticksSent;
        auto first =
            std::lower_bound(r.ticks.begin(), r.ticks.end(), s.samplePosition - kTickEarly * sps);
        score.ticksFound += first != r.ticks.end() && *first <= s.samplePosition + kTickLate * sps;
    }
}

// A second read several times keeps its strongest reading, as the decoder
// does; one never measured counts as unreadable.
void scoreSeconds(const wwvgen::Truth& truth, const Reported& r, double sps, Score& score) {
    std::map<int64_t, int> stored;
    for (const Reported::Symbol& symbol : r.symbols) {
        const wwvgen::SecondTruth* s = nearestSecond(truth, symbol.secondStart, sps);
        if (s == nullptr || std::fabs(symbol.secondStart - s->samplePosition) > 0.05 * sps)
            continue;
        auto it = stored.find(s->utcMs);
        const bool measured = symbol.value >= 0 && symbol.value <= 2;
        if (it == stored.end()) {
            stored[s->utcMs] = symbol.value;
        } else if (measured && (it->second == 3 || symbol.value > it->second)) {
            it->second = symbol.value;
        }
    }
    const double end = truth.seconds.back().samplePosition;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        if (s.symbol > 2 || s.samplePosition < 2.0 * sps || s.samplePosition >= end) continue;
        ++score.secondsSent;
        auto it = stored.find(s.utcMs);
        score.secondsRight += it != stored.end() && it->second == s.symbol;
    }
}

enum class Verdict { Right, OtherBitsWrong, TimeWrong };

// A frame's time is right when it names a minute that was sent, starts where
// that minute started, and the running UTC it comes with is the true UTC to
// the second. Its other bits (DUT1, DST, leap second) do not set the clock.
Verdict judge(const Reported::Frame& f, const wwvgen::Truth& truth, double sps,
              int64_t& minuteUtc) {
    const WwvTime& w = f.frame;
    for (const wwvgen::FrameTruth& t : truth.frames) {
        if (w.minute != t.minute || w.hour != t.hour || w.dayOfYear != t.dayOfYear ||
            w.year != t.year) {
            continue;
        }
        minuteUtc = t.minuteUtcSeconds;
        const double offset = (f.frameStart - t.samplePosition) / sps;
        const double lag = truthUtcAt(truth, f.position, sps) - static_cast<double>(f.utc);
        const bool placed = offset > -kTickEarly && offset < kFrameLate && lag > -kTickEarly &&
                            lag < 1.0 + kFrameLate;
        if (!placed) return Verdict::TimeWrong;
        const bool sameBits = std::lround(w.dut1 * 10) == std::lround(t.dut1 * 10) &&
                              w.dst == t.dst && w.leapSecond == t.leapSecond;
        return sameBits ? Verdict::Right : Verdict::OtherBitsWrong;
    }
    return Verdict::TimeWrong;
}

std::string clockText(double utc) {
    const double secondOfDay = std::fmod(utc, 86400.0);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%06.3f", int(secondOfDay / 3600),
                  int(std::fmod(secondOfDay, 3600.0) / 60), std::fmod(secondOfDay, 60.0));
    return text;
}

std::string describeWrong(const Reported::Frame& f, int confidence, const wwvgen::Truth& truth,
                          double sps) {
    const WwvTime& w = f.frame;
    char text[256];
    std::snprintf(text, sizeof text,
                  "reported %02d:%02d day %03d year %02d DUT1 %+.1f dst %d leap %d conf %d, "
                  "frame start at true %s, reported %.3f s into the audio at decoder UTC %s "
                  "(true %s)",
                  w.hour, w.minute, w.dayOfYear, w.year, w.dut1, w.dst, int(w.leapSecond),
                  confidence, clockText(truthUtcAt(truth, f.frameStart, sps)).c_str(),
                  f.position / sps, clockText(double(f.utc)).c_str(),
                  clockText(truthUtcAt(truth, f.position, sps)).c_str());
    return text;
}

void scoreFrames(const wwvgen::Truth& truth, const Reported& r, double sps, double total,
                 Score& score) {
    std::set<int64_t> decoded;
    struct Wrong {
        int confidence = 0;
        bool timeWrong = false;
        const Reported::Frame* first = nullptr;
    };
    std::map<std::tuple<int, int, int, int, long, int, bool, long long>, Wrong> wrong;
    for (const Reported::Frame& f : r.frames) {
        int64_t minuteUtc = 0;
        const Verdict verdict = judge(f, truth, sps, minuteUtc);
        if (verdict == Verdict::Right) {
            decoded.insert(minuteUtc);
            continue;
        }
        const WwvTime& w = f.frame;
        const auto key =
            std::make_tuple(w.minute, w.hour, w.dayOfYear, w.year, std::lround(w.dut1 * 10), w.dst,
                            w.leapSecond, std::llround(f.frameStart));
        Wrong& seen = wrong[key];
        if (seen.first == nullptr) seen.first = &f;
        seen.confidence = std::max(seen.confidence, w.confidence);
        seen.timeWrong = seen.timeWrong || verdict == Verdict::TimeWrong;
    }
    for (const auto& entry : wrong) {
        const Wrong& w = entry.second;
        (w.confidence >= 2 ? score.wrongConf2 : score.wrongConf1)++;
        if (w.confidence >= 2 && w.timeWrong) ++score.wrongTimeConf2;
        score.wrongFrames.push_back(describeWrong(*w.first, w.confidence, truth, sps));
    }
    // A minute counts when all of it and the measurement of its last second
    // are in the audio.
    for (const wwvgen::FrameTruth& t : truth.frames) {
        if (t.samplePosition < 2.0 * sps || t.samplePosition + 60.0 * sps > total) continue;
        ++score.minutesSent;
        score.minutesRight += decoded.count(t.minuteUtcSeconds);
    }
}

wwvgen::Config configFor(const Job& job, const Sweep& sweep) {
    wwvgen::Config cfg;
    cfg.sampleRate = sweep.rate;
    cfg.startUtcMs = kStartUtcMs;
    cfg.durationSeconds = 60.0 * sweep.minutes + 5.0;
    cfg.seed = job.seed;
    if (job.real) cfg.enableRealBroadcast();
    cfg.noiseRms = noiseRmsFor(job.snrDb, cfg);
    return cfg;
}

Score runJob(const Job& job, const Sweep& sweep) {
    const wwvgen::Config cfg = configFor(job, sweep);
    wwvgen::Truth truth;
    const Reported reported = decode(cfg, truth);
    const double sps = cfg.sampleRate;
    const double total = cfg.durationSeconds * sps;
    Score score;
    scoreTicks(cfg, truth, reported, sps, score);
    scoreSeconds(truth, reported, sps, score);
    scoreFrames(truth, reported, sps, total, score);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s %.0f dB seed %llu: ", job.real ? "real" : "clean",
                  job.snrDb, static_cast<unsigned long long>(job.seed));
    for (std::string& line : score.wrongFrames) line = prefix + line;
    return score;
}

bool parseArgs(int argc, char** argv, Sweep& s) {
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--show-wrong") {
            s.showWrong = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[i + 1];
        if (name == "--from")
            s.fromDb = std::atof(v);
        else if (name == "--to")
            s.toDb = std::atof(v);
        else if (name == "--seeds")
            s.seeds = std::atoi(v);
        else if (name == "--minutes")
            s.minutes = std::atoi(v);
        else if (name == "--rate")
            s.rate = std::atoi(v);
        else if (name == "--threads")
            s.threads = std::atoi(v);
        else if (name == "--out")
            s.out = v;
        else if (name == "--markdown")
            s.markdown = v;
        else
            return false;
    }
    return s.seeds > 0 && s.minutes > 0 && s.rate >= 1000 && s.threads > 0 && s.toDb >= s.fromDb;
}

std::vector<Job> plan(const Sweep& s) {
    std::vector<Job> jobs;
    for (bool real : {false, true}) {
        for (double db = s.fromDb; db <= s.toDb + 1e-9; db += 1.0) {
            for (int seed = 1; seed <= s.seeds; ++seed) {
                jobs.push_back({real, db, static_cast<uint64_t>(seed)});
            }
        }
    }
    return jobs;
}

std::vector<Score> runAll(const std::vector<Job>& jobs, const Sweep& sweep) {
    std::vector<Score> scores(jobs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) scores[i] = runJob(jobs[i], sweep);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < sweep.threads; ++t) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    return scores;
}

double share(long part, long whole) { return whole > 0 ? double(part) / double(whole) : 0.0; }

// One model at one SNR, every seed together.
struct Row {
    bool real;
    double snrDb, noiseRms;
    double ticks, seconds, minutes;
    Score total;
};

std::vector<Row> summarize(const std::vector<Job>& jobs, const std::vector<Score>& scores,
                           const Sweep& sweep) {
    std::vector<Row> rows;
    for (size_t i = 0; i < jobs.size(); i += sweep.seeds) {
        Row row{jobs[i].real,
                jobs[i].snrDb,
                noiseRmsFor(jobs[i].snrDb, configFor(jobs[i], sweep)),
                0,
                0,
                0,
                Score{}};
        for (int k = 0; k < sweep.seeds; ++k) row.total.add(scores[i + k]);
        row.ticks = share(row.total.ticksFound, row.total.ticksSent);
        row.seconds = share(row.total.secondsRight, row.total.secondsSent);
        row.minutes = share(row.total.minutesRight, row.total.minutesSent);
        rows.push_back(row);
    }
    return rows;
}

// The lowest SNR at which the share of minutes decoded reaches `level`,
// interpolated between the two steps around it; NaN when it never does.
double snrForMinutes(const std::vector<Row>& rows, bool real, double level) {
    const Row* below = nullptr;
    for (const Row& row : rows) {
        if (row.real != real) continue;
        if (row.minutes >= level) {
            if (below == nullptr) return row.snrDb;
            return below->snrDb + (level - below->minutes) / (row.minutes - below->minutes) *
                                      (row.snrDb - below->snrDb);
        }
        below = &row;
    }
    return std::nan("");
}

void writeTsv(const std::vector<Row>& rows, const std::string& path) {
    FILE* tsv = std::fopen(path.c_str(), "w");
    if (tsv == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(tsv,
                 "model\tsnr_db\tnoise_rms\tticks\tseconds\tminutes\tminutes_sent\t"
                 "wrong_conf1\twrong_conf2\twrong_time_conf2\n");
    for (const Row& r : rows) {
        std::fprintf(tsv, "%s\t%.0f\t%.4f\t%.4f\t%.4f\t%.4f\t%ld\t%ld\t%ld\t%ld\n",
                     r.real ? "real" : "clean", r.snrDb, r.noiseRms, r.ticks, r.seconds, r.minutes,
                     r.total.minutesSent, r.total.wrongConf1, r.total.wrongConf2,
                     r.total.wrongTimeConf2);
    }
    std::fclose(tsv);
}

void printTable(const std::vector<Row>& rows, bool showWrong) {
    std::printf("%-6s %7s %9s %7s %8s %8s %6s %7s %7s %7s\n", "model", "SNR dB", "noise", "ticks",
                "seconds", "minutes", "sent", "wrong1", "wrong2+", "time2+");
    for (const Row& r : rows) {
        std::printf("%-6s %7.0f %9.4f %6.1f%% %7.1f%% %7.1f%% %6ld %7ld %7ld %7ld\n",
                    r.real ? "real" : "clean", r.snrDb, r.noiseRms, 100 * r.ticks, 100 * r.seconds,
                    100 * r.minutes, r.total.minutesSent, r.total.wrongConf1, r.total.wrongConf2,
                    r.total.wrongTimeConf2);
        if (!showWrong) continue;
        for (const std::string& line : r.total.wrongFrames) std::printf("    %s\n", line.c_str());
    }
    for (bool real : {false, true}) {
        std::printf("%s: 50%% of minutes at %.1f dB, 95%% at %.1f dB\n", real ? "real" : "clean",
                    snrForMinutes(rows, real, 0.5), snrForMinutes(rows, real, 0.95));
    }
}

// Both models side by side, one line per SNR step, for docs/sensitivity.md.
void writeMarkdown(const std::vector<Row>& rows, const std::string& path) {
    FILE* md = std::fopen(path.c_str(), "w");
    if (md == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(md,
                 "| SNR dB | clean: ticks | seconds | minutes | wrong c1 | wrong c2+ (time) "
                 "| real: ticks | seconds | minutes | wrong c1 | wrong c2+ (time) |\n");
    std::fprintf(md, "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const size_t half = rows.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        std::fprintf(md, "| %.0f", rows[i].snrDb);
        for (const Row* r : {&rows[i], &rows[half + i]}) {
            std::fprintf(md, " | %.1f%% | %.1f%% | %.1f%% | %ld | %ld (%ld)", 100 * r->ticks,
                         100 * r->seconds, 100 * r->minutes, r->total.wrongConf1,
                         r->total.wrongConf2, r->total.wrongTimeConf2);
        }
        std::fprintf(md, " |\n");
    }
    std::fprintf(md, "\n| model | 50%% of minutes | 95%% of minutes |\n|---|---:|---:|\n");
    for (bool real : {false, true}) {
        std::fprintf(md, "| %s | %.1f dB | %.1f dB |\n", real ? "real broadcast" : "clean",
                     snrForMinutes(rows, real, 0.5), snrForMinutes(rows, real, 0.95));
    }
    std::fclose(md);
}

}  // namespace

int main(int argc, char** argv) {
    Sweep sweep;
    if (!parseArgs(argc, argv, sweep)) {
        std::fprintf(stderr,
                     "usage: %s [--from DB] [--to DB] [--seeds N] [--minutes M] [--rate HZ] "
                     "[--threads N] [--out FILE.tsv] [--markdown FILE.md] [--show-wrong]\n",
                     argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Job> jobs = plan(sweep);
    const std::vector<Row> rows = summarize(jobs, runAll(jobs, sweep), sweep);
    writeTsv(rows, sweep.out);
    if (!sweep.markdown.empty()) writeMarkdown(rows, sweep.markdown);
    printTable(rows, sweep.showWrong);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu runs of %d min at %d Hz in %.0f s\n", jobs.size(), sweep.minutes, sweep.rate,
                took);
    return 0;
}
