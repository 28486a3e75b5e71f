// Confidence: how far the decoded time can be trusted. Two measures:
//   - the digit trackers: decaying votes for each of the nine decimal digits,
//     so that the panel can show the digits that have held;
//   - the run: how many frames in a row followed each other a minute apart in
//     time and in content.
#pragma once

#include <cstdint>

#include "frame_decoder.h"

// Decaying votes for one decimal digit of the time code.
struct DigitTracker {
    float votes[10] = {};
    int value = -1;
    int stableCount = 0;
};

// The one display rule for a digit: shown once it has held for three updates.
char digitChar(const DigitTracker& tracker);

class Confidence {
public:
    explicit Confidence(double sampleRate) : m_sampleRate(sampleRate) {}

    // Takes an accepted frame; returns its confidence (the run's length).
    int onFrame(const FrameReading& frame);

    const DigitTracker* digits() const { return m_digits; }
    int digitFieldsConverged() const;
    // Where the frame the run continues from began.
    int64_t referenceStart() const { return m_reference.startSample; }

private:
    friend class DecoderSeam;
    void vote(const int digits[frames::kDigitFields]);
    bool continuesRun(const FrameReading& frame) const;
    void startRun(const FrameReading& frame);

    double m_sampleRate;
    DigitTracker m_digits[frames::kDigitFields];
    int m_run = 0;
    FrameReading m_reference;
};
