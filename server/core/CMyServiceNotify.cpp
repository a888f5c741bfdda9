/*
 * Sends the server's state to systemd as text messages and, when a watchdog is wanted, keeps
 * pinging it. FromEnvironment gives an object whose timers are stopped; Ready sends the first
 * messages and starts them, and Stopping stops them before it sends the last one. The timer
 * procedures get the object back from their context pointer and end, like Ready and Stopping, in
 * Send, whose failing_ flag is shared by all kinds of message.
 */
#include "server/core/CMyServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// WATCHDOG_USEC halved, in milliseconds (at least 1), or 0 when systemd
// asks for no watchdog (or for one meant for another process).
uint32_t WatchdogPeriod() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return 0;
    // Dividing by 2000 halves the interval and turns microseconds into milliseconds: 30000000
    // gives 15000. An interval under 2000 would give 0, which stands for no watchdog, so it is
    // raised to 1.
    return uint32_t(std::clamp<uint64_t>(usec / 2000, 1, UINT32_MAX));
}

}  // namespace

std::unique_ptr<CMyServiceNotify> CMyServiceNotify::FromEnvironment(TStatus status,
                                                                    TReport report) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    return std::unique_ptr<CMyServiceNotify>(
        new CMyServiceNotify(std::move(status), std::move(report), WatchdogPeriod()));
}

CMyServiceNotify::CMyServiceNotify(TStatus status, TReport report, uint32_t watchdogMs)
    : status_(std::move(status)), report_(std::move(report)), watchdogMs_(watchdogMs) {
    statusTimer_ = UTimer::NewStopped(StatusProc, this);
    if (watchdogMs_ > 0) watchdogTimer_ = UTimer::NewStopped(WatchdogProc, this);
}

CMyServiceNotify::~CMyServiceNotify() {
    UTimer::Dispose(statusTimer_);
    UTimer::Dispose(watchdogTimer_);
}

void CMyServiceNotify::Ready() {
    Send("READY=1\nSTATUS=" + status_());
    UTimer::Start(statusTimer_, kStatusSeconds * 1000, true);
    if (watchdogTimer_) {
        // The first ping goes out here, not one period later when the timer fires.
        Send("WATCHDOG=1");
        UTimer::Start(watchdogTimer_, watchdogMs_, true);
    }
}

void CMyServiceNotify::Stopping() {
    UTimer::Stop(statusTimer_);
    if (watchdogTimer_) UTimer::Stop(watchdogTimer_);
    Send("STOPPING=1");
}

void CMyServiceNotify::Send(const std::string& message) {
    // The first argument 0 leaves NOTIFY_SOCKET in the environment for later messages. The result
    // is positive when sent, 0 without a socket and a negative errno on failure.
    int result = sd_notify(0, message.c_str());
    if (result > 0) {
        failing_ = false;
        return;
    }
    if (failing_) return;
    failing_ = true;
    report_(std::string("Cannot tell systemd how the server is doing: ") +
            (result < 0 ? std::strerror(-result) : "no notification socket"));
}

void CMyServiceNotify::SendStatus() {
    Send("STATUS=" + status_());
}

void CMyServiceNotify::StatusProc(void* context, void*, uint32_t, const void*, uint32_t) {
    static_cast<CMyServiceNotify*>(context)->SendStatus();
}

void CMyServiceNotify::WatchdogProc(void* context, void*, uint32_t, const void*, uint32_t) {
    static_cast<CMyServiceNotify*>(context)->Send("WATCHDOG=1");
}
