#include "modes/ticksync.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <portaudio.h>

#include "output/clocksync.h"
#include "output/path_delay.h"
#include "app/session.h"
#include "app/settings.h"
#include "output/status.h"
#include "output/status_sinks.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr int64_t kNsPerSecond = 1'000'000'000LL;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kPollMs = 200;
// Every minute has a second 0, marked within that second and handed over a
// little later: a minute and two seconds of ticks without a mark show that
// the signal carries none.
constexpr auto kMarkWait = std::chrono::seconds(62);
// A mark is stamped with its tick's own sample, read against a stream clock
// that moves by far less than this in a second; the next tick is 1 s away.
constexpr auto kSameTick = std::chrono::milliseconds(100);

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t sinceEpochNs(SystemPoint t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

SystemPoint systemPointFromNs(int64_t ns) {
    return SystemPoint{duration_cast<SystemPoint::duration>(nanoseconds(ns))};
}

bool fieldsInRange(int fields, int hour, int minute, int second) {
    return fields >= 2 && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second <= 59;
}

// The typed time of day on the date (yesterday, today or tomorrow of the
// system clock's UTC date) that lies nearest to the system clock. A clock a
// few minutes off near midnight must not put the minute a whole day away.
int64_t nearestTypedNs(int64_t systemNs, int hour, int minute, int64_t secondNs) {
    const int64_t today = floorDiv(systemNs, kSecondsPerDay * kNsPerSecond) * kSecondsPerDay;
    const int64_t timeOfDayNs = (hour * 3600LL + minute * 60LL) * kNsPerSecond + secondNs;
    int64_t best = 0;
    int64_t bestDistance = -1;
    for (int64_t day = -1; day <= 1; ++day) {
        const int64_t candidate = (today + day * kSecondsPerDay) * kNsPerSecond + timeOfDayNs;
        const int64_t distance = std::llabs(candidate - systemNs);
        if (bestDistance < 0 || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// The main thread's side of tick-sync: shows the state at every poll, and
// sets the clock once the found minute may set it.
class TickSyncLoop {
public:
    TickSyncLoop(Session& session, const Settings& settings, StatusSink& sink,
                 std::function<autotune::BandView()> band)
        : m_session(session),
          m_settings(settings),
          m_sink(sink),
          m_band(std::move(band)),
          m_delay(signalDelayFrom(settings)),
          m_willSet(settings.setSystemClock && !settings.refclockOn()) {}

    void run();

private:
    Status status() const;
    bool takePendingMinute(SteadyPoint now, TickSnap& found);
    bool actOnFoundMinute();

    Session& m_session;
    const Settings& m_settings;
    StatusSink& m_sink;
    const std::function<autotune::BandView()> m_band;
    const SignalDelay m_delay;
    const bool m_willSet;
    SmoothedSignal m_signal;
};

Status TickSyncLoop::status() const {
    Status s;
    s.mode = Status::Mode::TickSync;
    s.now = std::chrono::steady_clock::now();
    s.signal = m_signal.value();
    s.freqKhz = m_settings.freqKhz;
    s.minConfidence = m_settings.minConfidence;
    s.decoder = m_session.decoderStatus();
    s.ticks = m_session.ticks();
    if (m_band) {
        const autotune::BandView band = m_band();
        s.freqKhz = band.freqKhz;
        s.bandNote = band.note;
    }
    return s;
}

// Only a minute that will set the clock waits for the radio; one that is
// merely shown is taken at once and corrected when the mark comes.
bool TickSyncLoop::takePendingMinute(SteadyPoint now, TickSnap& found) {
    bool taken = false;
    m_session.changeTicks([&](TickSnap& snap) {
        taken = takeSettledMinute(snap, now, m_willSet);
        if (taken) found = snap;
    });
    return taken;
}

// True when the clock was set and the run is over. A refusal is said on a
// line of its own, which the panel must then not draw over.
bool TickSyncLoop::actOnFoundMinute() {
    TickSnap found;
    // The minute waits while the band may not feed: it is set from the
    // steady clock whenever it is taken.
    if (m_band && !m_band().mayFeed) return false;
    if (!takePendingMinute(std::chrono::steady_clock::now(), found)) return false;
    if (!m_willSet) return false;
    std::string error;
    // The tick was heard the signal's delay after the true minute. Tick-sync
    // has no frame: the station is the one the decoder listens to.
    const SystemPoint value =
        m_delay.trueUtc(foundClockValue(found, std::chrono::steady_clock::now()),
                        m_session.decoderStatus().station);
    if (!setSystemClock(value, error)) {
        std::fprintf(stderr, "Clock sync failed: %s\n", error.c_str());
        m_sink.messageWritten();
        return false;
    }
    m_session.changeTicks([](TickSnap& snap) { snap.clockSet = true; });
    m_signal.take(m_session.decoderStatus().quality);
    m_session.stop();
    return true;
}

void TickSyncLoop::run() {
    Status first = status();
    first.ticks = TickSnap{};  // the first drawing is of a run that has heard nothing
    m_sink.opening(first);
    bool clockSet = false;
    while (m_session.running()) {
        Pa_Sleep(kPollMs);
        clockSet = actOnFoundMinute();
        if (clockSet) break;
        const int64_t delayNs = m_delay.totalNs(m_session.decoderStatus().station);
        m_session.changeTicks([delayNs](TickSnap& snap) {
            predictMissedMinute(snap, std::chrono::steady_clock::now());
            snap.delayNs = delayNs;
        });
        m_signal.take(m_session.decoderStatus().quality);
        const Status now = status();
        m_sink.redraw(now);
        m_sink.refreshed(now, false);
    }
    // The set clock's last drawing; the state at Ctrl+C or the line of the
    // set clock in the log.
    const Status last = status();
    if (clockSet) m_sink.redraw(last);
    m_sink.closing(last);
}

}  // namespace

bool parseTimeArg(const std::string& text, const TickClocks& clocks, TickAnchor& anchor) {
    int hour = 0, minute = 0, second = -1;
    const int fields = std::sscanf(text.c_str(), "%d:%d:%d", &hour, &minute, &second);
    if (!fieldsInRange(fields, hour, minute, second)) return false;

    const SystemPoint systemNow = clocks.system();
    const SteadyPoint steadyNow = clocks.steady();
    const int64_t systemNs = sinceEpochNs(systemNow);
    const int64_t minuteLength = 60 * kNsPerSecond;
    const int64_t secondNs = second >= 0 ? second * kNsPerSecond
                                         : systemNs - floorDiv(systemNs, minuteLength) * minuteLength;
    const int64_t typedNs = nearestTypedNs(systemNs, hour, minute, secondNs);
    if (floorDiv(typedNs, kNsPerSecond) == 0) return false;

    anchor.typed = true;
    anchor.typedUtc = systemPointFromNs(typedNs);
    anchor.readAt = steadyNow;
    return true;
}

int64_t roundToSeconds(nanoseconds span) {
    const int64_t ns = span.count();
    const int64_t half = kNsPerSecond / 2;
    return ns >= 0 ? (ns + half) / kNsPerSecond : -((-ns + half) / kNsPerSecond);
}

int64_t firstTickUtc(const TickAnchor& anchor, SteadyPoint tick, const TickClocks& clocks) {
    if (anchor.typed) {
        return roundToSeconds(nanoseconds(sinceEpochNs(anchor.typedUtc)) + (tick - anchor.readAt));
    }
    // The system clock as it read at the tick's own instant.
    const SystemPoint systemNow = clocks.system();
    const SteadyPoint steadyNow = clocks.steady();
    return roundToSeconds(nanoseconds(sinceEpochNs(systemNow)) - (steadyNow - tick));
}

void takeTick(TickSnap& snap, const TickAnchor& anchor, SteadyPoint tick,
              const TickClocks& clocks, bool onPhase) {
    if (snap.clockSet) return;
    if (onPhase) {
        snap.phaseHeld = true;
        snap.phaseTickSteady = tick;
    }
    const auto sinceHeard = tick - snap.heardTickSteady;
    const bool again = snap.anchored && sinceHeard < kSameTick && sinceHeard > -kSameTick;
    snap.heardTickSteady = tick;
    if (snap.minuteFound || again) return;
    int64_t utc = 0;
    if (!snap.anchored) {
        snap.anchorSteady = tick;
        snap.systemClockAnchor = !anchor.typed;
        snap.anchorUtc = firstTickUtc(anchor, tick, clocks);
        snap.anchored = true;
        utc = snap.anchorUtc;
    } else {
        utc = snap.anchorUtc + roundToSeconds(tick - snap.anchorSteady);
    }
    snap.lastTickSteady = tick;
    snap.lastTickUtc = utc;
    ++snap.tickCount;
    // The first two ticks may be noise that happened to look like a tick.
    if (snap.tickCount > 2 && utc % 60 == 0) {
        snap.minutePending = true;
        snap.minuteFound = true;
        snap.minuteUtc = utc;
        snap.targetUtc = utc;
        snap.minuteSteady = tick;
    }
}

int64_t offsetToMinute(int64_t utc) { return floorDiv(utc + 30, 60) * 60 - utc; }

bool takeMinuteMark(TickSnap& snap, SteadyPoint secondZero, int64_t decidedMinuteUtc) {
    if (snap.clockSet || snap.minuteMarked || !snap.anchored) return false;
    const auto distance = secondZero - snap.heardTickSteady;
    if (distance > kSameTick || distance < -kSameTick) return false;
    const int64_t label = snap.anchorUtc + roundToSeconds(secondZero - snap.anchorSteady);
    const bool decided = decidedMinuteUtc != 0 && decidedMinuteUtc % 60 == 0;
    const int64_t offset = decided ? decidedMinuteUtc - label : offsetToMinute(label);
    snap.anchorUtc += offset;
    snap.radioOffset = offset;
    snap.minuteMarked = true;
    snap.minuteDecided = decided;
    snap.lastTickSteady = secondZero;
    snap.lastTickUtc = label + offset;
    snap.minuteFound = true;
    snap.minutePending = true;
    snap.minuteUtc = label + offset;
    snap.targetUtc = snap.minuteUtc;
    snap.minuteSteady = secondZero;
    return true;
}

bool minuteSettled(const TickSnap& snap, SteadyPoint now) {
    return snap.minuteMarked || now - snap.anchorSteady >= kMarkWait;
}

bool takeSettledMinute(TickSnap& snap, SteadyPoint now, bool willSet) {
    if (!snap.minutePending || snap.clockSet) return false;
    snap.awaitingMark = willSet && !minuteSettled(snap, now);
    snap.awaitingPhase = willSet && !snap.awaitingMark && !snap.phaseHeld;
    if (snap.awaitingMark || snap.awaitingPhase) return false;
    snap.minutePending = false;
    return true;
}

bool predictMissedMinute(TickSnap& snap, SteadyPoint now) {
    if (snap.tickCount <= 2 || snap.minuteFound || !snap.anchored) return false;
    const int64_t r = snap.lastTickUtc % 60;
    if (r == 0 || 60 - r > 30) return false;
    const SteadyPoint boundary = snap.lastTickSteady + std::chrono::seconds(60 - r);
    if (now < boundary + std::chrono::milliseconds(500)) return false;
    snap.minuteFound = true;
    snap.minutePending = true;
    snap.minuteSteady = boundary;
    snap.minuteUtc = floorDiv(snap.lastTickUtc + (60 - r), 60) * 60;
    snap.targetUtc = snap.minuteUtc;
    return true;
}

SystemPoint minuteClockValue(int64_t minuteUtc, SteadyPoint minuteSteady, SteadyPoint now) {
    const int64_t sinceMinute = duration_cast<nanoseconds>(now - minuteSteady).count();
    return systemPointFromNs(minuteUtc * kNsPerSecond + sinceMinute);
}

SystemPoint foundClockValue(const TickSnap& snap, SteadyPoint now) {
    if (!snap.phaseHeld) return minuteClockValue(snap.targetUtc, snap.minuteSteady, now);
    const int64_t label = snap.anchorUtc + roundToSeconds(snap.phaseTickSteady - snap.anchorSteady);
    return minuteClockValue(label, snap.phaseTickSteady, now);
}

std::function<void(SteadyPoint, bool)> makeTickAnchor(Session& session, const TickAnchor& anchor) {
    return [&session, anchor, clocks = TickClocks{}](SteadyPoint tick, bool onPhase) {
        session.changeTicks(
            [&](TickSnap& snap) { takeTick(snap, anchor, tick, clocks, onPhase); });
    };
}

std::function<void(SteadyPoint, int64_t)> makeMinuteMarkSlot(Session& session) {
    return [&session](SteadyPoint secondZero, int64_t decidedMinuteUtc) {
        session.changeTicks(
            [&](TickSnap& snap) { takeMinuteMark(snap, secondZero, decidedMinuteUtc); });
    };
}

bool prepareTickAnchor(const std::string& timeArg, const TickClocks& clocks, TickAnchor& anchor) {
    if (timeArg.empty()) {
        std::printf(
            "Tick-sync mode — no --time given; anchoring to system clock.\n"
            "  For accuracy, provide --time HH:MM:SS (current UTC).\n");
        anchor = TickAnchor{};
        return true;
    }
    if (!parseTimeArg(timeArg, clocks, anchor)) {
        std::fprintf(stderr, "Invalid --time value '%s'. Use HH:MM or HH:MM:SS (UTC).\n",
                     timeArg.c_str());
        return false;
    }
    std::printf("Tick-sync anchor: %s UTC\n", timeArg.c_str());
    return true;
}

void runTickSyncLoop(Session& session, const Settings& settings, StatusSink& sink,
                     std::function<autotune::BandView()> band) {
    TickSyncLoop(session, settings, sink, std::move(band)).run();
}
