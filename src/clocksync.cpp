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
// count: the instants every platform can set, so that all refuse alike.
constexpr int64_t kLatestFileTimeSecond =
    (std::numeric_limits<int64_t>::max() - platform::kFileTimeAtUnixEpoch) /
    platform::kFileTimeIntervalsPerSecond;
constexpr int64_t kEarliestFileTimeSecond =
    -platform::kFileTimeAtUnixEpoch / platform::kFileTimeIntervalsPerSecond;

bool setFromUnix(int64_t seconds, int64_t nanoseconds, std::string& error) {
    if (seconds >= kEarliestFileTimeSecond && seconds <= kLatestFileTimeSecond &&
        platform::setUtcClock(seconds, nanoseconds)) {
        return true;
    }
    error = kRefusalText;
    return false;
}

}  // namespace

bool setSystemClock(std::chrono::system_clock::time_point utc, std::string& error) {
    using namespace std::chrono;
    // Floored, so that before 1970 the second is the one below and the
    // nanoseconds count up from it, as every clock interface wants them.
    const int64_t n = duration_cast<nanoseconds>(utc.time_since_epoch()).count();
    int64_t seconds = n / kNanosecondsPerSecond;
    int64_t remainder = n - seconds * kNanosecondsPerSecond;
    if (remainder < 0) {
        --seconds;
        remainder += kNanosecondsPerSecond;
    }
    return setFromUnix(seconds, remainder, error);
}

bool setSystemClock(int64_t unixSeconds, std::string& error) {
    return setFromUnix(unixSeconds, 0, error);
}
