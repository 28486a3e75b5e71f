// The tick tracker driven block by block with made-up powers: states that
// audio reaches only by chance are set up exactly here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "decoder/tick_tracker.h"

namespace {

// Power in a block of noise alone and of a tick, and the subcarrier between
// its pulses, in the units of the front end's block powers.
constexpr float kNoise = 1.0f;
constexpr float kTick = 30.0f;
constexpr float kQuietSubcarrier = 0.001f;

struct Feed {
    TickTracker tracker;
    std::map<int64_t, float> loud;  // block → its tick power; the rest is noise
    std::vector<int64_t> ticks;     // the blocks stamped as ticks
    // The seconds' phase, locked from block `phaseFrom` on with the ticks at
    // `phaseSlot`, as the decoder gives it once a second.
    int phaseSlot = -1;
    int64_t phaseFrom = 0;

    void run(int64_t blocks) {
        while (tracker.blockCount() < blocks) {
            const int64_t b = tracker.blockCount() + 1;
            const auto it = loud.find(b);
            BlockPowers p;
            p.tick = p.tickAcrossEdge = it == loud.end() ? kNoise : it->second;
            p.subcarrier = kQuietSubcarrier;
            if (tracker.onBlock(p).tick) ticks.push_back(tracker.secondStartBlock());
            if (b % 100 == 0) tracker.followPhase(b >= phaseFrom ? phaseSlot : -1);
        }
    }
    // A tick every 100 blocks from `first` up to `last`.
    void tickEvery100(int64_t first, int64_t last) {
        for (int64_t b = first; b <= last; b += 100) loud[b] = kTick;
    }
    int ticksAt(int64_t from, int64_t phase) const {
        int n = 0;
        for (int64_t b : ticks) n += b >= from && b % 100 == phase;
        return n;
    }
};

// A lock the flywheel keeps while the true ticks come a few blocks away,
// where the tracker never takes one: ticks must be taken again, and quickly.
TEST(TickTracker, AFlywheelLockOffTheTicksMovesToThem) {
    const struct {
        const char* name;
        int toneBlocks;  // the minute tone in the warm-up's first blocks
        std::vector<std::pair<int64_t, float>> clicks;
        int64_t lockedAt;  // the click the tracker takes for a tick
        int64_t ticksFrom;  // ticks every 100 blocks from here, past the clicks
        int64_t takenFrom;  // from here every tick must be taken
    } cases[] = {
        // A capture that starts inside the minute tone: the second tick
        // taken a block early, while the profile still peaked in the tone.
        // The time-out came to 100, and the flywheel then placed every
        // second a block before its true tick, at position 1 of the
        // flywheel's second.
        {"a block before the ticks, the time-out at 100", 40, {{362, 5 * kTick}}, 362, 463, 663},
        // A burst six blocks after a lost tick taken for it: the ticks then
        // come at position 94, too soon, and the flywheel keeps the lock.
        {"six blocks after the ticks", 0, {{469, kTick}}, 469, 563, 963},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        for (int64_t b = 1; b <= c.toneBlocks; ++b) feed.loud[b] = 4 * kTick;
        feed.tickEvery100(63, c.ticksFrom - 200);
        for (const auto& [block, power] : c.clicks) feed.loud[block] = power;
        feed.tickEvery100(c.ticksFrom, 3063);
        feed.run(3100);
        EXPECT_EQ(feed.ticksAt(c.lockedAt, c.lockedAt % 100), 1) << "the lock is set up";
        EXPECT_EQ(feed.ticksAt(c.takenFrom, 63), (3063 - c.takenFrom) / 100 + 1);
        EXPECT_EQ(feed.ticksAt(c.takenFrom, c.lockedAt % 100), 0);
    }
}

// Ticks too weak for the threshold, two blocks after a flywheel that runs
// on: no relock on the tracker's own score ever moves it, the seconds' phase
// does. Not while ticks still come at the lock: after a jump of the audio's
// phase, the phase of many seconds points where the ticks were.
TEST(TickTracker, AFlywheelOffTheSecondsPhaseMovesToIt) {
    constexpr float kWeakTick = 10.0f;  // under the threshold, 15 times the floor
    const struct {
        const char* name;
        int64_t lockTicksUntil;  // ticks every 100 blocks from block 63 (slot 62)
        int secondAt;            // the slot the second begins at in the end
    } cases[] = {
        {"the flywheel alone, two blocks before weak ticks", 463, 64},
        {"ticks still taken at the lock", 3063, 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.tickEvery100(63, c.lockTicksUntil);
        for (int64_t b = 565; b <= 3065; b += 100) feed.loud[b] = kWeakTick;
        feed.phaseSlot = 64;
        feed.phaseFrom = 600;
        feed.run(3100);
        EXPECT_EQ((feed.tracker.secondStartBlock() - 1) % 100, c.secondAt);
    }
}

// The floor is the noise the ticks must stand out of. A tone at the tick's
// frequency is no part of it: fed from the 800 ms minute tone, the floor
// rose by half and more, and weak ticks were lost for many seconds after
// it. A background grown louder for good is: a floor that stayed would take
// every block for a tick.
TEST(TickTracker, TheFloorFollowsTheNoiseAndNotTheMinuteTone) {
    const struct {
        const char* name;
        int64_t from, blocks;  // louder from this block, for this many
        float power;
        int64_t judgedAt;
        double lowest, highest;  // the floor then, to the floor before
    } cases[] = {
        {"the minute tone", 1063, 80, 4 * kTick, 1150, 0.95, 1.1},
        {"a background twenty times louder", 1050, 3000, 20 * kNoise, 2050, 1.5, 20.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed feed;
        feed.tickEvery100(63, 3063);
        for (int64_t b = c.from; b < c.from + c.blocks; ++b) feed.loud[b] = c.power;
        feed.run(c.from - 1);
        const float before = feed.tracker.tickFloor();
        feed.run(c.judgedAt);
        EXPECT_GE(feed.tracker.tickFloor(), c.lowest * before);
        EXPECT_LE(feed.tracker.tickFloor(), c.highest * before);
    }
}

}  // namespace
