#include "tick_line.h"

#include <algorithm>
#include <cmath>

TickLine::TickLine(double sampleRate) : m_rate(sampleRate), m_fit(sampleRate) {}

// A tick's matched filter stands some 7 dB over its floor at 10 dB; noise
// alone seldom 6, but the tracker takes a burst now and then, and the line
// is no check on a tick it does not take.
constexpr float kWeakTickDb = 6.0f;
// A tick heard where 29 and 59 send none (or, by the markers alone, at any
// marker's second) stands as a tick when it comes within this much of the
// ticks the line takes.
constexpr float kLikeTheTicksDb = 6.0f;
constexpr float kTickDbSmoothing = 0.1f;

TickLine::Verdict TickLine::follow(const TickEpoch& tick, Sought sought, bool reported) {
    Verdict v;
    const bool heard = sought == Sought::Heard;
    const bool stray = strayed(tick);
    const double off = stray && !tick.tone && m_fit.locked() ? offLine(tick) : NAN;
    const bool fitted = takeIntoFit(tick, stray, heard, v);
    if (fitted && !stray) m_tickDb += kTickDbSmoothing * (tick.snrDb - m_tickDb);
    m_recentOnLine = static_cast<uint8_t>((m_recentOnLine << 1) | (fitted && !stray ? 1 : 0));
    if (sought == Sought::OnPhase && reported &&
        (weakOnLine(tick, fitted && !stray) || onPhaseBeforeTheLine(tick, stray))) {
        double epoch = 0.0;
        epochOfTick(tick, true, v.fitRefusal, epoch);
        v.reason = Reason::WeakOnLine;
        report(v, epoch, NAN);
        return v;
    }
    // The tracker's 10 ms blocks can take a tone cut off in the protected
    // zone, or the start of a drop-out, for a tick, most of all at seconds 29
    // and 59 that have none. Where the samples around it show nothing above
    // the noise, there was none, and a tick reported there would set a clock
    // or feed a time daemon some milliseconds off. One whose samples were not
    // looked at stands as the tracker heard it. One that a guiding line did
    // not take must stand out of the noise as a weak tick does; where the
    // seconds are numbered as sending none (29 and 59, which some broadcasts
    // tick too; by the markers alone, any marker's second) it must sound like
    // the ticks the line takes, not like the burst a 500/600 Hz tone's onset
    // or a crash makes near the line. A tone there (the voice, at the tick's
    // frequency) is no minute tone.
    const bool untaken = tick.valid && !fitted && m_fit.guides();
    const float weakest = untaken ? kWeakTickDb : TickEpochEstimator::kWeakestTickDb;
    const Numbering numbering =
        untaken || tick.tone ? numberingAt(tick.envelopeSample) : Numbering::Unknown;
    const bool unlike = (numbering == Numbering::NoTick || numbering == Numbering::AtMarker) &&
                        (tick.tone || tick.snrDb < m_tickDb - kLikeTheTicksDb);
    const bool sounds =
        (tick.reason == TickRefusal::NotAtHand || tick.snrDb >= weakest) && !unlike;
    if (!heard || !reported || !sounds) {
        v.reason = !heard ? Reason::NotHeard : !reported ? Reason::Unasked : Reason::Silent;
        report(v, NAN, NAN);
        return v;
    }
    double epoch = 0.0;
    v.reason = epochOfTick(tick, fitted && !stray, v.fitRefusal, epoch);
    report(v, epoch, off);
    return v;
}

// A tick no single threshold passed is still a tick where a line that
// guides takes it, at the epoch a tick heard there would have (the locked
// line's, or its carrier on the line's cycle); but the line also takes a
// noise peak close to it, one second in some seven where only noise is. At
// seconds 0, 29 and 59 nothing else is there (the minute tone, or the hour
// tone on another frequency, or none), so the seconds must be numbered
// first; in a drop-out or a deep fade, the seconds before stop being taken,
// and the peak must stand clear of the noise.
constexpr int kSteadySeconds = 5;  // of the last eight measured, on the line

bool TickLine::weakOnLine(const TickEpoch& tick, bool onLine) const {
    int steady = 0;
    for (int k = 0; k < 8; ++k) steady += (m_recentOnLine >> k) & 1;
    return onLine && tick.valid && tick.snrDb >= kWeakTickDb && m_fit.guides() &&
           steady >= kSteadySeconds && numberingAt(tick.envelopeSample) == Numbering::Tick;
}

// Before the fit guides (it wants kGuidingTicks, some forty seconds of a
// signal whose single ticks pass the threshold one time in two), the locked
// seconds' phase alone says where the tick is: the estimator looked only
// kTrackedMs either side of it. There the tick must stand clear of the
// noise and sound like the ticks taken (a numbering from the first minutes
// heard can still be a second out), at a second numbered as one that sends
// a tick, and not off a line that is ready.
bool TickLine::onPhaseBeforeTheLine(const TickEpoch& tick, bool stray) const {
    return !m_fit.guides() && !stray && tick.valid && !tick.tone &&
           tick.snrDb >= std::max(kWeakTickDb, m_tickDb - kLikeTheTicksDb) &&
           numberingAt(tick.envelopeSample) == Numbering::Tick;
}

// Ticks far from the fit are a jump of the audio's phase (samples lost, a
// restarted sound card, a relock): a few in a row, and the fit starts over
// from them. So does a fit that takes no tick for some seconds, as a guided
// search looks only near where the old line expects them.
constexpr double kStrayMs = 5.0;
constexpr int kStraysToRefit = 3;
constexpr int kUnfitToRefit = 8;

bool TickLine::strayed(const TickEpoch& tick) const {
    if (!tick.valid || !m_fit.ready()) return false;
    return std::fabs(offLine(tick)) > kStrayMs * 1e-3 * m_rate;
}

double TickLine::offLine(const TickEpoch& tick) const {
    return tick.envelopeSample - m_fit.predict(tick.envelopeSample);
}

bool TickLine::takeIntoFit(const TickEpoch& tick, bool stray, bool heard, Verdict& v) {
    if (tick.valid) m_strayTicks = stray ? m_strayTicks + 1 : 0;
    if (m_strayTicks >= kStraysToRefit || m_unfitTicks >= kUnfitToRefit) {
        m_fit.reset();
        m_strayTicks = m_unfitTicks = 0;
        v.refit = true;
    }
    if (knownWithoutTick(tick.blockEnd)) return false;
    const bool used = m_fit.add(tick, v.fitRefusal);
    // A drop-out's silent seconds say nothing of the line.
    if (heard) m_unfitTicks = used ? 0 : m_unfitTicks + 1;
    return used;
}

// Seconds 29 and 59 have no tick and second 0 a tone in its place: what is
// found there is noise, or the tone, and must not pull the fit. Known once a
// frame has given the minute.
bool TickLine::knownWithoutTick(int64_t blockEnd) const {
    if (!m_haveFrame) return false;
    return tickless(static_cast<double>(blockEnd - m_secondZero) / m_rate);
}

// Where the minute and the markers disagree, one of them was misread: the
// two markers that agree are trusted over the one frame or mark, as the
// subcarrier's reference read wrong in the first seconds of a capture has
// put second 0 where no marker follows 59.
TickLine::Numbering TickLine::numberingAt(double sample) const {
    const auto withinTen = [&](double from, double to) {
        return ((std::llround((to - from) / m_rate) % 10) + 10) % 10;
    };
    // Second 0 comes a second after a marker (59's).
    const bool agree = !m_markersAgree || withinTen(m_lastMarker, m_numberedZero) == 1;
    if (m_numbered && agree) {
        const long long second = secondOfMinute((sample - m_numberedZero) / m_rate);
        if (second == 0) return Numbering::MinuteStart;
        return second == 29 || second == 59 ? Numbering::NoTick : Numbering::Tick;
    }
    if (!m_markersAgree) return Numbering::Unknown;
    const long long sinceMarker = withinTen(m_lastMarker, sample);
    if (sinceMarker == 1) return Numbering::MinuteStart;
    return sinceMarker == 0 ? Numbering::AtMarker : Numbering::Tick;
}

bool TickLine::tickless(double secondsSinceZero) {
    const long long second = secondOfMinute(secondsSinceZero);
    return second == 0 || second == 29 || second == 59;
}

long long TickLine::secondOfMinute(double secondsSinceZero) {
    return ((std::llround(secondsSinceZero) % 60) + 60) % 60;
}

// Only a tick the fit took, or the minute tone that begins a second, is
// given the fit's epoch: anything else the tracker heard (the other station,
// noise in a drop-out, a tick off the line) keeps its own, so that what is
// not on a second never reads as one.
TickLine::Reason TickLine::epochOfTick(const TickEpoch& tick, bool fitted, TickRefusal refusal,
                                       double& epoch) const {
    if (tick.tone) {
        epoch = epochOfSecond(tick.blockEnd);
        return Reason::MinuteTone;
    }
    if (!tick.valid) {
        epoch = static_cast<double>(tick.blockEnd) - kStampLagSeconds * m_rate;
        return Reason::Unmeasured;
    }
    // A strong tick a little off the line, or any tick near a locked line
    // that the fit was not given (at seconds 0, 29 and 59): its own time, on
    // the line's carrier cycle. At 20 dB a tick's own envelope picks the
    // wrong cycle a few times an hour, a whole millisecond at WWV.
    if (!fitted && (refusal == TickRefusal::OffTheLine || m_fit.locked()) && !strayed(tick)) {
        epoch = m_fit.resolve(tick);
        return Reason::LineCycle;
    }
    if (!fitted) {
        epoch = tick.sample;
        return Reason::OwnEpoch;
    }
    if (m_fit.locked()) {
        epoch = m_fit.predict(tick.envelopeSample);
        return Reason::OnLockedLine;
    }
    if (!m_fit.ready()) {
        epoch = tick.sample;
        return Reason::FirstTicks;
    }
    epoch = m_fit.resolve(tick);
    return Reason::OnLine;
}

// A tick far off a locked line (`off` from it, else NaN) is noise the
// tracker took: a crash, or 30 ms into seconds 29 and 59 a 500/600 Hz
// tone's hard onset splattering into the tick's band. Or it is the first
// of a jump of the audio's phase. Reported alone, noise would set a clock
// or feed a time daemon that far off, so it waits for the next tick: one
// as far off again is a jump, and both are reported.
constexpr double kSameJumpMs = 2.0;

void TickLine::report(Verdict& v, double epoch, double off) {
    const double held = m_heldStray;
    const double before = m_lastStrayOff;
    m_heldStray = NAN;
    m_lastStrayOff = off;
    if (std::isnan(epoch)) return;
    m_onLockedLine = std::isnan(off) && m_fit.locked();
    if (!std::isnan(off)) {
        const bool jump = std::fabs(off - before) <= kSameJumpMs * 1e-3 * m_rate;
        if (!jump) {
            m_heldStray = epoch;
            v.reason = Reason::HeldOffLine;
            return;
        }
        v.reason = Reason::Jump;
        if (!std::isnan(held)) v.epochs[v.count++] = held;
    }
    v.epochs[v.count++] = epoch;
}

// A second's epoch from the tracker's stamp: the fit's where its line is
// sure (locked, or among its ticks), or the stamp less its mean lag.
constexpr double kFitReachSeconds = 3.0;
// A line whose ticks' envelopes scatter by more than this holds noise
// peaks, and its carrier track can take a slope hundreds of ppm off.
constexpr double kSureEnvelopeSeconds = 3e-3;

double TickLine::epochOfSecond(int64_t stamp) const {
    const double guess = static_cast<double>(stamp) - kStampLagSeconds * m_rate;
    return sureAt(guess) ? m_fit.predict(guess) : guess;
}

bool TickLine::sureAt(double sample) const {
    if (m_fit.locked()) return true;
    return m_fit.spans(sample, kFitReachSeconds) &&
           m_fit.envelopeRms() <= kSureEnvelopeSeconds * m_rate;
}

// A frame found again (the same second 0) keeps the epoch it was first given
// while the fit was sure, when the fit of now is not: at a low SNR it comes
// and goes, and the tracker's stamp alone can be two blocks off.
double TickLine::frameEpoch() const {
    const double guess = static_cast<double>(m_steadyStart) - kStampLagSeconds * m_rate;
    if (sureAt(guess)) return m_fit.predict(guess);
    return m_frameEpochSure ? m_frameEpoch : guess;
}

double TickLine::onFrame(int64_t secondZero, int64_t steadyStart) {
    const bool again = m_haveFrame && secondZero == m_secondZero;
    m_secondZero = secondZero;
    m_steadyStart = steadyStart;
    // The epoch remembered is the last frame's: a new one starts without it.
    if (!again) m_frameEpochSure = false;
    if (!m_frameEpochSure) {
        m_frameEpoch = frameEpoch();
        m_frameEpochSure = sureAt(m_frameEpoch);
    }
    m_haveFrame = true;
    onMinuteMark(m_frameEpoch);
    return m_frameEpoch;
}

// The markers come ten seconds apart (9, 19, ... 59), so two of them that
// far apart number the seconds within ten: 29 and 59 are markers' seconds,
// 0 follows one. A second misread as a marker is seldom a multiple of ten
// seconds from a true one, and the next marker calls it off. The classic
// layout's marker at second 0, a second after 59's, is the minute's own; a
// second read again is the same marker.
constexpr double kMarkerSlackSeconds = 0.3;
constexpr double kMarkersFarthestSeconds = 60.0;

void TickLine::onMarker(double secondStart) {
    const double apart = (secondStart - m_lastMarker) / m_rate;
    if (m_haveMarker && std::fabs(apart - std::round(apart)) < kMarkerSlackSeconds &&
        std::round(apart) <= 1.0)
        return;
    const double tens = std::round(apart / 10.0);
    m_markersAgree = m_haveMarker && tens >= 1.0 && apart < kMarkersFarthestSeconds &&
                     std::fabs(apart - 10.0 * tens) < kMarkerSlackSeconds;
    m_haveMarker = true;
    m_lastMarker = secondStart;
}

void TickLine::onMinuteMark(double secondZero) {
    m_numbered = true;
    m_numberedZero = secondZero;
}
