// The time-code decoder: receiver audio in, second ticks, second symbols and
// decoded minute frames out. It is a pipeline of stages, each in its own file:
//
//   tone_front_end     samples → tick and subcarrier power per 10 ms block
//   tick_tracker       powers → the phase of the second (ticks, flywheel)
//   seconds_phase      powers of many seconds → the tick's phase, where single ticks are lost
//   second_classifier  the subcarrier in each second → one symbol
//   frame_decoder      symbols → minute frames, either layout (frame_layouts)
//   confidence         frames → digit stability and the run of frames
//   tick_epoch         samples around each tick → its epoch, to microseconds
//   tick_fold          samples around the phase's ticks of many seconds → its epoch, finer
//   tick_fit           the last minute of epochs → epoch and rate of the seconds
//   tick_line          epochs → which the fit takes, and the epoch each tick is reported at
//   dut1_ticks         tick powers and a frame's second 0 → DUT1 by doubled ticks
//
// Inside, time is counted in samples since the first sample pushed. It
// becomes UTC only here, at the edge (currentUtc, currentUtcPoint); steady
// clock time belongs to the driver, which knows when each sample was captured.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "coherent_seconds.h"
#include "confidence.h"
#include "dut1_ticks.h"
#include "frame_decoder.h"
#include "calendar.h"
#include "minute_decision.h"
#include "second_classifier.h"
#include "seconds_phase.h"
#include "tick_epoch.h"
#include "tick_fit.h"
#include "tick_fold.h"
#include "tick_line.h"
#include "tick_tracker.h"
#include "tone_front_end.h"

// One decoded minute frame. All zero (and not valid) by default.
struct WwvTime {
    int minute = 0;
    int hour = 0;
    int dayOfYear = 0;
    int year = 0;  // two digits, century 2000
    double dut1 = 0.0;
    int dst = 0;
    bool leapSecond = false;
    bool valid = false;
    int confidence = 0;
    int station = 0;  // whose ticks the frame was read by: 0 WWV, 1 WWVH
    int64_t minuteUtc = 0;  // the frame's second 0 in Unix seconds
    frames::LayoutId layout = frames::LayoutId::Classic;  // as the frame was read
    // DUT1 as the doubled ticks of the frame's minute mark it.
    DoubledTicks::Reading doubledTicks;
};

struct DecoderOptions {
    // Reject frames more than 25 hours from the system clock (live audio).
    bool checkSystemClock = true;
    // The frame callback is called from this confidence on.
    int minCallbackConfidence = 2;
    // The system clock that check reads, in Unix seconds; a test hands in
    // a fixed one.
    FrameSearch::UtcClock utcNow = platform::nowUtcSeconds;
};

class WwvDecoder {
public:
    using SystemTime = std::chrono::system_clock::time_point;

    explicit WwvDecoder(float sampleRate, DecoderOptions options = {});
    WwvDecoder(const WwvDecoder&) = delete;
    WwvDecoder& operator=(const WwvDecoder&) = delete;

    void pushSamples(const float* samples, int count);
    // Moves every detector up by `hz`: for a receiver tuned that far below the
    // carrier in USB, which shifts every tone up in the audio.
    void setIqOffset(float hz);

    // UTC at the end of the audio processed so far: whole seconds (0 without a
    // frame) and a nanosecond time point (the epoch without a frame).
    long long currentUtc() const;
    SystemTime currentUtcPoint() const;
    WwvTime lastFrame() const;
    int digitFieldsConverged() const;

    float sampleRate() const { return m_sampleRate; }
    int blockSize() const { return m_blockSize; }
    // Samples taken into whole blocks: the instant currentUtc* refers to.
    int64_t samplesProcessed() const { return tracker().blockCount() * m_blockSize; }
    // Every sample pushed, a block's worth not yet taken too: where the next
    // decoder on the same stream has its sample 0.
    int64_t samplesPushed() const { return samplesProcessed() + m_blockFill; }
    float signalQuality() const { return tracker().signalQuality(); }
    // The followed station's tick SNR in dB on the scale of
    // docs/sensitivity.md, over some ten seconds; NaN while no ticks are taken.
    float tickSnrDb() const { return tracker().tickSnrDb(); }
    // The station whose ticks the decoder is locked to. When both are heard
    // it stays with one; it changes only when the other's ticks come clearly
    // more steadily.
    const StationProfile& station() const { return *kStationProfiles[m_station]; }
    // The same as WwvTime::station counts it: 0 WWV, 1 WWVH.
    int stationIndex() const { return m_station; }
    // The followed station's seconds' phase, from all of its seconds' tick
    // power together.
    const SecondsPhase& secondsPhase() const { return m_phases[m_station]; }
    const SecondsPhase& secondsPhase(int station) const { return m_phases[station]; }
    // The followed station's ticks of the last minute added up where its
    // locked seconds' phase puts them: the phase's epoch to a small part of
    // a sample where single ticks are lost (tick_fold.h). Not Found while
    // the phase is not locked.
    const FoldedEpoch& foldedEpoch() const { return m_folds[m_station].epoch(); }
    // Either station's, followed or not: at a low SNR the decoder may stay
    // with one station while the other's phase is the one locked.
    const FoldedEpoch& foldedEpoch(int station) const { return m_folds[station].epoch(); }
    int64_t symbolCount() const { return m_history.count(); }
    // The time as every second heard bears it out, decided across minutes.
    TimeDecision decideAcrossMinutes() const { return m_minutes.decide(); }
    // A decoder of the same stream that takes over where `previous` stopped
    // (another band, with another path delay): the seconds its decision
    // across minutes holds are weighed on here, as many seconds before the
    // first this decoder's locked seconds' phase places as the count between
    // them says. The seconds' phase, the ticks and the frames are found anew.
    // Before the first sample is pushed.
    void carryDecisionFrom(const WwvDecoder& previous);
    // How far the decision's count of seconds runs ahead of symbolCount()
    // for the seconds carried from before; 0 with none.
    int64_t secondsCarried() const { return m_secondsCarried; }
    const DigitTracker* digits() const { return m_confidence.digits(); }
    float tickHz() const { return m_front.tickHz(m_station); }
    // The epochs (fractional sample indices, see tickEpoch below) of the
    // second that closed last and of the last frame's second 0.
    double secondStartSample() const {
        return m_line.epochOfSecond(sampleOfBlock(tracker().secondStartBlock()));
    }
    double frameStartSample() const { return m_line.frameEpoch(); }
    float subcarrierHz() const { return m_front.subcarrierHz(); }
    // The sound card's rate error measured from the ticks (+ fast), once the
    // fit of their epochs is locked; NaN before.
    double rateErrorPpm() const;
    // Within the tick callback: the tick lies on the locked fit of the tick
    // epochs, good to microseconds on a fair signal. Before the fit locks, a
    // tick's own envelope chooses its carrier cycle, a millisecond off now
    // and then; a tick off the line begins a jump of the audio's phase.
    bool tickOnLockedLine() const { return m_line.onLockedLine(); }
    // Within the tick callback, for the tick at `tickEpoch`: it lies on a
    // locked phase, the locked line's or, before the line locks, within
    // kOnPhaseSeconds of the followed station's locked seconds' phase. Not
    // while that station's fold is found: its epochs (m_onFoldedTick) are the
    // finer ones then.
    bool tickOnLockedPhase(double tickEpoch) const;
    // A tick's own epoch may take the next carrier cycle, 1 ms off; where
    // the phase itself is farther off than this (1.4 ms at worst from 8 dB
    // up, docs/seconds-phase.md), the fold's epoch is waited for.
    static constexpr double kOnPhaseSeconds = 0.0015;
    // The locked fit's scatter of tick epochs about its line, in seconds:
    // what one tick on it is good to. NaN before the fit locks.
    double tickFitErrorSeconds() const {
        return m_line.fit().locked() ? m_line.fit().residualRms() / m_sampleRate : NAN;
    }

    // Times of seconds are epochs: the sample index, fractional, at which the
    // station's second began as it arrives here (the start of its 5 ms tick).
    // Once some ticks are in, they come from the fit of the last minute's
    // tick epochs, good to microseconds on a fair signal; before, from the
    // tick itself. The tick callback comes a few blocks after the tick, when
    // the samples after it are in.
    // Until the fit has ticks, a second's epoch is the tracker's stamp less
    // this mean lag (the tick line's).
    static constexpr double kStampLagSeconds = TickLine::kStampLagSeconds;

    std::function<void(const WwvTime&)> m_onFrame;
    std::function<void(int value, int widthMs)> m_onBit;
    std::function<void(double tickEpoch)> m_onTick;
    // Each second the followed station's fold takes in while its last
    // measurement is Found (foldedEpoch()), as soon as that second's samples
    // are in: the fold and the second's epoch on its line.
    std::function<void(const FoldedEpoch& fold, double tickEpoch)> m_onFoldedTick;
    // The second that began at this epoch is second 0 of a minute: its tick
    // went on as the minute tone, or the subcarrier showed the frame's
    // reference (two markers in a row, or a marker and then no pulse). Called
    // once for each such second, within it.
    std::function<void(double secondZeroEpoch)> m_onMinuteMark;

private:
    friend class DecoderSeam;  // tests: symbols in, frames out

    void processBlock(const float* block);
    void chooseStation(const TickTracker::Step steps[kStations]);
    void followStation(int station);
    static bool heardBetter(const TickTracker& theirs, const TickTracker& mine);
    const TickTracker& tracker() const { return m_trackers[m_station]; }
    void closeSecond(frames::Symbol symbol, int64_t secondStart);
    void weighSecond(frames::Symbol symbol, int64_t secondStart, int fillers);
    void followThePhase(std::complex<float> subcarrier);
    void weighOnThePhase(const SecondEvidence& heard, int64_t secondStart, double epoch,
                         double second);
    bool offTheLine(double epoch) const;
    int phaseStation() const;
    void flywheel(int64_t block);
    bool onOwnPhase() const;
    void weighTheSecondsBefore(double epoch, double second);
    bool onTheTicks(int64_t secondStart) const;
    bool followsOn(int64_t secondStart, int fillers) const;
    struct PhaseAnchor;
    int64_t secondsAfter(const PhaseAnchor& anchor, double epoch, double second) const;
    void skipSecondsAfter(const PhaseAnchor& anchor, int64_t count, double second);
    bool carrying() const { return !std::isnan(m_carried.epoch); }
    double newestWeighedEpoch() const;
    void placeCarried(double epoch);
    void emitBit(int value, int widthMs);
    void markMinute(double secondZero);
    long long sinceFrameNs() const;
    bool referenceJustClosed() const;
    bool searchFrame();
    void storeFrame(const FrameReading& frame, int confidence);
    int64_t sampleOfBlock(int64_t block) const { return block * m_blockSize; }
    static int phaseSlot(const SecondsPhase& phase);
    void seekMissedTick(int64_t secondStart);
    void expectTick(int64_t blockEnd, TickLine::Sought sought);
    void followTickEpochs();
    void foldTicks();

    float m_sampleRate;
    int m_blockSize;
    DecoderOptions m_options;
    std::vector<float> m_block;  // a block that lies across the end of the sample ring
    int m_blockFill = 0;

    ToneFrontEnd m_front;
    TickTracker m_trackers[kStations];
    SecondsPhase m_phases[kStations];
    int m_station = 0;
    int64_t m_heardElsewhere = 0;  // blocks in a row: only the other station's phase locked
    TickEpochEstimator m_epochs;
    TickLine m_line;
    TickFold m_folds[kStations];
    TickLine::Sought m_tickSought = TickLine::Sought::Expected;  // the pending measurement's
    SecondClassifier m_classifier;
    SymbolHistory m_history;
    MinuteDecision m_minutes;
    // The seconds where the seconds' phase puts them: the block that holds
    // the tick of the second being read and the tick's epoch, and the newest
    // second weighed there (its tick epoch, NaN before one, and its stamp).
    SecondClassifier m_phaseClassifier;
    CoherentSeconds m_coherent;  // what the seconds on the phase know together
    // The subcarrier's latest blocks (10 ms each), by block count modulo
    // their number: the seconds heard before the phase locked are read on it
    // once it does. Ten minutes (480 KB): at 3 dB the phase locks after four
    // to nine, and every second heard before counts.
    static constexpr int64_t kSubcarrierSecondsKept = 600;
    std::vector<std::complex<float>> m_subcarriers;
    int m_phaseStation = -1;  // whose phase they are read on; -1: none locked
    int64_t m_phaseTickBlock = -1;
    double m_phaseEpoch = 0.0;
    struct PhaseAnchor {
        double epoch = NAN;
        int64_t start = 0;
    };
    PhaseAnchor m_anchor;
    // The newest second carried from the previous decoder, on this one's
    // count, until a second of this one is placed after it; NaN epoch else.
    // The second's length in samples, as the previous decoder measured it.
    PhaseAnchor m_carried;
    double m_carriedSecond = 0.0;
    int64_t m_secondsCarried = 0;
    double m_phaseSecond = 0.0;  // the second's length on the phase, in samples
    double m_lostAt = NAN;       // the newest second on the phase before it was lost
    FrameSearch m_search;
    Confidence m_confidence;
    DoubledTicks m_doubledTicks;

    WwvTime m_lastFrame;
    FrameReading m_frame;
    bool m_haveFrame = false;
    double m_lastMinuteMark = -1.0;
};
