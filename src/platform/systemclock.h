// The one call that changes the operating system's clock. POSIX takes the
// instant to the nanosecond (clock_settime); Windows' SetSystemTime holds
// whole milliseconds only, so there the instant is cut to the millisecond
// below it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Windows file time: 100 ns intervals since 1601-01-01 00:00:00 UTC. Its range
// (1601 to the year 30828) is the range of instants the clock may be set to
// on every platform.
constexpr int64_t kFileTimeIntervalsPerSecond = 10000000;
constexpr int64_t kFileTimeAtUnixEpoch = 116444736000000000LL;

// A request to set the clock: set, or refused with what failed and, where
// it is the want of a right, which right is needed.
struct ClockSetting {
    bool set = false;
    std::string refusal;
    explicit operator bool() const { return set; }
};

// Sets the system clock (UTC) to `unixSeconds` + `nanoseconds` (0..999999999).
// Refused when the platform refuses, typically for want of the right to
// change the time, and for instants outside the file time's range, which
// not every calendar record can hold. The refusal reads, on Windows,
//   SetSystemTime failed (need Administrator privileges)
// for every refusal, and on POSIX the call and the system's reason:
//   clock_settime failed: Operation not permitted (need root or CAP_SYS_TIME)
//   clock_settime failed: Invalid argument
// the second for an instant out of range, as the kernel answers for those it
// cannot hold.
ClockSetting setUtcClock(int64_t unixSeconds, int64_t nanoseconds);

}  // namespace platform
