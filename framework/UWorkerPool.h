// A few worker threads for work that is pure computation and slow (a
// password digest takes milliseconds, which the loop must not wait for).
//
// A job has two halves. Its work runs on a worker thread and may use only
// what it owns: the copies it captured by value. It touches nothing of the
// loop's state (no queue, no transport, no server record) and takes no lock
// of its own. Its ending runs on the loop thread, inside a message of the
// application queue (msg_WorkDone, posted with UApplication::PostFromThread
// once the work is done); there it may touch anything. Whatever the work
// hands to its ending it writes into state that both halves own (for
// example a shared result slot); the queue's inbox orders the write before
// the ending's read.
//
// Order: works start in the order submitted, as many at once as there are
// threads; endings run in the order the works finish, each in its own
// message of priority -1: behind the network's messages (priority 0) that
// the same turn of the loop dispatches, ahead of the timers. A work that raises
// SError (or runs out of memory) hands that error to its ending instead.
//
// Destroying the pool (on the loop thread) waits for the works in hand,
// drops the works not started and every ending not yet run: an ending is
// never called once its pool is gone, so it may refer to the pool's owner.
// The pool bounds nothing itself; its user decides how much to submit.
// Its threads block every signal (signals belong to the loop, signalfd) and
// run ten steps of nice below the thread that made them, so that on busy
// cores the loop preempts a worker instead of waiting behind one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/SError.h"

// The message that brings a finished job back to the loop; its data is the
// job's number, its procedure and context the pool's.
constexpr uint32_t msg_WorkDone = 21;

class CWorkerPool {
public:
    using TWork = std::function<void()>;
    // Null when the work succeeded, else the error it raised.
    using TEnding = std::function<void(const SError* failure)>;

    // Opens the queue's inbox; the threads (at least one) start with the
    // first job, so that a process that confines itself after making its
    // pool (and before any job) has no thread left outside the confinement.
    // On the loop thread.
    explicit CWorkerPool(unsigned threads);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Queues a job, starting the threads first when none runs yet. On the
    // loop thread. Raises the system's error when a thread cannot be made
    // (the threads made by then are stopped again; nothing is queued).
    void Submit(TWork work, TEnding ending);

    // Jobs submitted whose ending has not run yet.
    uint32_t Pending() const { return uint32_t(jobs_.size()); }
    // The threads the pool runs once it has work.
    unsigned Threads() const { return wanted_; }
    bool IsRunning() const { return !threads_.empty(); }

private:
    struct SJob {
        uint64_t number = 0;
        TWork work;  // emptied on the worker once it has run
        TEnding ending;
        std::unique_ptr<SError> failure;  // written on the worker, read by the ending
    };

    static void MessageProc(void* context, void* object, uint32_t code, const void* data,
                            uint32_t size);
    void StartThreads();
    void Serve();  // a worker thread's life
    void Stop();   // asks every worker to stop and waits for it
    void Finish(uint64_t number);

    // Loop thread only.
    const unsigned wanted_;
    std::unordered_map<uint64_t, std::unique_ptr<SJob>> jobs_;
    uint64_t lastNumber_ = 0;

    // Shared with the workers, under lock_.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<SJob*> waiting_;  // not started, oldest first
    bool stopping_ = false;

    std::vector<std::thread> threads_;
};
