/*
 * Keeps one decision across minutes and reads a frame, a second's label or the current UTC from
 * it. Everything is read from m_decision, so follow() has to run first; until it finds a decision
 * the readings are a blank frame, 0 or the epoch. The decision supplies whole seconds only, while
 * the phase within a second comes from the decoder's own epochs.
 */
#include "output/decided_time.h"

#include <cmath>

#include "decoder/sample_time.h"

void DecidedTime::follow(const WwvDecoder& decoder) {
    // A decoder that took over the seconds of the one before (another band)
    // decides at once: the time they bear out is shown on through the move.
    const bool carriedIn = !m_followed && decoder.secondsCarried() > 0;
    m_followed = true;
    if (!carriedIn && decoder.symbolCount() < m_due) return;
    m_decision = decoder.decideAcrossMinutes();
    // secondZero counts the carried seconds and symbolCount() does not, so they are taken off.
    // With second 0 at index 120 and none carried, the next decision is due at 182 symbols.
    m_due = m_decision.found
                ? m_decision.secondZero - decoder.secondsCarried() + kFrameLength + 2
                : decoder.symbolCount() + kFrameLength;
    // A decision whose next second 0 has already gone by (the seconds heard
    // restarted) is made again a minute on, not at every poll.
    if (m_due <= decoder.symbolCount()) m_due = decoder.symbolCount() + kFrameLength;
}

WwvTime DecidedTime::frame(const WwvDecoder& decoder) const {
    WwvTime frame;
    if (!m_decision.found) return frame;
    const TimeDecision& d = m_decision;
    frame.minute = d.minute, frame.hour = d.hour, frame.dayOfYear = d.dayOfYear;
    frame.year = d.year;
    frame.dut1 = (d.dut1Positive ? 0.1 : -0.1) * d.dut1Tenths;
    frame.dst = d.dst;
    frame.leapSecond = d.leapWarning;
    frame.valid = true;
    frame.confidence = confidence();
    frame.station = decoder.stationIndex();
    frame.minuteUtc = d.minuteUtc;
    if (d.layout != nullptr) frame.layout = d.layout->id;
    return frame;
}

long long DecidedTime::secondAt(const WwvDecoder& decoder, double epoch) const {
    if (!m_decision.found) return 0;
    const double rate = decoder.sampleRate();
    const double secondZero =
        static_cast<double>(m_decision.startSample) - WwvDecoder::kStampLagSeconds * rate;
    // Rounding to the nearest second absorbs a stamp up to half a second off: an epoch 2.98 s
    // after second 0 is labelled 3 s after it.
    return m_decision.minuteUtc + std::llround((epoch - secondZero) / rate);
}

long long DecidedTime::trustedMinuteAt(const WwvDecoder& decoder, double epoch) const {
    if (!trusted()) return 0;
    const long long second = secondAt(decoder, epoch);
    return second % 60 == 0 ? second : 0;
}

WwvDecoder::SystemTime DecidedTime::utcPoint(const WwvDecoder& decoder) const {
    if (!m_decision.found) return WwvDecoder::SystemTime{};
    // The label is the decision's, but the fraction is the samples heard since this epoch.
    const double newest = decoder.secondStartSample();
    const double since = static_cast<double>(decoder.samplesProcessed()) - newest;
    const std::chrono::nanoseconds ns(secondAt(decoder, newest) * 1'000'000'000LL +
                                      fractionalSamplesToNs(since, decoder.sampleRate()));
    return WwvDecoder::SystemTime{std::chrono::duration_cast<WwvDecoder::SystemTime::duration>(ns)};
}

WwvDecoder::SystemTime decodedUtcPoint(const WwvDecoder& decoder, const DecidedTime& decided,
                                       bool fromDecision) {
    return fromDecision ? decided.utcPoint(decoder) : decoder.currentUtcPoint();
}
