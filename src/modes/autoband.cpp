#include "modes/autoband.h"

#include <utility>

#include "radio/rigcontrol.h"

AutoBand::AutoBand(RigControl& rig, std::string mode, int64_t dialOffsetHz, double sampleRate,
                   int64_t homeKhz)
    : m_rig(rig),
      m_mode(std::move(mode)),
      m_dialOffsetHz(dialOffsetHz),
      m_tuner(sampleRate, homeKhz) {}

void AutoBand::begin() {
    m_rig.setMode(m_mode);
    tune();
}

bool AutoBand::afterAudio(int64_t samples, const WwvDecoder& decoder) {
    autotune::BandReading reading;
    reading.phaseLocked = decoder.secondsPhase().locked();
    reading.tickSnrDb = decoder.tickSnrDb();
    return m_tuner.hear(samples, reading);
}

// A radio that refuses a band is heard there all the same: its silence
// scores it out of the survey, and the gate keeps its noise from the clock.
void AutoBand::tune() { m_rig.setFreqHz(m_tuner.bandKhz() * 1000 - m_dialOffsetHz); }
