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
#pragma once

#include <cstdint>
#include <vector>

#include "frame_layouts.h"

class SecondClassifier {
public:
    SecondClassifier(float sampleRate, int blockSize);

    // A new second began: its windows start empty.
    void restart();
    // Takes one block at `position` blocks after the second's tick. True when
    // the second closed, with its symbol in `symbol`: 0, 1, 2 (marker), 3
    // (no usable signal) or 4 (the subcarrier at rest all second: no pulse).
    bool onBlock(const float* block, int64_t position, float subcarrierHz, int& symbol);
    // The symbol of what the windows hold now.
    int classify(float subcarrierHz) const;

    float quietLevel() const { return m_quietLevel; }

private:
    void append(std::vector<float>& window, int& fill, const float* block);
    void updateQuietLevel(float subcarrierHz);
    bool restingThroughout(const float energy[3], const int lengths[3]) const;

    float m_sampleRate;
    int m_blockSize;
    std::vector<float> m_early, m_middle, m_late, m_quiet;
    int m_fillEarly = 0, m_fillMiddle = 0, m_fillLate = 0, m_fillQuiet = 0;
    float m_quietLevel = 1e-5f;
};

// The pulse width a symbol stands for, as the trace shows it.
int widthOfSymbol(int symbol);
