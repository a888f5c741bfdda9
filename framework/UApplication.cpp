// The message queue is a set of FIFO buckets, one per priority, taken from
// the highest priority down. A count of waiting messages per object lets
// CancelMessages skip the scan for objects that have nothing waiting (the
// common case when a connection is disposed).
//
// The inbox of messages from other threads: a poster appends under the lock
// and writes the eventfd only when it found the inbox empty; the loop reads
// the eventfd first and only then takes the inbox, so a message appended
// after the take always finds the inbox empty and wakes the loop again.
#include "framework/UApplication.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "framework/SError.h"

namespace {

struct SMessage {
    uint32_t code;
    int16_t priority;
    TMessageProc proc;
    void* context;
    void* object;
    std::vector<uint8_t> data;
};

struct SWatch {
    int fd;
    UApplication::TWatchProc proc;  // null once unwatched
    void* context;
};

struct SHook {
    UApplication::THookProc proc;
    void* context;
};

// Messages dispatched in one turn before the loop looks at its descriptors
// again, so a procedure that keeps posting cannot starve the network.
constexpr int kMaxDispatchPerTurn = 4096;
constexpr int kMaxEventsPerWait = 256;

struct SQueue {
    std::map<int16_t, std::deque<SMessage>, std::greater<int16_t>> buckets;
    std::unordered_map<void*, uint32_t> perObject;
    uint32_t total = 0;
    TMessageProc defaultProc = nullptr;
    void* defaultContext = nullptr;
    bool quit = false;

    int epollFd = -1;
    std::unordered_map<int, SWatch*> watches;
    std::vector<SWatch*> retired;  // freed after the current batch of events
    bool inBatch = false;          // watch procedures are running
    std::vector<SHook> hooks;
    int waitCapMs = -1;  // LimitWait of this turn; -1: none
    int signalFd = -1;

    // Messages from other threads: the only state another thread touches.
    std::mutex inboxLock;
    std::vector<SMessage> inbox;    // guarded by inboxLock
    std::atomic<int> inboxFd = -1;  // eventfd; set once, on the loop thread

    ~SQueue() {
        for (auto& [fd, watch] : watches) delete watch;
        for (SWatch* w : retired) delete w;
    }
};

SQueue& Q() {
    static SQueue queue;
    return queue;
}

void CountIn(SQueue& q, void* object) {
    ++q.total;
    if (object) ++q.perObject[object];
}

void CountOut(SQueue& q, void* object) {
    --q.total;
    if (!object) return;
    auto it = q.perObject.find(object);
    if (it != q.perObject.end() && --it->second == 0) q.perObject.erase(it);
}

bool Matches(const SMessage& m, TMessageProc proc, void* context) {
    return m.proc == proc && m.context == context;
}

template <typename Pred>
void EraseWhere(SQueue& q, Pred pred) {
    for (auto bucket = q.buckets.begin(); bucket != q.buckets.end();) {
        auto& list = bucket->second;
        for (auto it = list.begin(); it != list.end();) {
            if (pred(*it)) {
                CountOut(q, it->object);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        bucket = list.empty() ? q.buckets.erase(bucket) : std::next(bucket);
    }
}

int EpollFd() {
    SQueue& q = Q();
    if (q.epollFd < 0) {
        q.epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (q.epollFd < 0) RaiseSystemError(errno);
    }
    return q.epollFd;
}

void ReportError(const SError& error) {
    UApplication::PostMessage(msg_ErrorReport, &error, sizeof error, 10, nullptr, nullptr, nullptr);
}

void Deliver(SMessage& m) {
    TMessageProc proc = m.proc;
    void* context = m.context;
    if (!proc) {
        proc = Q().defaultProc;
        context = Q().defaultContext;
    }
    if (!proc) return;
    proc(context, m.object, m.code, m.data.empty() ? nullptr : m.data.data(),
         uint32_t(m.data.size()));
}

int DrainQueue() {
    int dispatched = 0;
    while (!Q().quit && dispatched < kMaxDispatchPerTurn && UApplication::DispatchOne())
        ++dispatched;
    return dispatched;
}

void RunHooks() {
    // Copy: a hook may add or remove hooks.
    std::vector<SHook> hooks = Q().hooks;
    for (const SHook& h : hooks) h.proc(h.context);
}

bool WaitForEvents(int timeoutMs) {
    SQueue& q = Q();
    epoll_event events[kMaxEventsPerWait];
    int n = epoll_wait(EpollFd(), events, kMaxEventsPerWait, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) return false;
        RaiseSystemError(errno);
    }
    struct SBatch {
        SQueue& q;
        explicit SBatch(SQueue& queue) : q(queue) { q.inBatch = true; }
        ~SBatch() {
            q.inBatch = false;
            for (SWatch* w : q.retired) delete w;
            q.retired.clear();
        }
    } batch(q);
    for (int i = 0; i < n; ++i) {
        auto* watch = static_cast<SWatch*>(events[i].data.ptr);
        if (watch->proc) watch->proc(watch->context, events[i].events);
    }
    return n > 0;
}

SMessage MakeMessage(uint32_t code, const void* data, uint32_t size, int16_t priority,
                     TMessageProc proc, void* context, void* object) {
    SMessage m{code, priority, proc, context, object, {}};
    if (data && size) {
        auto* bytes = static_cast<const uint8_t*>(data);
        m.data.assign(bytes, bytes + size);
    }
    return m;
}

void Enqueue(SQueue& q, SMessage m) {
    void* object = m.object;
    q.buckets[m.priority].push_back(std::move(m));
    CountIn(q, object);
}

// Moves what waits in the inbox into the queue, in the order posted.
void TakeInbox(SQueue& q) {
    if (q.inboxFd < 0) return;  // no thread can have posted
    std::vector<SMessage> taken;
    {
        std::lock_guard<std::mutex> hold(q.inboxLock);
        taken.swap(q.inbox);
    }
    for (SMessage& m : taken) Enqueue(q, std::move(m));
}

void OnInboxReady(void*, uint32_t) {
    SQueue& q = Q();
    uint64_t count;
    // Read before the take (see the top of the file); EAGAIN: nothing new.
    while (read(q.inboxFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    TakeInbox(q);
}

void OnSignalReady(void*, uint32_t) {
    signalfd_siginfo info;
    while (read(Q().signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
        int signo = int(info.ssi_signo);
        UApplication::PostMessage(msg_Signal, &signo, sizeof signo, 10, nullptr, nullptr, nullptr);
    }
}

}  // namespace

namespace UApplication {

void PostMessage(uint32_t code, const void* data, uint32_t size, int16_t priority,
                 TMessageProc proc, void* context, void* object) {
    Enqueue(Q(), MakeMessage(code, data, size, priority, proc, context, object));
}

void OpenInbox() {
    SQueue& q = Q();
    if (q.inboxFd >= 0) return;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) RaiseSystemError(errno);
    try {
        Watch(fd, EPOLLIN, OnInboxReady, nullptr);
    } catch (const SError&) {
        close(fd);
        throw;
    }
    q.inboxFd = fd;
}

void PostFromThread(uint32_t code, const void* data, uint32_t size, int16_t priority,
                    TMessageProc proc, void* context, void* object) {
    SQueue& q = Q();
    SMessage m = MakeMessage(code, data, size, priority, proc, context, object);
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> hold(q.inboxLock);
        wasEmpty = q.inbox.empty();
        q.inbox.push_back(std::move(m));
    }
    if (!wasEmpty) return;
    const uint64_t one = 1;
    // The counter cannot overflow (the loop reads it); EINTR is retried.
    while (write(q.inboxFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ReplaceMessage(uint32_t code, const void* data, uint32_t size, int16_t priority,
                    TMessageProc proc, void* context, void* object) {
    SQueue& q = Q();
    if (!object || q.perObject.count(object)) {
        for (auto& [prio, list] : q.buckets) {
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->code != code || !Matches(*it, proc, context)) continue;
                if (object && it->object != object) continue;
                CountOut(q, it->object);
                CountIn(q, object);
                it->object = object;
                it->data.clear();
                if (data && size) {
                    auto* bytes = static_cast<const uint8_t*>(data);
                    it->data.assign(bytes, bytes + size);
                }
                if (prio != priority) {
                    // A new priority moves it to the back of that priority's bucket.
                    SMessage m = std::move(*it);
                    m.priority = priority;
                    int16_t oldPriority = prio;
                    list.erase(it);
                    if (list.empty()) q.buckets.erase(oldPriority);
                    q.buckets[priority].push_back(std::move(m));
                }
                return;
            }
        }
    }
    PostMessage(code, data, size, priority, proc, context, object);
}

void CancelMessages(TMessageProc proc, void* context) {
    TakeInbox(Q());
    EraseWhere(Q(), [&](const SMessage& m) { return Matches(m, proc, context); });
}

void CancelMessages(TMessageProc proc, void* context, void* object) {
    SQueue& q = Q();
    TakeInbox(q);
    if (!object || !q.perObject.count(object)) {
        if (!object) CancelMessages(proc, context);
        return;
    }
    EraseWhere(q,
               [&](const SMessage& m) { return m.object == object && Matches(m, proc, context); });
}

uint32_t CountMessages() {
    return Q().total;
}

uint32_t CountMessages(void* object) {
    auto it = Q().perObject.find(object);
    return it == Q().perObject.end() ? 0 : it->second;
}

bool DispatchOne() {
    SQueue& q = Q();
    if (q.buckets.empty()) return false;
    auto bucket = q.buckets.begin();
    SMessage m = std::move(bucket->second.front());
    bucket->second.pop_front();
    if (bucket->second.empty()) q.buckets.erase(bucket);
    CountOut(q, m.object);
    try {
        Deliver(m);
    } catch (const SError& error) {
        if (m.code != msg_ErrorReport) ReportError(error);
    } catch (const std::bad_alloc&) {
        SError error;
        error.errClass = errClass_Memory;
        error.code = errMem_OutOfMemory;
        if (m.code != msg_ErrorReport) ReportError(error);
    }
    return true;
}

void Run() {
    while (!Q().quit) RunOnce(-1);
}

void StopRunning() {
    Q().quit = true;
}
bool IsQuitting() {
    return Q().quit;
}
void ResetQuitFlag() {
    Q().quit = false;
}

bool RunOnce(int timeoutMs) {
    bool any = DrainQueue() > 0;
    if (Q().quit) return any;
    RunHooks();
    int timeout = Q().total ? 0 : timeoutMs;
    if (Q().waitCapMs >= 0) {
        timeout = timeout < 0 ? Q().waitCapMs : std::min(timeout, Q().waitCapMs);
        Q().waitCapMs = -1;
    }
    any = WaitForEvents(timeout) || any;
    return any;
}

void LimitWait(int ms) {
    int& cap = Q().waitCapMs;
    cap = cap < 0 ? std::max(ms, 0) : std::min(cap, std::max(ms, 0));
}

void SetDefaultProc(TMessageProc proc, void* context) {
    Q().defaultProc = proc;
    Q().defaultContext = context;
}

void Watch(int fd, uint32_t events, TWatchProc proc, void* context) {
    SQueue& q = Q();
    auto it = q.watches.find(fd);
    SWatch* watch = it == q.watches.end() ? nullptr : it->second;
    bool adding = watch == nullptr;
    if (adding) watch = new SWatch{fd, proc, context};
    watch->proc = proc;
    watch->context = context;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watch;
    if (epoll_ctl(EpollFd(), adding ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) < 0) {
        int err = errno;
        if (adding) delete watch;
        RaiseSystemError(err);
    }
    if (adding) q.watches[fd] = watch;
}

void Unwatch(int fd) {
    SQueue& q = Q();
    auto it = q.watches.find(fd);
    if (it == q.watches.end()) return;
    epoll_ctl(EpollFd(), EPOLL_CTL_DEL, fd, nullptr);
    // Events of this batch may still name the watch: free it after the batch.
    it->second->proc = nullptr;
    if (q.inBatch)
        q.retired.push_back(it->second);
    else
        delete it->second;
    q.watches.erase(it);
}

int GetEpollDescriptor() {
    return EpollFd();
}

void AddBeforeWaitHook(THookProc proc, void* context) {
    for (const SHook& h : Q().hooks)
        if (h.proc == proc && h.context == context) return;
    Q().hooks.push_back({proc, context});
}

void RemoveBeforeWaitHook(THookProc proc, void* context) {
    auto& hooks = Q().hooks;
    std::erase_if(hooks, [&](const SHook& h) { return h.proc == proc && h.context == context; });
}

void CatchSignals(const int* signals, int count) {
    SQueue& q = Q();
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < count; ++i) sigaddset(&set, signals[i]);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) RaiseSystemError(errno);
    q.signalFd = signalfd(q.signalFd, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (q.signalFd < 0) RaiseSystemError(errno);
    Watch(q.signalFd, EPOLLIN, OnSignalReady, nullptr);
}

}  // namespace UApplication
