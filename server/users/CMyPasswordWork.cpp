/*
 * Runs password work on a pool of worker threads and shares those threads out by client address.
 * Start queues the work under its client's address, turns_ lets the addresses take turns one piece
 * of work at a time, and Ended gives the freed place away before it calls the finish function. A
 * ticket kept both in the client and in its work tells whether that client still waits for that
 * very work.
 */
#include "server/users/CMyPasswordWork.h"

#include <algorithm>
#include <thread>

#include "server/core/CMyApplication.h"

namespace {

constexpr unsigned kMaxWorkerThreads = 4;

// Releases the client when its ending is over, also when the ending raised:
// the request is disposed and the session is read again.
class CRelease {
public:
    CRelease(CMyApplication& app, SClient& client, TTransactRequest request)
        : app_(app), client_(client), request_(request) {}
    ~CRelease() {
        client_.heldTicket = 0;
        UTransact::DisposeRequest(request_);
        app_.ResumeClient(client_);
    }
    CRelease(const CRelease&) = delete;
    CRelease& operator=(const CRelease&) = delete;

private:
    CMyApplication& app_;
    SClient& client_;
    TTransactRequest request_;
};

}  // namespace

CMyPasswordWork::CMyPasswordWork(CMyApplication& app, unsigned threads)
    : app_(app), dummy_(CMyPassword::Dummy()), pool_(threads ? threads : WorkerThreads()) {}

CMyPasswordWork::~CMyPasswordWork() = default;

unsigned CMyPasswordWork::WorkerThreads() {
    // hardware_concurrency may return 0 when the number is unknown, which the clamp raises to 1; a
    // value of 6 gives 3 workers, 16 gives 4.
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxWorkerThreads);
}

void CMyPasswordWork::Start(SClient& client, TTransactRequest request, CWorkerPool::TWork work,
                            TFinish finish) {
    // Zero marks a client that waits for nothing, so the counter skips it when it wraps.
    if (++lastTicket_ == 0) ++lastTicket_;
    SAddress& entry = addresses_[client.address];
    DropGone(entry);
    entry.waiting.push_back(
        {client.session, lastTicket_, request, std::move(work), std::move(finish)});
    ++waiting_;
    // Must be set before StartTurns, whose DropGone would otherwise take the new work for one
    // whose client is gone.
    client.heldTicket = lastTicket_;
    OfferTurn(client.address, entry);
    StartTurns();
}

SClient* CMyPasswordWork::WaitingClient(TTransactSession session, uint32_t ticket) const {
    SClient* client = app_.Clients().FindBySession(session);
    return client && client->heldTicket == ticket ? client : nullptr;
}

void CMyPasswordWork::DropGone(SAddress& entry) {
    auto gone = [this](const SWork& w) { return !WaitingClient(w.session, w.ticket); };
    auto first = std::remove_if(entry.waiting.begin(), entry.waiting.end(), gone);
    waiting_ -= uint32_t(entry.waiting.end() - first);
    entry.waiting.erase(first, entry.waiting.end());
}

// An address with waiting work and room in the pool joins the end of the
// round; one with neither waiting work nor work in flight is forgotten.
void CMyPasswordWork::OfferTurn(uint32_t address, SAddress& entry) {
    // Keeps an address from standing in turns_ twice and getting more than its share.
    if (entry.hasTurn) return;
    if (!entry.waiting.empty() && entry.inFlight < kMaxInFlightPerAddress) {
        entry.hasTurn = true;
        turns_.push_back(address);
    } else if (entry.waiting.empty() && entry.inFlight == 0) {
        // This destroys the caller's entry, so no caller may use its reference after OfferTurn.
        addresses_.erase(address);
    }
}

void CMyPasswordWork::StartTurns() {
    while (inFlight_ < MaxInFlight() && !turns_.empty()) {
        const uint32_t address = turns_.front();
        turns_.pop_front();
        SAddress& entry = addresses_[address];
        entry.hasTurn = false;
        DropGone(entry);
        if (entry.waiting.empty()) {
            OfferTurn(address, entry);
            continue;
        }
        SWork next = std::move(entry.waiting.front());
        entry.waiting.pop_front();
        --waiting_;
        ++entry.inFlight;
        ++inFlight_;
        // The work already counts as in flight here, so an address at its limit gets no new turn;
        // one with room and more work goes behind the others.
        OfferTurn(address, entry);
        CWorkerPool::TWork work = std::move(next.work);
        pool_.Submit(std::move(work),
                     [this, address, done = std::move(next)](const SError* failure) {
                         Ended(address, done, failure);
                     });
    }
}

void CMyPasswordWork::Ended(uint32_t address, const SWork& done, const SError* failure) {
    --inFlight_;
    SAddress& entry = addresses_[address];
    --entry.inFlight;
    OfferTurn(address, entry);
    StartTurns();  // the threads get their next work before this one's answer is made
    SClient* client = WaitingClient(done.session, done.ticket);
    if (!client) {
        if (failure) throw *failure;
        return;
    }
    // Its destructor runs after finish has returned or thrown, so the session is not read before
    // then.
    CRelease release(app_, *client, done.request);
    if (failure) throw *failure;
    done.finish(*client, done.request);
}
