// Timers on timerfd. The descriptor is watched by the loop; an expiry
// replaces a waiting msg_TimerFired of the same timer (priority -20).
#include "framework/UTimer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "framework/SError.h"

// Each timer is a heap record owning one non-blocking timerfd, watched by the application loop
// with the record as its context. An expiry makes the descriptor readable, OnExpiry drains it and
// PostFired queues the message for the timer's proc. New and Start both set the period through
// Arm, and a handle is invalid after Dispose.
struct STimer {
    TMessageProc proc;
    void* context;
    int fd = -1;
    bool oneShot = false;
    bool running = false;
};

namespace {

[[noreturn]] void RaiseRefused() {
    RaiseError(errClass_Memory, errMem_OutOfMemory);
}

void PostFired(STimer* timer) {
    UApplication::ReplaceMessage(msg_TimerFired, nullptr, 0, -20, timer->proc, timer->context,
                                 timer);
}

void OnExpiry(void* context, uint32_t) {
    auto* timer = static_cast<STimer*>(context);
    uint64_t expirations = 0;
    // Reading resets the descriptor, and expirations that piled up come as one count, so they
    // yield one message. A read with nothing to fetch, as after a re-arm, posts nothing.
    if (read(timer->fd, &expirations, sizeof expirations) != ssize_t(sizeof expirations)) return;
    if (timer->oneShot) timer->running = false;
    PostFired(timer);
}

void Arm(STimer* timer, uint32_t periodMs, bool repeat) {
    itimerspec expiry{};
    expiry.it_value.tv_sec = periodMs / 1000;
    expiry.it_value.tv_nsec = long(periodMs % 1000) * 1000000L;
    // An all-zero it_value would disarm the timerfd, so period 0 becomes 1 ns; 1500 ms gives 1 s
    // and 500000000 ns.
    if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
    if (repeat) expiry.it_interval = expiry.it_value;
    if (timerfd_settime(timer->fd, 0, &expiry, nullptr) < 0) RaiseRefused();
    timer->oneShot = !repeat;
    timer->running = true;
}

}  // namespace

namespace UTimer {

TTimer NewStopped(TMessageProc proc, void* context) {
    auto* timer = new (std::nothrow) STimer{proc, context};
    if (!timer) RaiseRefused();
    timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer->fd < 0) {
        delete timer;
        RaiseRefused();
    }
    try {
        UApplication::Watch(timer->fd, EPOLLIN, OnExpiry, timer);
    } catch (const SError&) {
        close(timer->fd);
        delete timer;
        RaiseRefused();
    }
    return timer;
}

TTimer New(TMessageProc proc, void* context, uint32_t periodMs, bool repeat) {
    TTimer timer = NewStopped(proc, context);
    try {
        Arm(timer, periodMs, repeat);
    } catch (const SError&) {
        // The descriptor is already watched here, so the full Dispose is needed.
        Dispose(timer);
        throw;
    }
    return timer;
}

void Start(TTimer timer, uint32_t periodMs, bool repeat) {
    if (!timer) RaiseError(errClass_General, errGen_BadParam);
    Arm(timer, periodMs, repeat);
}

void Stop(TTimer timer) {
    if (!timer) return;
    itimerspec off{};
    // A zero it_value disarms the descriptor; a message already queued stays queued.
    timerfd_settime(timer->fd, 0, &off, nullptr);
    timer->running = false;
}

bool IsRunning(TTimer timer) {
    return timer && timer->running;
}

void FireNow(TTimer timer) {
    if (!timer) RaiseError(errClass_General, errGen_BadParam);
    PostFired(timer);
}

void Dispose(TTimer timer) {
    if (!timer) return;
    Stop(timer);
    // Unwatching precedes close, since the system may reuse the descriptor number; cancelling
    // precedes delete, since it reads the record and queued messages point to it.
    UApplication::Unwatch(timer->fd);
    close(timer->fd);
    UApplication::CancelMessages(timer->proc, timer->context, timer);
    delete timer;
}

}  // namespace UTimer
