// The seconds' phase from many ticks: where in the second one station's
// tick falls, from every second's tick-band power together, so that the
// phase is found and held where no single tick stands out of the noise.
//
// The tick detector's two windows per 10 ms block (the block itself, and the
// 10 ms across its leading edge) sample the tick filter's output every 5 ms.
// Each second's 200 such samples, divided by that second's noise level (the
// median of its samples, which a tick or a minute tone barely moves), are
// folded into a profile of 200 slots. The profile averages the seconds from
// the start (up to kMemorySeconds, then a running mean of that memory), so a
// tick k dB below one that stands out is seen after some 10^(k/5) seconds.
//
// Acquisition: the profile's highest slot must stand kAcquireSigmas out of
// its spread (the slots away from it, and never less than the spread noise
// alone leaves after that many seconds) in kAgreeingSeconds seconds in a
// row, at the same slot. No single tick is ever compared with a threshold.
//
// Tracking: every second the tick's place is fitted again on the slots
// around the expected epoch, weak or not: the shape a 5 ms tick gives in a
// 10 ms window (flat while the tick lies whole inside, falling to nothing
// 7.5 ms off centre) against the profile above its floor, to a fraction of a
// millisecond. The lock holds while the profile at the fitted place stands
// kHoldSigmas out of the spread; below that, the lock is lost and the search
// begins again from an empty profile. That takes the profile's memory; a
// tick that goes sooner shows in the recent seconds: when the tick's height
// over the last kRecentSeconds has fallen below a quarter of the profile's,
// by more than chance, the phase is kept but no longer claimed (Faded) until
// the tick is back at half its height.
//
// A second is 100 blocks, the sound card's idea of one: a card off by p ppm
// moves the tick by p us a second. Each second is folded in shifted by the
// drift so far; while locked, the drift's rate follows the place the recent
// kRecentSeconds give the tick against the whole profile's.
#pragma once

#include <cstdint>

#include "tone_front_end.h"

class SecondsPhase {
public:
    enum class State { Searching, Locked, Faded };
    // Why the last lock ended.
    enum class Loss { None, TickFaded };

    static constexpr int kSlots = 200;  // 5 ms each
    static constexpr int kMemorySeconds = 100;
    static constexpr int kRecentSeconds = 20;
    static constexpr int kFirstDecision = 10;  // seconds of profile before acquisition
    static constexpr int kAgreeingSeconds = 3;
    static constexpr double kAcquireSigmas = 7.0;
    static constexpr double kHoldSigmas = 3.5;

    // The blocks set the second: 100 of them, whatever the rate.
    explicit SecondsPhase(int blockSize);

    // One block of the station's tick detections. Returns true at the block
    // that completed a second (100 blocks), when the state may have changed.
    bool onBlock(const BlockPowers& powers);

    State state() const { return m_state; }
    bool locked() const { return m_state == State::Locked; }
    Loss lastLoss() const { return m_lastLoss; }
    int locksLost() const { return m_locksLost; }
    // Where the tick begins within the second of blocks, in ms from the start
    // of block 1's second (the stream's first sample) modulo 1000; valid
    // while locked.
    double tickPhaseMs() const;
    // The same as a sample index: the tick's start in the second that holds
    // `sample` (fractional, counted like the decoder's samples).
    double tickEpochNear(int64_t sample) const;
    // How far the profile at the tick (locked) or at its highest slot
    // (searching) stands out of its spread, in standard deviations.
    double significance() const { return m_significance; }
    int secondsFolded() const { return m_seconds; }
    // The sound card's error as the ticks' drift shows it, in ppm (+: the
    // tick comes later each second of blocks).
    double driftPpm() const { return m_rateMsPerSecond * 1000.0; }

private:
    static constexpr double kSlotMs = 5.0;
    static constexpr double kHalfTickMs = 2.5;

    void foldSecond();
    void decide();
    void searchPeak();
    void trackPeak();
    void reset();
    int highestSlot() const;
    int nearestSlot(double ms) const;
    struct Spread {
        double mean, deviation;
    };
    // The sums over every slot of each profile, which the spread and the
    // floors start from: taken once a second, not once for each.
    struct Totals {
        double profile = 0.0, squares = 0.0, recent = 0.0;
    };
    void sumProfiles();
    Spread spreadAround(int slot) const;
    double standing(int slot, const Spread& spread) const;
    void followRecent(int slot, double height);
    void followRate();
    double fitCentreMs(const double* profile, double total, double aroundMs, double reachMs) const;
    static double floorAround(const double* profile, double total, int centre);

    double m_samplesPerMs;
    int m_block = 0;  // of the second, 0..99
    float m_second[kSlots] = {};   // this second's detections, as they come
    float m_scratch[kSlots] = {};  // for the median, then over the noise
    float m_heard[kSlots] = {};    // that, shifted by the drift
    double m_profile[kSlots] = {};
    Totals m_totals;
    double m_noiseVariance = 0.0;  // of a profile slot, with noise alone
    int m_seconds = 0;             // folded into the profile since it was empty

    State m_state = State::Searching;
    Loss m_lastLoss = Loss::None;
    int m_locksLost = 0;
    int m_candidateSlot = -1;
    int m_agreeing = 0;
    double m_tickCentreMs = 0.0;
    double m_significance = 0.0;
    // A profile of the last kRecentSeconds only, and its variance with noise
    // alone.
    double m_recentProfile[kSlots] = {};
    double m_recentVariance = 0.0;
    int m_recentSeconds = 0;
    // The mean age of the seconds in each, in seconds.
    double m_age = 0.0, m_recentAge = 0.0;
    // The profile's slots lie this far behind the stream's (the drift so
    // far), which moves on this much a second.
    double m_driftMs = 0.0;
    double m_rateMsPerSecond = 0.0;
};
