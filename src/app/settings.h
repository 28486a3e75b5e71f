// The program's persistent options, kept in ~/.tirnwade/settings.json.
//
// Every member is stored under a key spelled exactly like the member. The file
// is read by a forgiving reader (anything unusable is skipped and the member
// keeps its value) and written back in one fixed layout at every start.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

class Settings {
public:

    // HOME, else USERPROFILE, else ".", followed by "/.tirnwade/settings.json".
    std::string path() const;

    // Overwrites the members for which the file holds a usable value; a missing
    // or unreadable file changes nothing.
    void load();

    // Writes every member in the fixed layout, replacing the file in one step
    // (see platform::replaceFileAtomically). Silent when the directory or the
    // file cannot be made, and the old file then stays as it was; the members
    // stay valid either way.
    void save() const;

    // The reader and the writer without the file, for load(), save() and the
    // fuzzer. The text written by toText() reads back into the same values.
    void loadFromText(const std::string& text);
    std::string toText() const;

    // Serial radio parameters, mirrored one for one by RigConfig.
    int32_t rigModel = 1;
    std::string rigPort = "/dev/ttyUSB0";
    int32_t rigBaud = 9600;
    int32_t rigDataBits = 8;
    int32_t rigStopBits = 1;
    int32_t rigParity = 0;
    int32_t rigHandshake = 0;
    int32_t rigDtrState = 0;
    int32_t rigRtsState = 0;

    bool rigEnabled = false;
    bool rigctldEnabled = false;
    std::string rigctldHost = "localhost";
    int32_t rigctldPort = 4532;

    int64_t freqKhz = 10000;
    std::string rigMode = "AM";
    std::string audioDevice;  // name substring; empty means the default input
    bool setSystemClock = false;
    int32_t minConfidence = 2;

    // Reference-clock output for a time daemon; while one is on, the program
    // never sets the clock itself.
    int32_t refclockShmUnit = -1;  // -1 off
    std::string refclockSocket;    // empty off
    bool refclockOn() const { return refclockShmUnit >= 0 || !refclockSocket.empty(); }

    // How late the signal reaches the decoder (see path_delay.h). The
    // position is known only when both are numbers; null in the file.
    double receiverLatitude = std::nan("");   // degrees north, -90..90
    double receiverLongitude = std::nan("");  // degrees east, -180..180
    double propagationDelayMs = -1.0;         // -1: computed from the position; else 0..1000
    double receiverDelayMs = 0.0;             // radio and sound card, -1000..1000

    // Where the run keeps its state as JSON for a monitor (see status_file.h).
    std::string statusFile;  // empty off
    bool receiverPositionKnown() const {
        return !std::isnan(receiverLatitude) && !std::isnan(receiverLongitude);
    }
};
