// WWV signal generator: receiver audio as this program's decoder hears the
// station (WWV, WWVH, or both at once), with the impairments a real reception
// brings, plus the ground truth (where every second and minute frame starts)
// for tests and benchmarks.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoder/frame_layouts.h"

namespace wwvgen {

// Who the receiver hears. With both, WWV sets the time base and WWVH arrives
// with its own delay and level.
enum class Station : uint8_t { Wwv, Wwvh, Both };

// A stretch of the recording, relative to its first sample, in true seconds.
struct Span {
    double startSeconds;
    double durationSeconds;
};

// Samples no sound card sends, for the decoder's hostile-input tests; they
// survive only in the float output formats.
enum class HostileKind : uint8_t { NaN, PlusInf, MinusInf, Denormal };
struct HostileSamples {
    double atSeconds;        // replaces the samples from here,
    double durationSeconds;  // for this long (at least one sample)
    HostileKind kind;
};

struct Speech;

struct Config {
    int64_t startUtcMs = 1797249600000;  // 2026-12-14 12:00:00.000 UTC
    double durationSeconds = 120;        // true (UTC) time covered
    int sampleRate = 48000;

    // The subcarrier rests 10 dB below its pulse level between pulses. The
    // peaks of everything together stay below full scale.
    float tickAmplitude = 0.5f;  // also the minute tone
    float subcarrierAmplitude = 0.2f;
    float subcarrierLowAmplitude = 0.0632456f;
    float audioToneAmplitude = 0.25f;

    float noiseRms = 0;
    uint64_t seed = 1;
    float iqOffsetHz = 0;        // every tone sits this many Hz higher
    std::vector<Span> dropouts;  // signal absent, noise only
    double fadeDepthDb = 0;      // gain swings between 0 dB and -depth
    double fadePeriodSeconds = 60;
    double clockPpm = 0;  // + : the sound card runs fast, more samples per true second
    double dut1 = 0;      // seconds, sent rounded to tenths, |DUT1| <= 0.9
    int dst = 0;          // 0..3
    bool leapSecondWarning = false;

    bool minuteTone = false;        // 800 ms of 1000 Hz (1500 Hz on the hour) at second 0
    bool skipTicks29And59 = false;  // no tick at seconds 29 and 59
    bool audioTones = false;        // 500 Hz in even minutes, 600 Hz in odd minutes
    bool blankAroundTicks = false;  // all tones off from 10 ms before to 30 ms after a tick
    void enableRealBroadcast();

    frames::LayoutId layout = frames::LayoutId::Classic;
    // WWVH ticks at 1200 Hz, its minute tone is 1200 Hz and its 500/600 Hz
    // tones are WWV's swapped. With both stations, WWVH's seconds arrive
    // secondStationDelayMs after WWV's (negative: before), at
    // secondStationLevelDb relative to WWV.
    Station station = Station::Wwv;
    double secondStationDelayMs = 0;
    double secondStationLevelDb = 0;
    // The audio tones as the stations schedule them: only in seconds 1..44,
    // 440 Hz in minute 2 (WWV) or 1 (WWVH) of every hour but the first, none in
    // minutes 29 and 59. Needs audioTones.
    bool toneSchedule = false;
    // The voice announcement of the coming minute, spoken by espeak-ng: WWV's
    // male voice in seconds 52.5..58, WWVH's female voice in seconds 45..52.
    bool voice = false;
    float voiceAmplitude = 0.6f;  // peak
    std::string espeakProgram = "espeak-ng";
    // The NIST layout with every sound of the real broadcast, for a station.
    void enableNistBroadcast(Station heard);

    // HF channel. Rayleigh fading: each station's gain is a complex Gaussian
    // process of unit mean power, low-pass filtered to this Doppler spread
    // (0: off). Static crashes: impulsive bursts, Poisson arrivals.
    double rayleighDopplerHz = 0;
    double crashesPerMinute = 0;
    float crashAmplitude = 1.0f;  // the strongest crash's peak
    std::vector<HostileSamples> hostileSamples;

    // DUT1 as the stations mark it in the ticks: a second 5 ms tick 100 ms
    // after the first, in seconds 1..n for DUT1 +n tenths, in seconds 9..8+n
    // for -n tenths (n at most 8). They mark doubledTicksDut1 when that is
    // not NaN (a disagreeing witness, for tests), else dut1.
    bool doubledTicks = false;
    double doubledTicksDut1 = std::numeric_limits<double>::quiet_NaN();
    // The ionospheric test signal in seconds 1..44 of minute 8 (WWV) or 48
    // (WWVH), in place of the audio tones; the ticks and the time code go on.
    bool testSignal = false;
    float testSignalAmplitude = 0.25f;  // the peak of each of its sounds

    // Returns -1 to send the frame's own symbol at this position, 0/1/2 to send
    // that symbol, 3 or 4 (frames::kNoPulse) to send no pulse at all.
    std::function<int(int64_t minuteUtcSeconds, int position)> symbolOverride;
};

// Checks what the generator cannot honour (rates, durations, ranges).
bool validate(const Config& cfg, std::string& error);

struct SecondTruth {
    int64_t utcMs;          // the second boundary
    double samplePosition;  // where it falls in the audio, fractional
    // As sent: 0, 1, 2, or no pulse: frames::kNoPulse (4) for the NIST
    // layout's second 0 or an override of 4, 3 for an override of 3.
    int symbol;
    // Where each station's second begins as heard (WWV, WWVH), shifted by the
    // station's delay; NaN for a station not heard.
    std::array<double, 2> stationMarks{};
};

struct FrameTruth {
    int64_t minuteUtcSeconds;
    int minute, hour, dayOfYear, year;  // year: two digits, century 2000
    double dut1;                        // as sent, rounded to tenths
    int dst;
    bool leapSecond;
    double samplePosition;  // of the frame's second 0
    // Doubled ticks sent in this minute: +n in seconds 1..n, -n in 9..8+n.
    int doubledTicks;
    bool testSignal;  // a station heard sends it in this minute
};

struct CrashTruth {
    int64_t firstSample;
    int64_t samples;
    double peak;
};

// Only boundaries that fall inside the audio are listed.
struct Truth {
    std::vector<SecondTruth> seconds;
    std::vector<FrameTruth> frames;
    std::vector<CrashTruth> crashes;
};

// The minute frame as the configuration describes it (no override), in the
// configured layout: 0, 1, 2 for a position marker, 4 (frames::kNoPulse) for
// the NIST layout's second 0. Any second of the minute names the minute.
std::array<int, 60> minuteSymbols(int64_t minuteUtcSeconds, const Config& cfg);
// What that frame carries (samplePosition left 0).
FrameTruth frameFields(int64_t minuteUtcSeconds, const Config& cfg);
// Whether the second at this position of the minute (0..59) has a doubled
// tick, and whether a station (Wwv or Wwvh) sends the test signal in a minute.
bool tickDoubled(int position, const Config& cfg);
bool sendsTestSignal(Station station, int64_t minuteUtcSeconds, const Config& cfg);

// The complex gain of one Rayleigh-faded path, one value per step: white
// complex Gaussian noise through a low-pass filter at the Doppler spread,
// scaled to unit mean power and started in its steady state.
class RayleighFading {
   public:
    RayleighFading(uint64_t seed, double dopplerHz, double stepsPerSecond);
    std::complex<double> next();

   private:
    std::complex<double> filter(std::complex<double> in);

    uint64_t m_rng;
    double m_b0 = 0, m_b1 = 0, m_b2 = 0, m_a1 = 0, m_a2 = 0;
    std::complex<double> m_z1 = 0, m_z2 = 0;
    double m_scale = 1;
};

// An invalid configuration (see validate) gives an empty recording.
class Generator {
   public:
    explicit Generator(const Config& cfg);
    // Renders the next samples; returns how many, 0 when done. Output does not
    // depend on how the recording is cut into calls.
    size_t render(float* out, size_t maxSamples);
    int64_t totalSamples() const { return m_total; }
    int64_t samplesRendered() const { return m_next; }
    const Truth& truth() const { return m_truth; }
    // Set when espeak-ng failed during rendering (the voice is then silent).
    const std::string& error() const { return m_error; }

   private:
    enum class Wave : uint8_t { Sine, Chirp, Noise, Sawtooth };
    struct Tone {
        double freq;
        double amplitude;
        double from, to;  // seconds into the station's second
        double origin;    // sample position where that second begins
        int station;
        const Speech* speech;  // speech in place of a sine
        double speechAt;       // seconds into the speech at the second's start
        // A sound of the test signal in place of a sine: its own time starts
        // `at` seconds into the second; a chirp's frequency moves by `sweep`
        // Hz per second from freq.
        Wave wave = Wave::Sine;
        double at = 0;
        double sweep = 0;
    };
    struct Crash {
        int64_t first, end;
        double peak, decaySamples;
        uint64_t seed;
    };
    struct FadingPath {
        RayleighFading gain;
        int64_t step = 0;  // control point of g0; g1 is the next one
        double g0 = 0, g1 = 0;
    };
    double boundary(int64_t utcSecond) const;
    int64_t firstSampleOf(int64_t utcSecond) const;
    int symbolAt(int64_t utcSecond);
    void beginSecond(int64_t utcSecond);
    void planStation(int station, int64_t utcSecond, double origin, double gain);
    void planVoice(int station, int64_t utcSecond, double origin, double gain);
    void planTestSignal(int station, int position, double origin, double gain);
    void addTestSound(Tone tone);
    const Speech* speechFor(int station, int64_t minuteUtcSeconds);
    void addTone(const Tone& tone, double* out, int64_t first, int64_t count) const;
    void addSpeech(const Tone& tone, double* out, int64_t begin, int64_t end, int64_t first) const;
    void addTestWave(const Tone& tone, double* out, int64_t begin, int64_t end,
                     int64_t first) const;
    void addStations(double* out, int64_t first, int64_t count);
    void applyRayleigh(FadingPath& path, double* out, int64_t first, int64_t count);
    void addCrashes(double* out, int64_t first, int64_t count);
    double crashGap();
    void placeHostileSamples(int64_t first, int64_t count);
    double fadeGain(int64_t sample) const;
    void applyFade(double* out, int64_t first, int64_t count) const;
    void applyDropouts(double* out, int64_t first, int64_t count) const;
    uint64_t nextRandom();
    void addNoise(double* out, int64_t count);
    void renderBlock(int64_t first, int64_t count);

    Config m_cfg;
    int64_t m_total = 0;
    int64_t m_next = 0;             // next sample handed out
    double m_samplesPerSecond = 0;  // per true second, after the ppm
    int64_t m_second = 0;           // UTC second being rendered
    double m_secondStart = 0;       // its fractional sample position
    int64_t m_secondEnd = 0;        // first sample of the next second
    std::vector<Tone> m_tones;
    double m_stationGain[2] = {0, 0};  // WWV, WWVH; 0 when not heard
    double m_stationDelaySamples[2] = {0, 0};
    std::array<int, 60> m_frame{};
    int64_t m_frameMinute = INT64_MIN;
    Truth m_truth;
    uint64_t m_rng = 0;
    bool m_haveSpare = false;
    double m_spare = 0;
    std::vector<double> m_scratch;
    std::vector<double> m_stationScratch;
    std::vector<FadingPath> m_fading;  // per station, when Rayleigh fading is on
    std::map<std::string, std::shared_ptr<const Speech>> m_speech;  // by voice and text
    uint64_t m_crashRng = 0;
    double m_nextCrash = 0;  // sample position of the next crash's start
    std::vector<Crash> m_crashes;
    std::string m_error;
    std::vector<float> m_block;  // rendered, not yet handed out
    int64_t m_blockFirst = 0;    // sample number of m_block[0]
    int64_t m_blockEnd = 0;
};

std::vector<float> generate(const Config& cfg, Truth* truth = nullptr);

enum class Format { Wav16, WavFloat, RawF32 };

// Streams a whole recording to a file (constant memory) and, unless truthPath
// is empty, the ground truth as JSON.
bool writeRecording(const Config& cfg, const std::string& path, Format format,
                    const std::string& truthPath, std::string& error);
bool writeTruthJson(const Config& cfg, const Truth& truth, const std::string& path,
                    std::string& error);

// ---------------------------------------------------------------- I/Q
// The audio as a software-defined radio delivers it: AM on a carrier in
// complex baseband. Config::sampleRate is then the I/Q rate (up to a few
// MHz), clockPpm the radio's sampling clock error, noiseRms the noise in each
// of I and Q; the audio is made at a rate that divides the I/Q rate, noise
// free, and carried to the I/Q rate by straight lines (it holds nothing
// above a few kHz). The truth counts I/Q samples.
struct IqConfig {
    double carrierOffsetHz = 0;  // where the carrier sits in the baseband
    float carrierAmplitude = 0.4f;
    // The carrier alone fades (the sidebands stay): its gain swings between
    // 0 dB and -depth over the period, as a selective fade does.
    double carrierFadeDepthDb = 0;
    double carrierFadePeriodSeconds = 20;
};

bool validateIq(const Config& cfg, const IqConfig& iq, std::string& error);

class IqGenerator {
   public:
    IqGenerator(const Config& cfg, const IqConfig& iq);
    // Interleaved I, Q pairs; returns how many pairs, 0 when done.
    size_t render(float* out, size_t maxFrames);
    int64_t totalFrames() const { return m_total; }
    Truth truth() const;  // of what was rendered so far
    int audioRate() const { return m_audioCfg.sampleRate; }

   private:
    bool nextAudio();
    double gaussian();

    Config m_audioCfg;
    IqConfig m_iq;
    Generator m_audio;
    int m_up = 1;  // I/Q samples per audio sample
    int m_within = 0;  // I/Q samples rendered since the last audio sample
    double m_perUp = 1;
    int64_t m_total = 0;
    int64_t m_next = 0;
    std::vector<float> m_audioBlock;
    size_t m_audioPos = 0, m_audioEnd = 0;
    int64_t m_audioIndex = -1;  // of m_a1
    double m_a0 = 0, m_a1 = 0, m_g0 = 1, m_g1 = 1;
    std::complex<double> m_phasor{1, 0}, m_step{1, 0};
    uint64_t m_rng = 0;
    float m_noise = 0;
};

// A two-channel 16-bit WAV, raw 16-bit little-endian pairs, or raw unsigned
// bytes with 128 for 0 as rtl_sdr writes them.
enum class IqFormat { Wav16, RawS16, RawU8 };
bool writeIqRecording(const Config& cfg, const IqConfig& iq, const std::string& path,
                      IqFormat format, const std::string& truthPath, std::string& error);
std::vector<float> generateIq(const Config& cfg, const IqConfig& iq, Truth* truth = nullptr);

// "2026-12-14T12:34:56.789Z"; the fraction and the Z are optional.
bool parseUtc(const std::string& text, int64_t& utcMs);

}  // namespace wwvgen
