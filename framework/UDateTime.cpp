// The clock and the date record.
//
// The clock is CLOCK_MONOTONIC (time since the machine started, never set
// back), so windows and time-outs are immune to changes of the wall clock.
// Dates are local calendar time counted from 1 January 00:00:00 of their year.
#include "framework/UDateTime.h"

#include <time.h>

#include <bit>
#include <cerrno>

#include "framework/SError.h"
#include "framework/UBytes.h"

namespace {

uint64_t gTestOffsetMs = 0;  // added by AdvanceForTesting

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days in the months before `month` (1 to 12).
uint32_t DaysBeforeMonth(int year, int month) {
    static constexpr uint16_t kDaysBefore[12] = {0,   31,  59,  90,  120, 151,
                                                 181, 212, 243, 273, 304, 334};
    uint32_t days = kDaysBefore[month - 1];
    if (month > 2 && IsLeapYear(year)) ++days;
    return days;
}

// The local calendar time now; raises when the system cannot convert it.
void LocalNow(struct tm& local, long& nanoseconds) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nanoseconds = now.tv_nsec;
    if (localtime_r(&now.tv_sec, &local) == nullptr) RaiseSystemError(errno);
}

uint16_t Swap16(uint16_t v) {
    return uint16_t((v >> 8) | (v << 8));
}
uint32_t Swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace

namespace UDateTime {

uint64_t GetMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000 + gTestOffsetMs;
}

uint32_t GetSeconds() {
    return uint32_t(GetMilliseconds() / 1000);
}

void AdvanceForTesting(uint32_t seconds) {
    gTestOffsetMs += uint64_t(seconds) * 1000;
}

// Raises class 1 code 2 for a month outside 1 to 12.
SDateStamp MakeStamp(int year, int month, int day, int hour, int minute, int second, int msecs) {
    if (month < 1 || month > 12) RaiseError(errClass_General, errGen_BadParam);
    SDateStamp stamp;
    stamp.year = uint16_t(year);
    stamp.msecs = uint16_t(msecs);
    stamp.seconds = (DaysBeforeMonth(year, month) + uint32_t(day - 1)) * 86400 +
                    uint32_t(hour * 3600 + minute * 60 + second);
    return stamp;
}

SDateStamp GetNow() {
    struct tm local;
    long nanoseconds;
    LocalNow(local, nanoseconds);
    return MakeStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, int(nanoseconds / 1000000));
}

uint32_t ToBigEndian(SDateStamp& stamp) {
    if constexpr (std::endian::native == std::endian::little) {
        stamp.year = Swap16(stamp.year);
        stamp.msecs = Swap16(stamp.msecs);
        stamp.seconds = Swap32(stamp.seconds);
    }
    return 8;
}

void PutStamp(uint8_t* out, const SDateStamp& stamp) {
    UBytes::PutU16(out, stamp.year);
    UBytes::PutU16(out + 2, stamp.msecs);
    UBytes::PutU32(out + 4, stamp.seconds);
}

// "%x %X": the locale's short date and its time with seconds, for instance
// "12/22/26 04:20:15" in the C locale. The caller chooses the locale
// (setlocale(LC_TIME, "") at start-up).
std::string FormatNow() {
    struct tm local;
    long nanoseconds;
    LocalNow(local, nanoseconds);
    char text[128];
    size_t n = strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

}  // namespace UDateTime
