// How the generator lays out time.
//
// Sample n of the recording is taken at true time n / (rate * (1 + ppm * 1e-6))
// after the first sample, so UTC second S begins at the fractional sample
// position p(S) = (S - start) * rate * (1 + ppm * 1e-6); its first sample is
// the first n >= p(S). Every tone is a function of the time since its second
// began (the station's tones are locked to the second), shifted up by the I/Q
// offset, which runs on true time since the first sample:
//
//     phase(n) = 2 pi (f * tau + iqOffset * t),   tau = t - (S - start)
//
// A second is drawn as a list of tone windows (frequency, amplitude, from, to)
// in the time since the second began; each window is rendered with a rotating
// phasor seeded exactly at its first sample, so nothing drifts over hours.
// Work proceeds in blocks aligned to absolute sample numbers and cut at second
// boundaries, which makes the output independent of how callers slice it.
//
// Each station heard has its own time base: WWVH's second S begins at
// p(S) + delay, so its windows carry their own origin, and a second of ours
// holds the end of WWVH's previous second and the start of its next. The
// voice is a window too, reading espeak-ng's speech instead of a sine, and
// so are the test signal's chirps, noise and sawtooth.
//
// The channel, in the order a signal meets it: each station through its own
// Rayleigh path, then the slow periodic fade and the drop-outs on the sum,
// then static crashes and noise, which do not fade. Hostile samples replace
// the finished floats last.
#include "wwvgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "child_output.h"
#include "voice.h"

namespace wwvgen {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int64_t kBlock = 1024;       // internal rendering block, in samples
constexpr int64_t kFadeStep = 64;      // fade gain is exact every this many samples
constexpr double kEdgeEpsilon = 1e-7;  // samples; absorbs rounding of exact boundaries

constexpr double kTickSeconds = 0.005;
constexpr double kDoubledTickSeconds = 0.100;  // the doubled tick's start
constexpr double kMinuteToneSeconds = 0.8;
constexpr double kPulseStart = 0.030;
constexpr double kBlankBefore = 0.010;
constexpr double kBlankAfter = 0.030;

// Where each station speaks, in seconds of the minute, and in what voice.
constexpr double kVoiceStart[2] = {52.5, 45.0};
constexpr double kVoiceEnd[2] = {58.0, 52.0};
const char* const kVoiceName[2] = {"en-us+m3", "en-us+f3"};

constexpr double kCrashShortest = 0.003;  // seconds
constexpr double kCrashLongest = 0.040;

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t yearOfDays(int64_t days) {
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return yoe + era * 400 + (month <= 2);
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Tenths of a second of |DUT1|, as the four BCD bits can carry them.
int dut1Tenths(double dut1) {
    const long tenths = std::lround(std::fabs(dut1) * 10.0);
    return static_cast<int>(std::min(tenths, 9L));
}

double pulseSeconds(int symbol) {
    switch (symbol) {
        case 0:
            return 0.2;
        case 1:
            return 0.5;
        case 2:
            return 0.8;
        default:
            return 0.0;
    }
}

double fraction(double x) { return x - std::floor(x); }

// splitmix64: small, fast, and the same everywhere.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform(uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

// The largest Doppler spread the fading's control rate (a gain every
// kFadeStep samples) carries cleanly.
double maxDopplerHz(double samplesPerSecond) { return samplesPerSecond / kFadeStep / 8; }

frames::FieldValues fieldValues(const FrameTruth& f) {
    // A DUT1 that rounds to zero keeps its sign, as the station sends it.
    return frames::fieldValuesOf(f.minute, f.hour, f.dayOfYear, f.year, !std::signbit(f.dut1),
                                 static_cast<int>(std::lround(std::fabs(f.dut1) * 10.0)), f.dst,
                                 f.leapSecond);
}

const frames::Layout& layoutOf(frames::LayoutId id) {
    return id == frames::LayoutId::Nist ? frames::kNist : frames::kClassic;
}

constexpr int kWwv = 0;
constexpr int kWwvh = 1;

// The 500/600 Hz tone (or 440 Hz) a station sends in a second, 0 for none.
// WWV sends 500 Hz in even minutes and 600 Hz in odd ones; WWVH the reverse.
double audioToneHz(int station, int64_t utcSecond, bool schedule) {
    const int64_t minuteNumber = floorDiv(utcSecond, 60);
    const bool evenMinute = floorMod(minuteNumber, 2) == 0;
    if (schedule) {
        const int64_t position = utcSecond - minuteNumber * 60;
        const int64_t minute = floorMod(minuteNumber, 60);
        const int64_t hour = floorMod(floorDiv(minuteNumber, 60), 24);
        if (position < 1 || position > 44 || minute == 29 || minute == 59) return 0;
        if (hour != 0 && minute == (station == kWwvh ? 1 : 2)) return 440;
    }
    return evenMinute != (station == kWwvh) ? 500.0 : 600.0;
}

// The ionospheric test signal, second by second as the stations lay it out
// over the ticks: noise bursts to find it by, a multi-tone falling 3 dB a
// second, chirps from 0 to 5 kHz long and short, up and down, and a 1 kHz
// sawtooth. A receiver's audio passes nothing above 0.45 of its sample rate,
// so nothing above that is sent.
constexpr int kTestMinute[2] = {8, 48};
constexpr int kTestFirst = 1;  // the seconds it may sound in
constexpr int kTestLast = 44;
constexpr double kTestTopHz = 5000.0;
constexpr double kMultiToneHz[4] = {2000.0, 3000.0, 4000.0, 5000.0};
constexpr double kMultiToneStepDb = 3.0;
constexpr double kShortChirpSeconds = 0.25;
constexpr double kSawtoothHz = 1000.0;
constexpr double kPassband = 0.45;

enum class TestPart : uint8_t {
    Quiet,
    Noise,
    MultiTone,
    LongUp,
    LongDown,
    ShortUp,
    ShortDown,
    Sawtooth
};

// Seconds first..last of the minute; the multi-tone steps down from first.
struct TestSpan {
    int first, last;
    TestPart part;
};
constexpr TestSpan kTestSpans[] = {
    {1, 2, TestPart::Noise},      {4, 13, TestPart::MultiTone}, {15, 16, TestPart::LongUp},
    {17, 18, TestPart::LongDown}, {19, 20, TestPart::ShortUp},  {21, 22, TestPart::ShortDown},
    {25, 28, TestPart::Sawtooth}, {30, 31, TestPart::Noise},    {33, 42, TestPart::MultiTone},
    {43, 44, TestPart::Noise},
};

struct TestSecond {
    TestPart part;
    int step;  // the multi-tone's, 0 at full level
};

TestSecond testSecond(int position) {
    for (const TestSpan& span : kTestSpans) {
        if (position >= span.first && position <= span.last) {
            return {span.part, position - span.first};
        }
    }
    return {TestPart::Quiet, 0};
}

// Signed: +n for seconds 1..n, -n for seconds 9..8+n.
int doubledTickCount(const Config& cfg) {
    if (!cfg.doubledTicks) return 0;
    const double dut1 = std::isnan(cfg.doubledTicksDut1) ? cfg.dut1 : cfg.doubledTicksDut1;
    const int n = std::min(dut1Tenths(dut1), 8);
    return std::signbit(dut1) ? -n : n;
}

bool hears(const Config& cfg, Station station) {
    return cfg.station == Station::Both || cfg.station == station;
}

}  // namespace

bool tickDoubled(int position, const Config& cfg) {
    const int n = doubledTickCount(cfg);
    return n > 0 ? position >= 1 && position <= n : position >= 9 && position <= 8 - n;
}

bool sendsTestSignal(Station station, int64_t minuteUtcSeconds, const Config& cfg) {
    if (!cfg.testSignal || station == Station::Both || !hears(cfg, station)) return false;
    const int k = station == Station::Wwvh ? kWwvh : kWwv;
    return floorMod(floorDiv(minuteUtcSeconds, 60), 60) == kTestMinute[k];
}

void Config::enableRealBroadcast() {
    minuteTone = true;
    skipTicks29And59 = true;
    audioTones = true;
    blankAroundTicks = true;
}

void Config::enableNistBroadcast(Station heard) {
    enableRealBroadcast();
    layout = frames::LayoutId::Nist;
    station = heard;
    toneSchedule = true;
    voice = true;
}

bool validate(const Config& cfg, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };
    auto bad = [](double v) { return !std::isfinite(v) || v < 0; };
    if (cfg.sampleRate < 1000 || cfg.sampleRate > 768000)
        return fail("sample rate must be 1000..768000 Hz");
    if (!std::isfinite(cfg.durationSeconds) || cfg.durationSeconds <= 0 ||
        cfg.durationSeconds > 31 * 86400.0)
        return fail("duration must be more than 0 and at most 31 days");
    if (cfg.startUtcMs < -1'000'000'000'000'000 || cfg.startUtcMs > 1'000'000'000'000'000)
        return fail("start instant out of range");
    if (bad(cfg.tickAmplitude) || bad(cfg.subcarrierAmplitude) || bad(cfg.subcarrierLowAmplitude) ||
        bad(cfg.audioToneAmplitude))
        return fail("amplitudes must be finite and not negative");
    if (bad(cfg.noiseRms)) return fail("noise RMS must be finite and not negative");
    if (!std::isfinite(cfg.iqOffsetHz) || 100.0 + cfg.iqOffsetHz <= 0 ||
        1500.0 + cfg.iqOffsetHz >= cfg.sampleRate / 2.0)
        return fail("I/Q offset must keep every tone between 0 Hz and half the sample rate");
    for (const Span& s : cfg.dropouts) {
        if (!std::isfinite(s.startSeconds) || bad(s.durationSeconds))
            return fail("drop-out spans need a finite start and a length of 0 or more");
    }
    if (bad(cfg.fadeDepthDb) || cfg.fadeDepthDb > 120) return fail("fade depth must be 0..120 dB");
    if (!std::isfinite(cfg.fadePeriodSeconds) || cfg.fadePeriodSeconds <= 0)
        return fail("fade period must be more than 0 s");
    if (!std::isfinite(cfg.clockPpm) || std::fabs(cfg.clockPpm) > 10000)
        return fail("clock offset must be within +-10000 ppm");
    if (!std::isfinite(cfg.dut1) || std::fabs(cfg.dut1) > 0.95)
        return fail("DUT1 must be within +-0.9 s");
    if (cfg.dst < 0 || cfg.dst > 3) return fail("DST status must be 0..3");
    if (cfg.layout != frames::LayoutId::Classic && cfg.layout != frames::LayoutId::Nist)
        return fail("unknown frame layout");
    // Three magnitude bits (0.1, 0.2, 0.4 s) carry no more than 0.7 s.
    if (cfg.layout == frames::LayoutId::Nist && dut1Tenths(cfg.dut1) > 7)
        return fail("DUT1 must be within +-0.7 s in the NIST layout");
    if (cfg.station != Station::Wwv && cfg.station != Station::Wwvh && cfg.station != Station::Both)
        return fail("unknown station");
    if (!std::isfinite(cfg.secondStationDelayMs) || std::fabs(cfg.secondStationDelayMs) > 500)
        return fail("second station delay must be within +-500 ms");
    if (!std::isfinite(cfg.secondStationLevelDb) || std::fabs(cfg.secondStationLevelDb) > 60)
        return fail("second station level must be within +-60 dB");
    if (bad(cfg.voiceAmplitude)) return fail("voice amplitude must be finite and not negative");
    if (cfg.voice && !programExists(cfg.espeakProgram))
        return fail(("the voice needs espeak-ng, and '" + cfg.espeakProgram +
                     "' was not found (install the espeak-ng package)"));
    if (bad(cfg.rayleighDopplerHz) ||
        (cfg.rayleighDopplerHz > 0 &&
         (cfg.rayleighDopplerHz < 0.01 || cfg.rayleighDopplerHz > maxDopplerHz(cfg.sampleRate))))
        return fail(
            "Rayleigh Doppler spread must be 0 (off) or 0.01 Hz to 1/512 of the sample rate");
    if (bad(cfg.crashesPerMinute) || cfg.crashesPerMinute > 6000)
        return fail("crashes per minute must be 0..6000");
    if (bad(cfg.crashAmplitude)) return fail("crash amplitude must be finite and not negative");
    if (!std::isnan(cfg.doubledTicksDut1) &&
        (!std::isfinite(cfg.doubledTicksDut1) || std::fabs(cfg.doubledTicksDut1) > 0.95))
        return fail("the doubled ticks' DUT1 must be within +-0.9 s");
    if (bad(cfg.testSignalAmplitude))
        return fail("test signal amplitude must be finite and not negative");
    for (const HostileSamples& h : cfg.hostileSamples) {
        if (!std::isfinite(h.atSeconds) || bad(h.durationSeconds))
            return fail("hostile samples need a finite time and a length of 0 or more");
    }
    return true;
}

FrameTruth frameFields(int64_t minuteUtcSeconds, const Config& cfg) {
    const int64_t minuteStart = floorDiv(minuteUtcSeconds, 60) * 60;
    const int64_t days = floorDiv(minuteStart, 86400);
    const int64_t secondOfDay = minuteStart - days * 86400;
    const int64_t year = yearOfDays(days);
    FrameTruth f{};
    f.minuteUtcSeconds = minuteStart;
    f.minute = static_cast<int>(secondOfDay / 60 % 60);
    f.hour = static_cast<int>(secondOfDay / 3600);
    f.dayOfYear = static_cast<int>(days - daysFromCivil(year, 1, 1) + 1);
    f.year = static_cast<int>(floorMod(year, 100));
    const int tenths = dut1Tenths(cfg.dut1);
    f.dut1 = (cfg.dut1 < 0 ? -tenths : tenths) / 10.0;
    f.dst = cfg.dst;
    f.leapSecond = cfg.leapSecondWarning;
    f.doubledTicks = doubledTickCount(cfg);
    f.testSignal = sendsTestSignal(Station::Wwv, minuteStart, cfg) ||
                   sendsTestSignal(Station::Wwvh, minuteStart, cfg);
    return f;
}

std::array<int, 60> minuteSymbols(int64_t minuteUtcSeconds, const Config& cfg) {
    std::array<int, 60> frame{};
    frames::encodeFrame(layoutOf(cfg.layout), fieldValues(frameFields(minuteUtcSeconds, cfg)),
                        frame);
    return frame;
}

// ---------------------------------------------------------------- Rayleigh fading

// A second-order Butterworth low-pass (bilinear transform) at the Doppler
// spread filters each of I and Q. The input's scale makes the output's mean
// power 1, from the filter's own impulse response; ten Doppler periods of
// noise bring the filter to its steady state before the first value.
RayleighFading::RayleighFading(uint64_t seed, double dopplerHz, double stepsPerSecond)
    : m_rng(seed) {
    const double k = std::tan(kTwoPi / 2 * dopplerHz / stepsPerSecond);
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    m_b0 = k * k * norm;
    m_b1 = 2.0 * m_b0;
    m_b2 = m_b0;
    m_a1 = 2.0 * (k * k - 1.0) * norm;
    m_a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;

    const int64_t settle = static_cast<int64_t>(std::ceil(10.0 * stepsPerSecond / dopplerHz));
    double energy = 0;
    for (int64_t n = 0; n < settle; ++n) energy += std::norm(filter(n == 0 ? 1.0 : 0.0));
    m_z1 = m_z2 = 0;
    m_scale = std::sqrt(0.5 / energy);
    for (int64_t n = 0; n < settle; ++n) next();
}

std::complex<double> RayleighFading::filter(std::complex<double> in) {
    const std::complex<double> out = m_b0 * in + m_z1;
    m_z1 = m_b1 * in - m_a1 * out + m_z2;
    m_z2 = m_b2 * in - m_a2 * out;
    return out;
}

// Two independent unit Gaussians from the polar form of Box-Muller.
std::complex<double> RayleighFading::next() {
    double x, y, r2;
    do {
        x = 2.0 * uniform(m_rng) - 1.0;
        y = 2.0 * uniform(m_rng) - 1.0;
        r2 = x * x + y * y;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double scale = m_scale * std::sqrt(-2.0 * std::log(r2) / r2);
    return filter({x * scale, y * scale});
}

// ---------------------------------------------------------------- Generator

Generator::Generator(const Config& cfg) : m_cfg(cfg), m_rng(cfg.seed) {
    std::string error;
    if (!validate(cfg, error)) return;
    m_samplesPerSecond = cfg.sampleRate * (1.0 + cfg.clockPpm * 1e-6);
    m_total = std::llround(cfg.durationSeconds * m_samplesPerSecond);
    m_second = floorDiv(cfg.startUtcMs, 1000) - 1;
    m_secondEnd = 0;
    const bool both = cfg.station == Station::Both;
    m_stationGain[kWwv] = cfg.station == Station::Wwvh ? 0.0 : 1.0;
    m_stationGain[kWwvh] = cfg.station == Station::Wwv ? 0.0
                           : both ? std::pow(10.0, cfg.secondStationLevelDb / 20.0)
                                  : 1.0;
    m_stationDelaySamples[kWwvh] =
        both ? cfg.secondStationDelayMs / 1000.0 * m_samplesPerSecond : 0;
    if (cfg.rayleighDopplerHz > 0) {
        m_stationScratch.resize(kBlock);
        for (uint64_t k : {0, 1}) {
            FadingPath path{RayleighFading(cfg.seed * 0x2545F4914F6CDD1Dull + 0x52415931 + k,
                                           cfg.rayleighDopplerHz, m_samplesPerSecond / kFadeStep)};
            path.g0 = std::abs(path.gain.next());
            path.g1 = std::abs(path.gain.next());
            path.step = 0;
            m_fading.push_back(path);
        }
    }
    m_crashRng = cfg.seed * 0x9E3779B97F4A7C15ull + 0x435241534845ull;
    if (cfg.crashesPerMinute > 0) m_nextCrash = crashGap();
    m_scratch.resize(kBlock);
    m_block.resize(kBlock);
}

double Generator::boundary(int64_t utcSecond) const {
    const double offsetMs = static_cast<double>(utcSecond * 1000 - m_cfg.startUtcMs);
    return offsetMs * m_samplesPerSecond / 1000.0;
}

int64_t Generator::firstSampleOf(int64_t utcSecond) const {
    return static_cast<int64_t>(std::ceil(boundary(utcSecond) - kEdgeEpsilon));
}

int Generator::symbolAt(int64_t utcSecond) {
    const int64_t minute = floorDiv(utcSecond, 60) * 60;
    const int position = static_cast<int>(utcSecond - minute);
    if (minute != m_frameMinute) {
        m_frameMinute = minute;
        m_frame = minuteSymbols(minute, m_cfg);
    }
    if (m_cfg.symbolOverride) {
        const int forced = m_cfg.symbolOverride(minute, position);
        if (forced >= 0 && forced <= frames::kNoPulse) return forced;
    }
    return m_frame[position];
}

void Generator::beginSecond(int64_t utcSecond) {
    m_second = utcSecond;
    m_secondStart = boundary(utcSecond);
    m_secondEnd = firstSampleOf(utcSecond + 1);

    const int64_t minute = floorDiv(utcSecond, 60) * 60;
    const int64_t first = firstSampleOf(utcSecond);
    if (first >= 0 && first < m_total) {
        SecondTruth truth{utcSecond * 1000, m_secondStart, symbolAt(utcSecond)};
        for (int k : {kWwv, kWwvh}) {
            truth.stationMarks[k] =
                m_stationGain[k] > 0 ? m_secondStart + m_stationDelaySamples[k] : std::nan("");
        }
        m_truth.seconds.push_back(truth);
        if (utcSecond == minute) {
            FrameTruth f = frameFields(minute, m_cfg);
            f.samplePosition = m_secondStart;
            m_truth.frames.push_back(f);
        }
    }

    // A delayed station's seconds straddle ours: its previous and next second
    // may reach into this one. The speech of past minutes goes with the old
    // plan (a long recording would otherwise keep every minute's).
    m_tones.clear();
    if (m_speech.size() > 8) m_speech.clear();
    for (int k : {kWwv, kWwvh}) {
        const double gain = m_stationGain[k];
        const double delay = m_stationDelaySamples[k];
        if (gain <= 0) continue;
        if (delay == 0) {
            planStation(k, utcSecond, m_secondStart, gain);
            continue;
        }
        for (int64_t s = utcSecond - 1; s <= utcSecond + 1; ++s)
            planStation(k, s, boundary(s) + delay, gain);
    }
}

void Generator::planStation(int station, int64_t utcSecond, double origin, double gain) {
    const int64_t minute = floorDiv(utcSecond, 60) * 60;
    const int position = static_cast<int>(utcSecond - minute);
    const int symbol = symbolAt(utcSecond);
    const bool hourTop = floorMod(utcSecond, 3600) == 0;
    const double tickHz = station == kWwvh ? 1200.0 : 1000.0;
    const double tickAmplitude = m_cfg.tickAmplitude * gain;
    auto add = [&](double freq, double amplitude, double from, double to) {
        m_tones.push_back({freq, amplitude, from, to, origin, station, nullptr, 0.0});
    };
    if (m_cfg.minuteTone && position == 0) {
        add(hourTop ? 1500.0 : tickHz, tickAmplitude, 0.0, kMinuteToneSeconds);
    } else if (!(m_cfg.skipTicks29And59 && (position == 29 || position == 59))) {
        add(tickHz, tickAmplitude, 0.0, kTickSeconds);
    }
    if (tickDoubled(position, m_cfg)) {
        add(tickHz, tickAmplitude, kDoubledTickSeconds, kDoubledTickSeconds + kTickSeconds);
    }

    // Tones other than the tick keep out of the zone around it when blanking.
    const double open = m_cfg.blankAroundTicks ? kBlankAfter : 0.0;
    const double close = m_cfg.blankAroundTicks ? 1.0 - kBlankBefore : 1.0;
    auto addWindow = [&](double freq, double amplitude, double from, double to) {
        from = std::max(from, open);
        to = std::min(to, close);
        if (to > from && amplitude > 0) add(freq, amplitude, from, to);
    };
    const double pulseEnd = pulseSeconds(symbol);
    const double low = m_cfg.subcarrierLowAmplitude * gain;
    if (pulseEnd > 0) {
        addWindow(100.0, low, 0.0, kPulseStart);
        addWindow(100.0, m_cfg.subcarrierAmplitude * gain, kPulseStart, pulseEnd);
        addWindow(100.0, low, pulseEnd, 1.0);
    } else {
        addWindow(100.0, low, 0.0, 1.0);
    }
    const bool testing =
        sendsTestSignal(station == kWwvh ? Station::Wwvh : Station::Wwv, minute, m_cfg) &&
        position >= kTestFirst && position <= kTestLast;
    if (testing) {
        planTestSignal(station, position, origin, gain);
    } else if (m_cfg.audioTones) {
        const double hz = audioToneHz(station, utcSecond, m_cfg.toneSchedule);
        if (hz > 0) addWindow(hz, m_cfg.audioToneAmplitude * gain, 0.0, 1.0);
    }
    if (m_cfg.voice) planVoice(station, utcSecond, origin, gain);
}

// The test signal keeps out of the zone around the tick, as every tone does.
void Generator::addTestSound(Tone tone) {
    if (m_cfg.blankAroundTicks) {
        tone.from = std::max(tone.from, kBlankAfter);
        tone.to = std::min(tone.to, 1.0 - kBlankBefore);
    }
    if (tone.to > tone.from && tone.amplitude > 0) m_tones.push_back(tone);
}

void Generator::planTestSignal(int station, int position, double origin, double gain) {
    const double peak = m_cfg.testSignalAmplitude * gain;
    const double top = kPassband * m_cfg.sampleRate - m_cfg.iqOffsetHz;
    Tone t{0.0, peak, 0.0, 1.0, origin, station, nullptr, 0.0};
    const TestSecond second = testSecond(position);
    auto chirps = [&](double from, double sweep, double seconds) {
        t.wave = Wave::Chirp;
        t.freq = from;
        t.sweep = sweep;
        for (double at = 0; at < 1.0 - 1e-9; at += seconds) {
            t.at = t.from = at;
            t.to = at + seconds;
            addTestSound(t);
        }
    };
    switch (second.part) {
        case TestPart::Quiet:
            return;
        case TestPart::Noise:
            t.wave = Wave::Noise;
            return addTestSound(t);
        case TestPart::MultiTone:
            t.amplitude = peak / 4 * std::pow(10.0, -kMultiToneStepDb * second.step / 20.0);
            for (double hz : kMultiToneHz) {
                t.freq = hz;
                if (hz < top) addTestSound(t);
            }
            return;
        case TestPart::LongUp:
            return chirps(0.0, kTestTopHz, 1.0);
        case TestPart::LongDown:
            return chirps(kTestTopHz, -kTestTopHz, 1.0);
        case TestPart::ShortUp:
            return chirps(0.0, kTestTopHz / kShortChirpSeconds, kShortChirpSeconds);
        case TestPart::ShortDown:
            return chirps(kTestTopHz, -kTestTopHz / kShortChirpSeconds, kShortChirpSeconds);
        case TestPart::Sawtooth:
            t.wave = Wave::Sawtooth;
            t.freq = kSawtoothHz;
            return addTestSound(t);
    }
}

// The announcement's part in this second, kept out of the zone around the
// tick whether or not the other tones are.
void Generator::planVoice(int station, int64_t utcSecond, double origin, double gain) {
    const int64_t minute = floorDiv(utcSecond, 60) * 60;
    const double position = static_cast<double>(utcSecond - minute);
    const double from = std::max(kVoiceStart[station] - position, kBlankAfter);
    const double to = std::min(kVoiceEnd[station] - position, 1.0 - kBlankBefore);
    if (to <= from || m_cfg.voiceAmplitude <= 0) return;
    const Speech* speech = speechFor(station, minute);
    if (!speech) return;
    m_tones.push_back({0.0, m_cfg.voiceAmplitude * gain, from, to, origin, station, speech,
                       position - kVoiceStart[station]});
}

// A failure is reported once and leaves silence.
const Speech* Generator::speechFor(int station, int64_t minuteUtcSeconds) {
    const FrameTruth next = frameFields(minuteUtcSeconds + 60, m_cfg);
    const std::string text = announcement(next.hour, next.minute);
    const std::string key = std::string(kVoiceName[station]) + "\n" + text;
    auto it = m_speech.find(key);
    if (it == m_speech.end()) {
        std::string error;
        auto speech = sharedSpeech(m_cfg.espeakProgram, kVoiceName[station], text, error);
        if (!speech && m_error.empty()) m_error = error;
        it = m_speech.emplace(key, std::move(speech)).first;
    }
    return it->second.get();
}

// Adds one tone window's part within samples [first, first + count) to out.
void Generator::addTone(const Tone& tone, double* out, int64_t first, int64_t count) const {
    const double sps = m_samplesPerSecond;
    const int64_t from =
        static_cast<int64_t>(std::ceil(tone.origin + tone.from * sps - kEdgeEpsilon));
    const int64_t to = static_cast<int64_t>(std::ceil(tone.origin + tone.to * sps - kEdgeEpsilon));
    const int64_t begin = std::max(first, from);
    const int64_t end = std::min(first + count, to);
    if (begin >= end) return;
    if (tone.speech) return addSpeech(tone, out, begin, end, first);
    if (tone.wave != Wave::Sine) return addTestWave(tone, out, begin, end, first);

    const double tau = (static_cast<double>(begin) - tone.origin) / sps;
    const double t = static_cast<double>(begin) / sps;
    const double cycles = fraction(tone.freq * tau) + fraction(m_cfg.iqOffsetHz * t);
    double c = std::cos(kTwoPi * cycles);
    double s = std::sin(kTwoPi * cycles);
    const double step = kTwoPi * (tone.freq + m_cfg.iqOffsetHz) / sps;
    const double wc = std::cos(step);
    const double ws = std::sin(step);
    const double a = tone.amplitude;
    double* p = out + (begin - first);
    for (int64_t i = begin; i < end; ++i) {
        *p++ += a * s;
        const double nc = c * wc - s * ws;
        s = s * wc + c * ws;
        c = nc;
    }
}

// Speech at its own rate, read at the generator's by linear interpolation
// and shifted by the I/Q offset as the real part of its analytic signal
// turned by the offset's phasor (on true time, like the tones' offset).
void Generator::addSpeech(const Tone& tone, double* out, int64_t begin, int64_t end,
                          int64_t first) const {
    const std::vector<float>& x = tone.speech->samples;
    const std::vector<float>& q = tone.speech->quadrature;
    const double step = tone.speech->rate / m_samplesPerSecond;
    const double start =
        ((static_cast<double>(begin) - tone.origin) / m_samplesPerSecond + tone.speechAt) *
        tone.speech->rate;
    const double turn = kTwoPi * m_cfg.iqOffsetHz / m_samplesPerSecond;
    const double phase0 = kTwoPi * fraction(m_cfg.iqOffsetHz * begin / m_samplesPerSecond);
    std::complex<double> rotor = std::polar(1.0, phase0);
    const std::complex<double> advance = std::polar(1.0, turn);
    for (int64_t i = begin; i < end; ++i, rotor *= advance) {
        const double pos = start + static_cast<double>(i - begin) * step;
        if (pos < 0) continue;
        const size_t k = static_cast<size_t>(pos);
        if (k + 1 >= x.size()) break;
        const double w = pos - static_cast<double>(k);
        const double re = x[k] + (x[k + 1] - x[k]) * w;
        const double im = q[k] + (q[k + 1] - q[k]) * w;
        out[i - first] += tone.amplitude * (re * rotor.real() - im * rotor.imag());
    }
}

// The test signal's other sounds, sample by sample. Its noise hashes from
// the sample number (Box-Muller on two hashed uniforms), so it does not
// depend on where blocks end; its RMS is a third of the peak.
void Generator::addTestWave(const Tone& tone, double* out, int64_t begin, int64_t end,
                            int64_t first) const {
    const double sps = m_samplesPerSecond;
    const double top = kPassband * m_cfg.sampleRate;
    const double iq = m_cfg.iqOffsetHz;
    for (int64_t n = begin; n < end; ++n) {
        const double t = static_cast<double>(n) / sps;
        const double tau = (static_cast<double>(n) - tone.origin) / sps - tone.at;
        const double shift = fraction(iq * t);
        double v = 0;
        if (tone.wave == Wave::Noise) {
            uint64_t h = m_cfg.seed * 0xA24BAED4963EE407ull + static_cast<uint64_t>(n);
            const double u1 = 1.0 - uniform(h);
            const double u2 = uniform(h);
            v = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2) / 3.0;
        } else if (tone.wave == Wave::Chirp) {
            const double hz = tone.freq + tone.sweep * tau;
            if (hz < 0 || hz + iq >= top) continue;
            v = std::sin(kTwoPi *
                         (fraction(tone.freq * tau + 0.5 * tone.sweep * tau * tau) + shift));
        } else {
            // Band-limited: sum_k (-1)^(k+1) sin(k w tau) / k, times 2/pi.
            for (int k = 1; k * tone.freq + iq < top; ++k) {
                const double s = std::sin(kTwoPi * (fraction(k * tone.freq * tau) + shift)) / k;
                v += k % 2 ? s : -s;
            }
            v *= 4.0 / kTwoPi;
        }
        out[n - first] += tone.amplitude * v;
    }
}

double Generator::fadeGain(int64_t sample) const {
    const double t = static_cast<double>(sample) / m_samplesPerSecond;
    const double dip = 0.5 * (1.0 - std::cos(kTwoPi * t / m_cfg.fadePeriodSeconds));
    return std::pow(10.0, -m_cfg.fadeDepthDb * dip / 20.0);
}

void Generator::applyFade(double* out, int64_t first, int64_t count) const {
    int64_t i = 0;
    while (i < count) {
        const int64_t n = first + i;
        const int64_t anchor = floorDiv(n, kFadeStep) * kFadeStep;
        const double g0 = fadeGain(anchor);
        const double g1 = fadeGain(anchor + kFadeStep);
        const int64_t stop = std::min(count, anchor + kFadeStep - first);
        for (; i < stop; ++i) {
            const double w = static_cast<double>(first + i - anchor) / kFadeStep;
            out[i] *= g0 + (g1 - g0) * w;
        }
    }
}

void Generator::applyDropouts(double* out, int64_t first, int64_t count) const {
    for (const Span& span : m_cfg.dropouts) {
        const double a = std::ceil(span.startSeconds * m_samplesPerSecond - kEdgeEpsilon);
        const double b = std::ceil((span.startSeconds + span.durationSeconds) * m_samplesPerSecond -
                                   kEdgeEpsilon);
        const int64_t begin = std::max(first, static_cast<int64_t>(std::max(a, -1.0)));
        const int64_t end = std::min(first + count, static_cast<int64_t>(std::min(b, 9.0e18)));
        if (begin < end) std::fill(out + (begin - first), out + (end - first), 0.0);
    }
}

uint64_t Generator::nextRandom() { return splitmix(m_rng); }

// Each station's sound through its own fading path.
void Generator::addStations(double* out, int64_t first, int64_t count) {
    if (m_fading.empty()) {
        for (const Tone& tone : m_tones) addTone(tone, out, first, count);
        return;
    }
    double* path = m_stationScratch.data();
    for (int k : {kWwv, kWwvh}) {
        if (m_stationGain[k] <= 0) continue;
        std::fill(path, path + count, 0.0);
        for (const Tone& tone : m_tones) {
            if (tone.station == k) addTone(tone, path, first, count);
        }
        applyRayleigh(m_fading[k], path, first, count);
        for (int64_t i = 0; i < count; ++i) out[i] += path[i];
    }
}

// The envelope of the path's gain, exact every kFadeStep samples and linear
// between; blocks arrive in order, so the path only ever steps forward.
void Generator::applyRayleigh(FadingPath& path, double* out, int64_t first, int64_t count) {
    int64_t i = 0;
    while (i < count) {
        const int64_t step = (first + i) / kFadeStep;
        while (path.step < step) {
            path.g0 = path.g1;
            path.g1 = std::abs(path.gain.next());
            ++path.step;
        }
        const int64_t anchor = step * kFadeStep;
        const int64_t stop = std::min(count, anchor + kFadeStep - first);
        for (; i < stop; ++i) {
            const double w = static_cast<double>(first + i - anchor) / kFadeStep;
            out[i] *= path.g0 + (path.g1 - path.g0) * w;
        }
    }
}

// Samples to the next crash: Poisson arrivals at the configured rate.
double Generator::crashGap() {
    const double mean = 60.0 * m_samplesPerSecond / m_cfg.crashesPerMinute;
    return -std::log1p(-uniform(m_crashRng)) * mean;
}

// A crash is a burst of noise that decays over a quarter of its length. Its
// samples hash from the crash's seed and the sample number, so they do not
// depend on where blocks end.
void Generator::addCrashes(double* out, int64_t first, int64_t count) {
    const int64_t end = first + count;
    while (m_nextCrash < static_cast<double>(end)) {
        Crash c{};
        c.first = static_cast<int64_t>(std::ceil(m_nextCrash));
        const double seconds =
            kCrashShortest + (kCrashLongest - kCrashShortest) * uniform(m_crashRng);
        c.end = c.first + std::max<int64_t>(1, std::llround(seconds * m_samplesPerSecond));
        c.decaySamples = static_cast<double>(c.end - c.first) / 4.0;
        c.peak = m_cfg.crashAmplitude * (0.3 + 0.7 * uniform(m_crashRng));
        c.seed = splitmix(m_crashRng);
        if (c.first < m_total) m_truth.crashes.push_back({c.first, c.end - c.first, c.peak});
        m_crashes.push_back(c);
        m_nextCrash += crashGap();
    }
    for (const Crash& c : m_crashes) {
        for (int64_t n = std::max(first, c.first); n < std::min(end, c.end); ++n) {
            uint64_t h = c.seed + static_cast<uint64_t>(n) * 0xD1B54A32D192ED03ull;
            const double u = 2.0 * uniform(h) - 1.0;
            out[n - first] +=
                c.peak * std::exp(-static_cast<double>(n - c.first) / c.decaySamples) * u;
        }
    }
    m_crashes.erase(std::remove_if(m_crashes.begin(), m_crashes.end(),
                                   [end](const Crash& c) { return c.end <= end; }),
                    m_crashes.end());
}

// NaN, infinities or denormals in place of the rendered samples.
void Generator::placeHostileSamples(int64_t first, int64_t count) {
    for (const HostileSamples& h : m_cfg.hostileSamples) {
        const double a = std::ceil(h.atSeconds * m_samplesPerSecond - kEdgeEpsilon);
        const double b =
            std::ceil((h.atSeconds + h.durationSeconds) * m_samplesPerSecond - kEdgeEpsilon);
        const int64_t from = static_cast<int64_t>(std::max(a, -1.0));
        const int64_t to = static_cast<int64_t>(std::min(std::max(b, a + 1), 9.0e18));
        for (int64_t n = std::max(first, from); n < std::min(first + count, to); ++n) {
            float& v = m_block[n - first];
            switch (h.kind) {
                case HostileKind::NaN:
                    v = std::numeric_limits<float>::quiet_NaN();
                    break;
                case HostileKind::PlusInf:
                    v = std::numeric_limits<float>::infinity();
                    break;
                case HostileKind::MinusInf:
                    v = -std::numeric_limits<float>::infinity();
                    break;
                case HostileKind::Denormal:
                    v = std::numeric_limits<float>::min() / (n % 2 ? -4.0f : 4.0f);
                    break;
            }
        }
    }
}

// Gaussian values come in pairs from the polar form of Box-Muller, which
// needs no sine or cosine. A pair split by a block boundary keeps its second
// half for the next block, so the sequence does not depend on where blocks end.
void Generator::addNoise(double* out, int64_t count) {
    const double rms = m_cfg.noiseRms;
    int64_t i = 0;
    if (m_haveSpare && count > 0) {
        out[i++] += m_spare;
        m_haveSpare = false;
    }
    for (; i < count; i += 2) {
        double x, y, r2;
        do {
            x = static_cast<double>(nextRandom() >> 11) * 0x1.0p-52 - 1.0;
            y = static_cast<double>(nextRandom() >> 11) * 0x1.0p-52 - 1.0;
            r2 = x * x + y * y;
        } while (r2 >= 1.0 || r2 == 0.0);
        const double scale = rms * std::sqrt(-2.0 * std::log(r2) / r2);
        out[i] += x * scale;
        if (i + 1 < count) {
            out[i + 1] += y * scale;
        } else {
            m_spare = y * scale;
            m_haveSpare = true;
        }
    }
}

void Generator::renderBlock(int64_t first, int64_t count) {
    double* sig = m_scratch.data();
    std::fill(sig, sig + count, 0.0);
    addStations(sig, first, count);
    if (m_cfg.fadeDepthDb > 0) applyFade(sig, first, count);
    applyDropouts(sig, first, count);
    if (m_cfg.crashesPerMinute > 0) addCrashes(sig, first, count);
    if (m_cfg.noiseRms > 0) addNoise(sig, count);
    for (int64_t i = 0; i < count; ++i) m_block[i] = static_cast<float>(sig[i]);
    if (!m_cfg.hostileSamples.empty()) placeHostileSamples(first, count);
    m_blockFirst = first;
    m_blockEnd = first + count;
}

size_t Generator::render(float* out, size_t maxSamples) {
    size_t written = 0;
    while (written < maxSamples && m_next < m_total) {
        if (m_next >= m_blockEnd) {
            while (m_next >= m_secondEnd) beginSecond(m_second + 1);
            const int64_t alignedEnd = (m_next / kBlock + 1) * kBlock;
            renderBlock(m_next, std::min({alignedEnd, m_secondEnd, m_total}) - m_next);
        }
        const int64_t n = std::min(m_blockEnd - m_next, static_cast<int64_t>(maxSamples - written));
        std::copy_n(m_block.data() + (m_next - m_blockFirst), n, out + written);
        written += static_cast<size_t>(n);
        m_next += n;
    }
    return written;
}

std::vector<float> generate(const Config& cfg, Truth* truth) {
    Generator gen(cfg);
    std::vector<float> samples(static_cast<size_t>(gen.totalSamples()));
    size_t done = 0;
    while (done < samples.size()) {
        const size_t n = gen.render(samples.data() + done, samples.size() - done);
        if (n == 0) break;
        done += n;
    }
    if (truth) *truth = gen.truth();
    return samples;
}

// ---------------------------------------------------------------- UTC text

namespace {

// Reads exactly `digits` decimal digits at text[pos].
bool readNumber(const std::string& text, size_t& pos, int digits, int& value) {
    value = 0;
    for (int i = 0; i < digits; ++i, ++pos) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
        value = value * 10 + (text[pos] - '0');
    }
    return true;
}

bool expect(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

bool parseUtc(const std::string& text, int64_t& utcMs) {
    size_t pos = 0;
    int year, month, day, hour, minute, second, ms = 0;
    if (!readNumber(text, pos, 4, year) || !expect(text, pos, '-') ||
        !readNumber(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readNumber(text, pos, 2, day) || !expect(text, pos, 'T') ||
        !readNumber(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 2, minute) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 2, second))
        return false;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            if (digits < 3) ms = ms * 10 + (text[pos] - '0');
        }
        if (digits == 0) return false;
        for (; digits < 3; ++digits) ms *= 10;
    }
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size()) return false;
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
    if (day < 1 || day > daysInMonth(year, month)) return false;
    const int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    utcMs = seconds * 1000 + ms;
    return true;
}

}  // namespace wwvgen
