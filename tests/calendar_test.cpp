// UTC calendar conversions.
#include <gtest/gtest.h>

#include "calendar.h"

namespace {

// Checks the calendar both ways: fields to seconds with out-of-range parts carried over, and
// seconds to fields and back. This helper takes the full year but a month counted from 0, and
// leaves the day of week and of year unset, so the expected seconds must follow from date and time
// alone.
platform::UtcFields fields(int year, int month0, int day, int hour = 0, int minute = 0, int second = 0) {
    platform::UtcFields f;
    f.yearsSince1900 = year - 1900;
    f.month = month0;
    f.dayOfMonth = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    return f;
}

// Second 60 of 2026-12-14 23:59 carries to midnight of the 15th, and a second before 1970 is -1.
TEST(Calendar, FieldsToSecondsCarryLikeTheRuntime) {
    const struct {
        platform::UtcFields in;
        long long utc;
    } cases[] = {
        {fields(1970, 0, 1), 0},
        {fields(2024, 1, 29, 12, 30), 1709209800},
        {fields(2023, 12, 1, 12, 30), 1704112200},  // month index 12: next January
        {fields(2000, 11, 31), 978220800},
        {fields(2023, 2, 0), 1677542400},           // day 0: the last of February
        {fields(2026, 11, 14, 23, 59, 60), 1797292800},
        {fields(1969, 11, 31, 23, 59, 59), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::utcSecondsFromFields(c.in), c.utc) << c.utc;
}

TEST(Calendar, SecondsToFieldsRoundTrip) {
    // Includes 2000-02-29, day 366 of 2000, the last second of 2099 and 1969-12-30 23:59:59.
    for (long long t : {0LL, 951782400LL, 978220800LL, 1709209800LL, 4102444799LL, -86401LL}) {
        platform::UtcFields f;
        ASSERT_TRUE(platform::utcFieldsFromSeconds(t, f));
        EXPECT_EQ(platform::utcSecondsFromFields(f), t);
    }
    platform::UtcFields f;
    ASSERT_TRUE(platform::utcFieldsFromSeconds(1709209800, f));  // Thursday 2024-02-29
    EXPECT_EQ(f.yearsSince1900, 124);
    EXPECT_EQ(f.month, 1);
    EXPECT_EQ(f.dayOfMonth, 29);
    // Counted from 0: 31 days of January plus 28 of February.
    EXPECT_EQ(f.dayOfYear, 59);
    EXPECT_EQ(f.dayOfWeek, 4);
    EXPECT_EQ(f.hour, 12);
    EXPECT_EQ(f.minute, 30);
    // An instant past the year 14000 must be refused.
    EXPECT_FALSE(platform::utcFieldsFromSeconds(400000000000LL, f));
}

TEST(Calendar, LeapYears) {
    EXPECT_TRUE(platform::isLeapYear(2000));
    EXPECT_TRUE(platform::isLeapYear(2024));
    // Divisible by 100 but not by 400, unlike 2000.
    EXPECT_FALSE(platform::isLeapYear(2100));
    EXPECT_FALSE(platform::isLeapYear(2023));
}

}  // namespace
