// The fine tick epoch: where, to a small part of a sample, a second tick began.
//
// The tick tracker finds a tick to the 10 ms block; this stage looks again at
// the samples around that block. A tick as sent is 5 ms of the station's
// carrier (WWV 1000 Hz, WWVH 1200 Hz), a sine that starts at zero phase,
// rising, on the second:
//
//     x(n) = A sin(2 pi f (n - epoch) / rate)    for epoch <= n < epoch + 5 ms
//
// The epoch is that start: the sample index (fractional, counted like the
// decoder's) at which the burst began as sent, i.e. where the generator's
// truth (SecondTruth::stationMarks) puts the station's second. For a flat
// channel the estimate is unbiased; a receiver's filters delay it by their
// phase delay at f, which no one can tell from the audio: that is a
// calibration (receiverDelayMs), not the estimator's business.
//
// Three steps, on the samples of the search window only:
//   1. demodulation at f: the burst becomes a constant complex value,
//      A/2j e^{j w (origin - epoch)}, for as long as it lasts;
//   2. the envelope: a running 5 ms sum of that (the matched filter) peaks
//      where the burst begins. The peak's place is the coarse epoch, good to
//      ~0.1 ms at 20 dB, enough to say which carrier cycle is meant;
//   3. the carrier: the phase of the sum at the peak gives the epoch modulo
//      one carrier period, to some microseconds. The cycle nearest the
//      envelope's epoch is taken (or, better, the one nearest a tracked
//      epoch: TickFit::resolve).
//
// An inverted receiver turns the phase by half a cycle; the polarity is the
// half cycle that agrees with the envelope, unless it is set (one tick's
// envelope is not sure of it below ~20 dB; the fit's choice is). Both
// stations' matched filters at the epoch tell which one ticked; a tick that
// the other station's filter holds better is refused, as the wrong carrier
// would lock onto a side lobe of it 2.5 ms off. With a receiver offset
// (USB), the carrier's phase is the receiver's, not the station's: the
// envelope alone is used.
//
// Costs: the ring holds ~2 x 70 ms of samples; a measurement demodulates
// ~70 ms (~20 ms with a predicted epoch) and allocates nothing.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "sample_ring.h"
#include "tone_front_end.h"

enum class TickPolarity : uint8_t { Unknown, Normal, Inverted };

// Why a measured tick is not valid (the estimator's reasons), or not used
// by the fit (TickFit::add's, after the estimator's).
enum class TickRefusal : uint8_t {
    None,
    NotAtHand,       // the window has left the ring, or not yet arrived: nothing looked at
    Silence,
    OtherStation,    // the other station's filter holds more
    LongTone,        // the minute or hour tone
    TooWeak,         // below kWeakestTickDb
    SecondInSecond,  // DUT1's doubled ticks
    // Strong enough, but off the line by more than its neighbours: still a
    // tick, whose cycle the line knows best.
    OffTheLine,
};
// The reason in words.
const char* describe(TickRefusal refusal);

struct TickEpoch {
    bool valid = false;
    TickRefusal reason = TickRefusal::None;  // why not valid
    bool tone = false;        // not valid as a tone longer than a tick: the minute or hour tone
    int64_t blockEnd = 0;     // the detection it answers
    double sample = 0;        // best single-tick epoch (carrier, or envelope alone)
    double envelopeSample = 0;
    // The epoch the carrier phase gives for a normal polarity, the cycle
    // nearest envelopeSample; the others lie whole carrierPeriods away, an
    // inverted receiver's half a period off.
    double carrierSample = 0;
    double carrierPeriod = 0;  // samples
    bool carrierLocked = false;
    bool inverted = false;
    float snrDb = 0;  // matched-filter output: peak power over the smoothed floor
    // Matched-filter power (a tick of amplitude A: A^2/4) at each station's
    // tick frequency (stations.h, receiver offset included) at the epoch: the
    // station's own at its peak, each other's the most within the early-late
    // spacing of it. Set for refused ticks too.
    float stationPower[kStations] = {};
};

class TickEpochEstimator {
public:
    // The search window around the detecting block's end: a tick is stamped
    // up to ~13 ms late, and the splatter of a tone's cut-off can stamp it
    // early.
    static constexpr double kEarlyMs = 30.0;
    static constexpr double kLateMs = 15.0;
    // With an epoch predicted by the fit, the search keeps this close to it.
    static constexpr double kTrackedMs = 2.0;
    // The peak of the matched filter over noise alone (a missing tick at
    // seconds 29 and 59, a fade) stands only this little above the floor; a
    // tick at 10 dB some 7 dB.
    static constexpr float kWeakestTickDb = 3.0f;

    explicit TickEpochEstimator(float sampleRate);

    void setOffset(float hz);
    void setPolarity(TickPolarity polarity) { m_polarity = polarity; }

    // A tick of this station was detected in the block ending at blockEnd
    // (the sample after its last, counted like push() counts samples). It is
    // measured once lookahead() samples past blockEnd are in; a newer
    // expect() replaces one not yet measured.
    // `predicted`, when finite and within the window, is the epoch the fit
    // expects (TickFit::predict): at a low SNR a noise peak elsewhere in the
    // window would otherwise win now and then.
    void expect(int64_t blockEnd, const StationProfile& station, double predicted = NAN);
    // Every sample the decoder takes goes into the ring here (SampleRing).
    // push() is write() and advance() in one.
    void push(const float* samples, int count);
    // Stores up to aheadRoom() samples after those written before, which
    // count as arrived only as advance() passes them: one copy for a whole
    // buffer from the sound card, while the decoder still goes block by block.
    void write(const float* samples, int count) { m_ring.write(samples, count); }
    void advance(int count);
    int aheadRoom() const { return m_ring.aheadRoom(); }
    // The newest `count` samples (at most the length of a block), sane: in
    // the ring where they lie in one run, else copied to `spill`.
    const float* lastSamples(int count, float* spill) const { return m_ring.newest(count, spill); }
    // The samples held, for a stage that looks again at the ticks of many seconds.
    const SampleRing& ring() const { return m_ring; }
    // The newest measurement, handed out once.
    bool take(TickEpoch& out);

    // Samples after blockEnd needed before the measurement.
    int64_t lookahead() const { return m_lateSamples + 2 * m_tickLength + m_edge + 2; }

private:
    using Sums = std::vector<std::complex<double>>;
    struct Peak {
        int index = 0;  // a burst start, into the window
        double power = 0;
    };
    // The samples looked at: `count` from `origin`; bursts starting at
    // origin + first .. origin + last are searched.
    struct Window {
        int64_t origin = 0;
        int count = 0;
        int first = 0;
        int last = 0;
    };
    int64_t ringSamples(float sampleRate) const;
    Window wideWindow(int64_t blockEnd) const;
    bool trackedWindow(int64_t blockEnd, Window& w) const;
    void measure();
    bool measureStations(const Peak& peak, const Window& w);
    void measureEpoch(const Peak& peak, const Window& w, float ownHz);
    void fillPhasors();
    void demodulate(const Sums& turn, int64_t origin, int count, Sums& sums);
    std::complex<double> boxcar(const Sums& sums, int start) const;
    Peak findPeak(const Sums& sums, int from, int to) const;
    double envelopeEdge(const Peak& peak, const Window& w) const;
    void updateFloor(const Peak& peak, const Window& w);
    bool longTone(const Peak& peak, const Window& w) const;

    float m_rate;
    float m_offset = 0;
    TickPolarity m_polarity = TickPolarity::Unknown;
    int m_tickLength;   // whole samples of a 5 ms tick
    double m_tickTail;  // the fraction of one more
    int m_earlySamples;
    int m_lateSamples;
    int m_edge;  // early-late spacing of the envelope edge
    int m_trackedSamples;

    SampleRing m_ring;

    bool m_pending = false;
    int64_t m_blockEnd = 0;
    float m_stationHz = 0;
    int m_station = 0;  // into kStationProfiles
    double m_predicted = NAN;
    double m_floor = 0;  // smoothed matched-filter power of the noise
    bool m_ready = false;
    TickEpoch m_result;

    // Running sums of the window demodulated at the station's frequency and
    // at the other station's.
    Sums m_own;
    Sums m_other;
    Sums m_phasors[kStations];  // each station's carrier
};
