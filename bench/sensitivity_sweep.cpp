// How weak can WWV or WWVH get before the decoder stops decoding, and does it
// ever report a wrong frame on the way down? Drives the decoder in memory with
// the generator's audio at a range of signal-to-noise ratios and scores every
// tick, symbol and frame against the generator's ground truth. A second,
// smaller set of runs holds the SNR and fades the signal quickly instead. A
// third, when asked for, sends the NIST layout's WWV as complex baseband
// whose carrier alone fades, and reads each run's I/Q twice: through the
// front end's synchronous detector and through its envelope detector.
//
// SNR here: the power of the 1 kHz tick tone (amplitude A, A^2/2) over the
// power of the white noise in a 100 Hz band, the resolution of one 10 ms
// block. The noise's RMS over the whole band follows from it and the sample
// rate: rms^2 = (A^2/2) / 10^(SNR/10) * (rate/2) / 100.
//
//   sensitivity_sweep [--from DB] [--to DB] [--seeds N] [--minutes M]
//                     [--rate HZ] [--threads N] [--out FILE.tsv]
//                     [--markdown FILE.md] [--show-wrong]
//                     [--models clean,real,nist,wwvh] [--nist-seeds N]
//                     [--fade-db DB] [--fade-period S] [--fade-snr DB,DB]
//                     [--fade-models nist,wwvh] [--fade-seeds N]
//                     [--iq-snr DB,DB] [--iq-seeds N] [--iq-rate HZ]
//                     [--iq-fade-db DB] [--iq-fade-period S]
//
// Models: "clean" (ticks and the 100 Hz code, classic layout), "real" (the
// classic layout with the broadcast's other sounds), "nist" (WWV in the NIST
// layout with every sound but the voice) and "wwvh" (the same from WWVH).
// --nist-seeds sets the seeds per step of the two NIST models (default:
// --seeds). The fade runs use --minutes too; --fade-db 0 leaves them out.
// The I/Q runs (none unless --iq-snr names their SNRs) use --minutes too. Their
// SNR is the audio's, as the synchronous detector hands it to the decoder
// while the carrier is at its full level: the noise in each of I and Q is the
// carrier's amplitude times the audio's noise at the I/Q rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "decoder/iq_demodulator.h"
#include "decoder/wwvdecoder.h"
#include "wwvgen.h"

namespace {

constexpr int64_t kStartUtcMs = 1797249595000;  // 2026-12-14 11:59:55 UTC: a top of the hour
constexpr double kNoiseBandHz = 100.0;
constexpr double kTickEarly = 0.010;  // seconds a reported tick may precede the true one
constexpr double kTickLate = 0.030;   // and follow it: the block grid and a straddling tick
// A frame's second 0 may be found as late: at a low SNR the tick of second 0
// (or the minute tone) can cross the threshold a few blocks in.
constexpr double kFrameLate = 0.050;

enum class Model { Clean, Real, Nist, Wwvh };
constexpr Model kModels[] = {Model::Clean, Model::Real, Model::Nist, Model::Wwvh};

const char* nameOf(Model m) {
    switch (m) {
        case Model::Clean:
            return "clean";
        case Model::Real:
            return "real";
        case Model::Nist:
            return "nist";
        case Model::Wwvh:
            return "wwvh";
    }
    return "?";
}

// How the audio reaches the decoder: as audio, or as I/Q through one of the
// front end's two detectors.
enum class Detector { Audio, Synchronous, Envelope };

const char* nameOf(Detector d) {
    switch (d) {
        case Detector::Audio:
            return "audio";
        case Detector::Synchronous:
            return "synchronous";
        case Detector::Envelope:
            return "envelope";
    }
    return "?";
}

constexpr float kIqCarrier = 0.4f;
constexpr int kIqFrames = 8192;

// The station whose ticks the model sends: 0 WWV, 1 WWVH.
int stationOf(Model m) { return m == Model::Wwvh ? 1 : 0; }

struct Sweep {
    double fromDb = -6;
    double toDb = 20;
    int seeds = 6;
    int nistSeeds = 0;  // 0: as many as seeds
    int minutes = 12;
    int rate = 8000;
    int threads = 2;
    std::vector<Model> models{std::begin(kModels), std::end(kModels)};
    double fadeDb = 20;
    double fadePeriod = 10;
    std::vector<double> fadeSnrs{30, 20};
    std::vector<Model> fadeModels{Model::Nist, Model::Wwvh};
    int fadeSeeds = 8;
    std::vector<double> iqSnrs;  // none: no I/Q runs
    int iqSeeds = 8;
    int iqRate = 12000;  // a KiwiSDR's
    double iqFadeDb = 25;
    double iqFadePeriod = 10;
    std::string out = "sensitivity.tsv";
    std::string markdown;  // also the table as Markdown, when given
    bool showWrong = false;

    int seedsFor(Model m) const {
        const bool nist = m == Model::Nist || m == Model::Wwvh;
        return nist && nistSeeds > 0 ? nistSeeds : seeds;
    }
};

struct Score {
    long ticksSent = 0, ticksFound = 0;
    long secondsSent = 0, secondsRight = 0;
    long minutesSent = 0, minutesRight = 0;
    long wrongConf1 = 0, wrongConf2 = 0;   // distinct wrong frames, by their highest confidence
    long wrongTimeConf2 = 0;               // of those at 2 or more, the ones with a wrong time
    long lockLosses = 0;                   // I/Q: times the carrier loop lost its lock
    long long audioSamples = 0, lockedSamples = 0;  // I/Q: the audio, and of it while locked
    std::vector<std::string> wrongFrames;  // one line each, for --show-wrong

    void add(const Score& o) {
        ticksSent += o.ticksSent, ticksFound += o.ticksFound;
        secondsSent += o.secondsSent, secondsRight += o.secondsRight;
        minutesSent += o.minutesSent, minutesRight += o.minutesRight;
        wrongConf1 += o.wrongConf1, wrongConf2 += o.wrongConf2;
        wrongTimeConf2 += o.wrongTimeConf2;
        lockLosses += o.lockLosses;
        audioSamples += o.audioSamples, lockedSamples += o.lockedSamples;
        wrongFrames.insert(wrongFrames.end(), o.wrongFrames.begin(), o.wrongFrames.end());
    }
};

struct Job {
    Model model;
    double snrDb;
    uint64_t seed;
    bool faded;  // the sweep's fade, or a steady level
    Detector detector = Detector::Audio;

    bool sameStep(const Job& o) const {
        return model == o.model && snrDb == o.snrDb && faded == o.faded && detector == o.detector;
    }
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
        decoder.m_onTick = [this](double t) { m_reported.ticks.push_back(t); };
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

// The decoder counts audio samples, the truth I/Q samples: the front end's
// audio sample n is I/Q sample n * decimation.
void toIqSamples(double decimation, Reported& r) {
    for (double& t : r.ticks) t *= decimation;
    for (Reported::Symbol& symbol : r.symbols) symbol.secondStart *= decimation;
    for (Reported::Frame& f : r.frames) f.frameStart *= decimation, f.position *= decimation;
}

Reported decodeIq(const wwvgen::Config& cfg, const wwvgen::IqConfig& iq, Detector detector,
                  wwvgen::Truth& truth, Score& score) {
    wwvgen::IqGenerator generator(cfg, iq);
    IqDemodulator demod(cfg.sampleRate, iq.carrierOffsetHz, kIqFrames);
    demod.forceEnvelope(detector == Detector::Envelope);
    WwvDecoder decoder(static_cast<float>(demod.audioRate()), DecoderOptions{false, 1});
    Reported reported;
    Recorder recorder(decoder, reported);
    std::vector<float> frames(2 * static_cast<size_t>(kIqFrames));
    std::vector<float> audio(static_cast<size_t>(demod.maxAudio()));
    while (size_t n = generator.render(frames.data(), kIqFrames)) {
        const int made = demod.demodulate(frames.data(), static_cast<int>(n), audio.data());
        decoder.pushSamples(audio.data(), made);
        score.audioSamples += made;
        if (demod.locked()) score.lockedSamples += made;
    }
    score.lockLosses = demod.lockLosses();
    truth = generator.truth();
    toIqSamples(demod.decimation(), reported);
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
// does; one never measured counts as unreadable. The NIST layout's second 0,
// sent without a pulse, counts when read so.
void scoreSeconds(const wwvgen::Truth& truth, const Reported& r, double sps, Score& score) {
    std::map<int64_t, int> stored;
    for (const Reported::Symbol& symbol : r.symbols) {
        const wwvgen::SecondTruth* s = nearestSecond(truth, symbol.secondStart, sps);
        if (s == nullptr || std::fabs(symbol.secondStart - s->samplePosition) > 0.05 * sps)
            continue;
        auto it = stored.find(s->utcMs);
        if (it == stored.end()) {
            stored[s->utcMs] = symbol.value;
            continue;
        }
        const bool stronger = it->second <= frames::kMarker && symbol.value <= frames::kMarker &&
                              symbol.value > it->second;
        if (it->second == frames::kUnreadable || stronger) it->second = symbol.value;
    }
    const double end = truth.seconds.back().samplePosition;
    for (const wwvgen::SecondTruth& s : truth.seconds) {
        const bool sent = s.symbol <= frames::kMarker || s.symbol == frames::kNoPulse;
        if (!sent || s.samplePosition < 2.0 * sps || s.samplePosition >= end) continue;
        ++score.secondsSent;
        auto it = stored.find(s.utcMs);
        score.secondsRight += it != stored.end() && it->second == s.symbol;
    }
}

enum class Verdict { Right, OtherBitsWrong, TimeWrong };

// A frame's time is right when it names a minute that was sent, starts where
// that minute started, and the running UTC it comes with is the true UTC to
// the second. Its other bits (DUT1, DST, leap second) do not set the clock.
// A frame naming the wrong station has its time right all the same.
Verdict judge(const Reported::Frame& f, const wwvgen::Truth& truth, double sps, int station,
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
                              w.dst == t.dst && w.leapSecond == t.leapSecond &&
                              w.station == station;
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
                  "reported %02d:%02d day %03d year %02d DUT1 %+.1f dst %d leap %d %s conf %d, "
                  "frame start at true %s, reported %.3f s into the audio at decoder UTC %s "
                  "(true %s)",
                  w.hour, w.minute, w.dayOfYear, w.year, w.dut1, w.dst, int(w.leapSecond),
                  w.station == 1 ? "WWVH" : "WWV", confidence,
                  clockText(truthUtcAt(truth, f.frameStart, sps)).c_str(), f.position / sps,
                  clockText(double(f.utc)).c_str(),
                  clockText(truthUtcAt(truth, f.position, sps)).c_str());
    return text;
}

void scoreFrames(const wwvgen::Truth& truth, const Reported& r, double sps, double total,
                 int station, Score& score) {
    std::set<int64_t> decoded;
    struct Wrong {
        int confidence = 0;
        bool timeWrong = false;
        const Reported::Frame* first = nullptr;
    };
    std::map<std::tuple<int, int, int, int, long, int, bool, int, long long>, Wrong> wrong;
    for (const Reported::Frame& f : r.frames) {
        int64_t minuteUtc = 0;
        const Verdict verdict = judge(f, truth, sps, station, minuteUtc);
        if (verdict == Verdict::Right) {
            decoded.insert(minuteUtc);
            continue;
        }
        const WwvTime& w = f.frame;
        const auto key =
            std::make_tuple(w.minute, w.hour, w.dayOfYear, w.year, std::lround(w.dut1 * 10), w.dst,
                            w.leapSecond, w.station, std::llround(f.frameStart));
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
    if (job.model == Model::Real) cfg.enableRealBroadcast();
    if (job.model == Model::Nist) cfg.enableNistBroadcast(wwvgen::Station::Wwv);
    if (job.model == Model::Wwvh) cfg.enableNistBroadcast(wwvgen::Station::Wwvh);
    // The voice would spawn espeak-ng for every minute of every run.
    cfg.voice = false;
    if (job.faded) {
        cfg.fadeDepthDb = sweep.fadeDb;
        cfg.fadePeriodSeconds = sweep.fadePeriod;
    }
    if (job.detector != Detector::Audio) {
        cfg.sampleRate = sweep.iqRate;
        cfg.noiseRms = kIqCarrier * noiseRmsFor(job.snrDb, cfg);
        return cfg;
    }
    cfg.noiseRms = noiseRmsFor(job.snrDb, cfg);
    return cfg;
}

// The carrier sits where the radio was tuned, and fades on its own.
wwvgen::IqConfig iqConfigFor(const Sweep& sweep) {
    wwvgen::IqConfig iq;
    iq.carrierAmplitude = kIqCarrier;
    iq.carrierFadeDepthDb = sweep.iqFadeDb;
    iq.carrierFadePeriodSeconds = sweep.iqFadePeriod;
    return iq;
}

// Scoring runs on the generator's time base; a station heard with a delay
// has its seconds later by that much, and so has everything the decoder
// reports from its ticks.
void moveToTimeBase(const wwvgen::Truth& truth, int station, Reported& r) {
    if (truth.seconds.empty()) return;
    const wwvgen::SecondTruth& s = truth.seconds.front();
    const double delay = s.stationMarks[station] - s.samplePosition;
    if (!std::isfinite(delay) || delay == 0) return;
    for (double& t : r.ticks) t -= delay;
    for (Reported::Symbol& symbol : r.symbols) symbol.secondStart -= delay;
    for (Reported::Frame& f : r.frames) f.frameStart -= delay, f.position -= delay;
}

Score runJob(const Job& job, const Sweep& sweep) {
    const wwvgen::Config cfg = configFor(job, sweep);
    wwvgen::Truth truth;
    Score score;
    Reported reported = job.detector == Detector::Audio
                            ? decode(cfg, truth)
                            : decodeIq(cfg, iqConfigFor(sweep), job.detector, truth, score);
    const int station = stationOf(job.model);
    moveToTimeBase(truth, station, reported);
    const double sps = cfg.sampleRate;
    const double total = cfg.durationSeconds * sps;
    scoreTicks(cfg, truth, reported, sps, score);
    scoreSeconds(truth, reported, sps, score);
    scoreFrames(truth, reported, sps, total, station, score);
    char prefix[96];
    const std::string detector =
        job.detector == Detector::Audio ? "" : std::string(" iq ") + nameOf(job.detector);
    std::snprintf(prefix, sizeof prefix, "%s%s%s %.0f dB seed %llu: ", nameOf(job.model),
                  job.faded ? " faded" : "", detector.c_str(), job.snrDb,
                  static_cast<unsigned long long>(job.seed));
    for (std::string& line : score.wrongFrames) line = prefix + line;
    return score;
}

bool parseModels(const std::string& list, std::vector<Model>& models) {
    models.clear();
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        auto known = std::find_if(std::begin(kModels), std::end(kModels),
                                  [&](Model m) { return name == nameOf(m); });
        if (known == std::end(kModels)) return false;
        models.push_back(*known);
    }
    return true;
}

std::vector<double> parseNumbers(const std::string& list) {
    std::vector<double> numbers;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) numbers.push_back(std::atof(item.c_str()));
    return numbers;
}

bool parseOption(const std::string& name, const char* v, Sweep& s) {
    if (name == "--from")
        s.fromDb = std::atof(v);
    else if (name == "--to")
        s.toDb = std::atof(v);
    else if (name == "--seeds")
        s.seeds = std::atoi(v);
    else if (name == "--nist-seeds")
        s.nistSeeds = std::atoi(v);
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
    else if (name == "--models")
        return parseModels(v, s.models);
    else if (name == "--fade-models")
        return parseModels(v, s.fadeModels);
    else if (name == "--fade-db")
        s.fadeDb = std::atof(v);
    else if (name == "--fade-period")
        s.fadePeriod = std::atof(v);
    else if (name == "--fade-snr")
        s.fadeSnrs = parseNumbers(v);
    else if (name == "--fade-seeds")
        s.fadeSeeds = std::atoi(v);
    else if (name == "--iq-snr")
        s.iqSnrs = parseNumbers(v);
    else if (name == "--iq-seeds")
        s.iqSeeds = std::atoi(v);
    else if (name == "--iq-rate")
        s.iqRate = std::atoi(v);
    else if (name == "--iq-fade-db")
        s.iqFadeDb = std::atof(v);
    else if (name == "--iq-fade-period")
        s.iqFadePeriod = std::atof(v);
    else
        return false;
    return true;
}

bool parseArgs(int argc, char** argv, Sweep& s) {
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--show-wrong") {
            s.showWrong = true;
            --i;
            continue;
        }
        if (i + 1 >= argc || !parseOption(name, argv[i + 1], s)) return false;
    }
    return s.seeds > 0 && s.nistSeeds >= 0 && s.fadeSeeds > 0 && s.minutes > 0 && s.rate >= 1000 &&
           s.threads > 0 && s.toDb >= s.fromDb && s.fadeDb >= 0 && s.fadePeriod > 0 &&
           s.iqSeeds > 0 && s.iqRate >= 8000 && s.iqFadeDb >= 0 && s.iqFadePeriod > 0;
}

// The same I/Q, seed for seed, through either detector; SNR by SNR.
void planIq(const Sweep& s, std::vector<Job>& jobs) {
    for (double db : s.iqSnrs) {
        for (Detector detector : {Detector::Synchronous, Detector::Envelope}) {
            for (int seed = 1; seed <= s.iqSeeds; ++seed) {
                jobs.push_back({Model::Nist, db, static_cast<uint64_t>(seed), false, detector});
            }
        }
    }
}

// The steady sweep model by model, then the fade runs, then the I/Q runs;
// each step's seeds stay together.
std::vector<Job> plan(const Sweep& s) {
    std::vector<Job> jobs;
    for (Model model : s.models) {
        for (double db = s.fromDb; db <= s.toDb + 1e-9; db += 1.0) {
            for (int seed = 1; seed <= s.seedsFor(model); ++seed) {
                jobs.push_back({model, db, static_cast<uint64_t>(seed), false});
            }
        }
    }
    if (s.fadeDb > 0) {
        for (Model model : s.fadeModels) {
            for (double db : s.fadeSnrs) {
                for (int seed = 1; seed <= s.fadeSeeds; ++seed) {
                    jobs.push_back({model, db, static_cast<uint64_t>(seed), true});
                }
            }
        }
    }
    planIq(s, jobs);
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

// One model at one SNR, steady or faded, every seed together.
struct Row {
    Model model;
    bool faded;
    Detector detector;
    double snrDb, noiseRms;
    int seeds;
    double ticks, seconds, minutes;
    Score total;
};

// The TSV's model column: the model, and for the fade runs the fade, so that
// a reader of the steady sweep's rows can pass over them.
std::string labelOf(const Row& r, const Sweep& sweep) {
    if (r.detector != Detector::Audio) {
        char text[64];
        std::snprintf(text, sizeof text, "%s-iq-%s", nameOf(r.model), nameOf(r.detector));
        return text;
    }
    if (!r.faded) return nameOf(r.model);
    char text[64];
    std::snprintf(text, sizeof text, "%s-fade%.0fdB%.0fs", nameOf(r.model), sweep.fadeDb,
                  sweep.fadePeriod);
    return text;
}

std::vector<Row> summarize(const std::vector<Job>& jobs, const std::vector<Score>& scores,
                           const Sweep& sweep) {
    std::vector<Row> rows;
    for (size_t i = 0; i < jobs.size();) {
        const Job& job = jobs[i];
        Row row{};
        row.model = job.model;
        row.faded = job.faded;
        row.detector = job.detector;
        row.snrDb = job.snrDb;
        row.noiseRms = configFor(job, sweep).noiseRms;
        for (; i < jobs.size() && jobs[i].sameStep(job); ++i, ++row.seeds) row.total.add(scores[i]);
        row.ticks = share(row.total.ticksFound, row.total.ticksSent);
        row.seconds = share(row.total.secondsRight, row.total.secondsSent);
        row.minutes = share(row.total.minutesRight, row.total.minutesSent);
        rows.push_back(row);
    }
    return rows;
}

std::vector<const Row*> stepsOf(const std::vector<Row>& rows, Model model, bool faded) {
    std::vector<const Row*> steps;
    for (const Row& row : rows) {
        if (row.model == model && row.faded == faded && row.detector == Detector::Audio)
            steps.push_back(&row);
    }
    return steps;
}

// The lowest SNR at which the share of minutes decoded reaches `level`,
// interpolated between the two steps around it; NaN when it never does.
double snrForMinutes(const std::vector<Row>& rows, Model model, double level) {
    const Row* below = nullptr;
    for (const Row* row : stepsOf(rows, model, false)) {
        if (row->minutes >= level) {
            if (below == nullptr) return row->snrDb;
            return below->snrDb + (level - below->minutes) / (row->minutes - below->minutes) *
                                      (row->snrDb - below->snrDb);
        }
        below = row;
    }
    return std::nan("");
}

void writeTsv(const std::vector<Row>& rows, const Sweep& sweep) {
    FILE* tsv = std::fopen(sweep.out.c_str(), "w");
    if (tsv == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", sweep.out.c_str());
        return;
    }
    std::fprintf(tsv,
                 "model\tsnr_db\tnoise_rms\tticks\tseconds\tminutes\tminutes_sent\t"
                 "wrong_conf1\twrong_conf2\twrong_time_conf2\n");
    for (const Row& r : rows) {
        if (r.detector != Detector::Audio) continue;  // the plot reads the audio's runs
        std::fprintf(tsv, "%s\t%.0f\t%.4f\t%.4f\t%.4f\t%.4f\t%ld\t%ld\t%ld\t%ld\n",
                     labelOf(r, sweep).c_str(), r.snrDb, r.noiseRms, r.ticks, r.seconds, r.minutes,
                     r.total.minutesSent, r.total.wrongConf1, r.total.wrongConf2,
                     r.total.wrongTimeConf2);
    }
    std::fclose(tsv);
}

void printTable(const std::vector<Row>& rows, const Sweep& sweep) {
    std::printf("%-22s %7s %9s %7s %8s %8s %6s %7s %7s %7s\n", "model", "SNR dB", "noise", "ticks",
                "seconds", "minutes", "sent", "wrong1", "wrong2+", "time2+");
    for (const Row& r : rows) {
        std::printf("%-22s %7.0f %9.4f %6.1f%% %7.1f%% %7.1f%% %6ld %7ld %7ld %7ld\n",
                    labelOf(r, sweep).c_str(), r.snrDb, r.noiseRms, 100 * r.ticks, 100 * r.seconds,
                    100 * r.minutes, r.total.minutesSent, r.total.wrongConf1, r.total.wrongConf2,
                    r.total.wrongTimeConf2);
        if (!sweep.showWrong) continue;
        for (const std::string& line : r.total.wrongFrames) std::printf("    %s\n", line.c_str());
    }
    for (Model model : sweep.models) {
        std::printf("%s: 50%% of minutes at %.1f dB, 95%% at %.1f dB\n", nameOf(model),
                    snrForMinutes(rows, model, 0.5), snrForMinutes(rows, model, 0.95));
    }
    for (const Row& r : rows) {
        if (!r.faded) continue;
        std::printf("%s faded %.0f dB every %.0f s at %.0f dB: %.1f%% of minutes\n",
                    nameOf(r.model), sweep.fadeDb, sweep.fadePeriod, r.snrDb, 100 * r.minutes);
    }
    for (const Row& r : rows) {
        if (r.detector == Detector::Audio) continue;
        std::printf("%s iq %s, carrier faded %.0f dB every %.0f s, at %.0f dB: %.1f%% of minutes",
                    nameOf(r.model), nameOf(r.detector), sweep.iqFadeDb, sweep.iqFadePeriod,
                    r.snrDb, 100 * r.minutes);
        if (r.detector == Detector::Synchronous) {
            std::printf(", loop locked %.1f%%",
                        100 * share(r.total.lockedSamples, r.total.audioSamples));
        }
        std::printf("\n");
    }
}

const char* modelTitle(Model m) {
    switch (m) {
        case Model::Clean:
            return "clean";
        case Model::Real:
            return "real broadcast";
        case Model::Nist:
            return "NIST layout, WWV";
        case Model::Wwvh:
            return "NIST layout, WWVH";
    }
    return "?";
}

// Models side by side, one line per SNR step.
void writeSideBySide(FILE* md, const std::vector<Row>& rows, const std::vector<Model>& models) {
    std::vector<std::vector<const Row*>> steps;
    std::fprintf(md, "| SNR dB");
    for (Model model : models) {
        steps.push_back(stepsOf(rows, model, false));
        std::fprintf(md, " | %s: ticks | seconds | minutes | wrong c1 | wrong c2+ (time)",
                     nameOf(model));
    }
    std::fprintf(md, " |\n|---:");
    for (size_t k = 0; k < models.size(); ++k) std::fprintf(md, "|---:|---:|---:|---:|---:");
    std::fprintf(md, "|\n");
    for (size_t i = 0; i < steps.front().size(); ++i) {
        std::fprintf(md, "| %.0f", steps.front()[i]->snrDb);
        for (const std::vector<const Row*>& model : steps) {
            const Row* r = model[i];
            std::fprintf(md, " | %.1f%% | %.1f%% | %.1f%% | %ld | %ld (%ld)", 100 * r->ticks,
                         100 * r->seconds, 100 * r->minutes, r->total.wrongConf1,
                         r->total.wrongConf2, r->total.wrongTimeConf2);
        }
        std::fprintf(md, " |\n");
    }
    std::fprintf(md, "\n");
}

void writeFades(FILE* md, const std::vector<Row>& rows, const Sweep& sweep) {
    std::fprintf(md,
                 "| model | SNR dB | fade | seeds | minutes | seconds | ticks | wrong c1 "
                 "| wrong c2+ (time) |\n|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        if (!r.faded) continue;
        std::fprintf(md,
                     "| %s | %.0f | %.0f dB every %.0f s | %d | %.1f%% | %.1f%% | %.1f%% "
                     "| %ld | %ld (%ld) |\n",
                     modelTitle(r.model), r.snrDb, sweep.fadeDb, sweep.fadePeriod, r.seeds,
                     100 * r.minutes, 100 * r.seconds, 100 * r.ticks, r.total.wrongConf1,
                     r.total.wrongConf2, r.total.wrongTimeConf2);
    }
}

// Each SNR's I/Q through either detector, the synchronous one first. The
// envelope detector never locks a loop; its column says so.
void writeIq(FILE* md, const std::vector<Row>& rows) {
    std::fprintf(md,
                 "| SNR dB | detector | seeds | minutes | seconds | ticks | wrong c1 "
                 "| wrong c2+ (time) | loop locked | lock losses |\n"
                 "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows) {
        if (r.detector == Detector::Audio) continue;
        std::fprintf(md, "| %.0f | %s | %d | %.1f%% | %.1f%% | %.1f%% | %ld | %ld (%ld) |", r.snrDb,
                     nameOf(r.detector), r.seeds, 100 * r.minutes, 100 * r.seconds, 100 * r.ticks,
                     r.total.wrongConf1, r.total.wrongConf2, r.total.wrongTimeConf2);
        if (r.detector == Detector::Synchronous) {
            std::fprintf(md, " %.1f%% | %ld |\n",
                         100 * share(r.total.lockedSamples, r.total.audioSamples),
                         r.total.lockLosses);
        } else {
            std::fprintf(md, " - | - |\n");
        }
    }
}

// The models two by two, their 50 % and 95 % points, then the fade runs and
// the I/Q runs; for docs/sensitivity.md.
void writeMarkdown(const std::vector<Row>& rows, const Sweep& sweep) {
    FILE* md = std::fopen(sweep.markdown.c_str(), "w");
    if (md == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", sweep.markdown.c_str());
        return;
    }
    for (size_t i = 0; i < sweep.models.size(); i += 2) {
        const auto first = sweep.models.begin() + i;
        writeSideBySide(md, rows, {first, first + std::min<size_t>(2, sweep.models.size() - i)});
    }
    std::fprintf(md,
                 "| model | seeds per step | 50%% of minutes | 95%% of minutes |\n"
                 "|---|---:|---:|---:|\n");
    for (Model model : sweep.models) {
        std::fprintf(md, "| %s | %d | %.1f dB | %.1f dB |\n", modelTitle(model),
                     sweep.seedsFor(model), snrForMinutes(rows, model, 0.5),
                     snrForMinutes(rows, model, 0.95));
    }
    if (sweep.fadeDb > 0 && !sweep.fadeModels.empty()) {
        std::fprintf(md, "\n<!-- fades -->\n");
        writeFades(md, rows, sweep);
    }
    if (!sweep.iqSnrs.empty()) {
        std::fprintf(md, "\n<!-- iq -->\n");
        writeIq(md, rows);
    }
    std::fclose(md);
}

}  // namespace

int main(int argc, char** argv) {
    Sweep sweep;
    if (!parseArgs(argc, argv, sweep)) {
        std::fprintf(stderr,
                     "usage: %s [--from DB] [--to DB] [--seeds N] [--minutes M] [--rate HZ] "
                     "[--threads N] [--out FILE.tsv] [--markdown FILE.md] [--show-wrong] "
                     "[--models clean,real,nist,wwvh] [--nist-seeds N] [--fade-db DB] "
                     "[--fade-period S] [--fade-snr DB,DB] [--fade-models nist,wwvh] "
                     "[--fade-seeds N] [--iq-snr DB,DB] [--iq-seeds N] [--iq-rate HZ] "
                     "[--iq-fade-db DB] [--iq-fade-period S]\n",
                     argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Job> jobs = plan(sweep);
    const std::vector<Row> rows = summarize(jobs, runAll(jobs, sweep), sweep);
    writeTsv(rows, sweep);
    if (!sweep.markdown.empty()) writeMarkdown(rows, sweep);
    printTable(rows, sweep);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t iqRuns = sweep.iqSnrs.size() * 2 * static_cast<size_t>(sweep.iqSeeds);
    if (iqRuns == 0) {
        std::printf("%zu runs of %d min at %d Hz in %.0f s\n", jobs.size(), sweep.minutes,
                    sweep.rate, took);
    } else {
        std::printf("%zu runs of %d min at %d Hz and %zu of I/Q at %d Hz in %.0f s\n",
                    jobs.size() - iqRuns, sweep.minutes, sweep.rate, iqRuns, sweep.iqRate, took);
    }
    return 0;
}
