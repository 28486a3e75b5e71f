// The stations' voice announcements, spoken by espeak-ng in a child process.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wwvgen {

// Speech as espeak-ng writes it, scaled to a peak of 1, with its Hilbert
// transform: together the analytic signal, which a receiver's tuning offset
// shifts like every other sound.
struct Speech {
    std::vector<float> samples;
    std::vector<float> quadrature;
    double rate = 0;
};

// Runs `program -v voice --stdout text` (no shell) and reads its WAV output.
bool speak(const std::string& program, const std::string& voice, const std::string& text,
           Speech& speech, std::string& error);

// The same, spoken once per process for each program, voice and text: the
// last few dozen are kept for every generator to share. nullptr (with the
// reason in error) when espeak-ng fails.
std::shared_ptr<const Speech> sharedSpeech(const std::string& program, const std::string& voice,
                                           const std::string& text, std::string& error);

// "At the tone, 12 hours, 35 minutes Coordinated Universal Time".
std::string announcement(int hour, int minute);

}  // namespace wwvgen
