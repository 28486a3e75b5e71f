// Choosing the WWV band by ear. WWV sends the same seconds on 2.5, 5, 10, 15
// and 20 MHz, and which of them comes through changes with the hour, the
// season and the sun. The tuner listens to each carrier in turn (a survey),
// scores each by whether its seconds' phase locked and by its tick SNR,
// stays on the best, and surveys again when the band it stays on has been
// weak for minutes, or once an hour in any case, since a better band may
// have opened meanwhile.
//
// It knows nothing of the radio or the decoder: it is told how much audio
// was heard on the current band and what the decoder showed at its end, and
// it says when to move. Time is counted in samples of audio, so a test
// drives hours of it in a moment.
//
//   survey:  2.5 MHz 30 s | 5 MHz 30 s | 10 MHz 30 s | 15 MHz 30 s | 20 MHz 30 s
//   stay:    the best band, until weak for 3 min straight, or for an hour
//
// Nothing from a band may feed the clock or the time daemon while surveying,
// nor on the band it stays on until that band's own seconds' phase is
// locked: feedable() is that gate.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace autotune {

inline constexpr std::array<int64_t, 5> kBandsKhz = {2500, 5000, 10000, 15000, 20000};
inline constexpr int kBands = static_cast<int>(kBandsKhz.size());

// A seconds' phase needs 10 s of profile and 3 agreeing seconds to lock on a
// fair signal, and the tick SNR is taken over some ten seconds: 30 s gives
// both their time and a whole survey stays under three minutes.
inline constexpr double kSurveyDwellSeconds = 30.0;
// Below this tick SNR fewer than half the minutes decode (docs/sensitivity.md):
// the band is weak even while its seconds' phase holds.
inline constexpr float kWeakSnrDb = 10.0f;
// A fade on HF comes and goes within a minute or two; only a band weak for
// longer than that has closed.
inline constexpr double kWeakSeconds = 180.0;
// Bands open and close with the sun: a band once best is heard against the
// others again at least this often.
inline constexpr double kResurveySeconds = 3600.0;

// What the band's decoder shows at the end of some audio.
struct BandReading {
    bool phaseLocked = false;
    float tickSnrDb = NAN;  // NaN while no ticks are taken
};

enum class Activity { Surveying, Staying };

// Why the tuner is where it is.
enum class Reason {
    FirstSurvey,   // listening to each band for the first time
    WeakSurvey,    // the band it stayed on was weak for kWeakSeconds
    HourlySurvey,  // kResurveySeconds on one band
    BestOfSurvey,  // the survey's best locked band
    NoneLocked,    // no band locked: the one with the strongest ticks, else home
};

class BandTuner {
public:
    // `homeKhz` is where to stay when no band shows any tick at all.
    BandTuner(double sampleRate, int64_t homeKhz);

    int64_t bandKhz() const { return kBandsKhz[m_band]; }
    Activity activity() const { return m_activity; }
    Reason reason() const { return m_reason; }

    // `samples` of audio heard on the current band since the last call, and
    // what its decoder showed at their end. True when the tuner starts
    // listening anew (another band, or the same one in a new survey): the
    // caller tunes the radio to bandKhz() and starts a new decoder, whose
    // seconds' phase is then found afresh.
    bool hear(int64_t samples, const BandReading& reading);

    // The hard gate: the current band may set the clock or feed the time
    // daemon only while the tuner stays on it and its seconds' phase is
    // locked, as the last reading showed.
    bool feedable() const { return m_activity == Activity::Staying && m_last.phaseLocked; }

    // A few words for the panel and the log line: the band and why it is
    // there, e.g. "10 MHz (best of 5: tick 18 dB)".
    std::string note() const;

private:
    void startSurvey(Reason reason);
    void listenTo(int band);
    void stayOnBest();
    void stayWeakOrNot(int64_t samples, const BandReading& reading);

    const double m_sampleRate;
    int m_home;
    Activity m_activity = Activity::Surveying;
    Reason m_reason = Reason::FirstSurvey;
    int m_band = 0;
    int m_leftBand = 0;   // the band a weak or hourly survey left
    int64_t m_heard = 0;  // samples since listening began
    int64_t m_weak = 0;   // samples of the stay weak in a row
    BandReading m_last;
    std::array<BandReading, kBands> m_scores{};
};

// "2.5 MHz", "10 MHz".
std::string bandName(int64_t khz);

// What the outputs are told of the band: which it is, the note, and the gate.
struct BandView {
    long long freqKhz = 0;
    std::string note;
    bool mayFeed = false;
};

}  // namespace autotune
