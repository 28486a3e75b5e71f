// The tick line: which measured ticks the fit of the seconds (tick_fit) is
// given, and which epoch each tick the tracker heard is reported at.
//
// The fit draws a line through the last minute of tick epochs; this policy
// guards it and reads it:
//   - a tick far from the line (5 ms) is a stray; three in a row are a jump
//     of the audio's phase (samples lost, a restarted sound card, a relock),
//     and the fit starts over from them. So does a fit that takes none of
//     eight ticks heard, as a guided search looks only where the old line
//     expects them;
//   - once a frame gives the minute, seconds 0, 29 and 59 (a tone, no tick)
//     are kept from the fit;
//   - a tick the tracker missed, looked for where the locked seconds' phase
//     puts it, is reported only where a fit that guides takes it (at a heard
//     tick's epoch: the line's once locked), clear of the noise, while the
//     seconds before it were taken too; before the fit guides, where it
//     stands clear of the noise and like the ticks taken, close to the
//     phase; and either way only once the seconds are
//     numbered, at one that has a tick: by a frame or a minute mark never 0,
//     29 or 59; until then, by markers ten seconds apart, never a marker's
//     second or the one after it;
//   - a tick heard where a guiding line does not take it is not reported
//     below 6 dB over the noise, nor at a second numbered as one without
//     (29, 59; by the markers alone, any marker's second) unless it sounds
//     like the ticks the line takes;
//   - a tick far off a locked line waits for the next one: one as far off
//     again (within 2 ms) is a jump, and both are reported; else it was
//     noise, never reported;
//   - the epoch reported is the line's for a tick the fit took, the tick's
//     own (on the line's carrier cycle where the line is near) for one it
//     did not, the second's for the minute tone, and the tracker's stamp
//     less its lag for one not measured;
//   - a frame found again keeps the epoch of its second 0 from while the fit
//     was sure of it.
#pragma once

#include <cmath>
#include <cstdint>

#include "tick_epoch.h"
#include "tick_fit.h"

class TickLine {
public:
    // What became of a tick: taken (and at which epoch), held, or refused.
    enum class Reason : uint8_t {
        OnLockedLine,  // taken by the locked fit: the line's epoch
        OnLine,        // taken by a fit not yet locked: its carrier on the line's cycle
        FirstTicks,    // taken before the line has three ticks: its own epoch
        LineCycle,     // not taken, but near the line: its own time on the line's cycle
        OwnEpoch,      // not taken, and the line no guide to it: its own epoch
        MinuteTone,    // the tone that begins a second: the second's epoch
        Unmeasured,    // its samples not measured as a tick: the tracker's stamp
        Jump,          // as far off the locked line as the one held: both reported
        HeldOffLine,   // far off the locked line: held until the next tick
        NotHeard,      // looked for where the fit expects one, not heard: the fit's alone
        WeakOnLine,    // missed by the tracker, on the phase: taken by a fit that guides
        Unasked,       // nobody takes ticks
        Silent,        // nothing above the noise where the tracker heard it
    };

    // The epochs to report, in order: a held tick before the one that
    // confirms the jump.
    struct Verdict {
        Reason reason = Reason::Unasked;
        TickRefusal fitRefusal = TickRefusal::None;  // why the fit did not take it
        bool refit = false;                          // the fit started over before it
        int count = 0;
        double epochs[2] = {};
    };

    // Until the fit has ticks, a second's epoch is the tracker's stamp (the
    // end of the 10 ms block that held the tick) less this mean lag.
    static constexpr double kStampLagSeconds = 0.005;

    explicit TickLine(double sampleRate);

    // One line follows one station's seconds.
    void followNewStation() { m_fit.reset(); }
    // How a tick came to be measured: the tracker detected it; or it missed
    // it, and the locked seconds' phase says one is there; or only the fit
    // expects one.
    enum class Sought : uint8_t { Heard, OnPhase, Expected };

    // A measured tick, `reported` when someone takes the ticks.
    Verdict follow(const TickEpoch& tick, Sought sought, bool reported);

    // A frame's second 0, stamped at `secondZero` and at `steadyStart` as
    // the whole minute's seconds bear it out; the epoch it is given.
    double onFrame(int64_t secondZero, int64_t steadyStart);
    // The minute tone, or the subcarrier's reference, began a minute at this
    // epoch: the seconds are numbered from it until a newer frame or mark.
    void onMinuteMark(double secondZero);
    // A second read as a position marker began at this epoch: 9, 19, ... 59
    // of the minute (and 0 in the classic layout, a second after 59).
    void onMarker(double secondStart);
    // The last frame's second 0 as an epoch (before a frame, that of sample 0).
    double frameEpoch() const;
    // A second's epoch from the tracker's stamp.
    double epochOfSecond(int64_t stamp) const;
    bool sureAt(double sample) const;

    const TickFit& fit() const { return m_fit; }
    // The tick reported last lay on the locked line.
    bool onLockedLine() const { return m_onLockedLine; }

private:
    bool strayed(const TickEpoch& tick) const;
    double offLine(const TickEpoch& tick) const;
    bool takeIntoFit(const TickEpoch& tick, bool strayed, bool heard, Verdict& v);
    bool knownWithoutTick(int64_t blockEnd) const;
    bool weakOnLine(const TickEpoch& tick, bool onLine) const;
    bool onPhaseBeforeTheLine(const TickEpoch& tick, bool stray) const;
    // Whether the second at this sample sends a tick, as the seconds are
    // numbered: NoTick at 29 and 59, MinuteStart at 0 (the minute tone, or
    // the hour tone on another frequency); by markers alone, AtMarker at a
    // marker's second (9, 19, ... 59) and MinuteStart at the one after it.
    enum class Numbering : uint8_t { Unknown, Tick, MinuteStart, AtMarker, NoTick };
    Numbering numberingAt(double sample) const;
    static bool tickless(double secondsSinceZero);
    static long long secondOfMinute(double secondsSinceZero);
    Reason epochOfTick(const TickEpoch& tick, bool fitted, TickRefusal refusal, double& epoch) const;
    void report(Verdict& v, double epoch, double offLine);

    double m_rate;
    TickFit m_fit;
    int m_strayTicks = 0;         // in a row, far from the fit
    int m_unfitTicks = 0;         // in a row, none taken by the fit
    double m_heldStray = NAN;     // the epoch of a tick far off the line, until the next
    double m_lastStrayOff = NAN;  // how far off the line the last measured tick was
    bool m_onLockedLine = false;
    uint8_t m_recentOnLine = 0;  // the last eight measured: taken by the fit, on its line
    float m_tickDb = 0.0f;       // the matched filter's SNR of the ticks taken, smoothed

    bool m_haveFrame = false;
    int64_t m_secondZero = 0;
    // The newest second 0, of a frame or a minute mark, as an epoch.
    bool m_numbered = false;
    double m_numberedZero = 0.0;
    // Before that, markers ten seconds apart number the seconds within ten.
    bool m_haveMarker = false;
    bool m_markersAgree = false;
    double m_lastMarker = 0.0;
    int64_t m_steadyStart = 0;
    // Its second 0's epoch as first found, while the fit was sure of it.
    double m_frameEpoch = 0.0;
    bool m_frameEpochSure = false;
};
