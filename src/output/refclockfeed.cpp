/*
 * Decides which ticks can be given a certain UTC second and passes those to the reference-clock
 * writers. readTick and readFold snapshot the decoder; onTick and onFoldedTick test the snapshot,
 * label it with a whole second, add the signal delay and queue it under a mutex. sendPending later
 * empties the queue, converts the tick's steady-clock instant to a system-clock reading and offers
 * the pair to the writers in turn. The steady instant is what makes this deferral harmless: the
 * wait in the queue does not enter the sample. Offsets of sent samples are kept in a ring for the
 * panel's mean.
 */
#include "output/refclockfeed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "output/decided_time.h"
#include "output/panels.h"
#include "calendar.h"
#include "decoder/sample_time.h"
#include "app/settings.h"

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A frame's minute starts 60 s before it completes, and the next frame is due
// 60 s later; half a second more for the decode to land.
constexpr int64_t kFrameFreshNs = 120'500'000'000;
// A tick on the locked line lies within half a carrier cycle (0.5 ms at
// WWV) of its second; what lies farther is not on the line.
constexpr int64_t kOnSecondNs = 1'000'000;
// A folded epoch labelled by a decoded time whose phase is the tracker's
// stamps' (refclockfeed.h says why so far).
constexpr int64_t kFoldOnSecondNs = 50'000'000;

int64_t sinceEpochNs(SystemInstant t) {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Year and month in one number, so that the same month of two different years does not compare
// equal.
int monthOf(int64_t utcSeconds) {
    platform::UtcFields fields;
    if (!platform::utcFieldsFromSeconds(utcSeconds, fields)) return -1;
    return fields.yearsSince1900 * 12 + fields.month;
}

int64_t nearestSecond(int64_t ns) {
    return static_cast<int64_t>(std::floor(static_cast<double>(ns) / 1e9 + 0.5));
}

}  // namespace

namespace {

// Labels a tick with the whole second nearest to its decoded UTC. With a frame for 12:00:00, ticks
// from 12:00:00 to 12:02:00.5 qualify; one dated 12:01:07.0004 is 0.4 ms off and becomes 12:01:07
// under a 1 ms limit. The sample is touched only on success, and its precision is left to the
// caller.
bool framedSecond(const WwvTime& frame, SystemInstant utcAtTick, int minConfidence,
                  int64_t onSecondNs, SteadyInstant tick, TickSample& sample) {
    if (!frame.valid || frame.confidence < minConfidence) return false;
    const int64_t utcNs = sinceEpochNs(utcAtTick);
    const int64_t sinceFrameNs = utcNs - frame.minuteUtc * kNsPerSecond;
    if (sinceFrameNs < 0 || sinceFrameNs > kFrameFreshNs) return false;
    const int64_t second = nearestSecond(utcNs);
    if (std::llabs(utcNs - second * kNsPerSecond) > onSecondNs) return false;

    sample.tick = tick;
    sample.trueNs = second * kNsPerSecond;
    // The warning is on through the month whose last second is the leap
    // second; a frame from before the month turned says nothing of the next.
    const bool warned =
        frame.leapSecond && monthOf(second) == monthOf(frame.minuteUtc);
    sample.leap = warned ? LeapWarning::Insert : LeapWarning::None;
    return true;
}

// The frames first, then the decision where they fail; `station`: whose
// signal the one that labels the second names.
bool labelledSecond(const TickReading& reading, int minConfidence, int64_t onSecondNs,
                    TickSample& sample, const char** station = nullptr) {
    // The decided time must reach its own trusted confidence even when the configured minimum is
    // lower, while a higher minimum still holds for it.
    const WwvTime* label = &reading.frame;
    bool labelled = framedSecond(reading.frame, reading.utcAtTick, minConfidence, onSecondNs,
                                 reading.tick, sample);
    if (!labelled) {
        label = &reading.decidedFrame;
        labelled = framedSecond(reading.decidedFrame, reading.decidedUtcAtTick,
                                std::max(minConfidence, DecidedTime::kTrustedConfidence),
                                onSecondNs, reading.tick, sample);
    }
    if (labelled && station != nullptr) *station = stationOf(*label);
    return labelled;
}

}  // namespace

bool trustworthySecond(const TickReading& reading, int minConfidence, TickSample& sample,
                       const char** station) {
    // A tick off the locked line is refused before its label is looked at, since its timing cannot
    // be vouched for however good the decoded time is.
    if (!reading.onLockedLine) return false;
    if (!labelledSecond(reading, minConfidence, kOnSecondNs, sample, station)) return false;
    sample.precisionLog2 = precisionLog2Of(reading.fitErrorSeconds);
    return true;
}

bool trustworthyFold(const FoldReading& reading, int minConfidence, TickSample& sample) {
    // A locked line shuts the fold out, so the two sources do not both feed samples for the same
    // state.
    if (reading.lineLocked || !reading.found) return false;
    // Written as a negated >= so that a NaN is refused too.
    if (!(reading.cycleSigmas >= TickFold::kSureCycleSigmas)) return false;
    if (!labelledSecond(reading.time, minConfidence, kFoldOnSecondNs, sample)) return false;
    sample.precisionLog2 = precisionLog2Of(kFoldedErrorSeconds);
    return true;
}

TickReading readTick(const WwvDecoder& decoder, const DecidedTime& decided, double tickEpoch,
                     SteadyInstant tick) {
    TickReading reading;
    reading.tick = tick;
    reading.frame = decoder.lastFrame();
    reading.onLockedLine = decoder.tickOnLockedLine();
    reading.fitErrorSeconds = decoder.tickFitErrorSeconds();
    // The decoder's UTC belongs to its current position in the sample stream, so it is taken back
    // by the tick's age: 4800 samples at 48000 a second are 100 ms. Without an accepted frame
    // utcAtTick keeps its default, which framedSecond never reads because it tests valid first.
    const double since = static_cast<double>(decoder.samplesProcessed()) - tickEpoch;
    const nanoseconds sinceTick(fractionalSamplesToNs(since, decoder.sampleRate()));
    const auto back = std::chrono::duration_cast<SystemInstant::duration>(sinceTick);
    if (reading.frame.valid) reading.utcAtTick = decoder.currentUtcPoint() - back;
    reading.decidedFrame = decided.frame(decoder);
    if (reading.decidedFrame.valid) reading.decidedUtcAtTick = decided.utcPoint(decoder) - back;
    return reading;
}

FoldReading readFold(const WwvDecoder& decoder, const DecidedTime& decided,
                     const FoldedEpoch& fold, double tickEpoch, SteadyInstant tick) {
    FoldReading reading;
    reading.time = readTick(decoder, decided, tickEpoch, tick);
    // The fold borrows readTick for the labels alone; clearing the flag keeps this reading from
    // passing trustworthySecond.
    reading.time.onLockedLine = false;
    reading.found = fold.found();
    reading.cycleSigmas = fold.cycleSigmas;
    // A fit error that is a number stands for a locked line; NaN means there is none.
    reading.lineLocked = !std::isnan(decoder.tickFitErrorSeconds());
    reading.station = decoder.stationIndex();
    return reading;
}

ClockPair readClockPair() {
    // The system clock is read between two steady readings and paired with their midpoint, so the
    // mismatch is at most half the gap: 5 µs if the three reads span 10 µs.
    const SteadyInstant before = std::chrono::steady_clock::now();
    const SystemInstant system = std::chrono::system_clock::now();
    const SteadyInstant after = std::chrono::steady_clock::now();
    return {before + (after - before) / 2, system};
}

int64_t systemNsAt(SteadyInstant instant, const ClockPair& pair) {
    // The difference is negative for a tick before the pair: 250 ms earlier takes 250,000,000 off
    // the system reading. The count is added as nanoseconds, so the steady clock's tick has to be
    // one nanosecond.
    return sinceEpochNs(pair.system) + (instant - pair.steady).count();
}

// By the time m_lastReasons is sized the parameter has been moved from, so the size comes from
// m_writers. Members initialise in the order the class declares them, so m_writers must stay
// declared ahead of m_lastReasons.
RefclockFeed::RefclockFeed(int minConfidence, std::vector<std::unique_ptr<RefclockWriter>> writers,
                           SignalDelay delay)
    : m_minConfidence(minConfidence),
      m_delay(delay),
      m_writers(std::move(writers)),
      m_lastReasons(m_writers.size()) {}

void RefclockFeed::onTick(const TickReading& reading) {
    TickSample sample;
    const char* station = nullptr;
    if (trustworthySecond(reading, m_minConfidence, sample, &station)) queue(sample, station);
}

// Where the fold feeds, the decision mostly names the time, and no frame
// says whose signal it is: the fold does.
void RefclockFeed::onFoldedTick(const FoldReading& reading) {
    TickSample sample;
    if (trustworthyFold(reading, m_minConfidence, sample))
        queue(sample, kStationProfiles[reading.station]->name);
}

void RefclockFeed::queue(TickSample sample, const char* station) {
    sample.trueNs += m_delay.totalNs(station);
    std::lock_guard<std::mutex> guard(m_queueMutex);
    // A main thread that fell this far behind would send stale samples.
    if (m_queued == kQueueLength) m_queued = 0;
    m_queue[m_queued++] = sample;
}

void RefclockFeed::sendPending(const std::function<void(const std::string&)>& report) {
    TickSample waiting[kQueueLength];
    size_t count = 0;
    {
        // Copying out under the lock keeps it short; the sends and the report callback run after
        // release and cannot hold up a thread that is queueing ticks.
        std::lock_guard<std::mutex> guard(m_queueMutex);
        count = m_queued;
        std::copy(m_queue, m_queue + count, waiting);
        m_queued = 0;
    }
    if (count == 0) return;
    // One pair serves the whole batch. It is read fresh at each call, so that steps or slewing of
    // the system clock since the last batch are taken into account.
    const ClockPair pair = readClockPair();
    for (size_t i = 0; i < count; ++i) {
        RefclockSample sample;
        sample.trueNs = waiting[i].trueNs;
        sample.receiveNs = systemNsAt(waiting[i].tick, pair);
        sample.leap = waiting[i].leap;
        sample.precisionLog2 = waiting[i].precisionLog2;
        for (size_t w = 0; w < m_writers.size(); ++w) {
            std::string reason;
            if (m_writers[w]->send(sample, reason)) {
                m_lastReasons[w].clear();
                continue;
            }
            // A failure that repeats with the same text is reported once; a success clears the
            // stored text, so the same failure coming back later is reported again.
            if (reason != m_lastReasons[w]) report(m_writers[w]->name() + ": " + reason);
            m_lastReasons[w] = reason;
        }
        // Recorded once per sample, whether or not a writer accepted it. A positive figure means
        // the system clock is behind true UTC. The ring is used without the mutex, so meanOffsetMs
        // belongs on the thread that runs sendPending.
        m_offsetsMs[m_offsetCount++ % kOffsetHistory] =
            static_cast<double>(sample.trueNs - sample.receiveNs) / 1e6;
    }
}

std::string RefclockFeed::names() const {
    std::string out;
    for (const auto& writer : m_writers) out += (out.empty() ? "" : ", ") + writer->name();
    return out;
}

bool RefclockFeed::meanOffsetMs(double& offsetMs) const {
    // Until the ring has filled, the first count slots are the ones written; after that the whole
    // ring holds the latest offsets, and their order does not matter to a mean.
    const size_t count = std::min(m_offsetCount, kOffsetHistory);
    if (count == 0) return false;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += m_offsetsMs[i];
    offsetMs = sum / static_cast<double>(count);
    return true;
}

std::unique_ptr<RefclockFeed> openRefclockFeed(const Settings& settings, std::string& reason) {
    std::vector<std::unique_ptr<RefclockWriter>> writers;
    // A negative unit or an empty socket path leaves that driver out. If a configured one fails to
    // open, the whole feed is given up, and a writer opened before it is released with the vector.
    if (settings.refclockShmUnit >= 0) {
        writers.push_back(openShmRefclock(settings.refclockShmUnit, reason));
        if (!writers.back()) return nullptr;
    }
    if (!settings.refclockSocket.empty()) {
        writers.push_back(openSockRefclock(settings.refclockSocket, reason));
        if (!writers.back()) return nullptr;
    }
    return std::make_unique<RefclockFeed>(settings.minConfidence, std::move(writers),
                                          signalDelayFrom(settings));
}

std::string refclockNote(const RefclockFeed& feed) {
    std::string note = feed.names();
    double offsetMs = 0.0;
    // Before the first sample there is no mean, so the offset is left out rather than shown as
    // zero. A mean of 1.234 adds "  offset +1.23 ms".
    if (feed.meanOffsetMs(offsetMs)) {
        char text[48];
        std::snprintf(text, sizeof text, "  offset %+.2f ms", offsetMs);
        note += text;
    }
    return note + "  (the time daemon sets the clock)";
}
