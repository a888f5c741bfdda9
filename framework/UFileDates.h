// File times as the protocol's date record, taken in universal time.
#pragma once

#include <time.h>

#include <cstdint>

#include "framework/UDateTime.h"

namespace UFileSys {

// The date record of a host time, in universal time: the year, the
// milliseconds, and the seconds since 1 January 00:00:00 of that year. A time
// the calendar cannot hold (or whose year does not fit 16 bits) gives year
// 1997, 0 milliseconds, 0 seconds.
SDateStamp StampFromHostTime(const struct timespec& time);

}  // namespace UFileSys
