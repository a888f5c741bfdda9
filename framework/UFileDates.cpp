/*
 * Breaks a host time down in universal time and counts the seconds into its year from a table of
 * the days before each month.
 */
#include "framework/UFileDates.h"

namespace UFileSys {

namespace {

// Days of the months before each month of a common year.
constexpr uint32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

SDateStamp Fallback() {
    SDateStamp stamp;
    stamp.year = 1997;
    return stamp;
}

}  // namespace

SDateStamp StampFromHostTime(const struct timespec& time) {
    struct tm cal;
    time_t seconds = time.tv_sec;
    if (gmtime_r(&seconds, &cal) == nullptr) return Fallback();
    int year = cal.tm_year + 1900;
    if (year < 0 || year > 65535 || cal.tm_mon < 0 || cal.tm_mon > 11) return Fallback();

    uint32_t dayOfYear = kDaysBefore[cal.tm_mon] + uint32_t(cal.tm_mday);
    // The table is for a common year, so from March on a leap year adds a day: 1 March 2024 gives
    // 59 + 1 + 1 = 61, and 60 * 86400 = 5184000 seconds.
    if (cal.tm_mon >= 2 && IsLeapYear(year)) dayOfYear += 1;
    SDateStamp stamp;
    stamp.year = uint16_t(year);
    stamp.msecs = uint16_t(time.tv_nsec / 1000000 % 1000);
    stamp.seconds = (dayOfYear - 1) * 86400 + uint32_t(cal.tm_hour) * 3600 +
                    uint32_t(cal.tm_min) * 60 + uint32_t(cal.tm_sec);
    return stamp;
}

}  // namespace UFileSys
