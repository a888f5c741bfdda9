// The clock and the date record.
//
// SDateStamp: year, milliseconds, and seconds since 1 January 00:00:00 of
// that year (local time). On the wire and in files the three members are
// big-endian: year:u16 msecs:u16 seconds:u32 (8 bytes).
#pragma once

#include <cstdint>
#include <string>

struct SDateStamp {
    uint16_t year = 0;
    uint16_t msecs = 0;
    uint32_t seconds = 0;
};

namespace UDateTime {

// Whole seconds of the monotonic clock (plus any test offset): the clock of
// every window, time-out and idle rule.
uint32_t GetSeconds();
// Millisecond tick count of the same clock.
uint64_t GetMilliseconds();
// Moves GetSeconds and GetMilliseconds forward, so tests need not wait.
void AdvanceForTesting(uint32_t seconds);

// The current local date and time.
SDateStamp GetNow();
// The date record of a broken-down calendar time (for tests and conversions).
SDateStamp MakeStamp(int year, int month, int day, int hour, int minute, int second, int msecs);
// Swaps the three members to big-endian in place; returns 8.
uint32_t ToBigEndian(SDateStamp& stamp);
// Writes the 8 wire bytes.
void PutStamp(uint8_t* out, const SDateStamp& stamp);

// The locale's short date, one blank, the time with seconds.
std::string FormatNow();

}  // namespace UDateTime
