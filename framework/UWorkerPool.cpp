#include "framework/UWorkerPool.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "framework/UApplication.h"

namespace {

constexpr int kNiceIncrement = 10;
// Endings wait behind the network's messages of the same turn (priority 0),
// so that a burst of finished work never delays what clients already
// connected asked for in the meantime.
constexpr int16_t kEndingPriority = -1;

// Blocks every signal in this thread while it lives, so that threads started
// meanwhile inherit a full mask: signals are the loop's (signalfd), and one
// delivered to a worker would take its default action there.
class CSignalsBlocked {
public:
    CSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~CSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    CSignalsBlocked(const CSignalsBlocked&) = delete;
    CSignalsBlocked& operator=(const CSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace

CWorkerPool::CWorkerPool(unsigned threads) : wanted_(std::max(threads, 1u)) {
    UApplication::OpenInbox();
}

void CWorkerPool::StartThreads() {
    CSignalsBlocked blocked;
    try {
        for (unsigned i = 0; i < wanted_; ++i) threads_.emplace_back([this] { Serve(); });
    } catch (const std::system_error& error) {
        Stop();
        stopping_ = false;  // the next job tries again
        RaiseSystemError(error.code().value());
    }
}

CWorkerPool::~CWorkerPool() {
    Stop();
    UApplication::CancelMessages(MessageProc, this);
}

void CWorkerPool::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        waiting_.clear();  // their jobs stay in jobs_ and go with the pool
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void CWorkerPool::Submit(TWork work, TEnding ending) {
    if (threads_.empty()) StartThreads();
    auto job = std::make_unique<SJob>();
    job->number = ++lastNumber_;
    job->work = std::move(work);
    job->ending = std::move(ending);
    SJob* started = job.get();
    jobs_.emplace(started->number, std::move(job));
    {
        std::lock_guard<std::mutex> hold(lock_);
        waiting_.push_back(started);
    }
    wake_.notify_one();
}

void CWorkerPool::Serve() {
    // Below the loop: when the cores are busy, the loop preempts a worker
    // rather than wait behind one (nice is per thread on Linux; raising it
    // needs no privilege, and a refusal leaves the thread as it was).
    const id_t self = id_t(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(nice + kNiceIncrement, 19));
    for (;;) {
        SJob* job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            job = waiting_.front();
            waiting_.pop_front();
        }
        try {
            job->work();
        } catch (const SError& error) {
            job->failure = std::make_unique<SError>(error);
        } catch (const std::bad_alloc&) {
            job->failure = std::make_unique<SError>(SError{errClass_Memory, errMem_OutOfMemory});
        }
        job->work = nullptr;  // its copies (a password) go here, not on the loop
        UApplication::PostFromThread(msg_WorkDone, &job->number, sizeof job->number,
                                     kEndingPriority, MessageProc, this, nullptr);
    }
}

void CWorkerPool::MessageProc(void* context, void*, uint32_t code, const void* data,
                              uint32_t size) {
    uint64_t number = 0;
    if (code != msg_WorkDone || !data || size != sizeof number) return;
    std::memcpy(&number, data, sizeof number);
    static_cast<CWorkerPool*>(context)->Finish(number);
}

void CWorkerPool::Finish(uint64_t number) {
    auto found = jobs_.find(number);
    if (found == jobs_.end()) return;
    std::unique_ptr<SJob> job = std::move(found->second);
    jobs_.erase(found);
    job->ending(job->failure.get());
}
