// UTC calendar conversions and the system clock's reading in whole seconds,
// written once for every user in the program (the Windows runtime's
// _mkgmtime64, _gmtime64_s and _time64).
#pragma once

#include <cstdint>

namespace platform {

// Broken-down UTC, with the C library's conventions: month 0..11, years since 1900.
struct UtcFields {
    int second = 0;
    int minute = 0;
    int hour = 0;
    int dayOfMonth = 0;
    int month = 0;
    int yearsSince1900 = 0;
    int dayOfWeek = 0;
    int dayOfYear = 0;  // 0..365
};

// Fields to Unix seconds. Out-of-range fields carry (month 12 is January of the
// next year, day 0 the last day of the previous month), as _mkgmtime64 does.
int64_t utcSecondsFromFields(const UtcFields& fields);

// Unix seconds to fields; false (fields untouched) outside years 0..9999.
bool utcFieldsFromSeconds(int64_t utcSeconds, UtcFields& fields);

// The system clock now, in whole Unix seconds (truncated).
int64_t nowUtcSeconds();

bool isLeapYear(int year);

}  // namespace platform
