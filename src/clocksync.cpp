#include "clocksync.h"

#include <limits>

#include "platform/systemclock.h"

namespace {

// One text for every refusal: the platform's own reason is not worth telling
// apart, since lacking the right to change the time is all that happens in
// practice.
const char* const kRefusalText = "SetSystemTime failed (need Administrator privileges)";

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Largest and smallest Unix seconds whose file time fits in a signed 64-bit
// count; beyond them the multiplication below would overflow.
constexpr int64_t kLatestFileTimeSecond =
    (std::numeric_limits<int64_t>::max() - platform::kFileTimeAtUnixEpoch) /
    platform::kFileTimeIntervalsPerSecond;
constexpr int64_t kEarliestFileTimeSecond =
    -platform::kFileTimeAtUnixEpoch / platform::kFileTimeIntervalsPerSecond;

bool setFromFileTime(int64_t fileTime, std::string& error) {
    if (platform::setUtcClock(fileTime)) return true;
    error = kRefusalText;
    return false;
}

}  // namespace

bool setSystemClock(std::chrono::system_clock::time_point utc, std::string& error) {
    using namespace std::chrono;
    // Truncating division, so below 1970 the remainder is negative; the
    // microsecond step truncates towards zero and the platform towards 1601.
    const int64_t n = duration_cast<nanoseconds>(utc.time_since_epoch()).count();
    const int64_t seconds = n / kNanosecondsPerSecond;
    const int64_t remainder = n - seconds * kNanosecondsPerSecond;
    const int64_t fileTime = seconds * platform::kFileTimeIntervalsPerSecond +
                             (remainder / 1000) * 10 + platform::kFileTimeAtUnixEpoch;
    return setFromFileTime(fileTime, error);
}

bool setSystemClock(int64_t unixSeconds, std::string& error) {
    if (unixSeconds < kEarliestFileTimeSecond || unixSeconds > kLatestFileTimeSecond) {
        error = kRefusalText;
        return false;
    }
    return setFromFileTime(
        unixSeconds * platform::kFileTimeIntervalsPerSecond + platform::kFileTimeAtUnixEpoch,
        error);
}
