#include "wwvdecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sample_time.h"

namespace {

int blockSizeFor(float sampleRate) {
    // Rates below 100 Hz would give an empty block; one sample is the floor.
    return std::max(1, static_cast<int>(static_cast<float>(sampleRate * 0.01f)));
}

}  // namespace

WwvDecoder::WwvDecoder(float sampleRate, DecoderOptions options)
    : m_sampleRate(sampleRate),
      m_blockSize(blockSizeFor(sampleRate)),
      m_options(options),
      m_block(m_blockSize, 0.0f),
      m_front(sampleRate, m_blockSize),
      m_epochs(sampleRate),
      m_fit(sampleRate),
      m_classifier(m_blockSize),
      m_history(sampleRate),
      m_search(options.checkSystemClock ? options.utcNow : FrameSearch::UtcClock{}),
      m_confidence(sampleRate),
      m_doubledTicks(sampleRate, m_blockSize) {}

// The samples go into the tick estimator's ring, made sane there, and each
// block is read from the ring: one copy of every sample, not two.
void WwvDecoder::pushSamples(const float* samples, int count) {
    if (count <= 0 || samples == nullptr) return;
    while (count > 0) {
        const int written = std::min(count, m_epochs.aheadRoom());
        m_epochs.write(samples, written);
        samples += written;
        count -= written;
        for (int left = written; left > 0;) {
            const int take = std::min(left, m_blockSize - m_blockFill);
            m_epochs.advance(take);
            m_blockFill += take;
            left -= take;
            if (m_blockFill == m_blockSize) {
                m_blockFill = 0;
                processBlock(m_epochs.lastSamples(m_blockSize, m_block.data()));
            }
        }
    }
}

void WwvDecoder::setIqOffset(float hz) {
    m_front.setOffset(hz);
    m_epochs.setOffset(hz);
}

// How much more steadily the other station's ticks must come before the
// decoder leaves the station it is locked to; or, as steadily, how much
// stronger (6 dB).
constexpr float kStationMargin = 0.3f;
constexpr float kStrongerBy = 4.0f;
// Or steadier and stronger both, each by less (3 dB).
constexpr float kHeardThroughMargin = 0.1f;
constexpr float kHeardThroughBy = 2.0f;

void WwvDecoder::processBlock(const float* block) {
    followTickEpochs();
    const StationPowers powers = m_front.measure(block);
    m_doubledTicks.onBlock(powers);
    TickTracker::Step steps[kStations];
    for (int s = 0; s < kStations; ++s) steps[s] = m_trackers[s].onBlock(powers.of(s));
    chooseStation(steps);
    const TickTracker::Step& step = steps[m_station];
    if (step.warmingUp) return;
    const int64_t secondStart = sampleOfBlock(tracker().secondStartBlock());
    if (step.restarted) m_classifier.restart();
    if (step.tick) {
        expectTick(secondStart, true);
    } else if (step.restarted && m_fit.guides()) {
        // A tick too weak for the tracker is still there for the fit.
        expectTick(secondStart, false);
    }
    if (step.minuteTone) markMinute(epochOfSecond(secondStart));
    frames::Symbol symbol = frames::kZero;
    if (m_classifier.onBlock(powers.phasor[kStations], step.position, symbol)) {
        closeSecond(symbol, secondStart);
    }
}

// The stations' ticks are never mixed: the seconds, the symbols and the
// ticks reported all follow one tracker, and a change of station waits for a
// second of the new one to begin, which starts the symbol afresh.
void WwvDecoder::chooseStation(const TickTracker::Step steps[kStations]) {
    const int other = 1 - m_station;
    if (!steps[other].restarted) return;
    const TickTracker& mine = m_trackers[m_station];
    const TickTracker& theirs = m_trackers[other];
    // Steadier, but far weaker, is the other tracker catching this station's
    // ticks at its own frequency while this one has lost their phase.
    const bool steadier = theirs.lockScore() > mine.lockScore() + kStationMargin &&
                          kStrongerBy * theirs.tickStrength() > mine.tickStrength();
    const bool stronger = theirs.lockScore() >= mine.lockScore() - 0.05f &&
                          theirs.tickStrength() > kStrongerBy * mine.tickStrength();
    // The other station's tick leaks into this tracker's band some 5 dB
    // down, and in noise this tracker can flywheel on it, at the true phase,
    // catching next to no ticks. The station truly heard is then a little
    // steadier and clearly stronger at once; either alone is too little.
    const bool heardThrough = theirs.lockScore() > mine.lockScore() + kHeardThroughMargin &&
                              theirs.tickStrength() > kHeardThroughBy * mine.tickStrength();
    if (!steadier && !stronger && !heardThrough) return;
    m_station = other;
    // One fit follows one station's seconds.
    m_fit.reset();
}

// The tracker stamps a tick at the end of the block that held it; the
// estimator looks at the samples around that block once those after it are
// in. With the fit guiding, it looks only near the epoch the fit expects.
void WwvDecoder::expectTick(int64_t blockEnd, bool heard) {
    const double predicted = m_fit.guides() ? m_fit.predict(static_cast<double>(blockEnd)) : NAN;
    m_epochs.expect(blockEnd, station(), predicted);
    m_tickHeard = heard;
}

void WwvDecoder::followTickEpochs() {
    TickEpoch tick;
    if (!m_epochs.take(tick)) return;
    const bool strayed = strayedFromFit(tick);
    const double offLine = strayed && !tick.tone && m_fit.locked() ? offFit(tick) : NAN;
    const char* reason = "";
    const bool used = followFit(tick, strayed, reason);
    if (!m_tickHeard || !m_onTick || !soundsAtAll(tick)) {
        reportTick(NAN, NAN);
        return;
    }
    reportTick(epochOfTick(tick, used && !strayed, reason), offLine);
}

// A tick far off a locked line (`offLine` from it, else NaN) is noise the
// tracker took: a crash, or 30 ms into seconds 29 and 59 a 500/600 Hz
// tone's hard onset splattering into the tick's band. Or it is the first
// of a jump of the audio's phase. Reported alone, noise would set a clock
// or feed a time daemon that far off, so it waits for the next tick: one
// as far off again is a jump, and both are reported.
constexpr double kSameJumpMs = 2.0;

void WwvDecoder::reportTick(double epoch, double offLine) {
    const double held = m_heldStray;
    const double before = m_lastStrayOff;
    m_heldStray = NAN;
    m_lastStrayOff = offLine;
    if (std::isnan(epoch)) return;
    m_tickOnLockedLine = std::isnan(offLine) && m_fit.locked();
    if (!std::isnan(offLine)) {
        const bool jump = std::fabs(offLine - before) <= kSameJumpMs * 1e-3 * m_sampleRate;
        if (!jump) {
            m_heldStray = epoch;
            return;
        }
        if (!std::isnan(held)) m_onTick(held);
    }
    m_onTick(epoch);
}

// The tracker's 10 ms blocks can take a tone cut off in the protected zone,
// or the start of a drop-out, for a tick, most of all at seconds 29 and 59
// that have none. Where the samples around it show nothing above the noise,
// there was none, and a tick reported there would set a clock or feed a
// time daemon some milliseconds off. One whose samples were not looked at
// stands as the tracker heard it.
bool WwvDecoder::soundsAtAll(const TickEpoch& tick) {
    return tick.reason == TickEpochEstimator::kNotAtHand ||
           tick.snrDb >= TickEpochEstimator::kWeakestTickDb;
}

// Ticks far from the fit are a jump of the audio's phase (samples lost, a
// restarted sound card, a relock): a few in a row, and the fit starts over
// from them. So does a fit that takes no tick for some seconds, as a guided
// search looks only near where the old line expects them.
constexpr double kStrayMs = 5.0;
constexpr int kStraysToRefit = 3;
constexpr int kUnfitToRefit = 8;

bool WwvDecoder::strayedFromFit(const TickEpoch& tick) const {
    if (!tick.valid || !m_fit.ready()) return false;
    return std::fabs(offFit(tick)) > kStrayMs * 1e-3 * m_sampleRate;
}

double WwvDecoder::offFit(const TickEpoch& tick) const {
    return tick.envelopeSample - m_fit.predict(tick.envelopeSample);
}

bool WwvDecoder::followFit(const TickEpoch& tick, bool strayed, const char*& reason) {
    if (tick.valid) m_strayTicks = strayed ? m_strayTicks + 1 : 0;
    if (m_strayTicks >= kStraysToRefit || m_unfitTicks >= kUnfitToRefit) {
        m_fit.reset();
        m_strayTicks = m_unfitTicks = 0;
    }
    if (knownWithoutTick(tick.blockEnd)) return false;
    const bool used = m_fit.add(tick, reason);
    // A drop-out's silent seconds say nothing of the line.
    if (m_tickHeard) m_unfitTicks = used ? 0 : m_unfitTicks + 1;
    return used;
}

// Seconds 29 and 59 have no tick and second 0 a tone in its place: what is
// found there is noise, or the tone, and must not pull the fit. Known once a
// frame has given the minute.
bool WwvDecoder::knownWithoutTick(int64_t blockEnd) const {
    if (!m_haveFrame) return false;
    const double seconds = static_cast<double>(blockEnd - m_frame.startSample) / m_sampleRate;
    const long long second = ((std::llround(seconds) % 60) + 60) % 60;
    return second == 0 || second == 29 || second == 59;
}

// Only a tick the fit took, or the minute tone that begins a second, is
// given the fit's epoch: anything else the tracker heard (the other station,
// noise in a drop-out, a tick off the line) keeps its own, so that what is
// not on a second never reads as one.
double WwvDecoder::epochOfTick(const TickEpoch& tick, bool fitted, const char* refusal) const {
    if (tick.tone) return epochOfSecond(tick.blockEnd);
    if (!tick.valid) return static_cast<double>(tick.blockEnd) - kStampLagSeconds * m_sampleRate;
    // A strong tick a little off the line, or any tick near a locked line
    // that the fit was not given (at seconds 0, 29 and 59): its own time, on
    // the line's carrier cycle. At 20 dB a tick's own envelope picks the
    // wrong cycle a few times an hour, a whole millisecond at WWV.
    if (!fitted && (refusal == TickFit::kOffTheLine || m_fit.locked()) && !strayedFromFit(tick)) {
        return m_fit.resolve(tick);
    }
    if (!fitted) return tick.sample;
    if (m_fit.locked()) return m_fit.predict(tick.envelopeSample);
    return m_fit.ready() ? m_fit.resolve(tick) : tick.sample;
}

// A second's epoch from the tracker's stamp: the fit's where its line is
// sure (locked, or among its ticks), or the stamp less its mean lag.
constexpr double kFitReachSeconds = 3.0;
// A line whose ticks' envelopes scatter by more than this holds noise
// peaks, and its carrier track can take a slope hundreds of ppm off.
constexpr double kSureEnvelopeSeconds = 3e-3;

double WwvDecoder::epochOfSecond(int64_t stamp) const {
    const double guess = static_cast<double>(stamp) - kStampLagSeconds * m_sampleRate;
    return fitIsSureAt(guess) ? m_fit.predict(guess) : guess;
}

bool WwvDecoder::fitIsSureAt(double sample) const {
    if (m_fit.locked()) return true;
    return m_fit.spans(sample, kFitReachSeconds) &&
           m_fit.envelopeRms() <= kSureEnvelopeSeconds * m_sampleRate;
}

// A frame found again (the same second 0) keeps the epoch it was first given
// while the fit was sure, when the fit of now is not: at a low SNR it comes
// and goes, and the tracker's stamp alone can be two blocks off.
double WwvDecoder::frameStartSample() const {
    const double guess =
        static_cast<double>(m_frame.steadyStart) - kStampLagSeconds * m_sampleRate;
    if (fitIsSureAt(guess)) return m_fit.predict(guess);
    return m_frameEpochSure ? m_frameEpoch : guess;
}

double WwvDecoder::rateErrorPpm() const { return m_fit.locked() ? m_fit.ratePpm() : NAN; }

void WwvDecoder::closeSecond(frames::Symbol symbol, int64_t secondStart) {
    const int fillers = m_history.record(symbol, secondStart);
    weighSecond(symbol, secondStart, fillers);
    for (int k = 0; k < fillers; ++k) emitBit(frames::kUnreadable, 0);
    emitBit(symbol, widthOfSymbol(symbol));
    if (fillers < 0) return;
    if (referenceJustClosed()) markMinute(epochOfSecond(secondStart));
    searchFrame();
}

// The decision across minutes takes the seconds as the history holds them:
// a second read again replaces the newest unless it is unreadable, and the
// seconds lost in a gap say nothing.
void WwvDecoder::weighSecond(frames::Symbol symbol, int64_t secondStart, int fillers) {
    const SecondEvidence heard =
        onTheTicks(secondStart) ? m_classifier.evidence() : SecondEvidence{};
    if (fillers < 0) {
        if (symbol != frames::kUnreadable) m_minutes.replaceNewest(heard, secondStart);
        return;
    }
    if (!followsOn(secondStart, fillers)) m_minutes.restart();
    for (int k = fillers; k > 0; --k) {
        m_minutes.onSecond(SecondEvidence{}, secondStart - std::llround(k * m_sampleRate));
    }
    m_minutes.onSecond(heard, secondStart);
}

// A gap the history does not fill (longer than it fills, or a stamp before
// the newest) leaves the seconds after it at no known place in the minute
// against those before: they are weighed afresh.
constexpr double kFollowsOnSeconds = 1.5;

bool WwvDecoder::followsOn(int64_t secondStart, int fillers) const {
    if (m_minutes.secondsHeard() == 0) return true;
    const double dt = static_cast<double>(secondStart - m_minutes.newestStart()) / m_sampleRate;
    return dt > 0.0 && dt < kFollowsOnSeconds + fillers;
}

// A second's evidence counts only where a line through the ticks puts a
// second. At a low SNR the tracker now and then follows a phase hundreds of
// milliseconds off the ticks, and each second it closes then straddles two
// as sent: read minute after minute, they make up another time, steadily,
// at a margin a true one would earn.
constexpr double kOnTheTicksSeconds = 0.03;

bool WwvDecoder::onTheTicks(int64_t secondStart) const {
    if (!m_fit.ready()) return false;
    const double guess = static_cast<double>(secondStart) - kStampLagSeconds * m_sampleRate;
    return std::fabs(m_fit.predict(guess) - guess) < kOnTheTicksSeconds * m_sampleRate;
}

// The newest two seconds are the end of one minute and the start of the next
// in either layout: 59 a marker, 0 a marker (classic) or no pulse (NIST).
bool WwvDecoder::referenceJustClosed() const {
    if (m_history.count() < 2) return false;
    const int held = static_cast<int>(std::min<int64_t>(m_history.count(), SymbolHistory::kSize));
    const frames::Symbol second0 = m_history.symbolAt(held - 1, 0);
    const frames::Symbol second59 = m_history.symbolAt(held - 2, 0);
    return second59 == frames::kMarker &&
           (second0 == frames::kMarker || second0 == frames::kNoPulse);
}

void WwvDecoder::markMinute(double secondZero) {
    if (secondZero == m_lastMinuteMark) return;
    m_lastMinuteMark = secondZero;
    if (m_onMinuteMark) m_onMinuteMark(secondZero);
}

void WwvDecoder::emitBit(int value, int widthMs) {
    if (m_onBit) m_onBit(value, widthMs);
}

bool WwvDecoder::searchFrame() {
    FrameReading frame;
    const bool confirmed = m_haveFrame && m_lastFrame.confidence >= 2;
    if (!m_search.search(m_history, frame, confirmed ? &m_frame : nullptr)) return false;
    storeFrame(frame, m_confidence.onFrame(frame));
    return true;
}

void WwvDecoder::storeFrame(const FrameReading& f, int confidence) {
    m_lastFrame.minute = f.minute;
    m_lastFrame.hour = f.hour;
    m_lastFrame.dayOfYear = f.dayOfYear;
    m_lastFrame.year = f.year;
    m_lastFrame.dut1 = f.dut1;
    m_lastFrame.dst = f.dst;
    m_lastFrame.leapSecond = f.leapWarning;
    m_lastFrame.valid = true;
    m_lastFrame.confidence = confidence;
    m_lastFrame.station = m_station;
    const bool again = m_haveFrame && f.startSample == m_frame.startSample;
    m_frame = f;
    // The epoch remembered is the last frame's: a new one starts without it.
    if (!again) m_frameEpochSure = false;
    if (!m_frameEpochSure) {
        m_frameEpoch = frameStartSample();
        m_frameEpochSure = fitIsSureAt(m_frameEpoch);
    }
    m_haveFrame = true;
    m_lastFrame.doubledTicks = m_doubledTicks.readMinute(
        m_frameEpoch, m_fit.locked() ? m_fit.samplesPerSecond() : m_sampleRate, m_station);
    if (confidence >= m_options.minCallbackConfidence && m_onFrame) m_onFrame(m_lastFrame);
}

WwvTime WwvDecoder::lastFrame() const { return m_lastFrame; }

int WwvDecoder::digitFieldsConverged() const { return m_confidence.digitFieldsConverged(); }

// Time since the frame's second 0 began, from its epoch, at the sound
// card's rate as the ticks measure it: 25 ppm is 1.5 ms over a minute.
long long WwvDecoder::sinceFrameNs() const {
    const double since = static_cast<double>(samplesProcessed()) - frameStartSample();
    const double rate = m_fit.locked() ? m_fit.samplesPerSecond() : m_sampleRate;
    return fractionalSamplesToNs(since, rate);
}

long long WwvDecoder::currentUtc() const {
    if (!m_haveFrame) return 0;
    const long long elapsed = sinceFrameNs();
    return m_frame.minuteUtc + static_cast<long long>(std::floor(static_cast<double>(elapsed) / 1e9));
}

WwvDecoder::SystemTime WwvDecoder::currentUtcPoint() const {
    if (!m_haveFrame) return SystemTime{};
    const long long elapsed = sinceFrameNs();
    const std::chrono::nanoseconds ns(m_frame.minuteUtc * 1'000'000'000LL + elapsed);
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(ns)};
}
