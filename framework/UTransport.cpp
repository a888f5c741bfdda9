// Transports on non-blocking sockets in the loop's epoll set.
//
// Every connected socket is watched edge-triggered for input and closing;
// writability is added only while its send queue holds bytes. The watch
// procedure moves bytes between the kernel and user space and posts events;
// it never calls the owner.
//
// Input: on readiness what the kernel holds is read into the transport's
// receive block, until the kernel has no more or the block holds
// kReceiveCap bytes (kBulkReceiveCap for a connection that carries a bulk
// stream in, read straight into the block in reads of up to that much). At
// the cap reading stops (a peer cannot make us buffer without limit, and an
// owner that leaves bytes unread costs nothing); it resumes when the owner
// has taken the block below half the cap.
//
// Output: Send and SendBuffer append to the queue and put the transport on
// the pending list; FlushAll, run once per turn before the loop waits,
// writes each pending transport with gathering writes. A flush hands the
// kernel about kFileBytesPerFlush of file bytes at most; a connection with
// more queued is watched for writability and goes on at a later turn, so
// that many downloads share the loop in turns. A write the kernel refuses
// for want of memory leaves its transport pending, and the loop then waits
// at most kStalledRetryMs before it tries again.
//
// Streams: every read and write goes through the connection's stream
// (UTransportStream.h). A stream that must write before it reads on has the
// socket watched for writability and reads when it comes; one that must
// read before it writes is flushed again as soon as it has read (at a
// readable edge, or when an overload ends). Output a stream
// holds of its own keeps writability watched. The plain TCP stream only ever
// waits for the direction it moves.
//
// The notice of bytes left unread is renewed at the same point: a receive
// call that leaves bytes only marks the transport, so an owner that reads a
// header and then its body in one dispatch is not told a second time.
//
// Overload: every change to a queue is entered in the flow account
// (UTransportFlow.h). While the account is overloaded no input is read from
// the kernel: a transport that becomes readable goes on the deferred list,
// and its peer is slowed by TCP itself. When the overload ends, the end of
// the turn reads the deferred transports and posts msg_OutputEased. A timer
// wakes the loop when waiting output is about to count less (quiet or
// stalled peers), since nothing else may happen while the server waits.
// Answers are left out of the account and weighed per connection: a
// connection past its answer mark is backlogged until the kernel has taken
// them below the low mark, and then says so with msg_ReadyForSend.
//
// Handshakes: a read of a connection whose stream still negotiates is a
// handshake step, and the turn's steps are counted and timed. Past the
// turn's share, the connection goes on the list of waiting handshakes
// (oldest first) instead of being read; the end of the turn begins a new
// share, runs the oldest waiting steps with it, and posts a message while
// any still wait, so that the loop only looks at its descriptors before it
// comes back. The edges that came meanwhile are not lost: a step that runs
// reads until the kernel has nothing more.
#include "framework/UTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "framework/SError.h"
#include "framework/UAddressRecord.h"
#include "framework/UDateTime.h"
#include "framework/UResolver.h"
#include "framework/USendQueue.h"
#include "framework/UTimer.h"
#include "framework/UTransportState.h"

using UTransport::kTrafficPorts;
using UTransport::STraffic;

namespace {

constexpr int kSendBufferSize = 65536;
// The system's largest backlog: a burst of connections is not held up by
// dropped SYNs.
constexpr int kListenBacklog = SOMAXCONN;
constexpr uint32_t kReceiveCap = 256 * 1024;
constexpr size_t kReadChunk = 65536;
// A connection that carries a bulk stream in (ReceiveInBulk) holds up to this
// much and reads it straight into its receive block.
constexpr uint32_t kBulkReceiveCap = UTransport::kBulkReceiveBytes;
constexpr uint64_t kAgeTimerMinMs = 50;
// File bytes one flush of a connection hands the kernel before the others
// have their turn (a download's piece is at most 2 MiB).
constexpr uint64_t kFileBytesPerFlush = 2 * 1024 * 1024;
// The writes of background output one turn makes, at least one transport's:
// as long as the loop's other work since the last flush, so that the writes
// keep up with a fan-out that queues output for thousands of connections,
// but within kBackgroundSlice and kBackgroundSliceGrowth times it, so that
// input arriving meanwhile waits a few milliseconds, not the time to write
// them all.
constexpr std::chrono::microseconds kBackgroundSlice{2000};
constexpr int kBackgroundSliceGrowth = 5;
// A write the kernel refused for want of memory is tried again after this
// long: no descriptor event says when the memory is back, so the loop waits
// no longer than this while such a connection is pending.
constexpr int kStalledRetryMs = 10;
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

struct SModule {
    bool initialized = false;
    // The lists, each from its oldest transport to its newest.
    STransport* pending = nullptr;
    STransport* pendingTail = nullptr;
    STransport* background = nullptr;  // written a slice at a time (SetBackgroundOutput)
    STransport* backgroundTail = nullptr;
    bool backgroundOutput = false;
    std::chrono::microseconds backgroundSlice = kBackgroundSlice;
    std::chrono::steady_clock::time_point lastFlushEnd;
    STransport* deferred = nullptr;  // input left in the kernel during the overload
    STransport* deferredTail = nullptr;
    STransport* handshakes = nullptr;  // handshake steps waiting for a turn
    STransport* handshakesTail = nullptr;
    // This turn's handshake steps, and the time they took.
    uint32_t handshakeSteps = 0;
    uint64_t handshakeMicros = 0;
    CTransportFlow flow{UDateTime::GetMilliseconds};
    TTimer stallTimer = nullptr;   // made at the first overload
    uint32_t accepted = 0;         // accepted connections open now
    uint32_t connectionBound = 0;  // SetConnectionBound; 0: none
    // Traffic by port; slot 0 counts what no port is charged with.
    uint16_t trafficPorts[kTrafficPorts + 1] = {};
    STraffic traffic[kTrafficPorts + 1];
};

SModule& M() {
    static SModule module;
    return module;
}

uint8_t gReadChunk[kReadChunk];  // the loop reads through this one area

STraffic& TrafficOf(const STransport* t) {
    return M().traffic[t->trafficSlot];
}

// The slot of a port's traffic, made when it is first counted; 0 once every
// slot is taken.
uint8_t TrafficSlot(uint16_t port) {
    SModule& m = M();
    for (uint8_t slot = 1; slot <= kTrafficPorts; ++slot) {
        if (m.trafficPorts[slot] == port) return slot;
        if (m.trafficPorts[slot] == 0) {
            m.trafficPorts[slot] = port;
            return slot;
        }
    }
    return 0;
}

void Require(const void* p) {
    if (!p) RaiseError(errClass_General, errGen_BadParam);
}

void ReportError(const SError& error) {
    UApplication::PostMessage(msg_ErrorReport, &error, sizeof error, 10, nullptr, nullptr, nullptr);
}

void Post(STransport* t, uint32_t code) {
    if (t->proc) UApplication::PostMessage(code, nullptr, 0, 0, t->proc, t->context, t);
}

// ------------------------------------------------------------ events

// msg_DataArrived, unless one is already waiting for this transport.
void NoticeData(STransport* t) {
    if (!t->connected || !t->proc) return;
    if (UApplication::CountMessages(t) == 0)
        Post(t, msg_DataArrived);
    else
        UApplication::ReplaceMessage(msg_DataArrived, nullptr, 0, 0, t->proc, t->context, t);
}

// A listener's only event: post it unless it is already waiting.
void NoticeRequest(STransport* t) {
    if (UApplication::CountMessages(t) == 0) Post(t, msg_ConnectionRequest);
}

// The one place a connection stops being connected: posts msg_ConnectionClosed.
void MarkClosed(STransport* t) {
    if (!t->connected) return;
    t->connected = false;
    Post(t, msg_ConnectionClosed);
}

// ------------------------------------------------------------ end of the turn

// The module's lists of transports (output to write at the end of the turn,
// input deferred by an overload, handshake steps waiting for a turn) run
// through links in the transports; a transport joins at the tail.
struct SList {
    STransport* SModule::*head;
    STransport* SModule::*tail;
    STransport* STransport::*prev;
    STransport* STransport::*next;
    bool STransport::*on;
};
constexpr SList kPending{&SModule::pending, &SModule::pendingTail, &STransport::pendingPrev,
                         &STransport::pendingNext, &STransport::onPending};
// The same links and flag as kPending: a transport waits on one of the two
// at most, and inBackground says which.
constexpr SList kBackground{&SModule::background, &SModule::backgroundTail,
                            &STransport::pendingPrev, &STransport::pendingNext,
                            &STransport::onPending};
constexpr SList kDeferred{&SModule::deferred, &SModule::deferredTail, &STransport::deferredPrev,
                          &STransport::deferredNext, &STransport::readDeferred};
// The same links as kDeferred (UTransportState.h says why they never meet).
constexpr SList kHandshakes{&SModule::handshakes, &SModule::handshakesTail,
                            &STransport::deferredPrev, &STransport::deferredNext,
                            &STransport::handshakeWaiting};

void Link(const SList& l, STransport* t) {
    if (t->*l.on) return;
    STransport*& tail = M().*l.tail;
    t->*l.prev = tail;
    t->*l.next = nullptr;
    if (tail)
        tail->*l.next = t;
    else
        M().*l.head = t;
    tail = t;
    t->*l.on = true;
}

void Unlink(const SList& l, STransport* t) {
    if (!(t->*l.on)) return;
    if (t->*l.prev)
        t->*l.prev->*l.next = t->*l.next;
    else
        M().*l.head = t->*l.next;
    if (t->*l.next)
        t->*l.next->*l.prev = t->*l.prev;
    else
        M().*l.tail = t->*l.prev;
    t->*l.prev = t->*l.next = nullptr;
    t->*l.on = false;
}

// Serves every transport of the list as it was when the walk began: one
// that is linked again meanwhile waits for the next walk.
template <typename Work>
void Drain(const SList& l, Work work) {
    STransport* t = std::exchange(M().*l.head, nullptr);
    M().*l.tail = nullptr;
    while (t) {
        STransport* next = t->*l.next;
        t->*l.prev = t->*l.next = nullptr;
        t->*l.on = false;
        if (next) next->*l.prev = nullptr;
        work(t);
        t = next;
    }
}

void RemovePending(STransport* t) {
    Unlink(t->inBackground ? kBackground : kPending, t);
    t->inBackground = false;
}

// Background output joins the background list unless the transport waits
// for this turn's walk already; any other output brings a transport waiting
// in the background into this turn's walk, with all its queue.
void AddToThisTurn(STransport* t) {
    if (t->inBackground) RemovePending(t);
    Link(kPending, t);
}

void AddPending(STransport* t) {
    if (!M().backgroundOutput) {
        AddToThisTurn(t);
    } else if (!t->onPending) {
        Link(kBackground, t);
        t->inBackground = true;
    }
}

// Output is only queued until the turn ends; a connection closed or dropped
// before then still hands the kernel what it takes now, as a write at the
// time of each Send would have.
void WriteLastOutput(STransport* t) {
    if (!t->isStream || t->shut) return;
    if (!t->queue.IsEmpty()) (void)t->queue.WriteTo(*t->stream, t->fd);
    if (t->stream->HeldBytes() > 0) (void)t->stream->FlushHeld(t->fd);
}

// Nothing waits to be written: neither the queue nor the stream holds bytes.
bool IsDrained(const STransport* t) {
    return t->queue.IsEmpty() && t->stream->HeldBytes() == 0;
}

// ------------------------------------------------------------ overload

void OnStallTimer(void*, void*, uint32_t, const void*, uint32_t);

// Wakes the loop when the next waiting output turns quiet or stalled (at
// most every kAgeTimerMinMs: the shares may change a little late).
void ArmStallTimer() {
    SModule& m = M();
    uint64_t wait = m.flow.MsUntilNextAge();
    if (wait == 0) return;
    wait = std::max(wait, kAgeTimerMinMs);
    try {
        if (!m.stallTimer) m.stallTimer = UTimer::NewStopped(OnStallTimer, nullptr);
        UTimer::Start(m.stallTimer, uint32_t(wait), false);
    } catch (const SError& error) {
        ReportError(error);  // the overload then waits for the next event
    }
}

void OnStallTimer(void*, void*, uint32_t, const void*, uint32_t) {
    M().flow.Age();
    if (M().flow.IsOverloaded()) ArmStallTimer();
}

// Enters a change of the queue in the account; the timer starts with the overload.
template <typename Change>
void Account(Change change) {
    bool was = M().flow.IsOverloaded();
    change(M().flow);
    if (!was && M().flow.IsOverloaded()) ArmStallTimer();
}

// The bytes the account weighs: the memory the queue holds of its own (a
// line held once for many connections counts as its reference on each),
// answers left out (they are charged to the connection itself).
uint64_t AccountedBytes(const STransport* t) {
    uint64_t own = t->queue.OwnBytes();
    uint64_t answers = t->queue.AnswerBytes();
    return own > answers ? own - answers : 0;
}

// Background output waiting for its slice is the loop's own pacing, not a
// peer that drains slowly: it counts from its slice on (a fan-out to
// thousands would otherwise stop all input while it is being written).
void Grown(STransport* t) {
    if (!t->inBackground)
        Account([t](CTransportFlow& flow) { flow.Grew(t->flow, AccountedBytes(t)); });
    if (t->queue.AnswerBytes() > CTransportFlow::kAnswerHighWaterBytes) t->answersBacklogged = true;
}

// After the kernel took bytes: a backlog of answers that has fallen below
// the low mark ends, and the owner hears of it once.
void CheckAnswers(STransport* t) {
    if (!t->answersBacklogged || t->queue.AnswerBytes() >= CTransportFlow::kAnswerLowWaterBytes)
        return;
    t->answersBacklogged = false;
    Post(t, msg_ReadyForSend);
}

void Defer(STransport* t) {
    Link(kDeferred, t);
}

void Undefer(STransport* t) {
    Unlink(kDeferred, t);
}

// ------------------------------------------------------------ handshakes

using THandshakeClock = std::chrono::steady_clock;

// Whether the connection's stream still negotiates: its next read is a
// handshake step.
bool IsNegotiating(const STransport* t) {
    return t->stream->IsEncrypted() && !t->stream->IsEstablished();
}

bool HandshakeTurnLeft() {
    const SModule& m = M();
    return m.handshakeSteps < UTransport::kMaxHandshakeStepsPerTurn &&
           m.handshakeMicros < UTransport::kHandshakeMicrosPerTurn;
}

void ChargeHandshakeStep(THandshakeClock::time_point began) {
    auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(THandshakeClock::now() - began);
    ++M().handshakeSteps;
    M().handshakeMicros += uint64_t(took.count());
}

// The message does nothing itself: while it waits, the loop does not sleep,
// and the end of the next turn serves the lists again (handshake steps,
// background output).
void OnHandshakesWaiting(void*, void*, uint32_t, const void*, uint32_t) {}
constexpr uint32_t kHandshakesWaiting = 107;

void KeepLoopAwake() {
    UApplication::PostMessage(kHandshakesWaiting, nullptr, 0, 0, OnHandshakesWaiting, nullptr,
                              nullptr);
}

// Its input is read when its step is served, edges that came before
// included: a read the end of an overload owed it is taken over.
void WaitForHandshakeTurn(STransport* t) {
    Undefer(t);
    if (!M().handshakes) KeepLoopAwake();
    Link(kHandshakes, t);
}

void StopWaitingForHandshake(STransport* t) {
    Unlink(kHandshakes, t);
}

void DropOutput(STransport* t) {
    t->queue.Clear();
    t->closeWhenDrained = false;
    t->answersBacklogged = false;
    Account([t](CTransportFlow& flow) { flow.Dropped(t->flow); });
}

void OnSocketEvent(void* context, uint32_t events);

// Watches for writability or stops; a failure breaks the connection.
bool WatchWritable(STransport* t, bool on) {
    try {
        UApplication::Watch(t->fd, kInputEvents | (on ? EPOLLOUT : 0u), OnSocketEvent, t);
        t->writeArmed = on;
        return true;
    } catch (const SError& error) {
        ReportError(error);
        DropOutput(t);
        MarkClosed(t);
        return false;
    }
}

void ShutDown(STransport* t) {
    if (t->isStream && !t->shut) shutdown(t->fd, SHUT_RDWR);
    t->shut = true;
}

// After a flush: close a drained graceful close (the stream says its
// closing word first), or give the ready notice.
void AfterFlush(STransport* t) {
    if (t->closeWhenDrained && IsDrained(t)) {
        t->closeWhenDrained = false;
        t->stream->EndOutput(t->fd);
        ShutDown(t);
        MarkClosed(t);
        return;
    }
    if (t->readyWanted && t->proc && t->queue.HoldsAtMostOne()) {
        t->readyWanted = false;
        Post(t, msg_ReadyForSend);
    }
}

// Writes the queue through the stream, then what the stream still holds of
// its own: drained only when neither holds a byte.
CSendQueue::EWrite WriteOut(STransport* t) {
    CSendQueue::EWrite outcome = t->queue.WriteTo(*t->stream, t->fd, kFileBytesPerFlush);
    if (outcome != CSendQueue::EWrite::Drained || t->stream->HeldBytes() == 0) return outcome;
    const EStream held = t->stream->FlushHeld(t->fd).outcome;
    if (held != EStream::Moved) return CSendQueue::Refusal(held);
    return t->stream->HeldBytes() == 0 ? CSendQueue::EWrite::Drained : CSendQueue::EWrite::Blocked;
}

void Flush(STransport* t) {
    // Any byte taken, from memory or from a file, is progress; only bytes
    // held in memory count toward an overload.
    uint64_t before = t->queue.UnsentBytes();
    CSendQueue::EWrite outcome = WriteOut(t);
    if (t->queue.UnsentBytes() < before) {
        TrafficOf(t).sent += before - t->queue.UnsentBytes();
        uint64_t shared = AccountedBytes(t);
        Account([t, shared](CTransportFlow& flow) { flow.Drained(t->flow, shared); });
        CheckAnswers(t);
    }
    switch (outcome) {
        case CSendQueue::EWrite::Drained:
            if (t->writeArmed && !t->readWantsWrite && !WatchWritable(t, false)) return;
            break;
        case CSendQueue::EWrite::Blocked:
            if (!t->writeArmed && !WatchWritable(t, true)) return;
            break;
        case CSendQueue::EWrite::WantsRead:
            t->writeWantsRead = true;  // the next readable edge flushes again
            break;
        case CSendQueue::EWrite::Stalled:
            AddPending(t);
            UApplication::LimitWait(kStalledRetryMs);
            break;
        case CSendQueue::EWrite::Yielded:
            // The socket has room: its writability comes with the next
            // events, after what the others wait for (set again even when
            // watched, so that it is reported once more).
            if (!WatchWritable(t, true)) return;
            break;
        case CSendQueue::EWrite::Failed:
            DropOutput(t);
            MarkClosed(t);
            return;
    }
    AfterFlush(t);
}

void Enqueue(STransport* t, SBufferBlock* block) {
    t->queue.Append(block);
    if (!t->writeArmed) AddPending(t);
    Grown(t);
}

void FlushAllHook(void*) {
    UTransport::FlushAll();
}

// ------------------------------------------------------------ input

uint32_t Held(const STransport* t) {
    return t->received ? t->received->length - t->received->sent : 0;
}

void FreeReceived(STransport* t) {
    UBufferBlock::Dispose(t->received);
    t->received = nullptr;
}

// The bytes the receive block has room for (its allocation, which the
// allocator may have made larger than asked).
uint32_t Room(SBufferBlock* b) {
    return uint32_t(std::min<size_t>(malloc_usable_size(b) - sizeof(SBufferBlock), UINT32_MAX));
}

// Appends to the receive block, moving unread bytes to its front or growing it
// (doubling, up to the cap) when they do not fit.
void Keep(STransport* t, const uint8_t* bytes, uint32_t count) {
    SBufferBlock* b = t->received;
    if (!b) {
        b = t->received = UBufferBlock::New(count);
    } else if (uint32_t room = Room(b); b->length + count > room) {
        uint32_t held = b->length - b->sent;
        memmove(UBufferBlock::Data(b), UBufferBlock::Data(b) + b->sent, held);
        b->sent = 0;
        b->length = held;
        if (held + count > room) {
            uint32_t capacity = std::max(held + count, std::min(2 * room, kReceiveCap));
            b = t->received = UBufferBlock::Resize(b, capacity);
        }
    }
    memcpy(UBufferBlock::Data(b) + b->length, bytes, count);
    b->length += count;
}

uint32_t ReceiveCap(const STransport* t) {
    return t->bulkInput ? kBulkReceiveCap : kReceiveCap;
}

// Where the next read goes and how much it may take. A bulk connection reads
// straight into its receive block, made (or its unread bytes moved to its
// front) with room up to the cap; the others read through the loop's one
// area and keep what came (Keep), so that a connection holds no more than
// its peer sent.
uint8_t* ReadArea(STransport* t, uint32_t cap, size_t* room) {
    if (!t->bulkInput) {
        *room = std::min<size_t>(kReadChunk, cap - Held(t));
        return gReadChunk;
    }
    SBufferBlock* b = t->received;
    if (!b) {
        b = t->received = UBufferBlock::New(cap);
        b->length = 0;
    } else if (Room(b) - b->length < kReadChunk) {
        uint32_t held = b->length - b->sent;
        memmove(UBufferBlock::Data(b), UBufferBlock::Data(b) + b->sent, held);
        b->sent = 0;
        b->length = held;
        if (Room(b) < cap) b = t->received = UBufferBlock::Resize(b, cap);
    }
    *room = std::min<size_t>(Room(b) - b->length, cap - Held(t));
    return UBufferBlock::Data(b) + b->length;
}

// The stream must write before it can read on: watch for writability, and
// read again when it comes (OnSocketEvent). The watch is set again even when
// it is on, so that a socket already writable reports it once more.
void WaitWritableToRead(STransport* t) {
    t->readWantsWrite = true;
    (void)WatchWritable(t, true);
}

// Gives the connection the stream its first byte asks for, looking at that
// byte without taking it (the stream reads it), and the send buffer that
// goes with it. False while no byte has come; a connection that ends first, or whose peek fails,
// stays plain (its read finds why). A stream that cannot be made closes the connection.
bool ChooseStream(STransport* t) {
    uint8_t first = 0;
    ssize_t n;
    do n = recv(t->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    CStreamChoice* choice = std::exchange(t->choice, nullptr);
    if (n != 1) return true;
    std::unique_ptr<CTransportStream> stream;
    try {
        stream = choice->StreamFor(first);
    } catch (const SError& error) {
        ReportError(error);
        ShutDown(t);
        MarkClosed(t);
        return false;
    }
    // The fixed buffer, unless the stream carries bulk data as it comes.
    if (!t->kernelSendBuffer && !(stream && stream->LeavesSendBufferToKernel())) {
        int size = kSendBufferSize;
        (void)setsockopt(t->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (stream) UTransport::SetStream(t, std::move(stream));
    return true;
}

// Output the stream made while it read (an encrypted stream's handshake)
// and the socket did not take at once goes out when it is writable.
void WatchForHeldOutput(STransport* t) {
    if (t->stream->HeldBytes() > 0 && !t->writeArmed) (void)WatchWritable(t, true);
}

// Reads what the kernel holds through the stream, up to the cap (see
// ReadFromKernel).
void ReadStream(STransport* t, bool untilAgain) {
    bool added = false;
    bool ended = false;
    t->readStopped = false;
    const uint32_t cap = ReceiveCap(t);
    for (;;) {
        uint32_t held = Held(t);
        if (held >= cap) {
            t->readStopped = true;
            break;
        }
        size_t room = 0;
        uint8_t* into = ReadArea(t, cap, &room);
        SStreamResult result = t->stream->Read(t->fd, into, room);
        if (result.outcome == EStream::Moved) {
            if (into == gReadChunk)
                Keep(t, gReadChunk, uint32_t(result.bytes));
            else
                t->received->length += uint32_t(result.bytes);
            TrafficOf(t).received += result.bytes;
            added = true;
            if (result.bytes < room && !untilAgain) break;
            continue;
        }
        if (result.outcome == EStream::WantsRead) break;  // the next edge reads on
        if (result.outcome == EStream::WantsWrite) {
            WaitWritableToRead(t);
            break;
        }
        ended = true;  // end of input, or the connection was reset
        break;
    }
    if (t->received && Held(t) == 0) FreeReceived(t);  // a bulk block that took nothing
    if (!ended) WatchForHeldOutput(t);
    if (added) NoticeData(t);
    // A write that waited for input goes on now, also when this read came
    // late (after an overload) rather than at an edge.
    if (t->writeWantsRead && t->connected) {
        t->writeWantsRead = false;
        Flush(t);
    }
    if (ended) {
        t->peerClosed = true;
        MarkClosed(t);
    }
}

// Reads what the kernel holds, up to the cap. With `untilAgain` false a short
// read counts as having emptied the kernel (the edge for anything later is
// still to come); the end of input is then only looked for when the event
// said so. A handshake step beyond the turn's share waits for its turn
// instead.
void ReadFromKernel(STransport* t, bool untilAgain) {
    if (t->peerClosed || t->shut || t->handshakeWaiting) return;
    if (M().flow.IsOverloaded()) {
        Defer(t);
        return;
    }
    if (t->choice && !ChooseStream(t)) return;
    if (!IsNegotiating(t)) {
        ReadStream(t, untilAgain);
        return;
    }
    if (!HandshakeTurnLeft()) {
        WaitForHandshakeTurn(t);
        return;
    }
    THandshakeClock::time_point began = THandshakeClock::now();
    ReadStream(t, untilAgain);
    ChargeHandshakeStep(began);
}

// After the owner took bytes: at the end of the turn, read on if reading had
// stopped at the cap, and renew the notice if bytes remain.
void AfterTake(STransport* t) {
    if (Held(t) == 0 && !t->readStopped) return;
    t->renewWanted = true;
    AddToThisTurn(t);
}

void Renew(STransport* t) {
    t->renewWanted = false;
    if (t->readStopped && Held(t) < ReceiveCap(t) / 2) ReadFromKernel(t, true);
    if (Held(t) > 0) NoticeData(t);
}

// Runs work of the loop (a watch procedure, the end of the turn), where an
// error has no caller to reach: it goes to error recovery instead.
template <typename Work>
void Guarded(Work work) {
    try {
        work();
    } catch (const SError& error) {
        ReportError(error);
    } catch (const std::bad_alloc&) {
        ReportError(SError{errClass_Memory, errMem_OutOfMemory});
    }
}

// The overload has ended: read what the kernel kept back, and tell the
// default procedure so that held-back work is taken up again.
void Ease() {
    Drain(kDeferred, [](STransport* t) { Guarded([t] { ReadFromKernel(t, true); }); });
    UApplication::PostMessage(msg_OutputEased, nullptr, 0, 0, nullptr, nullptr, nullptr);
}

// A new turn's share of handshake steps, the oldest waiting ones first;
// the edges of the next batch of events take what they leave.
void ServeWaitingHandshakes() {
    SModule& m = M();
    m.handshakeSteps = 0;
    m.handshakeMicros = 0;
    while (m.handshakes && HandshakeTurnLeft()) {
        STransport* t = m.handshakes;
        StopWaitingForHandshake(t);
        Guarded([t] { ReadFromKernel(t, true); });
    }
    if (m.handshakes) KeepLoopAwake();
}

// The end of the turn for one transport.
void Serve(STransport* t) {
    if (t->renewWanted) Renew(t);
    if (!IsDrained(t) && !t->writeArmed) Flush(t);
}

// This turn's slice of background output, oldest first; the rest waits for
// the next turns, which come without sleeping.
void ServeBackgroundSlice() {
    SModule& m = M();
    if (!m.background) return;
    const auto began = std::chrono::steady_clock::now();
    const auto slice = std::clamp<std::chrono::steady_clock::duration>(
        began - m.lastFlushEnd, m.backgroundSlice, kBackgroundSliceGrowth * m.backgroundSlice);
    for (bool first = true; m.background; first = false) {
        if (!first && std::chrono::steady_clock::now() - began >= slice) break;
        STransport* t = m.background;
        RemovePending(t);
        Grown(t);
        Guarded([t] { Serve(t); });
    }
    if (m.background) KeepLoopAwake();
}

// The writability a read waited for has come: read on, and stop watching
// when no output waits for it either.
void ReadOnWritable(STransport* t) {
    t->readWantsWrite = false;
    ReadFromKernel(t, true);
    if (t->writeArmed && !t->readWantsWrite && IsDrained(t)) (void)WatchWritable(t, false);
}

void OnSocketEvent(void* context, uint32_t events) {
    auto* t = static_cast<STransport*>(context);
    Guarded([&] {
        if (t->isListener) {
            if (events & EPOLLIN) {
                t->acceptReady = true;
                NoticeRequest(t);
            }
            return;
        }
        if (t->shut) return;
        if (events & (EPOLLIN | kEndEvents)) ReadFromKernel(t, events & kEndEvents);
        if (events & (EPOLLHUP | EPOLLERR)) MarkClosed(t);  // even when reading had stopped
        if (t->readWantsWrite && (events & EPOLLOUT)) ReadOnWritable(t);
        if (t->writeArmed && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) Flush(t);
    });
}

// ------------------------------------------------------------ sockets

void SetOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) < 0) RaiseSystemError(errno);
}

int OpenSocket(int kind) {
    int type = kind == transport_UDP ? SOCK_DGRAM : SOCK_STREAM;
    int fd =
        socket(kind == transport_Local ? AF_UNIX : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSystemError(errno);
    // A stream socket's buffer is set when it is accepted (a listener's would
    // be inherited, and would fix the size of every connection it accepts).
    if (kind != transport_UDP) return fd;
    try {
        SetOption(fd, SOL_SOCKET, SO_SNDBUF, kSendBufferSize);
    } catch (const SError&) {
        close(fd);
        throw;
    }
    return fd;
}

// True while the accepted connections fill the bound.
bool OverBound() {
    const SModule& m = M();
    return m.connectionBound != 0 && m.accepted >= m.connectionBound;
}

// Takes over an accepted socket; null (and the socket closed) when it cannot
// be set up.
STransport* Adopt(int fd, const sockaddr_in& peer, bool kernelSendBuffer, CStreamChoice* choice,
                  bool local) {
    auto* t = new (std::nothrow) STransport;
    if (!t) {
        close(fd);
        return nullptr;
    }
    t->fd = fd;
    t->isStream = true;
    t->connected = true;
    t->choice = choice;
    t->peerAddress = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    t->isLocal = local;
    try {
        // A connection whose stream its first byte chooses gets its buffer
        // with the stream (ChooseStream).
        if (!kernelSendBuffer && !choice) SetOption(fd, SOL_SOCKET, SO_SNDBUF, kSendBufferSize);
        t->kernelSendBuffer = kernelSendBuffer;
        // Transactions are small and go out at once.
        if (!local) SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        UApplication::Watch(fd, kInputEvents, OnSocketEvent, t);
    } catch (const SError&) {
        close(fd);
        delete t;
        return nullptr;
    }
    if (local) return t;  // its owner bounds local connections itself
    t->isAccepted = true;
    ++M().accepted;
    return t;
}

void WriteAcceptedAddress(const STransport* t, uint16_t port, void* address, uint32_t* size) {
    if (!address || !size) return;
    if (*size < sizeof(SInetAddress) || t->peerAddress == 0) {
        *size = 0;
        return;
    }
    SInetAddress record;
    record.port = port;
    memcpy(record.ip, &t->peerAddress, 4);
    memcpy(address, &record, sizeof record);
    *size = sizeof record;
}

sockaddr_in LocalAddress(const STransport* t) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(t->fd, reinterpret_cast<sockaddr*>(&local), &size) < 0) RaiseSystemError(errno);
    return local;
}

void Shutdown() {
    UResolver::Shutdown();
}

}  // namespace

namespace UTransport {

void Init() {
    SModule& m = M();
    if (m.initialized) return;
    m.initialized = true;
    // File segments go out with sendfile, which cannot be told MSG_NOSIGNAL:
    // a peer that has gone must show as a closed connection, not end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // The queue is brought up first, so it outlives the shutdown below.
    UApplication::AddBeforeWaitHook(FlushAllHook, nullptr);
    atexit(Shutdown);
}

TTransport New(int kind) {
    if (kind != transport_TCP && kind != transport_UDP && kind != transport_Local)
        RaiseError(errClass_Net, errNet_BadTransportType);
    Init();
    int fd = OpenSocket(kind);
    auto* t = new (std::nothrow) STransport;
    if (!t) {
        close(fd);
        RaiseError(errClass_Memory, errMem_OutOfMemory);
    }
    t->fd = fd;
    t->isStream = kind != transport_UDP;
    t->isLocal = kind == transport_Local;
    return t;
}

void Dispose(TTransport t) {
    if (!t) return;
    WriteLastOutput(t);
    UApplication::Unwatch(t->fd);
    close(t->fd);
    if (t->isAccepted) --M().accepted;
    RemovePending(t);
    Undefer(t);
    StopWaitingForHandshake(t);
    DropOutput(t);
    FreeReceived(t);
    UTransportDatagram::ReleaseLookup(t);
    if (t->proc) UApplication::CancelMessages(t->proc, t->context, t);
    if (t->ownsStream) delete t->stream;
    delete t;
}

void SetNotifyProc(TTransport t, TMessageProc proc, void* context) {
    Require(t);
    t->proc = proc;
    t->context = context;
    if (Held(t) > 0) NoticeData(t);  // bytes that came before anyone listened
}

void LeaveSendBufferToKernel(TTransport listener) {
    Require(listener);
    listener->kernelSendBuffer = true;
}

void WidenSendBuffer(TTransport t) {
    Require(t);
    int size = kBulkSendBuffer;
    (void)setsockopt(t->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void SetStream(TTransport t, CTransportStream& stream) {
    Require(t);
    if (t->ownsStream) delete t->stream;
    t->stream = &stream;
    t->ownsStream = false;
}

void SetStream(TTransport t, std::unique_ptr<CTransportStream> stream) {
    Require(t);
    Require(stream.get());
    SetStream(t, *stream.release());
    t->ownsStream = true;
}

void ChooseStreamByFirstByte(TTransport listener, CStreamChoice* choice) {
    Require(listener);
    listener->choice = choice;
}

bool IsEncrypted(TTransport t) {
    return t && t->stream->IsEncrypted();
}

bool IsStreamEstablished(TTransport t) {
    return t && !t->choice && t->stream->IsEstablished();
}

bool IsAnsweredByStream(TTransport t) {
    return t && t->stream->AnswersItself();
}

bool IsHandedHttpRequest(TTransport t) {
    return t && t->stream->HandsOverRequest();
}

void Listen(TTransport t, const void* address, uint32_t size) {
    Require(t);
    SInetAddress record;
    if (t->isLocal || !address || size < sizeof record) RaiseError(errClass_Net, errNet_BadAddress);
    memcpy(&record, address, sizeof record);
    if (record.family != addrFamily_Inet) RaiseError(errClass_Net, errNet_BadAddress);
    if (t->isStream) SetOption(t->fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(record.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(t->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) RaiseSystemError(errno);
    if (!t->isStream) return;  // datagrams are only sent: nothing to watch
    if (listen(t->fd, kListenBacklog) < 0) RaiseSystemError(errno);
    t->isListener = true;
    UApplication::Watch(t->fd, EPOLLIN | EPOLLET, OnSocketEvent, t);
}

// The socket file takes its mode from the process's mask when it is bound:
// the mask is narrowed around bind so that it is never reachable by others,
// not even for a moment.
void ListenLocal(TTransport t, const char* path) {
    Require(t);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (!t->isLocal || !path || strlen(path) >= sizeof local.sun_path)
        RaiseError(errClass_Net, errNet_BadAddress);
    strcpy(local.sun_path, path);
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) RaiseSystemError(EEXIST);  // never an operator's file
        if (unlink(path) < 0) RaiseSystemError(errno);
    }
    mode_t mask = umask(0177);
    int bound = bind(t->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int bindError = errno;
    umask(mask);
    if (bound < 0) RaiseSystemError(bindError);
    if (listen(t->fd, kListenBacklog) < 0) RaiseSystemError(errno);
    t->isListener = true;
    UApplication::Watch(t->fd, EPOLLIN | EPOLLET, OnSocketEvent, t);
}

uint32_t GetPeerUserID(TTransport t) {
    Require(t);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (!t->isLocal || getsockopt(t->fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) < 0)
        RaiseSystemError(t->isLocal ? errno : ENOTSOCK);
    return credentials.uid;
}

uint16_t GetLocalPort(TTransport t) {
    Require(t);
    return ntohs(LocalAddress(t).sin_port);
}

TTransport Accept(TTransport listener, void* address, uint32_t* size) {
    Require(listener);
    if (!listener->isListener) return nullptr;
    // Nothing has arrived since accept last found nothing: no system call, so
    // a pass over idle clients costs none.
    if (!listener->acceptReady) {
        if (size) *size = 0;
        return nullptr;
    }
    bool refused = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 && !listener->isLocal && OverBound()) {
            close(fd);  // the peer sees its connection end at once
            refused = true;
            continue;
        }
        if (fd < 0) {
            // A connection that went away before it was taken: take the next one.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Nothing waits any more: a request still queued is stale.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                listener->acceptReady = false;
                if (listener->proc)
                    UApplication::CancelMessages(listener->proc, listener->context, listener);
            }
            break;
        }
        STransport* t =
            Adopt(fd, peer, listener->kernelSendBuffer, listener->choice, listener->isLocal);
        if (!t) continue;
        t->trafficSlot = listener->trafficSlot;
        NoticeRequest(listener);  // more may wait behind it
        WriteAcceptedAddress(t, ntohs(peer.sin_port), address, size);
        return t;
    }
    // Connections closed for the bound may have more behind them: another
    // turn takes those, so that refusing them never starves the loop.
    if (refused && listener->acceptReady) NoticeRequest(listener);
    if (size) *size = 0;
    return nullptr;
}

void CountTraffic(TTransport listener) {
    Require(listener);
    if (listener->isListener) listener->trafficSlot = TrafficSlot(GetLocalPort(listener));
}

STraffic GetTraffic(uint16_t port) {
    const SModule& m = M();
    for (uint8_t slot = 1; slot <= kTrafficPorts; ++slot)
        if (port != 0 && m.trafficPorts[slot] == port) return m.traffic[slot];
    return {};
}

uint64_t GetQueuedMemoryBytes() {
    return CSendQueue::AllHeldBytes();
}

uint64_t GetOverloadedMs() {
    return M().flow.OverloadedMs();
}

void SetConnectionBound(uint32_t bound) {
    M().connectionBound = bound;
}

bool IsConnected(TTransport t) {
    return t && t->connected;
}

uint32_t GetRemoteAddress(TTransport t) {
    Require(t);
    if (t->peerAddress) return t->peerAddress;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(t->fd, reinterpret_cast<sockaddr*>(&peer), &size) < 0) RaiseSystemError(errno);
    return peer.sin_addr.s_addr;
}

uint32_t GetRemoteAddressText(TTransport t, char* text, uint32_t capacity) {
    return UAddressRecord::Format(GetRemoteAddress(t), text, capacity);
}

uint32_t GetLocalAddressText(TTransport t, char* text, uint32_t capacity) {
    Require(t);
    uint32_t address = LocalAddress(t).sin_addr.s_addr;
    if (address == htonl(INADDR_ANY)) {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) < 0 || !UResolver::LookupInHostsFile(host, &address))
            address = htonl(INADDR_ANY);
    }
    return UAddressRecord::Format(address, text, capacity);
}

void Send(TTransport t, const void* data, uint32_t length, EOutput output) {
    Require(t);
    if (length == 0 || t->shut) return;
    Require(data);
    t->queue.AppendCopy(data, length, output == EOutput::Answer);
    if (!t->writeArmed) AddPending(t);
    Grown(t);
}

TSharedOutput NewSharedOutput(const void* data, uint32_t length) {
    if (length > 0) Require(data);
    return USharedPart::New(data, length);
}

void ReleaseSharedOutput(TSharedOutput part) {
    USharedPart::Release(part);
}

void SendShared(TTransport t, const void* prefix, uint32_t prefixLength, TSharedOutput part,
                EOutput output) {
    Require(t);
    Require(part);
    if (prefixLength > 0) Require(prefix);
    if (t->shut || prefixLength + uint64_t(part->length) == 0) return;
    t->queue.AppendShared(prefix, prefixLength, part, output == EOutput::Answer);
    if (!t->writeArmed) AddPending(t);
    Grown(t);
}

uint8_t* NewBuffer(uint32_t size) {
    SBufferBlock* block = UBufferBlock::New(size);
    block->length = size;
    return UBufferBlock::Data(block);
}

uint32_t GetBufferSize(const uint8_t* buffer) {
    Require(buffer);
    return UBufferBlock::FromData(const_cast<uint8_t*>(buffer))->length;
}

void SetBufferSize(uint8_t* buffer, uint32_t size) {
    Require(buffer);
    SBufferBlock* block = UBufferBlock::FromData(buffer);
    if (size > block->length) RaiseError(errClass_General, errGen_BadParam);
    block->length = size;
}

void DisposeBuffer(uint8_t* buffer) {
    if (buffer) UBufferBlock::Dispose(UBufferBlock::FromData(buffer));
}

void SendFile(TTransport t, int fd, uint64_t offset, uint32_t length) {
    Require(t);
    if (length == 0 || t->shut) return;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) RaiseSystemError(errno);
    Enqueue(t, UBufferBlock::NewFileSegment(own, offset, length));
}

void SendBuffer(TTransport t, uint8_t* buffer, EOutput output) {
    Require(buffer);
    SBufferBlock* block = UBufferBlock::FromData(buffer);
    if (!t) {
        UBufferBlock::Dispose(block);
        RaiseError(errClass_General, errGen_BadParam);
    }
    block->sent = 0;
    if (block->length == 0 || t->shut) {
        UBufferBlock::Dispose(block);
        return;
    }
    block->answer = output == EOutput::Answer ? block->length : 0;
    Enqueue(t, block);
}

uint32_t GetReceiveSize(TTransport t) {
    return t ? Held(t) : 0;
}

uint32_t Receive(TTransport t, void* data, uint32_t capacity) {
    if (!t || !t->received || !data) return 0;
    SBufferBlock* b = t->received;
    uint32_t count = std::min(capacity, b->length - b->sent);
    if (count == 0) return 0;
    memcpy(data, UBufferBlock::Data(b) + b->sent, count);
    b->sent += count;
    if (b->sent == b->length) FreeReceived(t);
    AfterTake(t);
    return count;
}

bool ReceiveBuffer(TTransport t, uint8_t** buffer, uint32_t* length) {
    Require(buffer);
    Require(length);
    *buffer = nullptr;
    *length = 0;
    if (!t || !t->received) return false;
    SBufferBlock* b = t->received;
    uint32_t held = b->length - b->sent;
    memmove(UBufferBlock::Data(b), UBufferBlock::Data(b) + b->sent, held);
    b->sent = 0;
    b->length = held;
    t->received = nullptr;
    *buffer = UBufferBlock::Data(b);
    *length = held;
    AfterTake(t);
    return true;
}

void ReceiveInBulk(TTransport t) {
    if (t && t->isStream) t->bulkInput = true;
}

void SendInBulk(TTransport t, bool bulk) {
    if (!t || !t->isStream || t->isLocal || t->shut || !t->connected) return;
    SetOption(t->fd, IPPROTO_TCP, TCP_NODELAY, bulk ? 0 : 1);
}

uint32_t GetUnsentSize(TTransport t) {
    if (!t) return 0;
    uint64_t unsent = t->queue.UnsentBytes() + t->stream->HeldBytes();
    return uint32_t(std::min<uint64_t>(unsent, UINT32_MAX));
}

void NotifyReadyToSend(TTransport t) {
    Require(t);
    t->readyWanted = true;
    if (!t->queue.HoldsAtMostOne()) return;
    t->readyWanted = false;
    Post(t, msg_ReadyForSend);
}

bool IsReadyToSend(TTransport t) {
    return t && t->queue.HoldsAtMostOne();
}

void Disconnect(TTransport t) {
    if (!t) return;
    WriteLastOutput(t);
    ShutDown(t);
    RemovePending(t);
    Undefer(t);
    StopWaitingForHandshake(t);
    DropOutput(t);
    FreeReceived(t);
    t->readStopped = false;
    t->readyWanted = false;
    t->renewWanted = false;
    t->readWantsWrite = false;
    t->writeWantsRead = false;
    UTransportDatagram::ReleaseLookup(t);
    MarkClosed(t);
}

void StartDisconnect(TTransport t) {
    if (!t) return;
    if (IsDrained(t)) {
        if (t->isStream && !t->shut) t->stream->EndOutput(t->fd);
        Disconnect(t);
    } else {
        t->closeWhenDrained = true;
    }
}

bool IsDisconnecting(TTransport t) {
    return t && t->closeWhenDrained;
}

void SetBackgroundOutput(bool background) {
    M().backgroundOutput = background;
}

void SetBackgroundSlice(std::chrono::microseconds slice) {
    M().backgroundSlice = slice;
}

bool IsOverloaded() {
    return M().flow.IsOverloaded();
}

uint64_t GetDrainingBytes() {
    return M().flow.Total();
}

bool IsAnswerBacklogged(TTransport t) {
    return t && t->answersBacklogged;
}

uint64_t GetAnswerBytes(TTransport t) {
    return t ? t->queue.AnswerBytes() : 0;
}

void FlushAll() {
    if (M().flow.TakeEased()) Ease();
    // A transport that must wait for the next turn goes on the fresh list,
    // not back into this walk.
    Drain(kPending, [](STransport* t) { Guarded([t] { Serve(t); }); });
    ServeBackgroundSlice();
    if (M().flow.TakeEased()) Ease();  // the writes just made may have ended it
    // After the writes, so that the output of established connections never
    // waits behind handshakes.
    ServeWaitingHandshakes();
    M().lastFlushEnd = std::chrono::steady_clock::now();
}

}  // namespace UTransport
