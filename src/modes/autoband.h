// The live mode's side of choosing the band (radio/autotune.h): after each
// buffer it shows the tuner what the band's decoder heard; when the tuner
// moves, the live mode tunes the radio and starts the next band's decoder.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/wwvdecoder.h"
#include "radio/autotune.h"

class RigControl;

class AutoBand {
public:
    // The radio is tuned `dialOffsetHz` below each carrier (the I/Q offset)
    // in `mode`.
    AutoBand(RigControl& rig, std::string mode, int64_t dialOffsetHz, double sampleRate,
             int64_t homeKhz);

    // Tunes the radio to the survey's first band.
    void begin();

    // After `samples` more audio went into the band's decoder. True when the
    // tuner moved: tune(), and the next audio belongs to a new decoder.
    bool afterAudio(int64_t samples, const WwvDecoder& decoder);

    // To the tuner's band. Outside the decoder lock: a radio may take a
    // second and more to answer, and the panels wait for that lock.
    void tune();

    // The one gate for the clock, the time daemon and tick-sync.
    bool mayFeed() const { return m_tuner.feedable(); }

    int64_t bandKhz() const { return m_tuner.bandKhz(); }
    std::string note() const { return m_tuner.note(); }

private:
    RigControl& m_rig;
    const std::string m_mode;
    const int64_t m_dialOffsetHz;
    autotune::BandTuner m_tuner;
};
