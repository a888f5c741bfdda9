#include "server/core/CMyPasswordWork.h"

#include <algorithm>
#include <thread>

#include "framework/UApplication.h"
#include "framework/UTransport.h"
#include "server/core/CMyClientTable.h"
#include "server/core/CMyServerContext.h"
#include "server/core/SClient.h"

namespace {

constexpr unsigned kMaxWorkerThreads = 2;
// To this module's own procedure.
constexpr uint32_t msg_TakeTurns = 1;
constexpr uint32_t msg_EndingsDone = 2;     // behind the endings of a turn
constexpr uint32_t msg_AnswerFinished = 3;  // finished checks left from the turn before
constexpr int16_t kWithEndings = -1;        // the pool posts its endings at -1
constexpr int16_t kBehindEndings = -2;

// Releases the client when its turn or ending is over, also when it raised:
// the request is disposed and the session is read again. Kept: the client
// goes on waiting (its turn handed work to the pool).
class CRelease {
public:
    CRelease(CMyServerContext& app, SClient& client, TTransactRequest request)
        : app_(app), client_(client), request_(request) {}
    ~CRelease() {
        if (kept_) return;
        client_.heldTicket = 0;
        UTransact::PauseReading(client_.session, false);
        UTransact::DisposeRequest(request_);
        app_.ResumeClient(client_);
    }
    CRelease(const CRelease&) = delete;
    CRelease& operator=(const CRelease&) = delete;

    void Keep() { kept_ = true; }

private:
    CMyServerContext& app_;
    SClient& client_;
    TTransactRequest request_;
    bool kept_ = false;
};

}  // namespace

CMyPasswordWork::CMyPasswordWork(CMyServerContext& app, unsigned threads)
    : app_(app), dummy_(CMyPassword::Dummy()), pool_(threads ? threads : WorkerThreads()) {}

CMyPasswordWork::~CMyPasswordWork() {
    if (nextTurnHooked_) UApplication::RemoveBeforeWaitHook(AnswerNextTurnHook, this);
    if (endingsStarted_) UTransport::SetBackgroundOutput(false);
    UApplication::CancelMessages(MessageProc, this);
}

unsigned CMyPasswordWork::WorkerThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkerThreads);
}

void CMyPasswordWork::Start(SClient& client, TTransactRequest request, TTurn turn) {
    if (++lastTicket_ == 0) ++lastTicket_;
    SAddress& entry = addresses_[client.address];
    DropGone(entry);
    entry.waiting.push_back({client.session, lastTicket_, request, std::move(turn)});
    ++waiting_;
    client.heldTicket = lastTicket_;
    // What the peer sends behind the request stays with the transport (a
    // bounded buffer, then TCP) instead of piling up as unread requests.
    UTransact::PauseReading(client.session, true);
    OfferTurn(client.address, entry);
    WantTurns();
}

SClient* CMyPasswordWork::WaitingClient(TTransactSession session, uint32_t ticket) const {
    SClient* client = app_.Clients().FindBySession(session);
    return client && client->heldTicket == ticket ? client : nullptr;
}

void CMyPasswordWork::DropGone(SAddress& entry) {
    auto gone = [this](const SWaiting& w) { return !WaitingClient(w.session, w.ticket); };
    auto first = std::remove_if(entry.waiting.begin(), entry.waiting.end(), gone);
    waiting_ -= uint32_t(entry.waiting.end() - first);
    entry.waiting.erase(first, entry.waiting.end());
}

// An address with waiting requests and room in the pool joins the end of
// the round; one with neither waiting requests nor work in flight is
// forgotten.
void CMyPasswordWork::OfferTurn(uint32_t address, SAddress& entry) {
    if (entry.hasTurn) return;
    if (!entry.waiting.empty() && entry.inFlight < kMaxInFlightPerAddress) {
        entry.hasTurn = true;
        turns_.push_back(address);
    } else if (entry.waiting.empty() && entry.inFlight == 0) {
        addresses_.erase(address);
    }
}

// Turns run from their own message: never inside the handler that started
// one (its request guard is still to come), and a burst of requests costs
// one message.
void CMyPasswordWork::WantTurns() {
    if (turnsPosted_ || turns_.empty()) return;
    turnsPosted_ = true;
    UApplication::PostMessage(msg_TakeTurns, nullptr, 0, 0, MessageProc, this, nullptr);
}

void CMyPasswordWork::MessageProc(void* context, void*, uint32_t code, const void*, uint32_t) {
    auto* work = static_cast<CMyPasswordWork*>(context);
    if (code == msg_EndingsDone) {
        work->endingsStarted_ = false;
        UTransport::SetBackgroundOutput(false);
        return;
    }
    if (code == msg_AnswerFinished) {
        work->WriteBeforeEndings();
        work->AnswerFinished();
        return;
    }
    if (code != msg_TakeTurns) return;
    work->turnsPosted_ = false;
    work->StartTurns();
}

// The endings of a turn are dispatched after its network messages
// (UWorkerPool.h), and each log-in among them adds a notice to the queue of
// every reader, which makes the turn's writes long. What the network
// messages produced (a chat line, answers) is written before the first
// ending, so that it does not wait for them; a message behind the last
// ending marks the batch as over. What the endings queue is background
// output: the readers are written a slice at a time over the next turns,
// so that a chat line arriving meanwhile is taken in and written within a
// few milliseconds instead of behind thousands of writes.
void CMyPasswordWork::WriteBeforeEndings() {
    if (endingsStarted_) return;
    endingsStarted_ = true;
    batchStart_ = std::chrono::steady_clock::now();
    answeredInBatch_ = 0;
    UTransport::FlushAll();
    UTransport::SetBackgroundOutput(true);
    UApplication::PostMessage(msg_EndingsDone, nullptr, 0, kBehindEndings, MessageProc, this,
                              nullptr);
}

// At most MaxInFlight() turns in one go, also when they need no worker (a
// storm of log-ins to an account without password), so that the loop's share
// of a storm is spread like the workers'.
void CMyPasswordWork::StartTurns() {
    for (uint32_t taken = 0;
         taken < MaxInFlight() && InFlight() < MaxInFlight() && !turns_.empty();) {
        const uint32_t address = turns_.front();
        turns_.pop_front();
        SAddress& entry = addresses_[address];
        entry.hasTurn = false;
        DropGone(entry);
        if (entry.waiting.empty()) {
            OfferTurn(address, entry);
            continue;
        }
        SWaiting next = std::move(entry.waiting.front());
        entry.waiting.pop_front();
        --waiting_;
        ++taken;
        if (!TakeTurn(address, next)) OfferTurn(address, addresses_[address]);
    }
    if (InFlight() < MaxInFlight()) WantTurns();
}

// The turn of one request: true when it handed work to the pool. A turn that
// raises is answered as a failed request (CMyServerContext::AnswerFailedRequest)
// and the other turns go on.
bool CMyPasswordWork::TakeTurn(uint32_t address, SWaiting& next) {
    SClient* client = WaitingClient(next.session, next.ticket);
    std::optional<SStep> step;
    {
        CRelease release(app_, *client, next.request);
        try {
            step = next.turn(*client, next.request);
        } catch (const SError& error) {
            app_.AnswerFailedRequest(*client, next.request, error);
            return false;
        }
        if (step) release.Keep();
    }
    if (!step) return false;
    SAddress& entry = addresses_[address];
    ++entry.inFlight;
    ++inFlight_;
    OfferTurn(address, entry);
    next.turn = nullptr;
    pool_.Submit(std::move(step->work),
                 [this, address, done = std::move(next),
                  finish = std::move(step->finish)](const SError* failure) mutable {
                     Ended(address, std::move(done), std::move(finish), failure);
                 });
    return true;
}

void CMyPasswordWork::Ended(uint32_t address, SWaiting&& done, TFinish&& finish,
                            const SError* failure) {
    WriteBeforeEndings();
    --inFlight_;
    SAddress& entry = addresses_[address];
    --entry.inFlight;
    OfferTurn(address, entry);
    StartTurns();  // the threads get their next work before this one's answer is made
    finished_.push_back({address, std::move(done), std::move(finish),
                         failure ? std::optional<SError>(*failure) : std::nullopt});
    AnswerFinished();
}

// Answers the finished checks, oldest first, until this turn's budget is
// spent; what remains is answered from the next turn on.
void CMyPasswordWork::AnswerFinished() {
    while (!finished_.empty()) {
        if (answeredInBatch_ > 0 &&
            std::chrono::steady_clock::now() - batchStart_ >= answerBudget_) {
            AnswerNextTurn();
            return;
        }
        SFinished next = std::move(finished_.front());
        finished_.pop_front();
        ++answeredInBatch_;
        StartTurns();  // its place counted against the pool's bound
        try {
            Answer(next);
        } catch (...) {
            if (!finished_.empty()) AnswerNextTurn();
            throw;
        }
    }
}

void CMyPasswordWork::Answer(SFinished& finished) {
    const SError* failure = finished.failure ? &*finished.failure : nullptr;
    SClient* client = WaitingClient(finished.done.session, finished.done.ticket);
    if (!client) {
        if (failure) throw *failure;
        return;
    }
    CRelease release(app_, *client, finished.done.request);
    try {
        if (failure) throw *failure;
        finished.finish(*client, finished.done.request);
    } catch (const SError& error) {
        app_.AnswerFailedRequest(*client, finished.done.request, error);
    }
}

// The next turn's answers come in a message posted just before the loop
// looks at its sockets again, so that the network's messages it takes in
// (priority 0) are dispatched first.
void CMyPasswordWork::AnswerNextTurn() {
    if (nextTurnHooked_) return;
    nextTurnHooked_ = true;
    UApplication::AddBeforeWaitHook(AnswerNextTurnHook, this);
}

void CMyPasswordWork::AnswerNextTurnHook(void* context) {
    auto* work = static_cast<CMyPasswordWork*>(context);
    UApplication::RemoveBeforeWaitHook(AnswerNextTurnHook, work);
    work->nextTurnHooked_ = false;
    UApplication::PostMessage(msg_AnswerFinished, nullptr, 0, kWithEndings, MessageProc, work,
                              nullptr);
}
