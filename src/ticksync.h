// Tick-sync: the clock is set from the second ticks alone. The minute comes
// from the user's --time or from the system clock, the ticks give the phase.
//
// The arithmetic lives in plain functions on a TickSnap with the clocks passed
// in, so that it can be checked with made-up instants; the live loop wraps
// them with g_tickMutex and the real clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runstate.h"

class Settings;

using SteadyPoint = std::chrono::steady_clock::time_point;
using SystemPoint = std::chrono::system_clock::time_point;

// The two clocks read together; replaceable for tests.
struct TickClocks {
    std::function<SystemPoint()> system = [] { return std::chrono::system_clock::now(); };
    std::function<SteadyPoint()> steady = [] { return std::chrono::steady_clock::now(); };
};

// Where the first tick's UTC second comes from. A typed time is the UTC of
// the moment the program read it, so a tick that comes later is labelled with
// that time plus the steady time elapsed since. Without a typed time the
// system clock is read when the first tick arrives.
struct TickAnchor {
    bool typed = false;
    SystemPoint typedUtc{};
    SteadyPoint readAt{};
};

// Parses HH:MM or HH:MM:SS (UTC). Without seconds (or with negative ones) the
// system clock's second and fraction are taken. The date is the one that puts
// the time nearest the system clock: yesterday, today or tomorrow. False for
// an hour outside 0..23, a minute outside 0..59, a second above 59, or fewer
// than two numbers.
bool parseTimeArg(const std::string& text, const TickClocks& clocks, TickAnchor& anchor);

// Whole seconds, to nearest, halves away from zero.
int64_t roundToSeconds(std::chrono::nanoseconds span);

// The UTC second of the first tick, seen at steady time `tick`.
int64_t firstTickUtc(const TickAnchor& anchor, SteadyPoint tick, const TickClocks& clocks);

// The tick anchor's work on one tick: label it, count it, and from the third
// tick on mark a tick on a whole minute. Ignores ticks once a minute is found.
void takeTick(TickSnap& snap, const TickAnchor& anchor, SteadyPoint tick,
              const TickClocks& clocks);

// Declares the minute that the ticks should have reached when the last tick
// lies in the second half of its minute and the boundary passed 500 ms ago
// without a tick. True when it did.
bool predictMissedMinute(TickSnap& snap, SteadyPoint now);

// The instant to set the clock to: the minute plus the steady time since its tick.
SystemPoint minuteClockValue(int64_t minuteUtc, SteadyPoint minuteSteady, SteadyPoint now);

// The slot for the decoder: takeTick under g_tickMutex on g_tickSnap.
std::function<void(SteadyPoint)> makeTickAnchor(const TickAnchor& anchor);

// Reads --time (empty: system clock) as of the clocks' reading and prints what
// it uses; false with the message printed when the value is invalid.
bool prepareTickAnchor(const std::string& timeArg, const TickClocks& clocks, TickAnchor& anchor);

// The main-thread loop of tick-sync; returns when the clock is set or Ctrl+C.
// Redraws the panel on a terminal, otherwise writes a plain line a minute.
void runTickSyncLoop(const Settings& settings);
