#include "platform/audioquiet.h"

#include <initializer_list>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace platform {

#ifdef _WIN32

void silenceAudioBackendChatter() {}

#else

namespace {

// The libraries are looked up at run time: where one is missing PortAudio
// cannot use it either, and there is nothing to silence.
void* openLoaded(const char* name) { return dlopen(name, RTLD_NOW | RTLD_GLOBAL); }

extern "C" void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
extern "C" void quietJack(const char*) {}

void silenceAlsa() {
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    void* alsa = openLoaded("libasound.so.2");
    if (alsa == nullptr) return;
    auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set != nullptr) set(quietAlsa);
}

void silenceJack() {
    using SetFunction = void (*)(void (*)(const char*));
    void* jack = openLoaded("libjack.so.0");
    if (jack == nullptr) return;
    for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
        auto set = reinterpret_cast<SetFunction>(dlsym(jack, setter));
        if (set != nullptr) set(quietJack);
    }
}

}  // namespace

// The handles stay open: the libraries keep the handlers for the process's life.
void silenceAudioBackendChatter() {
    silenceAlsa();
    silenceJack();
}

#endif

}  // namespace platform
