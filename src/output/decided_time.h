// The time decided across minutes (MinuteDecision), kept for the outputs
// beside the minute frames. The frames come first: the decision fills in
// where they have no time, or none at the confidence an output needs.
//
// A decision is a search over every second held, a few milliseconds, so it
// is made again only once a minute: a second after the next minute's second
// 0 closes, when that minute's evidence is whole. Between decisions its
// newest second 0 is carried forward by the samples heard since.
//
// Its seconds are told by the tick line's epoch of the second last closed,
// which a decision's second 0 (a tracker stamp, up to a block late) only
// labels: the phase of a decided second is as good as a framed one's.
#pragma once

#include <chrono>
#include <cstdint>

#include "decoder/minute_decision.h"
#include "decoder/wwvdecoder.h"

class DecidedTime {
public:
    // The confidence a decision earns at the margin trusted: the least at
    // which it ever sets a clock or feeds a time daemon, whatever
    // minConfidence says.
    static constexpr int kTrustedConfidence = 2;

    // After each block of audio, or each poll: decides again when due.
    void follow(const WwvDecoder& decoder);
    // A new decoder, or none.
    void forget() { *this = DecidedTime{}; }

    const TimeDecision& decision() const { return m_decision; }
    int confidence() const { return m_decision.found ? confidenceOfMargin(m_decision.margin) : 0; }
    bool trusted() const { return confidence() >= kTrustedConfidence; }

    // The decision as a frame reads it: its confidence that of its margin,
    // its station the one the decoder follows now. Not valid while none.
    WwvTime frame(const WwvDecoder& decoder) const;
    // The UTC second that began at `epoch` (a tick line epoch near the
    // decoder's newest second); 0 while none.
    long long secondAt(const WwvDecoder& decoder, double epoch) const;
    // The UTC of the second 0 that began at `epoch`, while the decision is
    // trusted and names a whole minute there; else 0.
    long long trustedMinuteAt(const WwvDecoder& decoder, double epoch) const;
    // UTC at the end of the audio processed so far; the epoch while none.
    WwvDecoder::SystemTime utcPoint(const WwvDecoder& decoder) const;

private:
    static constexpr int kFrameLength = 60;

    TimeDecision m_decision;
    int64_t m_due = kFrameLength;  // in the decoder's symbols
    bool m_followed = false;
};

// The decoded UTC now, from the frames or (decided) from the decision.
WwvDecoder::SystemTime decodedUtcPoint(const WwvDecoder& decoder, const DecidedTime& decided,
                                       bool fromDecision);
