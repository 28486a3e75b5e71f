// Tick-sync: the clock is set from the second ticks. The minute comes from
// the user's --time or from the system clock, the ticks give the phase, and
// the radio's minute mark (the decoder's m_onMinuteMark) gives the second of
// the minute when the signal shows it.
//
// Which second is second 0:
//   - A minute mark for a tick tick-sync heard makes that tick second 0. The
//     tick's label u (from the clock) moves to the nearest whole minute, by
//     an offset in -29..+30 s; at exactly 30 s the later minute is taken.
//     Every later label moves with it, and the found minute is that tick.
//   - Before any mark, the first tick labelled :00 (from the third tick on)
//     is found as before, but sets the clock only once no mark can correct it
//     any more. Second 0 may lie up to 29 s on either side of it, and a run
//     may have started just after the last one, so only a full minute of
//     ticks without a mark (kMarkWait from the first tick) shows that the
//     signal does not mark its minutes. A mark before then replaces the
//     clock's minute; without one the clock's minute sets the clock as it
//     always did (the minute plus the steady time since its tick), 62 s
//     after the first tick at the latest. Only a run that sets the clock
//     waits; one that only shows the minute shows it at once and corrects
//     it when the mark comes.
//   - Where the time decided across minutes is trusted when the mark comes,
//     it names the marked minute: the labels move to it by any offset.
//   - Once the radio has marked the minute, later marks change nothing.
//
// Which instant sets the clock: the newest tick on the locked phase, as the
// decoder places it (tickOnLockedPhase(), or a folded tick), plus the steady
// time since. Every tick heard numbers the seconds, as a label needs only to
// be within half a second; but a tick heard before the phase locks may be a
// noise peak, or its own carrier cycle a millisecond off. A run that sets
// the clock waits for the phase once its minute is settled.
//
// The arithmetic lives in plain functions on a TickSnap with the clocks passed
// in, so that it can be checked with made-up instants; the live loop wraps
// them with the session's tick lock and the real clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "radio/autotune.h"

class Session;
class Settings;
class StatusSink;

// The tick-sync state: anchor, latest tick, found minute, clock set.
struct TickSnap {
    bool anchored = false;
    std::chrono::steady_clock::time_point anchorSteady{};
    int64_t anchorUtc = 0;
    std::chrono::steady_clock::time_point lastTickSteady{};
    int64_t lastTickUtc = 0;
    int64_t tickCount = 0;
    bool minutePending = false;
    int64_t minuteUtc = 0;
    std::chrono::steady_clock::time_point minuteSteady{};
    bool minuteFound = false;
    int64_t targetUtc = 0;
    bool clockSet = false;
    bool systemClockAnchor = false;
    // The newest tick handed over, kept after the minute is found: a minute
    // mark names the tick it belongs to, and only a tick heard here counts.
    std::chrono::steady_clock::time_point heardTickSteady{};
    // The found minute is second 0 as the radio marked it; the labels were
    // moved by radioOffset seconds (the radio's second less the anchor's).
    bool minuteMarked = false;
    int64_t radioOffset = 0;
    bool minuteDecided = false;  // the mark's minute named by the decision across minutes
    // The run will set the clock and holds the clock's minute until the radio
    // marks one or a minute of ticks shows it will not.
    bool awaitingMark = false;
    // The signal's path and receiver delay for the station listened to: the
    // clock is set this much after the second as heard.
    int64_t delayNs = 0;
    // The newest tick on the locked phase; its label is the anchor's.
    bool phaseHeld = false;
    std::chrono::steady_clock::time_point phaseTickSteady{};
    // The run will set the clock, its minute settled, and no tick yet has
    // been on the locked phase.
    bool awaitingPhase = false;
};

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
// tick on mark a tick on a whole minute; `onPhase` where it lies on the
// locked phase, whose newest tick sets the clock. Counts no ticks once a
// minute is found. A second tick within 100 ms of the last (the fold's and
// the one heard of the same second) is that second again: not counted.
void takeTick(TickSnap& snap, const TickAnchor& anchor, SteadyPoint tick,
              const TickClocks& clocks, bool onPhase);

// Seconds that move the label `utc` to the nearest whole minute: -29..+30,
// +30 (the later minute) when it lies exactly half-way.
int64_t offsetToMinute(int64_t utc);

// The radio marked the second beginning at `secondZero` as second 0 of a
// minute. When that is the tick heard last, the labels are moved to agree and
// that tick becomes the found minute; true when it did. Ignored for a tick
// not heard (a second the decoder's flywheel placed), before the first tick,
// after an earlier mark, and once the clock is set. `decidedMinuteUtc`, where
// not 0, is that minute as the time decided across minutes names it at a
// trusted margin: the labels then move to it however far off the anchor was.
bool takeMinuteMark(TickSnap& snap, SteadyPoint secondZero, int64_t decidedMinuteUtc = 0);

// A found minute may set the clock: it is the radio's, or a full minute of
// ticks has passed without a mark that could still correct it.
bool minuteSettled(const TickSnap& snap, SteadyPoint now);

// Takes the pending minute where it may be acted on: at once for a run that
// only shows it; for one that sets the clock (`willSet`), once it is settled
// and a tick has been on the locked phase, saying meanwhile which it awaits.
bool takeSettledMinute(TickSnap& snap, SteadyPoint now, bool willSet);

// Declares the minute that the ticks should have reached when the last tick
// lies in the second half of its minute and the boundary passed 500 ms ago
// without a tick. True when it did.
bool predictMissedMinute(TickSnap& snap, SteadyPoint now);

// The instant to set the clock to: the minute plus the steady time since its tick.
SystemPoint minuteClockValue(int64_t minuteUtc, SteadyPoint minuteSteady, SteadyPoint now);

// The same from the found minute's labels: at the newest tick on the locked
// phase where one was taken, else at the found minute's tick.
SystemPoint foundClockValue(const TickSnap& snap, SteadyPoint now);

// The slot for the decoder: takeTick on the session's tick state, under its lock.
std::function<void(SteadyPoint, bool onPhase)> makeTickAnchor(Session& session,
                                                              const TickAnchor& anchor);

// The slot for the decoder's minute mark: takeMinuteMark, likewise.
std::function<void(SteadyPoint, int64_t decidedMinuteUtc)> makeMinuteMarkSlot(Session& session);

// Reads --time (empty: system clock) as of the clocks' reading and prints what
// it uses; false with the message printed when the value is invalid.
bool prepareTickAnchor(const std::string& timeArg, const TickClocks& clocks, TickAnchor& anchor);

// The main-thread loop of tick-sync; returns when the clock is set (and the
// session stopped) or Ctrl+C. The sink shows the state at every poll.
// With a band chosen by ear, `band` names it and holds the clock while the
// band may not feed.
void runTickSyncLoop(Session& session, const Settings& settings, StatusSink& sink,
                     std::function<autotune::BandView()> band = nullptr);
