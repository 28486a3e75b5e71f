// The one call that changes the operating system's clock. Callers speak in
// Windows file time, whatever the platform, so that every platform truncates
// an instant in exactly the same way.
#pragma once

#include <cstdint>

namespace platform {

// Windows file time: 100 ns intervals since 1601-01-01 00:00:00 UTC.
constexpr int64_t kFileTimeIntervalsPerSecond = 10000000;
constexpr int64_t kFileTimeAtUnixEpoch = 116444736000000000LL;

// Sets the system clock (UTC) to the file time cut to whole milliseconds.
// False when the platform refuses, typically for want of the right to change
// the time, and for negative file times, which no calendar record can hold.
bool setUtcClock(int64_t fileTime);

}  // namespace platform
