// What the server tells systemd when systemd runs it as a notify service
// (NOTIFY_SOCKET set; without it nothing here is made):
//
//   READY=1      once the server listens (Ready)
//   STATUS=...   the clients and transfers, at once and every kStatusSeconds
//   WATCHDOG=1   from a loop timer at half the interval systemd asks for
//                (WATCHDOG_USEC), so that a loop that stalls stops saying it
//                and systemd restarts the server
//   STOPPING=1   when the server quits (Stopping)
//
// Every message goes through sd_notify. A message that cannot be sent is
// reported once (a log line) until one goes through again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/UTimer.h"

class CMyServiceNotify {
public:
    static constexpr uint32_t kStatusSeconds = 5;

    using TStatus = std::function<std::string()>;  // the STATUS= text (UTF-8)
    using TReport = std::function<void(const std::string& line)>;

    // Null when the environment names no notification socket. Raises SError
    // when a timer cannot be made.
    static std::unique_ptr<CMyServiceNotify> FromEnvironment(TStatus status, TReport report);
    ~CMyServiceNotify();
    CMyServiceNotify(const CMyServiceNotify&) = delete;
    CMyServiceNotify& operator=(const CMyServiceNotify&) = delete;

    // READY=1 with the first status; starts the status and watchdog timers.
    void Ready();
    // STOPPING=1; the timers stop.
    void Stopping();

    // The watchdog period in milliseconds (half of WATCHDOG_USEC), 0 when
    // systemd asks for none.
    uint32_t WatchdogPeriodMs() const { return watchdogMs_; }

private:
    CMyServiceNotify(TStatus status, TReport report, uint32_t watchdogMs);
    void Send(const std::string& message);
    void SendStatus();
    static void StatusProc(void* context, void* object, uint32_t code, const void* data,
                           uint32_t size);
    static void WatchdogProc(void* context, void* object, uint32_t code, const void* data,
                             uint32_t size);

    const TStatus status_;
    const TReport report_;
    const uint32_t watchdogMs_;
    TTimer statusTimer_ = nullptr;
    TTimer watchdogTimer_ = nullptr;
    bool failing_ = false;  // the last message could not be sent and was reported
};
