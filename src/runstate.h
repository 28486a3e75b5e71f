// The program-wide run state shared by the modes, the decoder callbacks and
// the panels.
//
// Threads: in the live modes the audio thread only copies each buffer into a
// lock-free ring; the decoder's own thread takes them from there and runs the
// decoder (and every decoder callback) while the main thread polls. Every
// access to *g_decoder, g_bitRow and g_bitPos from the main thread happens
// under g_decoderMutex, which the decoder's thread also holds around each
// pushSamples. The main thread holds it only for a copy, so the decoder's
// thread never waits long. Callbacks inside pushSamples may take g_frameMutex or g_tickMutex
// (order: g_decoderMutex, then one of those); the main thread never holds
// g_frameMutex or g_tickMutex while it takes g_decoderMutex, so there is no
// cycle. In the file modes everything runs on the main thread and the locks
// are uncontended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "wwvdecoder.h"

// The tick-sync state: anchor, latest tick, found minute, clock set.
struct TickSnap {
    bool anchored = false;
    std::chrono::steady_clock::time_point anchorSteady{};
    int64_t anchorUtc = 0;
    std::chrono::steady_clock::time_point lastTickSteady{};
    int64_t lastTickUtc = 0;
    int64_t tickCount = 0;
    bool minutePending = false;
    int64_t minuteUtc = 0;
    std::chrono::steady_clock::time_point minuteSteady{};
    bool minuteFound = false;
    int64_t targetUtc = 0;
    bool clockSet = false;
    bool systemClockAnchor = false;
    // The newest tick handed over, kept after the minute is found: a minute
    // mark names the tick it belongs to, and only a tick heard here counts.
    std::chrono::steady_clock::time_point heardTickSteady{};
    // The found minute is second 0 as the radio marked it; the labels were
    // moved by radioOffset seconds (the radio's second less the anchor's).
    bool minuteMarked = false;
    int64_t radioOffset = 0;
    // The run will set the clock and holds the clock's minute until the radio
    // marks one or a minute of ticks shows it will not.
    bool awaitingMark = false;
    // The signal's path and receiver delay for the station listened to: the
    // clock is set this much after the second as heard.
    int64_t delayNs = 0;
};

namespace run {

extern std::atomic<bool> g_running;
extern WwvDecoder* g_decoder;
extern std::mutex g_decoderMutex;
extern std::mutex g_frameMutex;
extern WwvTime g_latestFrame;
extern bool g_frameUpdated;
extern char g_bitRow[61];
extern int64_t g_bitPos;  // symbols received; 64-bit, one a second for ever
extern float g_smoothSig;
extern std::mutex g_tickMutex;
extern TickSnap g_tickSnap;

}  // namespace run
