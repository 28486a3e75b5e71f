/*
 * Runs the band tuner as a two-state machine driven by hear(). While surveying, each band is heard
 * for a fixed dwell and its last reading becomes its score; after the last band the best score
 * decides where to stay. While staying, a long enough weak run or the hourly limit starts a new
 * survey. Every move goes through listenTo(), which resets the counters and the last reading, and
 * so closes feedable() until the new band reports a lock.
 */
#include "radio/autotune.h"

#include <cstdio>

namespace autotune {

namespace {

// A configured frequency that is no WWV carrier falls back to 10 MHz, the
// band most often heard.
int bandIndexOf(int64_t khz) {
    for (int i = 0; i < kBands; ++i) {
        if (kBandsKhz[i] == khz) return i;
    }
    return 2;
}

bool hasTicks(const BandReading& r) { return !std::isnan(r.tickSnrDb); }

// A locked band beats any unlocked one, whatever its SNR: an unlocked tick
// SNR is mostly noise that happened to line up.
bool better(const BandReading& a, const BandReading& b) {
    if (a.phaseLocked != b.phaseLocked) return a.phaseLocked;
    if (hasTicks(a) != hasTicks(b)) return hasTicks(a);
    // The strict comparison makes equal bands no better than each other, so the current choice
    // stands in a tie.
    return hasTicks(a) && a.tickSnrDb > b.tickSnrDb;
}

int64_t samplesOf(double seconds, double rate) { return static_cast<int64_t>(seconds * rate); }

}  // namespace

std::string bandName(int64_t khz) {
    char text[32];
    // %g drops trailing zeros: 2500 gives "2.5 MHz", 10000 gives "10 MHz".
    std::snprintf(text, sizeof text, "%g MHz", static_cast<double>(khz) / 1000.0);
    return text;
}

BandTuner::BandTuner(double sampleRate, int64_t homeKhz)
    : m_sampleRate(sampleRate), m_home(bandIndexOf(homeKhz)) {
    startSurvey(Reason::FirstSurvey);
}

void BandTuner::startSurvey(Reason reason) {
    // Must be saved before listenTo(0) overwrites m_band, as note() names the band that was left.
    m_leftBand = m_band;
    m_activity = Activity::Surveying;
    m_reason = reason;
    m_scores.fill(BandReading{});
    listenTo(0);
}

void BandTuner::listenTo(int band) {
    m_band = band;
    m_heard = 0;
    m_weak = 0;
    m_last = BandReading{};
}

bool BandTuner::hear(int64_t samples, const BandReading& reading) {
    m_heard += samples;
    m_last = reading;
    if (m_activity == Activity::Staying) {
        stayWeakOrNot(samples, reading);
        // Tested before the hourly limit, so when both are due the survey is put down to weakness.
        if (m_weak >= samplesOf(kWeakSeconds, m_sampleRate)) {
            startSurvey(Reason::WeakSurvey);
            return true;
        }
        if (m_heard >= samplesOf(kResurveySeconds, m_sampleRate)) {
            startSurvey(Reason::HourlySurvey);
            return true;
        }
        return false;
    }
    // At 8000 samples a second the dwell is 240000 samples; readings before that are not scored.
    if (m_heard < samplesOf(kSurveyDwellSeconds, m_sampleRate)) return false;
    m_scores[m_band] = reading;
    if (m_band + 1 < kBands) {
        listenTo(m_band + 1);
    } else {
        // Returns true even if the winner is the band just heard, since listening starts anew
        // there too.
        stayOnBest();
    }
    return true;
}

void BandTuner::stayWeakOrNot(int64_t samples, const BandReading& reading) {
    // Written as a negated >= so that a NaN SNR counts as weak. One good reading sets the run back
    // to 0.
    const bool weak = !reading.phaseLocked || !(reading.tickSnrDb >= kWeakSnrDb);
    m_weak = weak ? m_weak + samples : 0;
}

void BandTuner::stayOnBest() {
    // Starting from home lets it win when no band shows a lock or ticks. With home silent and only
    // 5 MHz ticking, unlocked, at 4 dB, 5 MHz is chosen.
    int best = m_home;
    for (int i = 0; i < kBands; ++i) {
        if (better(m_scores[i], m_scores[best])) best = i;
    }
    m_activity = Activity::Staying;
    m_reason = m_scores[best].phaseLocked ? Reason::BestOfSurvey : Reason::NoneLocked;
    listenTo(best);
}

std::string BandTuner::note() const {
    char text[96];
    const std::string band = bandName(bandKhz());
    if (m_activity == Activity::Surveying) {
        std::string why;
        if (m_reason == Reason::WeakSurvey) why = "; " + bandName(kBandsKhz[m_leftBand]) + " weak";
        if (m_reason == Reason::HourlySurvey) why = "; hourly";
        std::snprintf(text, sizeof text, "%s (surveying %d of %d%s)", band.c_str(), m_band + 1,
                      kBands, why.c_str());
        return text;
    }
    // The survey's score, not the latest reading, so the figure shown holds for the whole stay.
    const BandReading& score = m_scores[m_band];
    if (!hasTicks(score)) {
        std::snprintf(text, sizeof text, "%s (none of %d locked)", band.c_str(), kBands);
    } else {
        std::snprintf(text, sizeof text, "%s (%s of %d: tick %.0f dB)", band.c_str(),
                      m_reason == Reason::BestOfSurvey ? "best" : "none locked, loudest", kBands,
                      static_cast<double>(score.tickSnrDb));
    }
    return text;
}

}  // namespace autotune
