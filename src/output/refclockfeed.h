// When a decoded second is good enough to hand to a time daemon, and the
// one conversion from the decoder's steady-clock instants to system time.
//
// The decoder calls back at every detected second tick (the decoder's
// thread). A tick makes a sample only when the time around it is
// trustworthy:
//   - the last frame has reached minConfidence consecutive frames;
//   - that frame is the latest one expected: a frame decodes every minute in
//     good signal, so a tick more than two minutes after the start of the
//     last frame's minute means a minute failed to decode (frame in doubt);
//   - the tick lies on the decoder's locked fit of the ticks: before the
//     fit locks, a tick's own epoch can be a carrier cycle (a millisecond)
//     off, and one off the line begins a jump of the audio's phase;
//   - and within a millisecond of a whole second of the decoded time. On
//     the locked line a tick lies microseconds from it, or, put on the
//     line's carrier cycle, within half a cycle; a measurement the decoder
//     could not use keeps the tracker's stamp of its 10 ms block, up to
//     5 ms off, and a noise burst taken for a tick lies anywhere.
// Where the frames fail the first two (none at minConfidence, or the last in
// doubt), the time decided across minutes stands in for them, on the same
// terms and only once its margin is trusted, whatever minConfidence says:
// its newest second 0 is at most two minutes old, as a fresh frame's is.
// A sample's precision is the locked fit's scatter of tick epochs about its
// line.
//
// Below some 10 dB the fit never locks, and no single tick makes a sample.
// There the decoder's fold of the last minute's ticks (tick_fold.h) gives
// the seconds' phase instead, measured every 10 s; each second it takes in
// makes a sample, at that second's epoch on the fold's line, when:
//   - the fit of the ticks is not locked (where it is, its ticks feed);
//   - the fold is Found, and told the carrier cycle 3 standard deviations
//     clear of the next (the fold itself reports from 2): with the sound card
//     far off (80 ppm), a fold at 3 dB chose the cycle a millisecond off;
//   - the frames, or the decision in their place, give the time on the
//     terms above (fresh, at their confidence);
//   - and the decoded UTC at the folded epoch lies within 50 ms of a whole
//     second. Without the locked fit the decoded time's phase is the
//     tracker's stamps', up to a 10 ms block off, and a sound card 100 ppm
//     off adds 12 ms over the two minutes a frame stays fresh; a decoded
//     time on another phase than the fold's (a tracker that followed a
//     phase off the ticks) lies farther. The fold gives the phase, the
//     frames only label its second, and 50 ms is a tenth of the half second
//     at which that label would name the next.
// The newest seconds, not the fold's finer middle one: that is some 30 s
// old when measured, and chronyd drops a sample older than 2^(poll+1) s, 2 s
// at the poll 0 it is run with; nor only the measured one each 10 s: at
// poll 0, one sample in 10 s leaves the source's reach at 0 and unselected.
// A folded sample's precision is the worst error of those epochs measured on
// generated audio down to 3 dB, with the sound card up to 80 ppm off.
//
// On the locked line, seconds without a detected tick (29 and 59, fades, the
// flywheel) make no sample, since the decoder calls back only for detected
// ticks; the fold calls back for each second it takes in. The samples
// wait in a small queue for the main thread, which converts their instants
// to system time and sends them.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/path_delay.h"
#include "output/refclock.h"
#include "decoder/wwvdecoder.h"

using SteadyInstant = std::chrono::steady_clock::time_point;
using SystemInstant = std::chrono::system_clock::time_point;

class DecidedTime;

// What the decoder says at one detected tick.
struct TickReading {
    SteadyInstant tick{};
    SystemInstant utcAtTick{};     // the decoded UTC at the tick; the epoch when none
    WwvTime frame;                 // the last decoded frame
    bool onLockedLine = false;     // on the decoder's locked fit, good to microseconds
    double fitErrorSeconds = NAN;  // the locked fit's scatter (tickFitErrorSeconds)
    // The same from the time decided across minutes; not valid while none.
    SystemInstant decidedUtcAtTick{};
    WwvTime decidedFrame;
};

// The reading at the tick that began at `tickEpoch`, from inside the
// decoder's tick callback; `tick` is the caller's, which knows when the
// sample was captured.
TickReading readTick(const WwvDecoder& decoder, const DecidedTime& decided, double tickEpoch,
                     SteadyInstant tick);

// A trustworthy second whose receive time is still on the steady clock.
struct TickSample {
    SteadyInstant tick{};
    int64_t trueNs = 0;
    LeapWarning leap = LeapWarning::None;
    int32_t precisionLog2 = kCoarsestPrecisionLog2;
};

// The trust rule above; fills `sample` when the tick makes one, and
// `station` with whose signal labels it (the frames', or the decision's
// where it stands in for them).
bool trustworthySecond(const TickReading& reading, int minConfidence, TickSample& sample,
                       const char** station = nullptr);

// What the decoder says when its fold of the ticks is measured: the time at
// the fold's newest second as at a tick (never on the locked line).
struct FoldReading {
    TickReading time;
    bool found = false;       // the fold's state is Found
    double cycleSigmas = 0;   // how clearly it told the carrier cycle (FoldedEpoch)
    bool lineLocked = false;  // the fit of the single ticks is locked
    int station = 0;          // whose ticks were folded: 0 WWV, 1 WWVH
};

// The second that began at `tickEpoch` on the fold's line, from inside the
// decoder's fold callback; `tick` is the caller's instant of that epoch.
FoldReading readFold(const WwvDecoder& decoder, const DecidedTime& decided,
                     const FoldedEpoch& fold, double tickEpoch, SteadyInstant tick);

// The fold's line at its newest seconds is within this of their ticks at
// worst (bench/tick_fold_sweep --ppm 80, column sent: 0.41 ms; 0.13 ms with
// no card error).
constexpr double kFoldedErrorSeconds = 0.45e-3;

// The folded rule above; fills `sample` when the fold makes one.
bool trustworthyFold(const FoldReading& reading, int minConfidence, TickSample& sample);

// Both clocks read as close together as the machine allows.
struct ClockPair {
    SteadyInstant steady{};
    SystemInstant system{};
};
ClockPair readClockPair();
int64_t systemNsAt(SteadyInstant instant, const ClockPair& pair);

class RefclockFeed {
public:
    // `delay`: how late the second reaches the decoder; a sample's true time
    // is the UTC at which its tick was heard, the whole second plus that.
    RefclockFeed(int minConfidence, std::vector<std::unique_ptr<RefclockWriter>> writers,
                 SignalDelay delay = {});

    // The decoder's thread, at each detected tick, and at each fold found.
    void onTick(const TickReading& reading);
    void onFoldedTick(const FoldReading& reading);

    // Main thread: sends the waiting samples. A failure is reported once
    // until the writer succeeds again or fails for another reason.
    void sendPending(const std::function<void(const std::string&)>& report);

    // "SHM 2" or "SOCK /path", joined by ", ".
    std::string names() const;
    // The mean true - receive of the last samples sent, in ms; false before
    // any. A single sample scatters by the capture's stamps, a few tenths of
    // a millisecond.
    bool meanOffsetMs(double& offsetMs) const;
    // Samples handed to the writers since the start, for the status file.
    size_t samplesSent() const { return m_offsetCount; }

private:
    static constexpr size_t kQueueLength = 8;
    static constexpr size_t kOffsetHistory = 16;

    void queue(TickSample sample, const char* station);

    int m_minConfidence;
    SignalDelay m_delay;
    std::vector<std::unique_ptr<RefclockWriter>> m_writers;
    std::vector<std::string> m_lastReasons;
    std::mutex m_queueMutex;
    TickSample m_queue[kQueueLength];
    size_t m_queued = 0;
    double m_offsetsMs[kOffsetHistory] = {};
    size_t m_offsetCount = 0;  // all sent, for the ring's next slot
};

class Settings;

// The writers the settings ask for (SHM, SOCK or both); null with the reason
// when one cannot be opened.
std::unique_ptr<RefclockFeed> openRefclockFeed(const Settings& settings, std::string& reason);

// Where the samples go and the last offset sent, for the panel.
std::string refclockNote(const RefclockFeed& feed);
