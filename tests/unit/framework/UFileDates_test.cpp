/*
 * These tests convert host times, given as seconds since 1970 and nanoseconds, to date stamps with
 * a year, milliseconds and seconds within that year. A time whose year does not fit gives the
 * start of 1997 instead of an error.
 */
#include "framework/UFileDates.h"

#include <gtest/gtest.h>

namespace {

TEST(FileDatesTest, HostTimesAsDateRecords) {
    const struct {
        int64_t seconds;
        long nanoseconds;
        uint16_t year;
        uint16_t msecs;
        uint32_t inYear;
    } cases[] = {
        {951868800, 0, 2000, 0, 5184000},               // 1 March 2000: day 61 of a leap year
        {951782400, 0, 2000, 0, 5097600},               // 29 February 2000
        {983404800, 0, 2001, 0, 5097600},               // 1 March 2001: day 60
        {0, 999999999, 1970, 999, 0},                   // the epoch
        {1009843199, 0, 2001, 0, 364 * 86400 + 86399},  // 31 December 2001 23:59:59
        {978307199, 0, 2000, 0, 365 * 86400 + 86399},   // 31 December 2000 23:59:59
        {4107542400, 0, 2100, 0, 59 * 86400},           // 1 March 2100: no leap day
    };
    // 1 March 2000 follows 31 + 29 = 60 full days, and 60 * 86400 = 5184000. Nanoseconds are cut,
    // not rounded: 999999999 gives 999 milliseconds and leaves the second unchanged.
    for (const auto& c : cases) {
        SDateStamp stamp = UFileSys::StampFromHostTime({c.seconds, c.nanoseconds});
        EXPECT_EQ(stamp.year, c.year) << c.seconds;
        EXPECT_EQ(stamp.msecs, c.msecs) << c.seconds;
        EXPECT_EQ(stamp.seconds, c.inYear) << c.seconds;
    }
}

TEST(FileDatesTest, TimesTheCalendarCannotHoldGive1997) {
    SDateStamp stamp = UFileSys::StampFromHostTime({INT64_MAX, 0});
    EXPECT_EQ(stamp.year, 1997);
    EXPECT_EQ(stamp.msecs, 0);
    EXPECT_EQ(stamp.seconds, 0u);
}

}  // namespace
