/*
 * Carries results out of the decoder through the shared state in run, the frame under a mutex, or
 * straight to the console.
 */
#include "callbacks.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runstate.h"

extern "C" void on_signal(int) { run::g_running.exchange(false); }

void storeFrame(const WwvTime& frame) {
    // Held over both writes, so a reader taking the same mutex never sees the flag with a
    // half-copied frame.
    std::lock_guard<std::mutex> guard(run::g_frameMutex);
    run::g_latestFrame = frame;
    run::g_frameUpdated = true;
}

void writeBitRow(int value, int) {
    const char symbol = (value >= 0 && value <= 2) ? "01|"[value] : '?';
    if (run::g_bitPos < 60) {
        run::g_bitRow[run::g_bitPos] = symbol;
    } else {
        // The ranges overlap, hence memmove.
        std::memmove(run::g_bitRow, run::g_bitRow + 1, 59);
        run::g_bitRow[59] = symbol;
    }
    ++run::g_bitPos;
}

std::function<void(int, int)> makeBitTracePrinter(bool& lineOpen) {
    // Captured by reference: the caller's flag must outlive the returned function.
    return [&lineOpen](int value, int widthMs) {
        if (lineOpen) {
            std::fputs("\n", stdout);
            lineOpen = false;
        }
        switch (value) {
            case 0: std::printf("0(%d) ", widthMs); break;
            case 1: std::printf("1(%d) ", widthMs); break;
            case 2: std::printf("|  (%d ms)\n", widthMs); break;
            default: std::fputs("? ", stdout); break;
        }
        // Symbols 0 and 1 end no line, so buffered output could lag.
        std::fflush(stdout);
    };
}

void printRadioError(const std::string& message) {
    std::fprintf(stderr, "Radio: %s\n", message.c_str());
}
