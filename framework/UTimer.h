// Timers on timerfd, in the loop's epoll set. An expiry replaces a waiting
// msg_TimerFired of the same timer instead of queueing another, so expiries
// never pile up.
#pragma once

#include <cstdint>

#include "framework/UApplication.h"

using TTimer = struct STimer*;

namespace UTimer {

// Creates and starts a timer; raises class 3 code 101 when the system refuses.
TTimer New(TMessageProc proc, void* context, uint32_t periodMs, bool repeat);
// Creates a timer that is not running.
TTimer NewStopped(TMessageProc proc, void* context);
// (Re)starts with a new period.
void Start(TTimer timer, uint32_t periodMs, bool repeat);
void Stop(TTimer timer);
bool IsRunning(TTimer timer);
// Posts its msg_TimerFired at once.
void FireNow(TTimer timer);
// Stops it, cancels its waiting messages, frees it. Null: nothing happens.
void Dispose(TTimer timer);

}  // namespace UTimer
