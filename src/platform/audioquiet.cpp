#include "platform/audioquiet.h"

namespace platform {

// Filled in with the live mode; the listings already call it.
void silenceAudioBackendChatter() {}

}  // namespace platform
