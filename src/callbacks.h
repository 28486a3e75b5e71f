// The driver's callbacks: what each mode installs in the decoder's slots and
// the radio's error slot, and the Ctrl+C handler. The audio stream's
// callback lives with the stream, in livemode.cpp.
#pragma once

#include <functional>
#include <string>


#include "wwvdecoder.h"

extern "C" void on_signal(int);

// Copies the frame into g_latestFrame and raises g_frameUpdated.
void storeFrame(const WwvTime& frame);

// Keeps the last 60 symbols in g_bitRow for the full-decode panel.
void writeBitRow(int value, int widthMs);

// The fast file mode's trace: "0(200) ", "1(500) ", "|  (800 ms)" and a new
// line, "? " for an unreadable second.
std::function<void(int, int)> makeBitTracePrinter(bool& lineOpen);

void printRadioError(const std::string& message);
