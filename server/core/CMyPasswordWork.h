// Password digests, and other slow work, computed off the loop for the
// request of one client.
//
// A log-in's password check and an account change's new digest cost an
// Argon2id run each (milliseconds); the walk of a folder to download grows
// with the tree on disk (CMyDownloadRequests.h). The handler copies what the
// request asks, hands it here with the request it answers and goes on; the
// loop serves other clients meanwhile.
//
// The client waits, in order. From Start until the request is answered, the
// client holds the request (SClient::heldTicket): no request is taken from
// its session, and the session reads nothing (UTransact::PauseReading), so
// whatever the peer sends behind the request waits in the transport's
// bounded buffer, then in TCP, and is taken only after the answer. Every
// byte on its wire is the same as if the work had run in place. One held
// request per client, hence one check per session.
//
// Turns. What the request needs besides the digest (reading the account)
// is done when its turn comes, not when it arrives: a burst of log-ins costs
// the loop a copy of each, and the rest is spread over the storm. A turn
// either answers the request itself (no digest needed) or names the work
// for a worker and what to do with its result.
//
// Fair and bounded. The pool never holds more than MaxInFlight() jobs
// (queued or running): enough to keep every thread busy while the loop is
// busy elsewhere, for tens of milliseconds when each log-in it completes
// notifies thousands of clients. The results that are ready by the next turn
// are answered in it, as many as kAnswerBudget allows (at least one): the
// rest wait, oldest first and still counted against MaxInFlight(), for the
// next turn, behind the network's messages that it takes in. What the turn's
// network messages produced (a chat line, answers) is written before the
// first answer; what the answers queue for the readers is background output
// (UTransport::SetBackgroundOutput), written a slice of the loop at a time
// over the next turns. So the notices of many log-ins reach each reader in
// one write (bench/mass_login_bench.cpp), and a chat line arriving during a
// storm is written in the turn that takes it in, not behind thousands of
// writes. Which turn comes next is decided here, not by the pool's first-come
// queue. Waiting requests are queued per peer address, oldest first, and the
// addresses take turns, each with at most kMaxInFlightPerAddress job in the
// pool: an address with many sessions (at most five) gets one turn in each
// round like any other, and an address that arrives while a storm of others
// waits is served in the next round. What waits is charged to its session (a
// copy of the request's inputs: a few hundred bytes, or a folder's path of at
// most 4 KiB), so an address makes the server hold at most five, plus at most
// one left by a session that has gone (those are dropped, unrun, when their
// turn comes or when the address queues again); in all, at most one request
// per connected client waits.
//
// Going away. A turn or an ending runs only when the client is still
// connected and still holds that request; for a client that has gone (or a
// server reset) it is dropped. Work in flight is always let to finish, so it
// stays charged to its address until its thread is free.
//
// Loop thread only (the work itself runs on a worker, on its own copies).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "framework/UTransact.h"
#include "framework/UWorkerPool.h"
#include "store/CMyPasswords.h"

class CMyServerContext;
struct SClient;

class CMyPasswordWork {
public:
    static constexpr uint32_t kMaxInFlightPerAddress = 1;
    // Jobs in the pool per thread: at about 2 ms a digest, 32 keep a thread
    // busy through a turn of 60 ms. A request that arrives during a storm
    // waits behind at most that many digests per thread.
    static constexpr uint32_t kJobsPerThread = 32;

    // The ending: answers the held request (disposed after it returns) of the
    // client that is still waiting. It may raise; the client is released and
    // read again either way.
    using TFinish = std::function<void(SClient& client, TTransactRequest request)>;
    struct SStep {
        CWorkerPool::TWork work;  // on a worker: only the copies it captured
        TFinish finish;           // on the loop, once the work is done
    };
    // The turn of a held request, on the loop, for the client still waiting:
    // the work to run, or none when it has answered the request itself.
    using TTurn = std::function<std::optional<SStep>(SClient& client, TTransactRequest request)>;

    // Makes the dummy digest (one digest on the loop, at start-up) and
    // starts the threads (WorkerThreads() when 0 is given).
    explicit CMyPasswordWork(CMyServerContext& app, unsigned threads = 0);
    ~CMyPasswordWork();  // drops what waits and every result not yet delivered
    CMyPasswordWork(const CMyPasswordWork&) = delete;
    CMyPasswordWork& operator=(const CMyPasswordWork&) = delete;

    // Two, or one on a single core. More did not answer more log-ins on the
    // benchmark's shared machine but did slow the loop: every digest sweeps
    // 3 MiB of memory, and the threads compete with the loop for the cores
    // (bench/login_storm_bench.cpp). At about 2 ms a digest, two threads
    // answer some 900 wrong passwords a second.
    static unsigned WorkerThreads();

    // Fixed at start-up: what a missing account is checked against.
    const CMyPassword& DummyDigest() const { return dummy_; }

    // Holds the client's request until its turn comes (in a later message,
    // never inside this call), then runs the turn and, when it names work,
    // the work on a worker and its finish on the loop. Requires a client that
    // holds no request. When the work raises, the request goes unanswered, as
    // when a handler raises, and the error is raised again from its ending.
    void Start(SClient& client, TTransactRequest request, TTurn turn);

    // Jobs in the pool (queued or running) and checks finished but not yet
    // answered, all addresses together.
    uint32_t InFlight() const { return inFlight_ + uint32_t(finished_.size()); }
    // Work waiting for its address's turn, gone sessions' included.
    uint32_t Waiting() const { return waiting_; }
    uint32_t MaxInFlight() const { return kJobsPerThread * pool_.Threads(); }

    // The loop's time for the finished checks of one turn: a few
    // milliseconds, so that a turn stays short while each answer notifies
    // thousands of clients.
    static constexpr std::chrono::microseconds kAnswerBudget{4000};
    void SetAnswerBudget(std::chrono::microseconds budget) { answerBudget_ = budget; }

private:
    struct SWaiting {
        TTransactSession session;
        uint32_t ticket;
        TTransactRequest request;
        TTurn turn;
    };
    struct SFinished {
        uint32_t address;
        SWaiting done;
        TFinish finish;
        std::optional<SError> failure;
    };
    struct SAddress {
        std::deque<SWaiting> waiting;  // oldest first
        uint32_t inFlight = 0;
        bool hasTurn = false;  // listed in turns_
    };

    static void MessageProc(void* context, void* object, uint32_t code, const void* data,
                            uint32_t size);
    SClient* WaitingClient(TTransactSession session, uint32_t ticket) const;
    void DropGone(SAddress& address);
    void OfferTurn(uint32_t address, SAddress& entry);
    void WantTurns();
    void StartTurns();
    bool TakeTurn(uint32_t address, SWaiting& next);
    void Ended(uint32_t address, SWaiting&& done, TFinish&& finish, const SError* failure);
    void WriteBeforeEndings();
    void AnswerFinished();
    void Answer(SFinished& finished);
    void AnswerNextTurn();
    static void AnswerNextTurnHook(void* context);

    CMyServerContext& app_;
    const CMyPassword dummy_;
    std::unordered_map<uint32_t, SAddress> addresses_;  // only those with work
    std::deque<SFinished> finished_;  // oldest first, past the budget of their turn
    std::deque<uint32_t> turns_;      // addresses with waiting work and room in the pool
    uint32_t inFlight_ = 0;
    uint32_t waiting_ = 0;
    uint32_t lastTicket_ = 0;
    bool turnsPosted_ = false;     // a message that runs StartTurns is waiting
    bool endingsStarted_ = false;  // this turn's endings have begun (msg_EndingsDone waits)
    bool nextTurnHooked_ = false;  // AnswerNextTurnHook runs before the loop waits
    std::chrono::microseconds answerBudget_ = kAnswerBudget;
    std::chrono::steady_clock::time_point batchStart_;  // this turn's first ending
    uint32_t answeredInBatch_ = 0;
    CWorkerPool pool_;  // last: destroyed first, so no ending runs on the rest
};
