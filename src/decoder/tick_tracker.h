// The tick tracker: finds the station's second ticks in the block powers and
// keeps the phase of the second going through seconds without a tick.
//
// Time is counted in 10 ms blocks since the start of the stream (block 1 is
// the first). A tick is stamped with the block in which it was detected
// (one that heard it only across its leading edge is confirmed a block
// later, when the next does not hear it clearly louder). A new tick is
// accepted from 95 blocks after the last; when none comes by the time-out
// (100..106 blocks), one is assumed exactly 100 blocks after the last (the
// flywheel); a tick that comes within the drift allowance after such an
// assumed one, where the profile says the ticks fall, begins the second
// instead. Where the seconds' phase (seconds_phase), found from many seconds
// together, puts the ticks blocks away from a flywheel that runs on, the
// second moves to it. The tick profile (the average tick power in each of the 100
// slots of a second) tells how long to wait, and where the lock is wrong.
#pragma once

#include <cstdint>

#include "tone_front_end.h"

class TickTracker {
public:
    // What one block meant for the second: `position` counts blocks since the
    // second's tick (or is past 100 before the first tick); `restarted` is set
    // when a second began, by a tick or by the flywheel: at this block, or a
    // few blocks back, with `position` counting from there (the flywheel's
    // assumed tick; a tick confirmed a block late).
    struct Step {
        bool warmingUp = true;
        bool tick = false;
        bool restarted = false;
        // The tick that began this second has gone on as the 800 ms minute
        // tone: this second is second 0 of a minute. Set once, 40 blocks in.
        bool minuteTone = false;
        int64_t position = 0;
    };

    Step onBlock(const BlockPowers& powers);
    // Once a second: the slot (0..99, like the blocks' (n - 1) % 100) that
    // holds the tick where the seconds' phase, locked, puts it; -1 when it
    // is not locked.
    void followPhase(int slot);

    int64_t blockCount() const { return m_blockCount; }
    int64_t secondStartBlock() const { return m_lastTickBlock; }
    float signalQuality() const { return m_signalQuality; }
    float tickFloor() const { return m_tickFloor; }
    float subcarrierFloor() const { return m_subFloor; }
    int timeout() const { return m_tickTimeout; }
    int newestTimeoutEstimate() const { return m_timeoutHistory[(m_timeoutHead + 2) % 3]; }
    // How steadily ticks come: the share of recent seconds (some ten) that
    // began with a detected tick rather than the flywheel.
    float lockScore() const { return m_lockScore; }
    // The ticks' power, from the profile's peak: comparable between the
    // stations' trackers, which read the same audio.
    float tickStrength() const;
    // The ticks' SNR on the scale of docs/sensitivity.md (the tick's power
    // over the noise in 100 Hz), from the profile, so over some ten seconds.
    // NaN unless a tick was taken within the minute where the profile
    // peaks, and below the 8 dB that noise alone can read.
    float tickSnrDb() const;

private:
    int64_t tickBlock(const BlockPowers& powers, int slot, int64_t position);
    void updateLevels(const BlockPowers& powers);
    void feedTickFloor(bool warming);
    bool followMinuteTone(const BlockPowers& powers, int64_t position);
    void acceptTick(int slot);
    int timeoutEstimate(int slot) const;
    int profilePeak() const { return m_peak; }
    void followPeak(int slot, float was);
    int scanPeak() const;
    bool expected(int slot, int64_t position) const;
    bool lateForAssumed(int slot, int64_t position) const;
    bool refusedAtPeak(const BlockPowers& powers, int slot, int64_t position) const;
    bool phaseKnown() const;
    bool nearPeak(int slot) const;
    void judgePhase();
    void forgetMinuteTone();
    void moveSecond(int64_t block);

    int64_t m_blockCount = 0;
    int m_slot = 99;  // of the newest block: (m_blockCount - 1) % 100, counted
    float m_tickLevel = 0.0f;
    float m_tickFloor = 1.0f;
    int m_loudBlocks = 0;  // blocks in a row loud as a tick
    float m_subFloor = 0.001f;
    float m_signalQuality = 0.0f;
    int64_t m_lastTickBlock = 0;
    int64_t m_lastTakenBlock = 0;  // of a detected tick, never the flywheel's
    float m_tickProfile[100] = {};
    int m_peak = 0;  // the profile's peak slot
    // The profile as the SNR reads it, without the minute tone's blocks, and
    // each slot as it was before its last block.
    float m_snrProfile[100] = {};
    float m_snrPrior[100] = {};
    int m_timeoutHistory[3] = {};
    int m_timeoutHead = 0;
    int m_tickTimeout = 0;
    int m_toneBlocks = 0;  // blocks in a row, since the tick, with the tone still on
    int m_wrongPhaseSeconds = 0;
    int m_nearbyPhaseSeconds = 0;
    int m_relockSlot = -1;  // where the next tick is taken, however soon
    bool m_assumed = false;  // this second began with the flywheel's tick
    int m_refusedTicks = 0;  // at the profile's peak, since the last tick taken
    float m_lockScore = 0.0f;
    int m_offPhaseSeconds = 0;  // in a row, the flywheel's away from the seconds' phase
    int m_phaseSlot = -1;       // where the second moves to, tick or none
    bool m_held = false;  // the last block was loud across its edge only
    float m_heldPower = 0.0f;
};
