// The one call that changes the operating system's clock. POSIX takes the
// instant to the nanosecond (clock_settime); Windows' SetSystemTime holds
// whole milliseconds only, so there the instant is cut to the millisecond
// below it.
#pragma once

#include <cstdint>

namespace platform {

// Windows file time: 100 ns intervals since 1601-01-01 00:00:00 UTC. Its range
// (1601 to the year 30828) is the range of instants the clock may be set to
// on every platform.
constexpr int64_t kFileTimeIntervalsPerSecond = 10000000;
constexpr int64_t kFileTimeAtUnixEpoch = 116444736000000000LL;

// Sets the system clock (UTC) to `unixSeconds` + `nanoseconds` (0..999999999).
// False when the platform refuses, typically for want of the right to change
// the time, and for instants before 1601, which no calendar record can hold.
bool setUtcClock(int64_t unixSeconds, int64_t nanoseconds);

}  // namespace platform
