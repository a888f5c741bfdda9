// The message queue run under Qt's event loop, for a server with windows.
//
// Qt's loop does the waiting; the queue's epoll descriptor is watched by a
// QSocketNotifier. Whenever it is readable, and whenever a window has posted
// a message, the pump runs turns of UApplication::RunOnce without waiting:
// dispatch what is queued, write the queued output, take the ready
// descriptors. So sockets, timers and signals are served exactly as headless,
// and also while a modal dialog runs its own loop (the notifier fires there
// too). When the queue's quit flag is set, every Qt loop is left.
//
// This header names no Qt type, so the server's start-up can include it.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/UApplication.h"

namespace UQtLoop {

// Makes the QApplication (Qt's own arguments, such as -platform, are taken
// from argc/argv) and the notifier on the queue's epoll descriptor. Closing
// the last window does not end the loop. Call once, before any window.
void Begin(int& argc, char** argv);
// Destroys the notifier and the QApplication; every window must be gone.
void End();
bool IsActive();

// Runs Qt's event loop until the queue's quit flag is set.
void Run();

// Asks for a pump from Qt's loop soon (coalesced: one pending at a time).
void RequestPump();
// Runs queue turns at once (for tests and for the notifier).
void Pump();

// Posts a message to the queue for a window and makes sure it is served
// although no descriptor becomes ready.
void Post(uint32_t code, TMessageProc proc, void* context, void* object = nullptr);

// A modal alert with a title, a text and a beep; the text is Mac Roman.
// Shown without blocking: the alert stays up until the operator closes it.
void ShowAlert(std::string_view title, std::string_view text);
// The same, waiting until the operator has closed it (the end of start-up).
void ShowAlertAndWait(std::string_view title, std::string_view text);
// How many alerts are up (at most kMaxAlerts; more are only beeped).
constexpr int kMaxAlerts = 8;
int OpenAlertCount();

}  // namespace UQtLoop
