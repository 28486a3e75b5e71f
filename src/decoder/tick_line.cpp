#include "tick_line.h"

#include <cmath>

TickLine::TickLine(double sampleRate) : m_rate(sampleRate), m_fit(sampleRate) {}

TickLine::Verdict TickLine::follow(const TickEpoch& tick, bool heard, bool reported) {
    Verdict v;
    const bool stray = strayed(tick);
    const double off = stray && !tick.tone && m_fit.locked() ? offLine(tick) : NAN;
    const bool fitted = takeIntoFit(tick, stray, heard, v);
    // The tracker's 10 ms blocks can take a tone cut off in the protected
    // zone, or the start of a drop-out, for a tick, most of all at seconds 29
    // and 59 that have none. Where the samples around it show nothing above
    // the noise, there was none, and a tick reported there would set a clock
    // or feed a time daemon some milliseconds off. One whose samples were not
    // looked at stands as the tracker heard it.
    const bool sounds = tick.reason == TickRefusal::NotAtHand ||
                        tick.snrDb >= TickEpochEstimator::kWeakestTickDb;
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
    const double seconds = static_cast<double>(blockEnd - m_secondZero) / m_rate;
    const long long second = ((std::llround(seconds) % 60) + 60) % 60;
    return second == 0 || second == 29 || second == 59;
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
    return m_frameEpoch;
}
