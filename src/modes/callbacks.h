// The driver's callbacks that belong to no session: the Ctrl+C handler, the
// fast file mode's trace and the radio's error slot. The audio stream's
// callback lives with the stream, in livemode.cpp.
#pragma once

#include <functional>
#include <string>

extern "C" void on_signal(int);

// True once Ctrl+C has been pressed; every session's run ends then.
bool interruptRequested();

// The fast file mode's trace: "0(200) ", "1(500) ", "|  (800 ms)" and a new
// line, "? " for an unreadable second.
std::function<void(int, int)> makeBitTracePrinter(bool& lineOpen);

void printRadioError(const std::string& message);
