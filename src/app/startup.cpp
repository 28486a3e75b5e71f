/*
 * Settles how a run begins: either a device or rig listing is printed and the caller is told to
 * exit, or the settings are loaded, overridden and saved before the banner appears. The Settings
 * inside the returned result are the object that is loaded and changed, so the caller runs on the
 * values handed to save(). A listing leaves the settings file unread and unwritten.
 */
#include "app/startup.h"

#include <cstdio>

#include <portaudio.h>

#include "output/path_delay.h"
#include "platform/audioquiet.h"
#include "platform/console.h"
#include "radio/rigcontrol.h"
#include "app/settings.h"

namespace {

void listAudioDevices() {
    platform::silenceAudioBackendChatter();
    Pa_Initialize();
    std::printf("Available audio input devices:\n");
    const int count = Pa_GetDeviceCount();
    // PortAudio reports an error as a negative count, and the loop then runs zero times. The
    // printed index is PortAudio's own, so the numbers skip where a device has no input channels.
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxInputChannels <= 0) continue;
        std::printf("  [%d] %s  (%.0f Hz, %d ch)\n", i, info->name, info->defaultSampleRate,
                    info->maxInputChannels);
    }
    Pa_Terminate();
}

void listRigModels() {
    const std::vector<std::string> rigs = RigControl::availableRigs();
    if (rigs.empty()) {
        std::printf("No rigs found (hamlib not compiled in, or no backends loaded).\n");
        return;
    }
    std::printf("Available hamlib rig models:\n");
    for (const std::string& name : rigs) std::printf("  %s\n", name.c_str());
}

// An empty text, a port or frequency of 0 and a negative unit leave the loaded value alone; unit 0
// is a real choice, hence >= there.
void applyOverrides(const Options& options, Settings& settings) {
    if (options.rigctld) settings.rigctldEnabled = true;
    if (!options.rigctldHost.empty()) settings.rigctldHost = options.rigctldHost;
    if (options.rigctldPort > 0) settings.rigctldPort = options.rigctldPort;
    if (options.freqKhz > 0) settings.freqKhz = options.freqKhz;
    if (options.refclockShmUnit >= 0) settings.refclockShmUnit = options.refclockShmUnit;
    if (!options.refclockSocket.empty()) settings.refclockSocket = options.refclockSocket;
    if (!options.statusFile.empty()) settings.statusFile = options.statusFile;
}

// Only the modes that hand a time out apply the delay; the fast file mode
// prints whole seconds. Nothing is said while no delay is configured.
void printSignalDelay(const Options& options, const Settings& settings) {
    if (!options.filePath.empty() && !options.realtime) return;
    const std::string line = signalDelayFrom(settings).describe();
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

}  // namespace

StartupResult runStartup(const Options& options) {
    StartupResult result;
    if (options.listDevices || options.listRigs) {
        if (options.listDevices) {
            listAudioDevices();
        } else {
            listRigModels();
        }
        std::fflush(stdout);
        result.exitNow = true;
        return result;
    }
    Settings& settings = result.settings;
    settings.load();
    applyOverrides(options, settings);
    // Saved after the overrides, so a port given once on the command line also holds for the next
    // run without it.
    settings.save();
    platform::prepareConsoleForEscapes();
    std::printf("tirnwade %s\n", kVersion);
    printSignalDelay(options, settings);
    std::fflush(stdout);
    return result;
}
