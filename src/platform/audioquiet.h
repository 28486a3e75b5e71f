// Keeps the audio libraries' own diagnostics off the user's console.
#pragma once

namespace platform {

// ALSA and JACK print dozens of probe messages on standard error while
// PortAudio looks for devices (no sound card, JACK installed but not
// running). Call before Pa_Initialize.
void silenceAudioBackendChatter();

}  // namespace platform
