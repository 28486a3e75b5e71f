// The parsed command line and the help text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr const char* kVersion = "0.1.1-ALPHA";

// One run's command line. Empty strings and numbers of 0 or less mean the
// option was not given.
struct Options {
    std::string deviceName;
    std::string filePath;
    std::string timeArg;
    std::string rigctldHost;
    std::string modeArg;
    int32_t rigctldPort = 0;
    int64_t freqKhz = 0;
    int32_t refclockShmUnit = -1;  // -1: not given
    std::string refclockSocket;
    std::string statusFile;
    float iqOffset = 0.0f;
    bool listDevices = false;
    bool listRigs = false;
    bool realtime = false;
    bool fullDecode = false;
    bool rigctld = false;
    // A headerless input: ffmpeg's sample format name, the rate and the
    // channels (rawArg as given; the fields once it parsed).
    std::string rawArg;
    std::string rawFormat;
    int32_t rawRate = 0;
    int32_t rawChannels = 0;
    bool iq = false;  // the input's two channels are I and Q of complex baseband
    bool autoBand = false;  // the radio is tuned to whichever WWV band is best heard
};

// "<format>:<rate>:<channels>", e.g. "s16le:12000:1". False, with the reason,
// for a format ffmpeg has no raw name for, a rate outside 1 Hz..100 MHz, or
// other than 1 or 2 channels.
bool parseRawStream(const std::string& text, std::string& format, int32_t& rate,
                    int32_t& channels, std::string& reason);

// What parsing decided: run with the options, or end at once with an exit code.
struct ParseResult {
    Options options;
    bool exitNow = false;
    int exitCode = 0;
};

// Parses argv[1..argc-1]. Help and version are printed to `out`, an unknown
// option to `err`; in those cases exitNow is set.
ParseResult parseCommandLine(int argc, const char* const* argv, FILE* out, FILE* err);

void printHelp(FILE* out, const char* programName);
