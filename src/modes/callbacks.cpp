#include "modes/callbacks.h"

#include <atomic>
#include <cstdio>

namespace {

// A signal handler can reach nothing but a static object, and may only store
// to a lock-free atomic: this flag is the one piece of state outside a
// session, and the sessions read it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

extern "C" void on_signal(int) { g_interrupted.store(true); }

bool interruptRequested() { return g_interrupted.load(); }

std::function<void(int, int)> makeBitTracePrinter(bool& lineOpen) {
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
        std::fflush(stdout);
    };
}

void printRadioError(const std::string& message) {
    std::fprintf(stderr, "Radio: %s\n", message.c_str());
}
