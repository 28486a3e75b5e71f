#include "second_classifier.h"

#include <algorithm>

#include "tone_front_end.h"

SecondClassifier::SecondClassifier(float sampleRate, int blockSize)
    : m_sampleRate(sampleRate),
      m_blockSize(blockSize),
      m_early(20 * blockSize, 0.0f),
      m_middle(30 * blockSize, 0.0f),
      m_late(30 * blockSize, 0.0f),
      m_quiet(6 * blockSize, 0.0f) {}

void SecondClassifier::restart() { m_fillEarly = m_fillMiddle = m_fillLate = m_fillQuiet = 0; }

void SecondClassifier::append(std::vector<float>& window, int& fill, const float* block) {
    std::copy(block, block + m_blockSize, window.begin() + fill);
    fill += m_blockSize;
}

bool SecondClassifier::onBlock(const float* block, int64_t s, float subcarrierHz, int& symbol) {
    if (s >= 3 && s <= 22) {
        append(m_early, m_fillEarly, block);
    } else if (s >= 23 && s <= 52) {
        append(m_middle, m_fillMiddle, block);
    } else if (s >= 53 && s <= 82) {
        append(m_late, m_fillLate, block);
    } else if (s == 83) {
        symbol = classify(subcarrierHz);
        return true;
    } else if (s >= 92 && s <= 97) {
        append(m_quiet, m_fillQuiet, block);
    } else if (s == 98) {
        updateQuietLevel(subcarrierHz);
    }
    return false;
}

void SecondClassifier::updateQuietLevel(float subcarrierHz) {
    const int q = m_fillQuiet;
    const float pq =
        q > 0 ? tones::goertzel(m_quiet.data(), q, subcarrierHz, m_sampleRate) * q : 0.0f;
    // The resting level follows slowly, to average out noise, but catches up
    // quickly when the signal fades in or out by more than 3 dB: HF fades by
    // 20 dB in a few seconds, and a stale level reads every second of the
    // way down as unreadable and every second of the way up as a marker.
    const bool moved = pq > 2.0f * m_quietLevel || pq < 0.5f * m_quietLevel;
    const float gain = moved ? 0.5f : 0.1f;
    m_quietLevel = std::max((1.0f - gain) * m_quietLevel + gain * pq, 1e-15f);
    m_fillQuiet = 0;
}

// The subcarrier never rose above its resting level: a coherent tone's energy
// grows with the window's length, so a steady subcarrier passes the ratio
// above, but its power per window stays that of the quiet window.
bool SecondClassifier::restingThroughout(const float energy[3], const int lengths[3]) const {
    const float restingPower = m_quietLevel / static_cast<float>(m_quiet.size());
    for (int w = 0; w < 3; ++w) {
        if (lengths[w] == 0) return false;
        if (energy[w] / static_cast<float>(lengths[w]) > 2.0f * restingPower) return false;
    }
    return true;
}

int SecondClassifier::classify(float subcarrierHz) const {
    const float* windows[3] = {m_early.data(), m_middle.data(), m_late.data()};
    const int lengths[3] = {m_fillEarly, m_fillMiddle, m_fillLate};
    float energy[3];
    tones::windowEnergies(windows, lengths, subcarrierHz, m_sampleRate, energy);
    const float q = m_quietLevel;

    const float ratio = (energy[0] + energy[1] + energy[2]) / (3.0f * q);
    const float e = energy[0] > q ? energy[0] - q : 0.0f;
    const float m = energy[1] > q ? energy[1] - q : 0.0f;
    const float l = energy[2] > q ? energy[2] - q : 0.0f;
    const float sum = e + m + l;

    if (ratio < 1.5f || sum < 0.2f * q) return frames::kUnreadable;
    if (restingThroughout(energy, lengths)) return frames::kNoPulse;
    if (l / sum > 0.28f) return frames::kMarker;
    if (m / sum > 0.33f) return frames::kOne;
    return frames::kZero;
}

int widthOfSymbol(int symbol) {
    switch (symbol) {
        case frames::kZero: return 200;
        case frames::kOne: return 500;
        case frames::kMarker: return 800;
        default: return 0;
    }
}
