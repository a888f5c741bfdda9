// Flow control of the output of all connections together.
//
// The account keeps one total: the bytes queued in memory and not yet taken
// by the kernel on every connection that is still draining (file segments
// that go out with sendfile hold no memory and do not count; a line held
// once for many connections counts as each one's reference to it,
// CSendQueue::OwnBytes). When the total passes
// kHighWaterBytes the account is overloaded (the transport then reads no new
// input, and its owner takes no new requests), until the total falls below
// kLowWaterBytes; the gap between the marks keeps the server from switching
// on every line.
//
// A connection counts with all its queued output while its peer reads. One
// whose queue the kernel has taken no byte of for kQuietMs counts at most
// kQuietCountBytes, and after kStalledMs (a peer that does not read) it no
// longer counts at all: it keeps its own limit of queued output, but cannot
// stop everybody else. Taking a byte again makes it count in full again.
// So a reader that drains, however far behind, holds the others back until
// it has caught up (nobody is cut for the traffic of others), while a few
// readers that stopped cannot hold them for long.
//
// Answers are not in the total: output that answers a peer's own requests
// is charged to that peer alone. Its owner stops taking that peer's
// requests while more than kAnswerHighWaterBytes of answers wait on its
// connection, until they fall below kAnswerLowWaterBytes (UTransport.h:
// IsAnswerBacklogged), so a peer that asks for much and reads slowly slows
// only itself; the total and its marks stay for output pushed to many
// connections at once.
//
// Connections with output waiting are kept in one list, oldest progress
// first, so that every change costs O(1) and finding the quiet and the
// stalled ones only looks at the front: no walk over connections.
#pragma once

#include <cstdint>

// One connection's place in the account, embedded in its transport.
struct SFlowEntry {
    SFlowEntry* prev = nullptr;  // in the account's list, oldest progress first
    SFlowEntry* next = nullptr;
    uint64_t lastProgressMs = 0;  // the kernel last took bytes, or output began to wait
    uint64_t counted = 0;         // this connection's share of the total
    bool listed = false;          // output waits and the connection counts
    bool quiet = false;           // listed, and nothing was taken for kQuietMs
    bool stalled = false;         // output waits, and nothing was taken for kStalledMs
};

class CTransportFlow {
public:
    // Queued bytes sit in blocks of up to twice their size, so the high mark
    // costs at most about 12 MiB of memory; between overloads the server
    // writes a mark's worth of output in one turn, which keeps the system
    // calls per chat line few (the fan-out benchmark weighs both).
    static constexpr uint64_t kHighWaterBytes = 6u << 20;
    static constexpr uint64_t kLowWaterBytes = kHighWaterBytes / 2;
    // A slow peer that still takes bytes every few round trips stays awake;
    // a few quiet ones together stay far below the low mark.
    static constexpr uint64_t kQuietMs = 500;
    static constexpr uint64_t kQuietCountBytes = 256u << 10;
    static constexpr uint64_t kStalledMs = 3000;
    // One connection's answers: a few large replies in flight keep a fast
    // reader busy; the low mark leaves the kernel plenty while the next
    // requests are taken.
    static constexpr uint64_t kAnswerHighWaterBytes = 1u << 20;
    static constexpr uint64_t kAnswerLowWaterBytes = 256u << 10;

    using TClock = uint64_t (*)();  // milliseconds of a monotonic clock

    explicit CTransportFlow(TClock clock) : clock_(clock) {}
    CTransportFlow(const CTransportFlow&) = delete;
    CTransportFlow& operator=(const CTransportFlow&) = delete;

    // Output was appended; `unsent` is what the connection now has queued.
    void Grew(SFlowEntry& entry, uint64_t unsent);
    // The kernel took bytes; `unsent` is what is left.
    void Drained(SFlowEntry& entry, uint64_t unsent);
    // The queue was dropped or the connection went away: it counts no more.
    void Dropped(SFlowEntry& entry);
    // Connections that have taken nothing for kQuietMs count less, those
    // that have taken nothing for kStalledMs stop counting.
    void Age();

    bool IsOverloaded() const { return overloaded_; }
    // Milliseconds spent overloaded since the account was made, the running
    // overload included (the clock is read at each overload's start and end
    // and here, never per change).
    uint64_t OverloadedMs() const;
    uint64_t Total() const { return total_; }
    // True once after the overload has ended.
    bool TakeEased();
    // Milliseconds until Age would next change a connection's share; 0 when
    // none counts.
    uint64_t MsUntilNextAge() const;

private:
    void Append(SFlowEntry& entry);
    void Unlink(SFlowEntry& entry);
    void Recount(SFlowEntry& entry, uint64_t unsent);
    void CheckMarks();
    void CheckLowMark();

    const TClock clock_;
    SFlowEntry* head_ = nullptr;
    SFlowEntry* tail_ = nullptr;
    SFlowEntry* firstAwake_ = nullptr;  // entries before it are quiet
    uint64_t total_ = 0;
    bool overloaded_ = false;
    bool eased_ = false;
    uint64_t overloadBeganMs_ = 0;   // while overloaded_
    uint64_t endedOverloadsMs_ = 0;  // the overloads that have ended, together
};
