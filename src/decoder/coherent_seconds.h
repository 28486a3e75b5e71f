// The seconds read on the locked phase, weighed against what the seconds
// before them know together: the subcarrier's phase, its pulse's level and
// the noise's.
//
// A second alone says little at a low SNR: it must find its own phase, the
// level of its own pulse and its own noise, and each of these guesses takes
// from what it says for its symbol. While the seconds' phase is held, the
// subcarrier's phase stands still from second to second (up to the sound
// card's drift), and so does the noise; the pulse's level moves only as the
// path fades. Each is kept as a running estimate over the latest seconds:
//
//   phase   the seconds' phasors summed, every segment in phase alike
//   noise   the blocks' scatter within the segments, per block
//   level   the pulse's amplitude along the phase, read from A (a pulse in
//           every second that has one) and D (rest in every second), and
//           followed from second to second as far as the readings show it
//           moving beyond what the noise does
//
// A second's log-likelihood for each symbol is then that of a coherent
// detector whose pulse has the level known so far, give or take how much it
// has moved: the level is weighed out with that spread (a Gaussian), so that
// in a steady signal the second is read at the known level and in a fade as
// if it had to find its own. A second whose own level lies far off the
// running one (a fade's bottom, a dropout) widens the spread for itself.
#pragma once

#include <complex>

#include "second_classifier.h"

class CoherentSeconds {
public:
    // The phase moved (a jump of the audio's phase) or was lost: nothing
    // known before holds.
    void restart();
    // The evidence of the second `second` just closed, and what it adds to
    // the estimates. Until the estimates hold enough seconds, the second's
    // own evidence.
    SecondEvidence weigh(const SecondClassifier& second);

    // The pulse's level read from the parts whose shape every second shares,
    // and its variance in the noise.
    struct Reading {
        double level, variance;
    };

private:
    // Sums weighted by age: the seconds' phasors and the blocks in them (each
    // block's noise adds to the sum's in power), the blocks' scatter within
    // the segments and its degrees of freedom, the power heard.
    std::complex<double> m_phase;
    double m_phaseBlocks = 0.0;
    double m_scatter = 0.0, m_freedom = 0.0, m_power = 0.0, m_blocks = 0.0;
    // The pulse's level along the phase as followed, its variance, and how
    // far the readings fell beyond what the noise and that variance explain.
    double m_level = 0.0, m_levelSpread = 0.0;
    double m_moves = 0.0, m_moveWeight = 0.0;
    int m_seconds = 0;

    double noisePerBlock() const;
    bool phaseKnown() const;
    bool phaseJumped(const SecondClassifier& second) const;
    SecondEvidence weighOnWhatIsKnown(const SecondClassifier& second) const;
    static bool clearOnItsOwn(const SecondEvidence& own, const SecondEvidence& known);
    void learn(const SecondClassifier& second);
    double levelMoves() const;
    void followLevel(const Reading& own);
};
