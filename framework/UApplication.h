// The application message queue and the main loop.
//
// Everything the server does runs inside the dispatch of one queued message:
// socket events, timer expiries, signals and window commands are all turned
// into messages here and handed, one at a time, to their procedures. The loop
// waits in one epoll instance, which the transport and the timers register
// their descriptors with; watch procedures only move bytes and post messages.
//
// All of it belongs to the loop thread, with one exception: PostFromThread,
// by which a worker thread (UWorkerPool.h) hands a result back. Such messages
// wait in an inbox behind a lock; an eventfd in the epoll set wakes the loop,
// which moves them into the queue. Nothing else here takes a lock.
#pragma once

#include <cstdint>

// A message procedure: receives the context and object it was posted with.
using TMessageProc = void (*)(void* context, void* object, uint32_t code, const void* data,
                              uint32_t size);

// Framework message codes (transport events 100 to 106 are in UTransport.h).
constexpr uint32_t msg_ErrorReport = 1;     // data: the SError record, priority 10
constexpr uint32_t msg_TimerFired = 2;      // object: the timer, priority -20
constexpr uint32_t msg_QuitRequest = 3;     // the window system asks to close the application
constexpr uint32_t msg_KeyCommand = 8;      // data: the command number (uint32_t), priority 10
constexpr uint32_t msg_Signal = 20;         // data: the signal number (int), priority 10
constexpr uint32_t msg_OpenDocuments = 33;  // a command line was given

namespace UApplication {

// Appends a message with a private copy of the data. A null procedure means the
// queue's default procedure (the application object's HandleMessage).
void PostMessage(uint32_t code, const void* data, uint32_t size, int16_t priority,
                 TMessageProc proc, void* context, void* object);

// Makes the queue ready for messages from other threads: an eventfd in the
// loop's epoll set. Call it on the loop thread before starting a thread that
// posts; calling it again does nothing. Raises the system's error.
void OpenInbox();
// The one operation any thread may call (once OpenInbox has run): queues a
// message with a private copy of the data in the inbox and wakes the loop.
// The loop moves waiting messages into the queue in the order they were
// posted, each as PostMessage would have queued it, before it next waits.
void PostFromThread(uint32_t code, const void* data, uint32_t size, int16_t priority,
                    TMessageProc proc, void* context, void* object);

// When a message with the same code, procedure and context (and the same object,
// when one is given) is waiting, updates its priority, object and data in place;
// otherwise posts.
void ReplaceMessage(uint32_t code, const void* data, uint32_t size, int16_t priority,
                    TMessageProc proc, void* context, void* object);

// Removes every waiting message for that procedure and context, those still in
// the inbox too; the second form only those that also carry the object.
void CancelMessages(TMessageProc proc, void* context);
void CancelMessages(TMessageProc proc, void* context, void* object);

// Number of waiting messages (all, or those for one object); messages still
// in the inbox are not counted.
uint32_t CountMessages();
uint32_t CountMessages(void* object);

// Takes the waiting message with the highest priority (the oldest among equals),
// calls its procedure and frees it. An SError (or an allocation failure) raised
// by the procedure is caught and posted as msg_ErrorReport to the default
// procedure, unless the failed message was itself msg_ErrorReport.
// Reports whether a message was dispatched.
bool DispatchOne();

// The main loop: until StopRunning, dispatch every waiting message, run the
// before-wait hooks (the transport writes its queued output there), then wait
// in epoll for the next descriptor event.
void Run();
void StopRunning();
bool IsQuitting();
void ResetQuitFlag();  // for a loop that is run again (tests)

// One turn of the loop: dispatch what is waiting, run the hooks, then wait up
// to timeoutMs (0: just look) for descriptor events, whose messages the next
// turn dispatches.
// Returns true when anything was dispatched or any descriptor was ready.
bool RunOnce(int timeoutMs);

// Caps the wait of the current turn (called from a before-wait hook, or from
// a message procedure): the loop looks for events for at most `ms`
// milliseconds before its next turn, whatever Run or RunOnce would wait. For
// work that must be tried again soon although no descriptor will say so.
void LimitWait(int ms);

// Where messages without a procedure go. Null: they are dropped.
void SetDefaultProc(TMessageProc proc, void* context);

// Descriptors watched by the loop's epoll instance. The watch procedure runs
// from the loop (never from inside another operation) with the epoll events.
using TWatchProc = void (*)(void* context, uint32_t events);
void Watch(int fd, uint32_t events, TWatchProc proc, void* context);  // add or modify
void Unwatch(int fd);
int GetEpollDescriptor();  // for a window system's notifier

// Hooks run once per turn before the loop waits (output coalescing).
using THookProc = void (*)(void* context);
void AddBeforeWaitHook(THookProc proc, void* context);
void RemoveBeforeWaitHook(THookProc proc, void* context);

// Turns these signals into msg_Signal messages to the default procedure
// (signalfd; the signals are blocked for ordinary delivery).
void CatchSignals(const int* signals, int count);

}  // namespace UApplication
