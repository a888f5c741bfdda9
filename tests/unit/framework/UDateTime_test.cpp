/*
 * These tests pin down the date stamp, which holds a year, milliseconds and the seconds passed
 * since 1 January of that year, together with the clock and text functions around it. Stamps are
 * built from calendar parts and checked against hand-counted seconds, then written as eight
 * big-endian bytes and compared with a fixed array. The clock tests read real time, so they check
 * ranges and lower bounds instead of exact values.
 */
#include "framework/UDateTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "framework/SError.h"

namespace {

constexpr uint32_t kDay = 86400;

TEST(UDateTimeStamp, CountsSecondsFromTheFirstOfJanuary) {
    struct {
        int year, month, day, hour, minute, second;
        uint32_t want;
    } cases[] = {
        {2024, 1, 1, 0, 0, 0, 0},
        {2024, 1, 1, 0, 0, 5, 5},
        {2023, 1, 2, 1, 2, 3, kDay + 3723},
        {2024, 2, 29, 0, 0, 0, 59 * kDay},
        {2024, 3, 1, 0, 0, 0, 60 * kDay},  // leap year: divisible by 4
        {2023, 3, 1, 0, 0, 0, 59 * kDay},  // common year
        {2000, 3, 1, 0, 0, 0, 60 * kDay},  // divisible by 400: leap
        {1900, 3, 1, 0, 0, 0, 59 * kDay},  // divisible by 100 only: common
        {2100, 3, 1, 0, 0, 0, 59 * kDay},
        {2024, 12, 31, 23, 59, 59, 365 * kDay + 86399},
        {2023, 12, 31, 23, 59, 59, 364 * kDay + 86399},
    };
    // Whole days before the date come first: 1 March 2024 follows 31 + 29 = 60 days, while 1 March
    // 2023 follows 59. The time of day is added, so 01:02:03 gives 3600 + 120 + 3 = 3723.
    for (const auto& c : cases) {
        SDateStamp stamp =
            UDateTime::MakeStamp(c.year, c.month, c.day, c.hour, c.minute, c.second, 250);
        EXPECT_EQ(stamp.seconds, c.want) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(stamp.year, c.year);
        EXPECT_EQ(stamp.msecs, 250);
    }
}

TEST(UDateTimeStamp, RefusesAMonthOutsideTheYear) {
    for (int month : {0, 13}) {
        try {
            UDateTime::MakeStamp(2024, month, 1, 0, 0, 0, 0);
            // Without this line a call that returns normally would skip the catch block and let
            // the test pass.
            ADD_FAILURE() << "month " << month << " accepted";
        } catch (const SError& e) {
            EXPECT_TRUE(e.Is(errClass_General, errGen_BadParam));
        }
    }
}

TEST(UDateTimeStamp, NowLiesWithinItsYear) {
    SDateStamp now = UDateTime::GetNow();
    EXPECT_GE(now.year, 2020);
    EXPECT_LT(now.seconds, 366 * kDay + 1);
    EXPECT_LT(now.msecs, 1000);
}

TEST(UDateTimeStamp, BigEndianFormIsTheWireBytes) {
    const uint8_t want[8] = {0x07, 0xE8, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};
    SDateStamp stamp{0x07E8, 0x0102, 0x0A0B0C0D};
    uint8_t put[8];
    UDateTime::PutStamp(put, stamp);
    EXPECT_EQ(std::memcmp(put, want, 8), 0);

    // The swap happens in place, so the members no longer hold usable numbers afterwards. Copying
    // them one by one fixes the wire order here, whatever order the struct has.
    EXPECT_EQ(UDateTime::ToBigEndian(stamp), 8u);
    uint8_t swapped[8];
    std::memcpy(swapped, &stamp.year, 2);
    std::memcpy(swapped + 2, &stamp.msecs, 2);
    std::memcpy(swapped + 4, &stamp.seconds, 4);
    EXPECT_EQ(std::memcmp(swapped, want, 8), 0);
}

TEST(UDateTimeClock, AdvanceForTestingMovesTheClock) {
    uint32_t before = UDateTime::GetSeconds();
    uint64_t beforeMs = UDateTime::GetMilliseconds();
    UDateTime::AdvanceForTesting(1000);
    uint32_t after = UDateTime::GetSeconds();
    // The argument is in seconds: 1000 moves the millisecond clock by 1000000. The upper bound
    // leaves two seconds for time that really passes between the readings.
    EXPECT_GE(after, before + 1000);
    EXPECT_LE(after, before + 1002);
    EXPECT_GE(UDateTime::GetMilliseconds(), beforeMs + 1000000);
}

TEST(UDateTimeText, FormatNowIsTheShortDateAndTimeWithSeconds) {
    // The tests run in the "C" locale: month/day/year, then hours:minutes:seconds.
    std::string text = UDateTime::FormatNow();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"))) << text;
}

}  // namespace
