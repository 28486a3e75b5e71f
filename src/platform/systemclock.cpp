#include "platform/systemclock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace platform {

#ifdef _WIN32

bool setUtcClock(int64_t fileTime) {
    if (fileTime < 0) return false;
    const uint64_t bits = static_cast<uint64_t>(fileTime);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(bits >> 32);
    SYSTEMTIME st;
    // A record the conversion did not fill must never reach SetSystemTime.
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    return SetSystemTime(&st) != 0;
}

#else

namespace {

constexpr int64_t kIntervalsPerMillisecond = 10000;

// Whole milliseconds since 1970, rounded towards 1601 as FileTimeToSystemTime
// does, so that instants before 1970 land where they would on Windows.
int64_t unixMillisecondsFromFileTime(int64_t fileTime) {
    return fileTime / kIntervalsPerMillisecond - kFileTimeAtUnixEpoch / kIntervalsPerMillisecond;
}

bool timespecFromUnixMilliseconds(int64_t unixMs, timespec& ts) {
    int64_t seconds = unixMs / 1000;
    int64_t milliseconds = unixMs % 1000;
    if (milliseconds < 0) {
        --seconds;
        milliseconds += 1000;
    }
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        if (seconds != static_cast<int64_t>(static_cast<time_t>(seconds))) return false;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(milliseconds * 1000000);
    return true;
}

}  // namespace

bool setUtcClock(int64_t fileTime) {
    if (fileTime < 0) return false;
    timespec ts{};
    if (!timespecFromUnixMilliseconds(unixMillisecondsFromFileTime(fileTime), ts)) return false;
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

#endif

}  // namespace platform
