/*
 * Converts between UTC calendar fields and seconds since 1970 by integer arithmetic alone, without
 * the C library's time functions or a time zone. Both directions pass through a day count, and
 * floorDiv keeps them right before 1970, where plain division would round towards zero.
 */
#include "calendar.h"

#include <chrono>

namespace platform {

namespace {

// For -1 and 86400 the quotient is 0 with a remainder, so it becomes -1: the last second of 1969
// falls on day -1.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t year, int month, int day) {
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year.
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yoe = year - era * 400;
    // March is month 0, so 1 April gives (153 + 2) / 5 = 31, the days of March.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2);
}

}  // namespace

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t utcSecondsFromFields(const UtcFields& f) {
    // Months outside 0..11 carry into the year: 12 becomes January of the next, -1 December of the
    // one before.
    int64_t year = 1900 + static_cast<int64_t>(f.yearsSince1900) + floorDiv(f.month, 12);
    int month = static_cast<int>(f.month - floorDiv(f.month, 12) * 12);
    int64_t days = daysFromCivil(year, month + 1, 1) + (static_cast<int64_t>(f.dayOfMonth) - 1);
    return days * 86400 + static_cast<int64_t>(f.hour) * 3600 +
           static_cast<int64_t>(f.minute) * 60 + f.second;
}

bool utcFieldsFromSeconds(int64_t utcSeconds, UtcFields& f) {
    // Years 0..9999 only, which keeps every field within int.
    if (utcSeconds < -62167219200LL || utcSeconds > 253402300799LL) return false;
    int64_t days = floorDiv(utcSeconds, 86400);
    int64_t secOfDay = utcSeconds - days * 86400;
    int64_t year;
    int month, day;
    civilFromDays(days, year, month, day);
    f.second = static_cast<int>(secOfDay % 60);
    f.minute = static_cast<int>((secOfDay / 60) % 60);
    f.hour = static_cast<int>(secOfDay / 3600);
    f.dayOfMonth = day;
    f.month = month - 1;
    f.yearsSince1900 = static_cast<int>(year - 1900);
    // Sunday is 0: day 0 gives 4, and day -1 gives 3, a Wednesday.
    f.dayOfWeek = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
    f.dayOfYear = static_cast<int>(days - daysFromCivil(year, 1, 1));
    return true;
}

int64_t nowUtcSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
