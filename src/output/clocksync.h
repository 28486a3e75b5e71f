// Setting the operating system's clock to a UTC instant, the one thing the
// program changes outside itself. Whether and when to set it is the caller's
// decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Sets the clock to the instant: to the nanosecond on POSIX, cut to the whole
// millisecond below it on Windows. True when the clock was set, and then
// `error` is left as it was. On any refusal (no right to change the time, or
// an instant the platform's calendar cannot hold: before 1601 or tens of
// thousands of years ahead) returns false and replaces `error` with the
// platform's refusal (platform/systemclock.h): on Linux, for want of the
// right, "clock_settime failed: Operation not permitted (need root or
// CAP_SYS_TIME)"; on Windows "SetSystemTime failed (need Administrator
// privileges)".
bool setSystemClock(std::chrono::system_clock::time_point utc, std::string& error);
