// The worker pool: works run on other threads, endings come back through the
// application queue on the loop thread, errors travel to the ending, and a
// pool that goes away leaves no ending behind.
#include "framework/UWorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "framework/UApplication.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns the loop until the condition holds or five seconds have passed.
bool TurnUntil(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        UApplication::RunOnce(50);
    }
    return true;
}

TEST(UWorkerPool, WorksRunOnWorkersAndEndingsOnTheLoop) {
    CWorkerPool pool(3);
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_FALSE(pool.IsRunning()) << "threads start with the first job, not before";
    const std::thread::id loop = std::this_thread::get_id();
    constexpr int kJobs = 60;
    std::vector<int> results(kJobs, 0);
    std::set<std::thread::id> workers;
    int ended = 0;
    for (int i = 0; i < kJobs; ++i) {
        auto slot = std::make_shared<std::pair<int, std::thread::id>>();
        pool.Submit(
            [slot, i] {
                slot->first = i * i;
                slot->second = std::this_thread::get_id();
            },
            [&, slot, i](const SError* failure) {
                EXPECT_EQ(failure, nullptr);
                EXPECT_EQ(std::this_thread::get_id(), loop);
                results[i] = slot->first;
                workers.insert(slot->second);
                ++ended;
            });
    }
    EXPECT_EQ(pool.Pending(), uint32_t(kJobs));
    EXPECT_TRUE(pool.IsRunning());
    ASSERT_TRUE(TurnUntil([&] { return ended == kJobs; }));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i], i * i);
    EXPECT_EQ(workers.count(loop), 0u);
    EXPECT_EQ(pool.Pending(), 0u);
}

TEST(UWorkerPool, AWorksErrorReachesItsEnding) {
    CWorkerPool pool(1);
    std::optional<SError> seen;
    bool ended = false;
    pool.Submit([] { RaiseError(errClass_Memory, errMem_OutOfMemory); },
                [&](const SError* failure) {
                    ended = true;
                    if (failure) seen = *failure;
                });
    ASSERT_TRUE(TurnUntil([&] { return ended; }));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->Is(errClass_Memory, errMem_OutOfMemory));
}

TEST(UWorkerPool, AnEndingThatRaisesGoesToErrorRecovery) {
    struct SErrors {
        int count = 0;
    } errors;
    UApplication::SetDefaultProc(
        [](void* context, void*, uint32_t code, const void*, uint32_t) {
            if (code == msg_ErrorReport) ++static_cast<SErrors*>(context)->count;
        },
        &errors);
    {
        CWorkerPool pool(1);
        pool.Submit([] {}, [](const SError*) { RaiseError(errClass_General, errGen_BadState); });
        EXPECT_TRUE(TurnUntil([&] { return errors.count == 1; }));
    }
    UApplication::SetDefaultProc(nullptr, nullptr);
}

// Destroyed with works running and waiting: the destructor waits for those in
// hand, and no ending of any of them runs, then or later.
TEST(UWorkerPool, GoingAwayDropsEveryEndingNotYetRun) {
    std::atomic<int> started = 0;
    std::atomic<bool> release = false;
    int ended = 0;
    std::thread releaser;
    {
        CWorkerPool pool(2);
        for (int i = 0; i < 10; ++i) {
            pool.Submit(
                [&] {
                    ++started;
                    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                },
                [&](const SError*) { ++ended; });
        }
        while (started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The two works in hand end only while the pool is being destroyed.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            release = true;
        });
    }
    releaser.join();
    EXPECT_EQ(started, 2);  // the eight not started never run
    for (int i = 0; i < 5; ++i) UApplication::RunOnce(10);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(UApplication::CountMessages(), 0u);
}

}  // namespace
