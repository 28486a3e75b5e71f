// The second classifier: turns the 100 Hz subcarrier of one second into a
// symbol, from where its pulse falls back to the resting level.
//
//   position (blocks after the tick):
//        0   3     20 21        50 51        80 81        95
//        |tick| A   |  |   B      |  |   C      |  |   D    |
//   ms:  0  30    200 210       500 510       800 810      950
//
// The classic layout's pulses run 0→200, 0→500, 0→800 ms and the NIST
// layout's 30→200, 30→500, 30→800 ms; the segments read both alike. A pulse
// is on in the segments before its falling edge and at rest after it: a 0
// falls after A, a 1 after B, a marker after C. D rests in every second,
// and the NIST layout's second 0 rests throughout. The blocks on the edges
// belong to no segment.
//
// Each split of the second (A | B C D, A B | C D, A B C | D) is judged
// within the second itself, the previous second's D counting as rest
// before the pulse: an HF fade moves the level by up to some 6 dB a second,
// so a resting level measured a second or more before is stale, while the
// pulse stands 10 dB above its rest.
//
// A segment's detection is the sum of its blocks' subcarrier phasors (from
// the tone front end, their phases running on through the stream): no
// sample is read twice. The blocks' scatter about each segment's sum
// measures the noise.
//
// Beside its symbol, a second keeps its evidence for each symbol it may be
// (SecondEvidence): the same segments' levels along the second's phase,
// weighed against each symbol's shape of pulse and rest, the rest 10 dB
// below the pulse, in the noise the second itself shows. The decision
// across minutes adds these up where one second alone says too little.
#pragma once

#include <complex>
#include <cstdint>

#include "frame_layouts.h"

// What one second says for each symbol it may carry: the log-likelihood of
// its segments' levels under each, up to a constant shared by all. All zero:
// the second says nothing (a segment went unread, or silence).
struct SecondEvidence {
    // By frames::Symbol; kUnreadable's stays 0, as it is never sent.
    float logLikelihood[frames::kNoPulse + 1] = {};
    float of(frames::Symbol s) const { return logLikelihood[s]; }
    // The symbol sent most likely: of 0, 1 and the marker, and with
    // `holeAllowed` no pulse too.
    frames::Symbol mostLikely(bool holeAllowed) const;
    // How far the likeliest symbol, no pulse among them, leads the next.
    float lead() const;
};

class SecondClassifier {
public:
    explicit SecondClassifier(int blockSize);

    // A new second began: its segments start empty.
    void restart();
    // Takes the subcarrier phasor of the block at `position` blocks after the
    // second's tick. True when the second closed, with its symbol in
    // `symbol`: 0, 1, marker, unreadable (no usable signal) or no pulse (the
    // subcarrier at rest all second).
    bool onBlock(std::complex<float> subcarrier, int64_t position, frames::Symbol& symbol);
    // The symbol of what the segments hold now.
    frames::Symbol classify() const;

    // The latest closed second's evidence for each symbol.
    const SecondEvidence& evidence() const { return m_evidence; }

    // The resting segment's energy in the latest second.
    float quietLevel() const { return m_quietLevel; }

    // A coherent run of blocks.
    struct Segment {
        std::complex<float> sum;
        float power = 0.0f;  // sum of the phasors' |p|^2
        int blocks = 0;
        void add(std::complex<float> phasor);
        // What the blocks scatter about their mean (sum of |p - mean|^2).
        float scatter() const;
    };
    static constexpr int kSegments = 4;
    // The subcarrier rests 10 dB below its pulse: in amplitude this share
    // of it.
    static constexpr double kRestShare = 0.316;
    // The latest closed second's segments, and the rest just before it (D
    // of the second before, empty if that one never closed).
    const Segment& segment(int w) const { return m_segments[w]; }
    const Segment& restBefore() const { return m_restBefore; }

private:
    int m_blockSize;
    float m_quietLevel = 0.0f;
    // The latest second's detection, whose phase helps find this second's.
    std::complex<float> m_previousSecond;
    Segment m_previousRest;  // D of the latest second, if it closed
    Segment m_restBefore;    // the rest the latest closed second was read after
    bool m_closed = false;
    Segment m_segments[kSegments];
    SecondEvidence m_evidence;
    SecondEvidence weigh() const;
};

// The pulse width a symbol stands for, as the trace shows it.
int widthOfSymbol(frames::Symbol symbol);
