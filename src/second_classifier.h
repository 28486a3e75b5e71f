// The second classifier: turns the 100 Hz subcarrier of one second into a
// symbol, from the subcarrier's energy in three windows after the tick.
//
//   position (blocks after the tick):
//        0   3          23           53           83      92    98
//        |tick|  early   |   middle   |    late    |close | quiet |
//   ms:  0  30         230          530          830     920  980
//
// The classic layout's pulses run 0→200, 0→500, 0→800 ms and the NIST
// layout's 30→200, 30→500, 30→800 ms; the windows read both alike. The quiet
// window measures the subcarrier's resting level, the reference for the
// three others.
//
// A window's detection is the sum of its blocks' subcarrier phasors (from
// the tone front end, their phases running on through the stream): no
// sample is read twice.
#pragma once

#include <complex>
#include <cstdint>

#include "frame_layouts.h"

class SecondClassifier {
public:
    explicit SecondClassifier(int blockSize);

    // A new second began: its windows start empty.
    void restart();
    // Takes the subcarrier phasor of the block at `position` blocks after the
    // second's tick. True when the second closed, with its symbol in
    // `symbol`: 0, 1, 2 (marker), 3 (no usable signal) or 4 (the subcarrier
    // at rest all second: no pulse).
    bool onBlock(std::complex<float> subcarrier, int64_t position, int& symbol);
    // The symbol of what the windows hold now.
    int classify() const;

    float quietLevel() const { return m_quietLevel; }

private:
    // A coherent run of blocks: its energy is that of the samples it spans.
    struct Window {
        std::complex<float> sum;
        int blocks = 0;
        void add(std::complex<float> phasor) { sum += phasor, ++blocks; }
        float energy(int blockSize) const;
    };

    void updateQuietLevel();
    bool restingThroughout(const float energy[3]) const;

    int m_blockSize;
    Window m_early, m_middle, m_late, m_quiet;
    float m_quietLevel = 1e-5f;
};

// The pulse width a symbol stands for, as the trace shows it.
int widthOfSymbol(int symbol);
