#include "platform/systemclock.h"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>

#include <cerrno>
#include <cstring>
#endif

namespace platform {

namespace {

constexpr int64_t kEarliestSecond = -kFileTimeAtUnixEpoch / kFileTimeIntervalsPerSecond;
// Largest second whose file time fits in a signed 64-bit count.
constexpr int64_t kLatestSecond = (INT64_MAX - kFileTimeAtUnixEpoch) / kFileTimeIntervalsPerSecond;

bool acceptable(int64_t unixSeconds, int64_t nanoseconds) {
    return unixSeconds >= kEarliestSecond && unixSeconds <= kLatestSecond && nanoseconds >= 0 &&
           nanoseconds < 1000000000;
}

ClockSetting refused(std::string reason) { return ClockSetting{false, std::move(reason)}; }

}  // namespace

#ifdef _WIN32

namespace {

constexpr int64_t kNanosecondsPerInterval = 100;

// Lacking the right to change the time is all that happens in practice, so
// every refusal says so.
const char* const kRefusal = "SetSystemTime failed (need Administrator privileges)";

bool setFileTime(int64_t unixSeconds, int64_t nanoseconds) {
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

}  // namespace

// The nanoseconds are never negative, so both cuts (to 100 ns here, to the
// millisecond in FileTimeToSystemTime) go towards 1601.
ClockSetting setUtcClock(int64_t unixSeconds, int64_t nanoseconds) {
    if (acceptable(unixSeconds, nanoseconds) && setFileTime(unixSeconds, nanoseconds)) {
        return ClockSetting{true, ""};
    }
    return refused(kRefusal);
}

#else

namespace {

// The kernel's own reason, and the right it wants when that is the want of
// one. An instant out of range is refused with the reason the kernel gives
// for the ones it cannot hold.
std::string refusalFor(int error) {
    std::string text = std::string("clock_settime failed: ") + std::strerror(error);
    if (error == EPERM) text += " (need root or CAP_SYS_TIME)";
    return text;
}

bool fitsTimeT(int64_t unixSeconds) {
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        return unixSeconds == static_cast<int64_t>(static_cast<time_t>(unixSeconds));
    } else {
        return true;
    }
}

}  // namespace

ClockSetting setUtcClock(int64_t unixSeconds, int64_t nanoseconds) {
    if (!acceptable(unixSeconds, nanoseconds) || !fitsTimeT(unixSeconds)) {
        return refused(refusalFor(EINVAL));
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(unixSeconds);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    if (clock_settime(CLOCK_REALTIME, &ts) == 0) return ClockSetting{true, ""};
    return refused(refusalFor(errno));
}

#endif

}  // namespace platform
