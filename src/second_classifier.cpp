#include "second_classifier.h"

#include <algorithm>

namespace {

constexpr int kQuietBlocks = 6;

}  // namespace

SecondClassifier::SecondClassifier(int blockSize) : m_blockSize(blockSize) {}

void SecondClassifier::restart() { m_early = m_middle = m_late = m_quiet = Window{}; }

// A phasor is the block's mean of x e^{-jwm}, so a run of k blocks holds
// the samples' sum over k blocks of B samples: |B sum|^2 / (k B).
float SecondClassifier::Window::energy(int blockSize) const {
    if (blocks == 0) return 0.0f;
    return std::norm(sum) * static_cast<float>(blockSize) / static_cast<float>(blocks);
}

bool SecondClassifier::onBlock(std::complex<float> subcarrier, int64_t s, int& symbol) {
    if (s >= 3 && s <= 22) {
        m_early.add(subcarrier);
    } else if (s >= 23 && s <= 52) {
        m_middle.add(subcarrier);
    } else if (s >= 53 && s <= 82) {
        m_late.add(subcarrier);
    } else if (s == 83) {
        symbol = classify();
        return true;
    } else if (s >= 92 && s <= 97) {
        m_quiet.add(subcarrier);
    } else if (s == 98) {
        updateQuietLevel();
    }
    return false;
}

void SecondClassifier::updateQuietLevel() {
    const float pq = m_quiet.energy(m_blockSize);
    // The resting level follows slowly, to average out noise, but catches up
    // quickly when the signal fades in or out by more than 3 dB: HF fades by
    // 20 dB in a few seconds, and a stale level reads every second of the
    // way down as unreadable and every second of the way up as a marker.
    const bool moved = pq > 2.0f * m_quietLevel || pq < 0.5f * m_quietLevel;
    const float gain = moved ? 0.5f : 0.1f;
    m_quietLevel = std::max((1.0f - gain) * m_quietLevel + gain * pq, 1e-15f);
    m_quiet = Window{};
}

// The subcarrier never rose above its resting level: a coherent tone's energy
// grows with the window's length, so a steady subcarrier passes the ratio
// above, but its power per window stays that of the quiet window.
bool SecondClassifier::restingThroughout(const float energy[3]) const {
    const Window* windows[3] = {&m_early, &m_middle, &m_late};
    const float restingPower = m_quietLevel / static_cast<float>(kQuietBlocks * m_blockSize);
    for (int w = 0; w < 3; ++w) {
        const int length = windows[w]->blocks * m_blockSize;
        if (length == 0) return false;
        if (energy[w] / static_cast<float>(length) > 2.0f * restingPower) return false;
    }
    return true;
}

int SecondClassifier::classify() const {
    const float energy[3] = {m_early.energy(m_blockSize), m_middle.energy(m_blockSize),
                             m_late.energy(m_blockSize)};
    const float q = m_quietLevel;

    const float ratio = (energy[0] + energy[1] + energy[2]) / (3.0f * q);
    const float e = energy[0] > q ? energy[0] - q : 0.0f;
    const float m = energy[1] > q ? energy[1] - q : 0.0f;
    const float l = energy[2] > q ? energy[2] - q : 0.0f;
    const float sum = e + m + l;

    if (ratio < 1.5f || sum < 0.2f * q) return frames::kUnreadable;
    if (restingThroughout(energy)) return frames::kNoPulse;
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
