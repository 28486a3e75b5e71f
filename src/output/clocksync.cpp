#include "output/clocksync.h"

#include <utility>

#include "platform/systemclock.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

bool setFromUnix(int64_t seconds, int64_t nanoseconds, std::string& error) {
    platform::ClockSetting setting = platform::setUtcClock(seconds, nanoseconds);
    if (!setting) error = std::move(setting.refusal);
    return setting.set;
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

