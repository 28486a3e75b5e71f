#include "platform/systemclock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace platform {

namespace {

constexpr int64_t kEarliestSecond = -kFileTimeAtUnixEpoch / kFileTimeIntervalsPerSecond;

bool acceptable(int64_t unixSeconds, int64_t nanoseconds) {
    return unixSeconds >= kEarliestSecond && nanoseconds >= 0 && nanoseconds < 1000000000;
}

}  // namespace

#ifdef _WIN32

namespace {

constexpr int64_t kNanosecondsPerInterval = 100;
// Largest second whose file time fits in a signed 64-bit count.
constexpr int64_t kLatestSecond = (INT64_MAX - kFileTimeAtUnixEpoch) / kFileTimeIntervalsPerSecond;

}  // namespace

// The nanoseconds are never negative, so both cuts (to 100 ns here, to the
// millisecond in FileTimeToSystemTime) go towards 1601.
bool setUtcClock(int64_t unixSeconds, int64_t nanoseconds) {
    if (!acceptable(unixSeconds, nanoseconds) || unixSeconds > kLatestSecond) return false;
    const uint64_t bits =
        static_cast<uint64_t>(unixSeconds * kFileTimeIntervalsPerSecond +
                              nanoseconds / kNanosecondsPerInterval + kFileTimeAtUnixEpoch);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(bits >> 32);
    SYSTEMTIME st;
    // A record the conversion did not fill must never reach SetSystemTime.
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    return SetSystemTime(&st) != 0;
}

#else

bool setUtcClock(int64_t unixSeconds, int64_t nanoseconds) {
    if (!acceptable(unixSeconds, nanoseconds)) return false;
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        if (unixSeconds != static_cast<int64_t>(static_cast<time_t>(unixSeconds))) return false;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(unixSeconds);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

#endif

}  // namespace platform
